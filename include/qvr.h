/*
 * qvr.h - the qvr compression library: files, memory buffers and callback streams
 *
 * A compressed file is a 13-byte header (the uncompressed size, the content type and the mode)
 * followed by one bit stream of blocks. The mode, 1 to 10, sets the block size, 2^(mode + 18)
 * bytes (512 KiB to 256 MiB): the larger the block, the further back phrases reach, and the more
 * memory and time a run takes. The format has no checksum: truncation and impossible phrase
 * references are detected, a flipped bit that still decodes is not.
 *
 * Use:
 *
 *     qvr_context *ctx = qvr_create();
 *     qvr_set_mode(ctx, 5);
 *     if (qvr_compress_file(ctx, "in.txt", "in.qvr") != QVR_OK)
 *         fprintf(stderr, "%s\n", qvr_message(ctx));
 *     qvr_free(ctx);
 *
 * Threads: the library holds no process-wide state. A context serves one call at a time; any
 * number of contexts may work at once, on any threads. A call or setting made on a context while
 * another call on it is running (from another thread) returns QVR_ERROR_ARGUMENT at once and
 * touches nothing: the running call's status, message and results stay its own. The functions
 * that take no context (qvr_version_*, qvr_status_text, qvr_content_type_name,
 * qvr_content_type_display_name, qvr_compress_bound, qvr_read_header) may be called from any
 * thread at any time.
 *
 * The library never prints, never exits and installs no signal handlers. A compression, and a
 * file or buffer decompression, may start threads of their own (see qvr_set_threads); they end
 * before the call returns.
 *
 * Signals: a file call holds SIGPIPE and SIGXFSZ blocked on the calling thread while it runs, so
 * that a write into a pipe with no reader or past a file-size limit fails the call with
 * QVR_ERROR_WRITE (and the partial output is removed) instead of ending the process under the
 * default dispositions. One that the call raised is discarded before the mask is restored; one
 * that was pending before the call is left pending. Callback calls write only through the
 * caller's write function, whose signals are the caller's.
 *
 * Null pointers: a null source with size 0, and a null destination with capacity 0, are empty
 * buffers and accepted; any other null pointer that a call needs gives QVR_ERROR_ARGUMENT.
 */
#ifndef QVR_H
#define QVR_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(QVR_BUILDING_SHARED)
#define QVR_API __declspec(dllexport)
#elif defined(__GNUC__)
#define QVR_API __attribute__((visibility("default")))
#else
#define QVR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---------------------------------------------------------------------------- */

#define QVR_VERSION_MAJOR 0
#define QVR_VERSION_MINOR 10
#define QVR_VERSION_PATCH 0
#define QVR_VERSION_STRING "0.10.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 1000 for 0.10.0. */
#define QVR_VERSION_NUMBER (QVR_VERSION_MAJOR * 10000 + QVR_VERSION_MINOR * 100 + QVR_VERSION_PATCH)

/* The version of the library the program runs with (QVR_VERSION_STRING, QVR_VERSION_NUMBER are
 * the header's). */
QVR_API const char *qvr_version_string(void);
QVR_API unsigned qvr_version_number(void);

/* ---- Results ---------------------------------------------------------------------------- */

typedef enum qvr_status {
    QVR_OK = 0,
    QVR_ERROR_ARGUMENT = 1,         /* a null pointer that is needed, a mode outside 1..10, a content type
                                       above 23, or a context that another call is using */
    QVR_ERROR_OPEN_INPUT = 2,       /* the input file cannot be opened */
    QVR_ERROR_OPEN_OUTPUT = 3,      /* the output file cannot be created */
    QVR_ERROR_SAME_FILE = 4,        /* the output is the input under another name: nothing was written */
    QVR_ERROR_READ = 5,             /* reading failed (the system's reason, or the read callback's -1); the
                                       input is a directory or cannot be examined; a pipe cannot be
                                       spooled to a temporary file */
    QVR_ERROR_WRITE = 6,            /* writing or closing failed: a full disk, a file-size limit, a closed
                                       pipe, or the write callback's nonzero return */
    QVR_ERROR_INPUT_CHANGED = 7,    /* compress: the input ended before its size (it shrank while read) */
    QVR_ERROR_NOT_COMPRESSED = 8,   /* decompress: shorter than the header, or a mode or content type
                                       that no compressor writes */
    QVR_ERROR_TRUNCATED = 9,        /* decompress: the body ends before the last block is complete */
    QVR_ERROR_DAMAGED = 10,         /* decompress: a token names a phrase that does not exist or that runs
                                       past the end of its block */
    QVR_ERROR_NO_MEMORY = 11,       /* compress: the format's "no memory" stop, reached only by blocks above
                                       16 MiB (modes 7..10) on data with extremely long repeats; the output
                                       written so far is kept, as the command line keeps it */
    QVR_ERROR_OUT_OF_MEMORY = 12,   /* an allocation failed, or not one block fits the memory budget
                                       (compressing), or the stream's blocks would not (restoring) */
    QVR_ERROR_OUTPUT_TOO_SMALL = 13,/* a memory-to-memory call: the result does not fit the caller's buffer;
                                       nothing was written past its capacity */
    QVR_ERROR_STOPPED = 14          /* the progress callback asked to stop */
} qvr_status;

/* A fixed, static text for each status ("no error", "compressed data is damaged", ...). */
QVR_API const char *qvr_status_text(qvr_status status);

/* ---- Content types ---------------------------------------------------------------------- */

#define QVR_CONTENT_TYPE_COUNT 24
#define QVR_CONTENT_TYPE_DETECT (-1)

/* The name of content type 0..23 ("Default", "Text", "Wave Audio - stereo - 16 bit", ...), or
 * NULL for any other number. Static text. */
QVR_API const char *qvr_content_type_name(int content_type);
/* The same name as the qvr command prints it on a line of its own: one blank, then the name
 * (" Default"). NULL for a number outside 0..23. Static text. */
QVR_API const char *qvr_content_type_display_name(int content_type);

/* ---- The context: options, results and the last message --------------------------------- */

typedef struct qvr_context qvr_context;

/* Called once with done = 0 as soon as the content type is known (qvr_result_content_type then
 * gives it), and then as the work advances: `done` of `total` uncompressed bytes, at least once
 * per block. Returning nonzero stops the call, which fails with QVR_ERROR_STOPPED (and, for file
 * calls, removes its partial output). Called on the thread that made the call. */
typedef int (*qvr_progress_fn)(void *user, uint64_t done, uint64_t total);

/* Called with the path of an output file that the call has just created or truncated and will
 * remove if it fails, and with NULL once that file is complete, removed, or no longer the call's
 * to remove. A program that removes partial outputs when a signal kills it keeps the path from
 * here. SIGINT, SIGTERM and SIGHUP are blocked on the calling thread while the file is created
 * and while either call is made, so a handler for them never sees a file that is not announced. */
typedef void (*qvr_output_fn)(void *user, const char *path);

/* A new context with the defaults: mode 1, no name, content type detected, threads 0 (every CPU
 * the process may use), no memory budget, no callbacks. NULL when memory runs out. */
QVR_API qvr_context *qvr_create(void);
/* Frees the context; NULL is allowed. */
QVR_API void qvr_free(qvr_context *ctx);

/* Settings keep their value for every later call on the context. Each returns QVR_OK, or
 * QVR_ERROR_ARGUMENT and changes nothing. */
QVR_API qvr_status qvr_set_mode(qvr_context *ctx, int mode); /* 1..10 */
/* A file name whose extension takes part in detecting the content type of a memory or callback
 * compression (file calls use the input path). Copied; NULL clears it. */
QVR_API qvr_status qvr_set_name(qvr_context *ctx, const char *name);
/* 0..23 to skip detection and store that type; QVR_CONTENT_TYPE_DETECT (the default) to detect. */
QVR_API qvr_status qvr_set_content_type(qvr_context *ctx, int content_type);
/* Blocks coded at once when compressing; 0 = every CPU the process may use. The output is the
 * same for every count. A file or buffer decompression of more than one block writes on a second
 * thread, one block behind the decoding, unless this is 1; a callback decompression calls the
 * write function on the calling thread only. */
QVR_API qvr_status qvr_set_threads(qvr_context *ctx, unsigned threads);
/* Bytes of memory a call may use, counted on what a block may need at worst, whatever the data.
 * Compressing, fewer blocks are coded at once to stay within it, and when not even one block fits
 * the call fails with QVR_ERROR_OUT_OF_MEMORY before it reads anything. Restoring, a stream whose
 * blocks would need more fails with QVR_ERROR_OUT_OF_MEMORY once its header is read, before the
 * block and the tables are allocated. 0 = no limit. */
QVR_API qvr_status qvr_set_memory_budget(qvr_context *ctx, uint64_t bytes);
QVR_API qvr_status qvr_set_progress(qvr_context *ctx, qvr_progress_fn fn, void *user);
QVR_API qvr_status qvr_set_output_watch(qvr_context *ctx, qvr_output_fn fn, void *user);

/* After a call, successful or not: its status, and a message naming the file (or "memory",
 * "stream") and what is wrong, such as "in.qvr: compressed data is truncated: ...". For
 * QVR_ERROR_OPEN_INPUT and QVR_ERROR_OPEN_OUTPUT it is "<path>: <the system's reason>". "" after
 * success. Owned by the context, valid until its next call. */
QVR_API qvr_status qvr_last_status(const qvr_context *ctx);
QVR_API const char *qvr_message(const qvr_context *ctx);

/* After a call that got as far as the header (0 otherwise): */
QVR_API uint64_t qvr_result_uncompressed_size(const qvr_context *ctx);
QVR_API int qvr_result_content_type(const qvr_context *ctx); /* -1 before it is known */
/* Bytes taken from the input and bytes given to the output. Compressing, they are the input's
 * size and the compressed size; decompressing, the compressed bytes the body needed and the
 * restored size. These are the two sizes of the command line's summary line. */
QVR_API uint64_t qvr_result_bytes_in(const qvr_context *ctx);
QVR_API uint64_t qvr_result_bytes_out(const qvr_context *ctx);
/* The compressed size: compressing, the bytes written; restoring, the compressed bytes the body
 * took (bytes after the end of the body are not counted). */
QVR_API uint64_t qvr_result_compressed_size(const qvr_context *ctx);

/* ---- File to file ----------------------------------------------------------------------- */

/* Compresses the file at in_path into out_path, or restores it. Paths are UTF-8 on every system
 * (on Windows too, whatever the code page). The input may be a regular file, a pipe or a device:
 * compression first copies what is not a regular file into a temporary file, because the header
 * needs the size (in $TMPDIR, default /tmp; on Windows in the folder GetTempPath names). The
 * output is refused before it is opened when it is the input under any name. After a failure the
 * output is removed if this call created or truncated it as a regular file (never a symlink,
 * device or FIFO); the one exception is QVR_ERROR_NO_MEMORY, which keeps what was written. */
QVR_API qvr_status qvr_compress_file(qvr_context *ctx, const char *in_path, const char *out_path);
QVR_API qvr_status qvr_decompress_file(qvr_context *ctx, const char *in_path, const char *out_path);

/* ---- Memory to memory ------------------------------------------------------------------- */

/* The largest compressed size of `size` bytes at `mode` (1..10): a destination of this capacity
 * always suffices. 0 for a mode outside 1..10 or a bound beyond SIZE_MAX. */
QVR_API size_t qvr_compress_bound(uint64_t size, int mode);

/* Compresses src[0, src_size) into dst, or restores it; *dst_size gets the bytes written. A result
 * larger than dst_capacity fails with QVR_ERROR_OUTPUT_TOO_SMALL, and nothing is written past
 * dst_capacity. After a failure *dst_size counts the bytes that stand: the good prefix of the file
 * after QVR_ERROR_TRUNCATED or QVR_ERROR_DAMAGED, the stream up to the stop after
 * QVR_ERROR_NO_MEMORY, and 0 after any other failure; what lies in dst past them is not a result
 * (part of a stream or of a file, or nothing when the header already shows that the file does not
 * fit). qvr_read_header tells the size a restore needs. */
QVR_API qvr_status qvr_compress_buffer(qvr_context *ctx, const void *src, size_t src_size, void *dst,
                                       size_t dst_capacity, size_t *dst_size);
QVR_API qvr_status qvr_decompress_buffer(qvr_context *ctx, const void *src, size_t src_size, void *dst,
                                         size_t dst_capacity, size_t *dst_size);

/* ---- Callback streams ------------------------------------------------------------------- */

/* Fills buf with up to `size` bytes and returns how many; 0 only at the end of the data; -1 on
 * failure (the call then fails with QVR_ERROR_READ). */
typedef ptrdiff_t (*qvr_read_fn)(void *user, void *buf, size_t size);
/* Takes all `size` bytes; returns 0, or nonzero on failure (the call fails with QVR_ERROR_WRITE). */
typedef int (*qvr_write_fn)(void *user, const void *buf, size_t size);

/* Compression needs the uncompressed size up front: it is the first field of the header, written
 * before any block. The reader must then deliver exactly `size` bytes; fewer gives
 * QVR_ERROR_INPUT_CHANGED, and bytes after them are not read. */
QVR_API qvr_status qvr_compress_stream(qvr_context *ctx, uint64_t size, qvr_read_fn read, void *read_user,
                                       qvr_write_fn write, void *write_user);
/* Asks the reader for up to 256 KiB at a time, takes what each call gives, and asks again only
 * while the body needs more: a reader that has given the whole stream is not asked to wait for
 * more (a pipe whose writer stays open). Bytes the reader gave past the end of the body are not
 * given back; qvr_result_compressed_size tells where the body ended, so a reader that hands out
 * small pieces, or keeps what it handed out, can find what follows. */
QVR_API qvr_status qvr_decompress_stream(qvr_context *ctx, qvr_read_fn read, void *read_user, qvr_write_fn write,
                                         void *write_user);

/* ---- Push streams ----------------------------------------------------------------------- */

/* The caller owns both buffers and keeps the loop: each call takes what it can from in->src
 * [in->pos, in->size), writes what it can into out->dst [out->pos, out->size), and advances the
 * two positions. Any chunking, down to one byte in and one byte out, gives the same bytes and the
 * same status as the buffer calls. No thread is started: a push stream codes on the calling thread
 * whatever qvr_set_threads says. The memory budget applies as in the other calls; the progress
 * callback is not called. */
typedef struct qvr_in {
    const void *src;
    size_t size;
    size_t pos;
} qvr_in;

typedef struct qvr_out {
    void *dst;
    size_t size;
    size_t pos;
} qvr_out;

/* Starts a compression of exactly `size` bytes (the header's first field), with the context's
 * mode, content type and name, ending any stream the context had in progress. Detection, when
 * asked for, looks at the first block, so output appears once a block's worth (or all `size`
 * bytes) has been given; each block is coded once it is whole. QVR_ERROR_OUT_OF_MEMORY when not
 * one block fits the memory budget. */
QVR_API qvr_status qvr_compress_begin(qvr_context *ctx, uint64_t size);
/* Starts a restore, ending any stream the context had in progress. The header is checked once
 * its 13 bytes are in (QVR_ERROR_NOT_COMPRESSED), then the memory budget (QVR_ERROR_OUT_OF_MEMORY).
 * Restored bytes go out as soon as they are final: as they are decoded for a content type without
 * a filter, else block by block; the stream holds one block, never the whole file. */
QVR_API qvr_status qvr_decompress_begin(qvr_context *ctx);

/* Advances the stream. Returns QVR_OK and sets *ended to 0 while the stream wants more: more
 * input, or more room in out (a call that can do neither changes nothing and is harmless).
 * Returns QVR_OK and sets *ended to 1 once the whole stream has been written to out; input past
 * its end is left in place (compressing: past `size` bytes; restoring: past the last block's
 * body, whose length qvr_result_compressed_size then gives, so a caller can find what follows).
 * Further calls return QVR_OK with *ended = 1 and take nothing. Any other status ends the stream,
 * with the message and results the buffer calls give, once the bytes that stand before the
 * failure have been written to out (the good prefix of a damaged file, the whole bytes before a
 * QVR_ERROR_NO_MEMORY stop); later calls return QVR_ERROR_ARGUMENT until the next begin, as does
 * a call with a missing buffer or a position past its size. ended may be NULL.
 * A restore cannot tell that its input has ended: a caller that has no more to give while
 * *ended is still 0 holds a truncated stream (or, short of 13 bytes, no compressed stream), and
 * out has had the same good prefix as qvr_decompress_buffer keeps. */
QVR_API qvr_status qvr_compress_next(qvr_context *ctx, qvr_in *in, qvr_out *out, int *ended);
QVR_API qvr_status qvr_decompress_next(qvr_context *ctx, qvr_in *in, qvr_out *out, int *ended);

/* Ends any stream in progress and gives back its memory; the settings stay. A stream that has
 * ended gives back its memory by itself. */
QVR_API void qvr_stream_reset(qvr_context *ctx);

/* ---- Reading a header ------------------------------------------------------------------- */

typedef struct qvr_header {
    uint64_t uncompressed_size;
    int content_type;              /* 0..23 */
    const char *content_type_name; /* static text, as qvr_content_type_name gives it ("Text") */
    int mode;                      /* 1..10 */
} qvr_header;

/* Reads the header at the start of src without decoding the body. QVR_ERROR_NOT_COMPRESSED when
 * src_size < 13 or a field is out of range, QVR_ERROR_ARGUMENT for a null pointer. The size is the
 * file's claim: nothing checks it until the body has been decoded, so a damaged or hostile file
 * may claim any size up to 2^64 - 1. Size a buffer from it only up to a limit of your own, and set
 * a memory budget (qvr_set_memory_budget) for restores of files you do not trust. */
QVR_API qvr_status qvr_read_header(const void *src, size_t src_size, qvr_header *header);
/* The same for a file; the context gets the status and the message. */
QVR_API qvr_status qvr_read_header_file(qvr_context *ctx, const char *path, qvr_header *header);

#ifdef __cplusplus
}
#endif

#endif /* QVR_H */
