#!/usr/bin/env bash
# cgroup_budget_test.sh QVR - in a memory cgroup too small for two blocks at once, compression
# codes one at a time instead of being killed, with the same bytes; too small for one, it says
# "out of memory". Needs a writable cgroup v1 memory hierarchy or cgroup v2 (root): skipped
# (status 77) where it cannot make one.
set -u
qvr=${1:?usage: cgroup_budget_test.sh QVR}
work=$(mktemp -d)
group=""
cleanup() {
  [ -n "$group" ] && rmdir "$group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
make_group() {  # make_group LIMIT_BYTES: a fresh cgroup with that memory limit, in $group
  local name="qvr-test-$$-$1"
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    mkdir "/sys/fs/cgroup/$name" 2>/dev/null && echo "$1" > "/sys/fs/cgroup/$name/memory.max" 2>/dev/null || return 1
    group="/sys/fs/cgroup/$name"
  else
    mkdir "/sys/fs/cgroup/memory/$name" 2>/dev/null &&
      echo "$1" > "/sys/fs/cgroup/memory/$name/memory.limit_in_bytes" 2>/dev/null || return 1
    group="/sys/fs/cgroup/memory/$name"
  fi
}
run_in_group() {  # run_in_group CMD...: runs CMD inside $group
  bash -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$@"
}

# 80 MB of text-like bytes: three blocks at mode 7 (32 MiB each).
head -c 80000000 <(yes "the quick brown fox jumps over the lazy dog $RANDOM" | nl) > "$work/in.txt"
QVR_THREADS=1 "$qvr" c 7 "$work/in.txt" "$work/one.qvr" >/dev/null || { echo "reference run failed"; exit 1; }

make_group $((700 << 20)) || { echo "no writable memory cgroup: skipped"; exit 77; }
QVR_THREADS=2 run_in_group "$qvr" c 7 "$work/in.txt" "$work/two.qvr" >/dev/null 2>"$work/err"
status=$?
[ "$status" = 0 ] || { echo "700 MiB cgroup: exit $status: $(cat "$work/err")"; exit 1; }
cmp -s "$work/one.qvr" "$work/two.qvr" || { echo "700 MiB cgroup: other bytes"; exit 1; }
rmdir "$group"; group=""

make_group $((160 << 20)) || exit 77
QVR_THREADS=2 run_in_group "$qvr" c 7 "$work/in.txt" "$work/none.qvr" >/dev/null 2>"$work/err"
status=$?
[ "$status" = 1 ] || { echo "160 MiB cgroup: exit $status"; exit 1; }
grep -qx "qvr: $work/in.txt: out of memory" "$work/err" || { echo "160 MiB cgroup: $(cat "$work/err")"; exit 1; }
[ ! -e "$work/none.qvr" ] || { echo "160 MiB cgroup: output left behind"; exit 1; }
echo "cgroup budget test: ok"
