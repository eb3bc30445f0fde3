#!/usr/bin/env python3
"""ctypes_test.py LIBQVR - the shared library from another language: a buffer and a file round
trip, a header read, and an error with its message, through ctypes alone."""
import ctypes
import os
import sys
import tempfile

lib = ctypes.CDLL(sys.argv[1])
c_size_p = ctypes.POINTER(ctypes.c_size_t)


class Header(ctypes.Structure):
    _fields_ = [("uncompressed_size", ctypes.c_uint64), ("content_type", ctypes.c_int),
                ("content_type_name", ctypes.c_char_p), ("mode", ctypes.c_int)]


lib.qvr_create.restype = ctypes.c_void_p
lib.qvr_free.argtypes = [ctypes.c_void_p]
lib.qvr_set_mode.argtypes = [ctypes.c_void_p, ctypes.c_int]
lib.qvr_set_name.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.qvr_message.argtypes = [ctypes.c_void_p]
lib.qvr_message.restype = ctypes.c_char_p
lib.qvr_version_string.restype = ctypes.c_char_p
lib.qvr_compress_bound.argtypes = [ctypes.c_uint64, ctypes.c_int]
lib.qvr_compress_bound.restype = ctypes.c_size_t
for name in ("qvr_compress_buffer", "qvr_decompress_buffer"):
    getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                   ctypes.c_size_t, c_size_p]
for name in ("qvr_compress_file", "qvr_decompress_file"):
    getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
for name in ("qvr_content_type_name", "qvr_content_type_display_name"):
    getattr(lib, name).argtypes = [ctypes.c_int]
    getattr(lib, name).restype = ctypes.c_char_p
lib.qvr_read_header.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Header)]
lib.qvr_read_header_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(Header)]

QVR_OK, QVR_ERROR_OPEN_INPUT, QVR_ERROR_TRUNCATED = 0, 2, 9


def check(condition, what):
    if not condition:
        print("ctypes test failed:", what)
        sys.exit(1)


ctx = lib.qvr_create()
check(ctx, "qvr_create")
data = b"".join(b"line %d of a text that repeats itself\n" % (i % 300) for i in range(40000))

# A buffer, both ways.
lib.qvr_set_mode(ctx, 2)
lib.qvr_set_name(ctx, b"notes.txt")
bound = lib.qvr_compress_bound(len(data), 2)
packed = ctypes.create_string_buffer(bound)
packed_size = ctypes.c_size_t()
check(lib.qvr_compress_buffer(ctx, data, len(data), packed, bound, ctypes.byref(packed_size)) == QVR_OK,
      "compress_buffer")
packed_bytes = packed.raw[:packed_size.value]
header = Header()
check(lib.qvr_read_header(packed_bytes, len(packed_bytes), ctypes.byref(header)) == QVR_OK, "read_header")
check(header.uncompressed_size == len(data) and header.mode == 2 and header.content_type_name == b"Text",
      "header fields")
check(lib.qvr_content_type_name(9) == b"Text" and lib.qvr_content_type_display_name(9) == b" Text"
      and lib.qvr_content_type_name(24) is None, "content type names")
restored = ctypes.create_string_buffer(len(data))
restored_size = ctypes.c_size_t()
check(lib.qvr_decompress_buffer(ctx, packed_bytes, len(packed_bytes), restored, len(data),
                                ctypes.byref(restored_size)) == QVR_OK, "decompress_buffer")
check(restored.raw[:restored_size.value] == data, "buffer round trip")

# A file, both ways, and its header.
with tempfile.TemporaryDirectory() as tmp:
    src, packed_path, back = (os.path.join(tmp, n).encode() for n in ("in.txt", "in.qvr", "back.txt"))
    with open(src, "wb") as f:
        f.write(data)
    check(lib.qvr_compress_file(ctx, src, packed_path) == QVR_OK, "compress_file")
    check(open(packed_path, "rb").read() == packed_bytes, "file and buffer give the same bytes")
    check(lib.qvr_read_header_file(ctx, packed_path, ctypes.byref(header)) == QVR_OK, "read_header_file")
    check(lib.qvr_decompress_file(ctx, packed_path, back) == QVR_OK, "decompress_file")
    check(open(back, "rb").read() == data, "file round trip")
    check(lib.qvr_decompress_file(ctx, os.path.join(tmp, "none").encode(), back) == QVR_ERROR_OPEN_INPUT,
          "missing file")
    check(lib.qvr_message(ctx).endswith(b"none: No such file or directory"), "missing file's message")

cut = packed_bytes[:len(packed_bytes) // 2]
check(lib.qvr_decompress_buffer(ctx, cut, len(cut), restored, len(data), ctypes.byref(restored_size))
      == QVR_ERROR_TRUNCATED, "truncated buffer")
lib.qvr_free(ctx)
print("ctypes test: ok, qvr", lib.qvr_version_string().decode())
