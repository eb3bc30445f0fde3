#!/usr/bin/env bash
# compare_bytes.sh REFERENCE NAME=PROGRAM... - the compressed bytes must not depend on the CPU: on
# generated inputs that take every filter (the bitmap delta, the executables' call addresses, the
# audio delta at each of its strides) and every coding profile, plus text and random bytes, at
# modes 1, 5 and 10, each PROGRAM must write exactly the bytes REFERENCE writes and restore
# REFERENCE's files byte for byte. Mode 1 cuts every input but the smallest into several blocks,
# so the delta filter's state carries across block ends at every stride; one run per program codes
# those blocks on two threads.
#
#   scripts/compare_bytes.sh build/qvr i686=build-i686/qvr s390x=build-s390x/tests/qvr-emulated
#
# A PROGRAM may be a script that starts the binary under an emulator. Prints one line per program,
# "NAME: N of N identical", and exits 1 if any run differs or fails.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: compare_bytes.sh REFERENCE NAME=PROGRAM..." >&2; exit 2; }
reference=$(realpath "$1")
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
modes=(1 5 10)

# The inputs, from a fixed seed. Names matter: the extension is part of the classification, so
# every program compresses the same paths.
mkdir "$work/in"
python3 - "$work/in" <<'EOF'
import math, random, struct, sys
out = sys.argv[1]
rng = random.Random(20261215)

def save(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)

words = [rng.choice(["the", "of", "and", "block", "phrase", "context", "table", "a", "to", "in"])
         + rng.choice(["", "s", "ed", "ing"]) for _ in range(300)]
def text(n):
    parts, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + ".\n"
        parts.append(line)
        size += len(line)
    return "".join(parts).encode()[:n]

# Text (no filter, no flag coding) over three mode-1 blocks; random bytes (every token short).
save("text.txt", text(1_300_001))
save("random.bin", rng.randbytes(700_003))
# A PDF: flag coding without a filter.
save("paper.pdf", b"%PDF-1.4\n" + text(300_000))

# A bitmap: the delta filter at stride 1 on a gradient with noise.
pixels = bytes((x // 3 + y + rng.randint(0, 3)) & 0xFF for y in range(1100) for x in range(1000))
save("image.bmp", b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + bytes(40) + pixels)

# An executable: calls and jumps whose operands point inside the block, outside it, and negative,
# one in the last bytes of each mode-1 block and one cut off by the end of the file.
code = bytearray(rng.randbytes(900_000))
for i in range(64, len(code) - 5, 23):
    code[i] = rng.choice((0xE8, 0xE9))
    target = rng.choice((rng.randint(-i, 600_000), rng.randint(-(1 << 31), (1 << 31) - 1), -i - 7))
    code[i + 1:i + 5] = struct.pack("<i", target)
for end in range(1 << 19, len(code), 1 << 19):
    code[end - 3] = 0xE8
code[-2] = 0xE9
save("program.exe", b"MZ\x90\x00\x03\x00\x00\x00" + bytes(code))

# Wave audio at every channel count and sample width: the audio delta at strides 1, 2, 3, 4, 6, 8.
# A length that is no multiple of the stride, and past one mode-1 block.
for channels in (1, 2):
    for width in (8, 16, 24, 32):
        frame = channels * width // 8
        frames = 560_000 // frame
        samples = bytearray()
        for t in range(frames):
            for c in range(channels):
                v = math.sin(t * (0.01 + 0.003 * c)) * 0.6 + rng.uniform(-0.02, 0.02)
                if width == 8:
                    samples += bytes([int(128 + 127 * v) & 0xFF])
                else:
                    samples += int(v * ((1 << (width - 1)) - 1)).to_bytes(width // 8, "little", signed=True)
        samples += b"\x01\x02\x03\x04\x05"[: 1 + frames % 5]
        header = (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
                  + struct.pack("<IHHIIHH", 16, 1, channels, 44100, 44100 * frame, frame, width)
                  + b"data" + struct.pack("<I", len(samples)))
        save(f"wave-{channels}ch-{width}bit.wav", header + bytes(samples))
EOF

fail=0
report() {  # report WHAT: one failure
  echo "compare_bytes: $*" >&2
  fail=1
}

# The reference's files, one thread.
mkdir "$work/reference"
for f in "$work"/in/*; do
  for m in "${modes[@]}"; do
    QVR_THREADS=1 "$reference" c "$m" "$f" "$work/reference/$(basename "$f").$m.qvr" >/dev/null
  done
done

for pair in "$@"; do
  name=${pair%%=*}
  program=$(realpath "${pair#*=}")
  dir="$work/$name"
  mkdir "$dir"
  runs=0 same=0
  for f in "$work"/in/*; do
    base=$(basename "$f")
    for m in "${modes[@]}"; do
      ref="$work/reference/$base.$m.qvr"
      runs=$((runs + 2))
      if QVR_THREADS=1 "$program" c "$m" "$f" "$dir/$base.$m.qvr" >/dev/null 2>"$dir/err" &&
         cmp -s "$ref" "$dir/$base.$m.qvr"; then
        same=$((same + 1))
      else
        report "$name: $base at mode $m: compressed bytes differ from the reference's $(cat "$dir/err")"
      fi
      if "$program" d "$ref" "$dir/$base.$m.out" >/dev/null 2>"$dir/err" && cmp -s "$f" "$dir/$base.$m.out"; then
        same=$((same + 1))
      else
        report "$name: $base at mode $m: the reference's file not restored byte for byte $(cat "$dir/err")"
      fi
      rm -f "$dir/$base.$m.out"
    done
  done
  # Two threads on the multi-block inputs of each filter kind: the same bytes as one.
  for base in text.txt image.bmp program.exe wave-2ch-24bit.wav; do
    runs=$((runs + 1))
    if QVR_THREADS=2 "$program" c 1 "$work/in/$base" "$dir/$base.t2.qvr" >/dev/null 2>"$dir/err" &&
       cmp -s "$work/reference/$base.1.qvr" "$dir/$base.t2.qvr"; then
      same=$((same + 1))
    else
      report "$name: $base at mode 1 on two threads: compressed bytes differ from the reference's $(cat "$dir/err")"
    fi
  done
  echo "compare_bytes: $name: $same of $runs identical"
done
exit $fail
