#!/usr/bin/env bash
# Restore benchmark: `ostrel --restore` of the archive of bench/archive's 1x
# set (about 1 GB of real files, 20,000 of them) from the COS test server,
# beside the standard tools through the same proxy with the same CA:
#
#   curl -o - https://<bucket host>/KEY | zstd -d | tar -x
#
# The archive is made and stored by the program itself (one one-shot backup
# of the set), so it is exactly what a user would restore. Prints the wall
# time of each run, the time ratio ours / standard tools (goal <= 1.0) and
# peak memory (ours: goal < 64 MB; the pipeline's three processes added), and
# checks that both restored trees are the same.
#
#   bench/restore/run.sh
#   ENCRYPTED=1 bench/restore/run.sh   # the backup encrypted to an age key:
#                                      # ours with --identity, the tools with
#                                      # curl | age -d -i KEY | zstd -d | tar -x
#   CORES=2 bench/restore/run.sh       # both restores on the first 2 CPUs
#                                      # (taskset -c 0-1), each tool of the
#                                      # pipeline too
#
# Environment: BUILD_DIR (default build/), REPEAT (runs of each, alternating,
# default 1), DATA_DIR (default bench/data/, where bench/archive keeps its sets).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/bench/out/restore
repeat=${REPEAT:-1}
export LC_ALL=C.UTF-8

die() { echo "run.sh: $*" >&2; exit 1; }
cores=${CORES:-}
pin=()
if [ -n "$cores" ]; then
  command -v taskset >/dev/null || die "missing taskset"
  pin=(taskset -c "0-$((cores - 1))")
fi
for tool in curl zstd tar /usr/bin/time /usr/bin/python3; do command -v "$tool" >/dev/null || die "missing $tool"; done

set_dir=$("$root/bench/archive/run.sh" --set | tail -1)
[ -d "$set_dir" ] || die "bench/archive/run.sh --set made no set"
ninja -C "$build" -j2 ostrel >/dev/null

now() { date +%s.%N; }
secs_since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }
rss_mb() { awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$1"; }
cpu_secs() { awk -F': ' '/User time|System time/ {s += $2} END {printf "%.1f", s}' "$@"; }

mkdir -p "$out"
# shellcheck source=../upload/cos_bench_server.sh
. "$root/bench/upload/cos_bench_server.sh"
start_cos_server "$out" bench/ 30
cat >>"$COS_WORK/config/config.toml" <<TOML
[backup]
data_dir = "$set_dir"
TOML
encrypted=${ENCRYPTED:-0}
identity_arg=()
if [ "$encrypted" = 1 ]; then
  command -v age >/dev/null || die "missing age"
  rm -f "$out/key.txt"
  age-keygen -o "$out/key.txt" 2>/dev/null
  printf '[encryption]\nrecipients = ["%s"]\n' "$(age-keygen -y "$out/key.txt")" >>"$COS_WORK/config/config.toml"
  identity_arg=(--identity="$out/key.txt")
fi

echo "machine: $(nproc) usable CPUs${cores:+, the restores on $cores (${pin[*]})}, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "backing up $set_dir to the COS test server ..."
(cd "$COS_WORK" && : | "$build/ostrel" >"$out/backup.log" 2>&1) || die "backup failed: $(tail -3 "$out/backup.log")"
key=$(cd "$COS_WORK" && "$build/ostrel" --list | sed -n '2s/ .*//p')
[ -n "$key" ] || die "no backup listed"
key=bench/$key
object=$COS_DATA/objects/$(/usr/bin/python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="-_."))' "$key")
size=$(stat -c %s "$object")
content=$(find "$set_dir" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
echo "archive $key: $size bytes, $content bytes of file content"

# The Authorization header for GET /KEY, valid for an hour (host signed).
auth=$(/usr/bin/python3 - "$root/tests/cos_server" "$COS_SECRET_ID" "$COS_SECRET_KEY" "$COS_HOST" "$key" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
from cos_sign import signature
secret_id, secret_key, host, key = sys.argv[2:6]
now = int(time.time())
kt = "%d;%d" % (now - 60, now + 3600)
sig = signature(secret_key, "GET", "/" + key, [], [("host", host)], kt)
print("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=host"
      "&q-url-param-list=&q-signature=%s" % (secret_id, kt, kt, sig))
PY
)

# Each run starts with the object's bytes in the page cache and nothing of
# an earlier run waiting to be written.
settle() { rm -rf "$1"; cat "$object" >/dev/null; sync; }

results=$out/results.tsv
: >"$results"
run_ours() {
  settle "$out/ours-dir"
  local t0
  t0=$(now)
  (cd "$COS_WORK" && "${pin[@]}" /usr/bin/time -v -o "$out/ours.time" "$build/ostrel" --restore --to="$out/ours-dir" "${identity_arg[@]}" \
    >"$out/ours.log" 2>&1) || die "ostrel --restore failed: $(tail -3 "$out/ours.log")"
  local secs
  secs=$(secs_since "$t0")
  printf 'ours\t%s\t%s\t%s\n' "$secs" "$(rss_mb "$out/ours.time")" "$(cpu_secs "$out/ours.time")" >>"$results"
  printf 'ours      %8s s  peak RSS %7s MiB  CPU %6s s\n' "$secs" "$(rss_mb "$out/ours.time")" "$(cpu_secs "$out/ours.time")"
}
run_tools() {
  settle "$out/tar-dir"
  mkdir -p "$out/tar-dir"
  local t0 secs rss
  : >"$out/age.time"
  t0=$(now)
  if [ "$encrypted" = 1 ]; then
    "${pin[@]}" /usr/bin/time -v -o "$out/curl.time" curl -sS --fail -o - -x "$COS_PROXY" --cacert "$COS_CA" \
        -H "Authorization: $auth" "https://$COS_HOST/$key" |
      "${pin[@]}" /usr/bin/time -v -o "$out/age.time" age -d -i "$out/key.txt" |
      "${pin[@]}" /usr/bin/time -v -o "$out/zstd.time" zstd -q -d |
      "${pin[@]}" /usr/bin/time -v -o "$out/tar.time" tar -x -C "$out/tar-dir" || die "curl | age -d | zstd -d | tar -x failed"
  else
    "${pin[@]}" /usr/bin/time -v -o "$out/curl.time" curl -sS --fail -o - -x "$COS_PROXY" --cacert "$COS_CA" \
        -H "Authorization: $auth" "https://$COS_HOST/$key" |
      "${pin[@]}" /usr/bin/time -v -o "$out/zstd.time" zstd -q -d |
      "${pin[@]}" /usr/bin/time -v -o "$out/tar.time" tar -x -C "$out/tar-dir" || die "curl | zstd -d | tar -x failed"
  fi
  secs=$(secs_since "$t0")
  rss=$(awk -v a="$(rss_mb "$out/curl.time")" -v b="$(rss_mb "$out/zstd.time")" -v c="$(rss_mb "$out/tar.time")" \
    -v d="$(rss_mb "$out/age.time")" 'BEGIN {printf "%.1f", a + b + c + d}')
  printf 'tools\t%s\t%s\t%s\n' "$secs" "$rss" "$(cpu_secs "$out/curl.time" "$out/age.time" "$out/zstd.time" "$out/tar.time")" >>"$results"
  printf 'tools     %8s s  peak RSS %7s MiB (curl %s + age %s + zstd %s + tar %s)  CPU %6s s\n' "$secs" "$rss" \
    "$(rss_mb "$out/curl.time")" "$(rss_mb "$out/age.time")" "$(rss_mb "$out/zstd.time")" "$(rss_mb "$out/tar.time")" \
    "$(cpu_secs "$out/curl.time" "$out/age.time" "$out/zstd.time" "$out/tar.time")"
}

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$repeat"); do
  if [ $((i % 2)) -eq 1 ]; then run_ours; run_tools; else run_tools; run_ours; fi
done
diff -r --no-dereference "$out/tar-dir" "$out/ours-dir" >/dev/null || die "the two restored trees differ"
echo "both restored trees are the same (diff -r)"
awk -F '\t' '
  { if (!($1 in best) || $2 < best[$1]) best[$1] = $2; if ($3 > peak[$1]) peak[$1] = $3 }
  END {
    printf "time ratio ours / curl|zstd|tar (best runs): %.2f (goal <= 1.0)\n", best["ours"] / best["tools"]
    printf "peak RSS: ours %.1f MiB (goal < 64 MB), the three tools together %.1f MiB\n", peak["ours"], peak["tools"]
  }' "$results"
rm -rf "$out/ours-dir" "$out/tar-dir"
