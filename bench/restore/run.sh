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
#   SEEKABLE=1 bench/restore/run.sh    # a single-frame backup of the set, then a
#                                      # seekable one ([backup] seekable = true):
#                                      # their sizes and backup times side by side,
#                                      # then ours restoring one small file and the
#                                      # whole, with the bytes each downloaded (from
#                                      # the server's request log) as a share of the
#                                      # object (goals: <= 2 % and <= 5 % of the
#                                      # whole restore's time; size <= 1.01x)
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
seekable=${SEEKABLE:-0}
object_of() {
  echo "$COS_DATA/objects/$(/usr/bin/python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="-_."))' "$1")"
}
newest_key() { (cd "$COS_WORK" && "$build/ostrel" --list | sed -n '2s/ .*//p'); }
backup_secs=
back_up() {
  echo "backing up $set_dir to the COS test server ..."
  local t0
  t0=$(now)
  (cd "$COS_WORK" && : | "$build/ostrel" >"$out/backup.log" 2>&1) || die "backup failed: $(tail -3 "$out/backup.log")"
  backup_secs=$(secs_since "$t0")
}
if [ "$seekable" = 1 ]; then
  back_up
  single_secs=$backup_secs
  single_key=bench/$(newest_key)
  single_size=$(stat -c %s "$(object_of "$single_key")")
  echo "single frame: $single_size bytes, backup $single_secs s"
  sed -i "s|^data_dir = \"$set_dir\"\$|&\nseekable = true|" "$COS_WORK/config/config.toml"
  grep -q '^seekable = true' "$COS_WORK/config/config.toml" || die "could not set [backup] seekable"
  back_up  # named after a later second than the first: that one took seconds
  [ "$(newest_key)" != "${single_key#bench/}" ] || die "the seekable backup took the single frame's name"
else
  back_up
fi
key=$(newest_key)
[ -n "$key" ] || die "no backup listed"
key=bench/$key
object=$(object_of "$key")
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

# Seekable: one small file and the whole, with what each fetched.
fetched_since() {  # bytes of $key fetched in the request log's lines after line $1
  tail -n +"$(($1 + 1))" "$COS_DATA/requests.log" | awk -F '\t' -v key="$key" -v size="$size" '
    $1 == "GET" && $3 == key {
      if (match($5, /range=bytes=[0-9]+-[0-9]+/)) {
        split(substr($5, RSTART + 12, RLENGTH - 12), r, "-"); total += r[2] - r[1] + 1
      } else total += size
    }
    END {printf "%.0f", total}'
}
run_seekable() {  # $1: label, then --path options (none: the whole)
  local label=$1 t0 secs lines
  shift
  settle "$out/ours-dir"
  lines=$(wc -l <"$COS_DATA/requests.log")
  t0=$(now)
  (cd "$COS_WORK" && "${pin[@]}" /usr/bin/time -v -o "$out/ours.time" "$build/ostrel" --restore --to="$out/ours-dir" "${identity_arg[@]}" "$@" \
    >"$out/ours.log" 2>&1) || die "ostrel --restore $* failed: $(tail -3 "$out/ours.log")"
  secs=$(secs_since "$t0")
  local got
  got=$(fetched_since "$lines")
  printf '%s\t%s\t%s\n' "$label" "$secs" "$got" >>"$results"
  printf '%-9s %8s s  downloaded %s bytes (%s %% of the object)  peak RSS %7s MiB\n' "$label" "$secs" "$got" \
    "$(awk -v a="$got" -v b="$size" 'BEGIN {printf "%.2f", 100 * a / b}')" "$(rss_mb "$out/ours.time")"
}
if [ "$seekable" = 1 ]; then
  small=$(cd "$set_dir" && find . -type f -size -20k -size +1k -printf '%P\n' | sort | awk 'NR % 997 == 0' | head -1)
  [ -n "$small" ] || die "no small file in the set"
  echo "seekable $size bytes against single frame $single_size: $(awk -v a="$size" -v b="$single_size" 'BEGIN {printf "%.4f", a / b}')x (goal <= 1.01)"
  echo "backup time seekable / single frame: $(awk -v a="$backup_secs" -v b="$single_secs" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.0)"
  echo "one small file: $small"
  echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  for i in $(seq 1 "$repeat"); do
    run_seekable one-file --path="$small"
    cmp "$set_dir/$small" "$out/ours-dir/$small" || die "the file restored differs"
    run_seekable whole
  done
  awk -F '\t' '
    { if (!($1 in best) || $2 < best[$1]) best[$1] = $2; got[$1] = $3 }
    END {
      printf "one file / whole (best runs): %.3f of the time (goal <= 0.05)\n", best["one-file"] / best["whole"]
    }' "$results"
  rm -rf "$out/ours-dir"
  exit 0
fi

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
