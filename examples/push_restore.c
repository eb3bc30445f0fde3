/* push_restore.c - restore a compressed stream from standard input to standard output with the
 * push calls: the program keeps its own buffers and its own read and write loop */
#include <qvr.h>
#include <stdio.h>

int main(void) {
    static unsigned char in_buf[1 << 16], out_buf[1 << 16];
    qvr_context *ctx = qvr_create();
    if (ctx == NULL || qvr_decompress_begin(ctx) != QVR_OK)
        return 1;
    qvr_in in = {in_buf, 0, 0};
    int ended = 0, at_end = 0;
    while (!ended) {
        if (in.pos == in.size && !at_end) { /* all taken: read more */
            in.size = fread(in_buf, 1, sizeof in_buf, stdin);
            in.pos = 0;
            at_end = in.size == 0;
        }
        qvr_out out = {out_buf, sizeof out_buf, 0};
        if (qvr_decompress_next(ctx, &in, &out, &ended) != QVR_OK) {
            fprintf(stderr, "%s\n", qvr_message(ctx));
            return 1;
        }
        fwrite(out_buf, 1, out.pos, stdout);
        if (at_end && out.pos == 0 && !ended) { /* it wants more than there is */
            fprintf(stderr, "the stream is truncated\n");
            return 1;
        }
    }
    /* in_buf[in.pos, in.size) holds whatever followed the stream. */
    qvr_free(ctx);
    return 0;
}
