#!/usr/bin/env bash
# Retention benchmark: the deletion of 5,000 expired backups with five workers
# against the same with one worker, with 20 ms of added latency on every COS
# request (the COS test server's latency control). Prints the wall time of
# each and the speed-up (goal: five workers at least 4x faster).
#
#   bench/retention/run.sh
#
# Environment: BUILD_DIR (default build/), KEYS (default 5000), LATENCY_MS
# (default 20).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/bench/out/retention
keys=${KEYS:-5000}
latency_ms=${LATENCY_MS:-20}

die() { echo "run.sh: $*" >&2; exit 1; }
for tool in curl /usr/bin/python3; do command -v "$tool" >/dev/null || die "missing $tool"; done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 retention_bench >/dev/null
driver=$build/bench/retention/retention_bench

mkdir -p "$out"
. "$root/bench/upload/cos_bench_server.sh"
start_cos_server "$out" backup/ 30

# KEYS backups from 2020, a minute apart (%2F is "/"), plus one fresh one.
/usr/bin/python3 - "$keys" >"$out/seed.txt" <<'PY'
import datetime, sys
t = datetime.datetime(2020, 1, 1)
for i in range(int(sys.argv[1])):
    print("backup%2F" + (t + datetime.timedelta(minutes=i)).strftime("backup-%Y%m%d-%H%M%S.tar.zst"))
print("backup%2F" + datetime.datetime.now().strftime("backup-%Y%m%d-%H%M%S.tar.zst"))
PY

run_with() {  # run_with WORKERS -> $out/secs-WORKERS
  local workers=$1 secs summary
  cos_control clear
  cos_control seed "$out/seed.txt"
  cos_control "latency?ms=$latency_ms"
  (cd "$COS_WORK" && "$driver" "$workers" >"$out/run-$workers.log" 2>&1) || {
    tail -5 "$out/run-$workers.log" >&2
    die "retention_bench failed"
  }
  secs=$(sed -n 's/^seconds //p' "$out/run-$workers.log")
  summary=$(grep -o '列举总数.*' "$out/run-$workers.log" | tail -1)
  echo "$workers worker(s): $secs s   $summary"
  echo "$secs" >"$out/secs-$workers"
}

echo "$keys expired keys, $latency_ms ms added per request; CPUs: $(nproc)"
run_with 5
run_with 1
awk -v a="$(cat "$out/secs-1")" -v b="$(cat "$out/secs-5")" 'BEGIN {printf "speed-up of five workers over one: %.2fx (goal >= 4x)\n", a / b}'
