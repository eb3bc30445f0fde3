"""qvr: compress and restore bytes, streams and files with libqvr.

One-shot calls on bytes::

    packed = qvr.compress(data, mode=5)
    assert qvr.decompress(packed) == data
    qvr.read_header(packed)        # Header(uncompressed_size=..., content_type=..., ...)

Incremental objects, shaped like zlib's, bz2's and lzma's: ``Compressor(size)`` (the format's
header starts with the uncompressed size, so it is declared up front) and ``Decompressor()``
(``eof``, ``unused_data``, ``needs_input``, ``decompress(data, max_length)``).

Files: ``qvr.open(path, "rb")`` / ``qvr.open(path, "wb", mode=5)`` ("rt"/"wt" for text), as gzip,
bz2 and lzma open theirs. The second argument is the file mode, as for the built-in ``open``;
``mode`` is qvr's compression mode, 1..10, as everywhere in this package.

Failures reported by the library raise ``QvrError``, whose ``status`` is the library's status
number (``qvr.ERROR_DAMAGED``, ...) and ``message`` the library's message. The one-shot calls
release the GIL while they code, so threads compress at once; ``compress`` itself codes blocks on
``threads`` threads (0: every CPU). The incremental objects and the files code on the calling
thread, one block at a time.
"""
import builtins
import collections
import io
import os
import tempfile

from . import _qvr
from ._qvr import (  # noqa: F401  (re-exported)
    CONTENT_TYPE_COUNT,
    ERROR_ARGUMENT,
    ERROR_DAMAGED,
    ERROR_INPUT_CHANGED,
    ERROR_NO_MEMORY,
    ERROR_NOT_COMPRESSED,
    ERROR_OPEN_INPUT,
    ERROR_OPEN_OUTPUT,
    ERROR_OUT_OF_MEMORY,
    ERROR_OUTPUT_TOO_SMALL,
    ERROR_READ,
    ERROR_SAME_FILE,
    ERROR_STOPPED,
    ERROR_TRUNCATED,
    ERROR_WRITE,
    LIBRARY_VERSION,
    OK,
    Compressor,
    Decompressor,
    QvrError,
    compress,
    decompress,
    status_text,
)

__all__ = [
    "Compressor", "Decompressor", "Header", "QvrError", "QvrFile", "compress", "content_type_name",
    "decompress", "open", "read_header", "status_text",
]
__version__ = LIBRARY_VERSION

HEADER_SIZE = 13

# Compressed bytes read from the underlying file at a time: large enough that the per-call cost
# vanishes, small enough to keep memory flat.
READ_CHUNK = 256 * 1024

Header = collections.namedtuple("Header", "uncompressed_size content_type content_type_name mode")
Header.__doc__ = "The 13-byte header of a compressed stream: the size it claims, its content type and mode."


def read_header(data):
    """The header at the start of ``data`` (bytes-like), without decoding the body.

    The size is the file's claim, checked only when the body is decoded.
    """
    size, content_type, type_name, mode = _qvr.read_header(data)
    return Header(size, content_type, type_name.strip(), mode)


def content_type_name(content_type):
    """The name of content type 0..23, as the command line prints it (without its leading blank)."""
    return _qvr.content_type_name(content_type).strip()


def _error(status, message):
    error = QvrError(message)
    error.status = status
    error.message = message
    return error


class _Reader(io.RawIOBase):
    """Restores one compressed stream read from a binary file object, a chunk at a time."""

    def __init__(self, fp, name, memory_budget):
        self._fp = fp
        self._name = name
        self._memory_budget = memory_budget
        self._start = fp.tell() if fp.seekable() else 0
        self._rewind()

    def _rewind(self):
        self._decompressor = Decompressor(name=self._name, memory_budget=self._memory_budget)
        self._taken = 0  # compressed bytes given to the decompressor
        self._pos = 0    # restored bytes handed out

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def tell(self):
        return self._pos

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[:len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size is None or size < 0:
            return self.readall()
        if size == 0:
            return b""
        stalled = False  # a call without new input gave nothing: read more whatever needs_input says
        while not self._decompressor.eof:
            if self._decompressor.needs_input or stalled:
                raw = self._fp.read(READ_CHUNK)
                if not raw:
                    raise self._ended_early()
                self._taken += len(raw)
            else:
                raw = b""
            data = self._decompressor.decompress(raw, size)
            if data:
                self._pos += len(data)
                return data
            stalled = not raw
        return b""

    def _ended_early(self):
        # The push interface cannot know where the input ends; the file does: word it as the
        # library words the same end of a file.
        if self._taken < HEADER_SIZE:
            return _error(ERROR_NOT_COMPRESSED,
                          f"{self._name}: not a compressed file: shorter than the 13-byte header")
        return _error(ERROR_TRUNCATED,
                      f"{self._name}: compressed data is truncated: the body ends before the last block")

    def seek(self, offset, whence=io.SEEK_SET):
        # Restored positions only: backwards means restoring again from the start of the stream.
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            while self.read(io.DEFAULT_BUFFER_SIZE * 16):
                pass
            offset += self._pos
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence})")
        if offset < self._pos:
            self._fp.seek(self._start)
            self._rewind()
        while self._pos < offset and self.read(min(offset - self._pos, io.DEFAULT_BUFFER_SIZE * 16)):
            pass
        return self._pos


class QvrFile(io.BufferedIOBase):
    """A file of qvr's format, read or written as a binary file object.

    QvrFile(filename, filemode="rb", mode=1, *, size=None, content_type=None, name=None,
            memory_budget=0)

    ``filename`` is a path (str, bytes or os.PathLike) or a binary file object; ``filemode`` is
    "r"/"rb", "w"/"wb" or "x"/"xb". Reading restores the stream chunk by chunk; bytes after its
    end are not read (as the command line, and ``decompress``, ignore them).

    Writing: the header starts with the uncompressed size, so the data must be known whole
    before the first compressed byte. Without ``size``, what is written is kept in a temporary
    file (``tempfile``, in $TMPDIR) and compressed into the target on ``close()``. With
    ``size=n``, nothing is spooled: the bytes are compressed as they come, and exactly n of them
    must be written before ``close()``, which raises ValueError otherwise.

    ``mode`` is the compression mode, 1..10. ``content_type`` (0..23) skips detection;
    ``name`` is a file name whose extension helps detection, by default the target's name
    without a ".qvr" ending.
    """

    def __init__(self, filename, filemode="rb", mode=1, *, size=None, content_type=None, name=None,
                 memory_budget=0):
        super().__init__()
        self._fp = None
        self._owns_fp = False
        self._reader = None
        self._compressor = None
        self._spool = None
        filemode = filemode.replace("b", "")
        if filemode not in ("r", "w", "x"):
            raise ValueError(f"invalid file mode: {filemode!r} (expected 'rb', 'wb' or 'xb')")
        if not 1 <= mode <= 10:
            raise ValueError(f"mode must be 1..10, not {mode}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, filemode + "b")
            self._owns_fp = True
            self.name = os.fsdecode(filename)
        elif hasattr(filename, "read" if filemode == "r" else "write"):
            self._fp = filename
            self.name = getattr(filename, "name", "stream")
            if not isinstance(self.name, str):
                self.name = "stream"
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike object, or a binary file object")
        self.fileobj = self._fp
        try:
            if filemode == "r":
                raw = _Reader(self._fp, self.name, memory_budget)
                self._reader = io.BufferedReader(raw, buffer_size=READ_CHUNK)
            else:
                if name is None and self.name.endswith(".qvr"):
                    name = os.path.basename(self.name[:-len(".qvr")])
                self._settings = dict(mode=mode, content_type=content_type, name=name, memory_budget=memory_budget)
                if size is None:
                    self._spool = tempfile.TemporaryFile()
                else:
                    self._size = size
                    self._compressor = Compressor(size, **self._settings)
        except BaseException:
            if self._owns_fp:
                self._fp.close()
            raise

    # ---- state ----

    @property
    def closed(self):
        return self._fp is None

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if self._reader is None:
            raise io.UnsupportedOperation("File not open for reading")
        return self._reader

    def _check_writing(self):
        self._check_open()
        if self._reader is not None:
            raise io.UnsupportedOperation("File not open for writing")

    def readable(self):
        self._check_open()
        return self._reader is not None

    def writable(self):
        self._check_open()
        return self._reader is None

    def seekable(self):
        self._check_open()
        return self._reader is not None and self._reader.seekable()

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    # ---- reading ----

    def read(self, size=-1):
        return self._check_reading().read(size)

    def read1(self, size=-1):
        return self._check_reading().read1(size)

    def readinto(self, b):
        return self._check_reading().readinto(b)

    def readinto1(self, b):
        return self._check_reading().readinto1(b)

    def peek(self, size=0):
        return self._check_reading().peek(size)

    def readline(self, size=-1):
        return self._check_reading().readline(size)

    def seek(self, offset, whence=io.SEEK_SET):
        return self._check_reading().seek(offset, whence)

    def tell(self):
        self._check_open()
        if self._reader is not None:
            return self._reader.tell()
        if self._spool is not None:
            return self._spool.tell()
        return self._size - self._compressor.remaining

    # ---- writing ----

    def write(self, data):
        self._check_writing()
        with memoryview(data) as view:
            length = view.nbytes
            if self._spool is not None:
                self._spool.write(view)
            else:
                self._fp.write(self._compressor.compress(view))
        return length

    def _finish_writing(self):
        if self._spool is not None:
            size = self._spool.tell()
            self._spool.seek(0)
            compressor = Compressor(size, **self._settings)
            while chunk := self._spool.read(READ_CHUNK):
                self._fp.write(compressor.compress(chunk))
            self._fp.write(compressor.flush())
        else:
            if self._compressor.remaining:
                raise ValueError(f"{self.name}: closed {self._compressor.remaining} bytes short of the size "
                                 f"given to open")
            self._fp.write(self._compressor.flush())

    def close(self):
        if self._fp is None:
            return
        try:
            if self._reader is None:
                self._finish_writing()
            else:
                self._reader.close()
        finally:
            try:
                if self._spool is not None:
                    self._spool.close()
                if self._owns_fp:
                    self._fp.close()
            finally:
                self._fp = None
                self._reader = None
                self._compressor = None
                self._spool = None
                super().close()


def open(filename, filemode="rb", mode=1, *, size=None, content_type=None, name=None, memory_budget=0,
         encoding=None, errors=None, newline=None):
    """Opens a qvr file in binary ("rb", "wb", "xb") or text ("rt", "wt", "xt") mode.

    The second argument is the file mode; ``mode`` is the compression mode, 1..10. See QvrFile for
    ``size`` (writing without a temporary file) and the other settings. Text modes wrap the file
    in io.TextIOWrapper with ``encoding``, ``errors`` and ``newline``.
    """
    if "t" in filemode:
        if "b" in filemode:
            raise ValueError(f"invalid file mode: {filemode!r}")
        binary = QvrFile(filename, filemode.replace("t", ""), mode, size=size, content_type=content_type,
                         name=name, memory_budget=memory_budget)
        return io.TextIOWrapper(binary, encoding=io.text_encoding(encoding), errors=errors, newline=newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text modes only")
    return QvrFile(filename, filemode, mode, size=size, content_type=content_type, name=name,
                   memory_budget=memory_budget)
