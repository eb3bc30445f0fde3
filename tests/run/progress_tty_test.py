#!/usr/bin/env python3
"""progress_tty_test.py QVR - the progress line: drawn on standard error only when it is a
terminal, and erased at the end, so the terminal is left with exactly the ordinary text; nothing
at all when standard error is a file."""
import os
import pty
import re
import subprocess
import sys
import tempfile
import time

qvr = sys.argv[1]


def fail(what):
    print("progress test failed:", what)
    sys.exit(1)


def run_on_terminal(src, out_path, env):
    """Compress src with standard error on a pseudo-terminal: (exit status, bytes seen, seconds)."""
    master, slave = pty.openpty()
    started = time.monotonic()
    with open(os.path.join(os.path.dirname(src), "out.txt"), "wb") as out:
        proc = subprocess.Popen([qvr, "c", "1", src, out_path], stdout=out, stderr=slave, env=env)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    status = proc.wait()
    os.close(master)
    return status, seen, time.monotonic() - started


with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "noise.bin")
    env = dict(os.environ, QVR_THREADS="1")
    # Incompressible data at mode 1 on one thread. The line is drawn only after a second of work,
    # and how much data takes that long depends on the CPU: a run that ended too soon to draw is
    # tried again on twice the data.
    size = 96 << 20
    while True:
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        status, seen, seconds = run_on_terminal(src, os.path.join(tmp, "a.qvr"), env)
        if status != 0:
            fail("exit status %d" % status)
        if b"%" in seen or seconds >= 2 or size >= 768 << 20:
            break
        size *= 2
    if b"qvr:" not in seen or b"%" not in seen:
        fail("no progress line on the terminal in %.1f s: %r" % (seconds, seen[:200]))
    if not seen.endswith(b"\r\x1b[K"):
        fail("the progress line is not erased at the end: %r" % seen[-80:])
    # Each drawing starts by going back and clearing the line; nothing else reaches the terminal.
    if re.sub(rb"\r\x1b\[K(qvr: [^\r\n]*)?", b"", seen) != b"":
        fail("other text on the terminal: %r" % seen[:200])

    # Standard error to a file: not a byte.
    result = subprocess.run([qvr, "c", "1", src, os.path.join(tmp, "b.qvr")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    if result.returncode != 0 or result.stderr != b"":
        fail("standard error not empty when it is not a terminal: %r" % result.stderr[:200])
print("progress test: ok")
