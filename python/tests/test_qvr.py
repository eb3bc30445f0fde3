"""Tests of the qvr package: one-shot calls, incremental objects, files, errors and threads.

Run from the repository's root after installing the package (scripts/ci_python.sh does both):

    .venv/bin/python -m pytest python/tests
"""
import io
import os
import random
import shutil
import struct
import subprocess
import threading

import pytest

import qvr

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TEXT = b"".join(b"line %d: the quick brown fox jumps over the lazy dog, %d times\n" % (i, i % 7)
                for i in range(20000))  # about 1.3 MB: more than one block at mode 1 (512 KiB)


def random_bytes(n, seed=1):
    return random.Random(seed).randbytes(n)


CASES = {
    "empty": b"",
    "one byte": b"x",
    "three bytes": b"abc",
    "text": TEXT,
    "random": random_bytes(300_000),
    "zeros": bytes(700_000),
}


def chunks(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def damaged(packed):
    # Every token of a body of all-one bits names a phrase past its block.
    return packed[:qvr.HEADER_SIZE] + b"\xff" * (len(packed) - qvr.HEADER_SIZE)


# ---- one-shot calls ----

@pytest.mark.parametrize("mode", [1, 2, 5])
@pytest.mark.parametrize("case", CASES)
def test_round_trip(case, mode):
    data = CASES[case]
    packed = qvr.compress(data, mode=mode)
    assert qvr.decompress(packed) == data
    header = qvr.read_header(packed)
    assert header.uncompressed_size == len(data)
    assert header.mode == mode


def test_bytes_like_inputs():
    packed = qvr.compress(bytearray(TEXT[:5000]))
    assert qvr.compress(memoryview(TEXT[:5000])) == packed
    assert qvr.decompress(bytearray(packed)) == TEXT[:5000]


def test_same_bytes_for_every_thread_count():
    assert qvr.compress(TEXT, threads=1) == qvr.compress(TEXT, threads=2) == qvr.compress(TEXT)


def test_read_header():
    header = qvr.read_header(qvr.compress(TEXT, mode=2, content_type=5))
    assert header == (len(TEXT), 5, qvr.content_type_name(5), 2)
    assert isinstance(header, qvr.Header)
    assert header.content_type_name and header.content_type_name == header.content_type_name.strip()


def test_name_takes_part_in_detection():
    # Detection looks at the name's extension as well as the bytes; whatever it picks, the
    # header says it and the bytes come back.
    for name in ("notes.txt", "image.bmp", None):
        packed = qvr.compress(TEXT[:100_000], name=name)
        assert 0 <= qvr.read_header(packed).content_type < qvr.CONTENT_TYPE_COUNT
        assert qvr.decompress(packed) == TEXT[:100_000]


def qvr_program():
    """The command-line program: $QVR_CLI, else build/qvr of this repository, else on PATH."""
    candidates = [os.environ.get("QVR_CLI"), os.path.join(ROOT, "build", "qvr"), shutil.which("qvr")]
    return next((c for c in candidates if c and os.access(c, os.X_OK)), None)


@pytest.mark.parametrize("mode", [1, 3])
def test_same_bytes_as_the_command_line(tmp_path, mode):
    program = qvr_program()
    if program is None:
        pytest.skip("no qvr program (set QVR_CLI or build build/qvr); "
                    "test_same_bytes_through_every_interface compares the interfaces among themselves")
    source = tmp_path / "input.txt"
    source.write_bytes(TEXT)
    target = tmp_path / "input.qvr"
    subprocess.run([program, "c", str(mode), str(source), str(target)], check=True, capture_output=True)
    # The command line detects with the input's name: give the same one.
    assert qvr.compress(TEXT, mode=mode, name="input.txt") == target.read_bytes()


@pytest.mark.parametrize("case", ["empty", "text", "random"])
def test_same_bytes_through_every_interface(case, tmp_path):
    data = CASES[case]
    expected = qvr.compress(data, mode=2, name="data.bin")

    compressor = qvr.Compressor(len(data), mode=2, name="data.bin")
    pieces = [compressor.compress(piece) for piece in chunks(data, 100_003)] + [compressor.flush()]
    assert b"".join(pieces) == expected

    path = tmp_path / "data.bin.qvr"
    with qvr.open(path, "wb", mode=2) as f:  # the name without .qvr is the detection name
        f.write(data)
    assert path.read_bytes() == expected


# ---- Compressor ----

@pytest.mark.parametrize("piece", [1, 4096, 1 << 20])
def test_compressor_in_pieces(piece):
    data = TEXT[:200_000] if piece == 1 else TEXT
    compressor = qvr.Compressor(len(data), mode=1)
    out = [compressor.compress(p) for p in chunks(data, piece)]
    assert compressor.remaining == 0
    out.append(compressor.flush())
    assert b"".join(out) == qvr.compress(data, mode=1)


def test_compressor_misuse():
    compressor = qvr.Compressor(10)
    with pytest.raises(ValueError):
        compressor.compress(b"x" * 11)  # more than declared: nothing taken
    out = compressor.compress(b"x" * 4)
    with pytest.raises(ValueError):
        compressor.flush()  # 6 bytes short
    out += compressor.compress(b"x" * 6)
    out += compressor.flush()
    assert qvr.decompress(out) == b"x" * 10
    with pytest.raises(ValueError):
        compressor.compress(b"y")
    with pytest.raises(ValueError):
        qvr.Compressor(10, mode=11)
    with pytest.raises(ValueError):
        qvr.Compressor(10, content_type=24)


# ---- Decompressor ----

@pytest.mark.parametrize("piece", [1, 7, 4096, 1 << 20])
def test_decompressor_two_streams_and_unused_data(piece):
    first, second = TEXT[:300_000], random_bytes(50_000, seed=2)
    stream = qvr.compress(first, mode=1) + qvr.compress(second, mode=2)
    if piece == 1:  # a byte at a time is slow in Python: a shorter first stream
        first = TEXT[:20_000]
        stream = qvr.compress(first, mode=1) + qvr.compress(second, mode=2)
    restored = []
    decompressor = qvr.Decompressor()
    rest = b""
    for part in chunks(stream, piece):
        if decompressor.eof:
            rest += part
            continue
        restored.append(decompressor.decompress(part))
    assert decompressor.eof
    assert b"".join(restored) == first
    assert decompressor.uncompressed_size == len(first)
    rest = decompressor.unused_data + rest
    assert rest == qvr.compress(second, mode=2)
    with pytest.raises(EOFError):
        decompressor.decompress(b"more")

    following = qvr.Decompressor()
    assert following.decompress(rest) == second
    assert following.eof and following.unused_data == b""


def test_decompressor_max_length():
    packed = qvr.compress(TEXT, mode=1)
    decompressor = qvr.Decompressor()
    out = [decompressor.decompress(packed, 1000)]
    assert len(out[0]) <= 1000
    while not decompressor.eof:
        assert not decompressor.needs_input  # all the input was given: only output is waiting
        part = decompressor.decompress(b"", 65_536)
        assert 0 < len(part) <= 65_536
        out.append(part)
    assert b"".join(out) == TEXT


def test_decompressor_needs_input():
    packed = qvr.compress(TEXT, mode=1)
    decompressor = qvr.Decompressor()
    assert decompressor.needs_input
    decompressor.decompress(packed[:1000])
    assert decompressor.needs_input and not decompressor.eof


# ---- files ----

def test_open_round_trip_lines(tmp_path):
    path = tmp_path / "lines.txt.qvr"
    lines = TEXT.splitlines(keepends=True)
    with qvr.open(path, "wb", mode=3) as f:
        for line in lines:
            f.write(line)
        assert f.tell() == len(TEXT)
    assert f.closed
    assert qvr.read_header(path.read_bytes()[:13]).mode == 3
    with qvr.open(path) as f:
        assert f.readable() and not f.writable()
        assert list(f) == lines
    with qvr.open(path, "rb") as f:
        assert f.read(10) == TEXT[:10]
        assert f.readline() == lines[0][10:]
        buf = bytearray(100)
        assert f.readinto(buf) == 100 and bytes(buf) == TEXT[len(lines[0]):len(lines[0]) + 100]
        assert f.read() == TEXT[len(lines[0]) + 100:]
        assert f.read() == b""


def test_open_with_size_streams_without_spool(tmp_path):
    path = tmp_path / "sized.qvr"
    with qvr.open(path, "wb", mode=1, size=len(TEXT)) as f:
        for piece in chunks(TEXT, 70_000):
            f.write(piece)
    assert path.read_bytes() == qvr.compress(TEXT, mode=1, name="sized")
    with pytest.raises(ValueError):
        with qvr.open(tmp_path / "short.qvr", "wb", size=10) as f:
            f.write(b"abc")


def test_open_text_mode(tmp_path):
    text = "zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich\n" * 500
    path = tmp_path / "t.txt.qvr"
    with qvr.open(path, "wt", encoding="utf-8") as f:
        f.write(text)
    assert qvr.decompress(path.read_bytes()) == text.encode("utf-8")
    with qvr.open(path, "rt", encoding="utf-8") as f:
        assert f.read() == text


def test_open_file_object_stays_open():
    buffer = io.BytesIO()
    with qvr.open(buffer, "wb") as f:
        f.write(TEXT[:10_000])
    assert not buffer.closed
    assert qvr.decompress(buffer.getvalue()) == TEXT[:10_000]
    buffer.seek(0)
    with qvr.open(buffer, "rb") as f:
        assert f.read() == TEXT[:10_000]
    assert not buffer.closed


def test_open_seek(tmp_path):
    path = tmp_path / "s.qvr"
    path.write_bytes(qvr.compress(TEXT))
    with qvr.open(path) as f:
        assert f.seekable()
        f.seek(500_000)
        assert f.read(20) == TEXT[500_000:500_020]
        f.seek(100)
        assert f.tell() == 100 and f.read(20) == TEXT[100:120]
        f.seek(-10, io.SEEK_END)
        assert f.read() == TEXT[-10:]


def test_open_refuses_bad_arguments(tmp_path):
    with pytest.raises(ValueError):
        qvr.open(tmp_path / "a.qvr", "ab")
    with pytest.raises(ValueError):
        qvr.open(tmp_path / "a.qvr", "wb", mode=0)
    with qvr.open(tmp_path / "a.qvr", "wb") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    with pytest.raises(ValueError):
        f.write(b"closed")
    with pytest.raises(TypeError):
        qvr.open(12.5)


# ---- errors ----

def expect_error(status, call, *args, **kwargs):
    with pytest.raises(qvr.QvrError) as info:
        call(*args, **kwargs)
    assert info.value.status == status
    assert info.value.message and str(info.value) == info.value.message
    return info.value


def decompress_in_pieces(data):
    decompressor = qvr.Decompressor()
    return b"".join(decompressor.decompress(piece) for piece in chunks(data, 1000))


def read_file(path):
    with qvr.open(path) as f:
        return f.read()


@pytest.mark.parametrize("how", ["decompress", "Decompressor"])
def test_errors_carry_status_and_message(how):
    restore = qvr.decompress if how == "decompress" else decompress_in_pieces
    packed = qvr.compress(TEXT, mode=1)
    error = expect_error(qvr.ERROR_DAMAGED, restore, damaged(packed))
    assert "damaged" in error.message
    if how == "decompress":  # a piecewise restore cannot know the input ended; the file reader can
        error = expect_error(qvr.ERROR_TRUNCATED, restore, packed[:len(packed) // 2])
        assert "truncated" in error.message
        expect_error(qvr.ERROR_NOT_COMPRESSED, restore, b"not qvr")
    # a mode of 0 in the header: not a compressed file, whatever its length
    expect_error(qvr.ERROR_NOT_COMPRESSED, restore, packed[:9] + b"\x00\x00" + packed[11:])


def test_claimed_size_is_not_trusted():
    # A header claiming a terabyte: decompress allocates what the body gives, not what it claims.
    packed = qvr.compress(b"abc" * 1000)
    error = expect_error(qvr.ERROR_TRUNCATED, qvr.decompress, struct.pack("<Q", 1 << 40) + packed[8:], name="x.qvr")
    assert error.message.startswith("x.qvr: compressed data is truncated")
    expect_error(qvr.ERROR_OUT_OF_MEMORY, qvr.decompress, packed, memory_budget=1)


def test_large_stream():
    # Above 64 MiB decompress grows its result as the body decodes instead of trusting the header.
    data = bytes(70 << 20)
    assert qvr.decompress(qvr.compress(data, mode=1)) == data


def test_file_errors(tmp_path):
    packed = qvr.compress(TEXT)
    cases = {
        "damaged.qvr": (damaged(packed), qvr.ERROR_DAMAGED),
        "truncated.qvr": (packed[:len(packed) // 2], qvr.ERROR_TRUNCATED),
        "short.qvr": (b"tiny", qvr.ERROR_NOT_COMPRESSED),
        "empty.qvr": (b"", qvr.ERROR_NOT_COMPRESSED),
    }
    for name, (content, status) in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        error = expect_error(status, read_file, path)
        assert error.message.startswith(str(path) + ": ")


def test_read_header_errors():
    error = expect_error(qvr.ERROR_NOT_COMPRESSED, qvr.read_header, b"short")
    assert "13-byte header" in error.message
    assert qvr.QvrError("made here").status is None
    assert issubclass(qvr.QvrError, Exception)


# ---- threads ----

def test_threads_compress_at_once():
    inputs = [TEXT, random_bytes(400_000, seed=3), TEXT[::-1], bytes(900_000)]
    expected = [qvr.compress(data, mode=2, threads=1) for data in inputs]
    results = [None] * len(inputs)
    barrier = threading.Barrier(len(inputs))

    def work(i):
        barrier.wait()
        packed = qvr.compress(inputs[i], mode=2, threads=1)
        results[i] = (packed, qvr.decompress(packed))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r[0] for r in results] == expected
    assert [r[1] for r in results] == inputs


def test_threads_stream_at_once():
    inputs = [TEXT, random_bytes(300_000, seed=4)]
    results = [None] * len(inputs)

    def work(i):
        compressor = qvr.Compressor(len(inputs[i]), mode=1)
        packed = b"".join(compressor.compress(p) for p in chunks(inputs[i], 65_536)) + compressor.flush()
        decompressor = qvr.Decompressor()
        results[i] = b"".join(decompressor.decompress(p) for p in chunks(packed, 65_536))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == inputs
