#!/usr/bin/env bash
# Log-menu benchmark: the file view's last 100 lines and the search of one
# 2 GiB log file, beside `cat FILE >/dev/null` (reading the whole file: the
# speed of the disk or page cache), `tail -n 100` (which seeks to the end, for
# reference) and `grep -i -F -m 50` (the same search). Both views must read the
# file from its start, so the goal is cat's speed, with a peak resident memory
# under 50 MB whatever the file's size. CPU seconds (user + system) are given
# beside the wall time: on a shared machine the wall time also measures the
# neighbours.
#
#   bench/logs/run.sh            # warm page cache, then cold (cache dropped)
#
# Environment: BUILD_DIR (default build/), SIZE_MB (default 2048), KEEP=1 to
# keep the generated file (bench/data/logs/big.log) for another run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
data=$root/bench/data/logs
out=$root/bench/out/logs
size_mb=${SIZE_MB:-2048}
file=$data/big.log
keyword="Upload-Failed"

die() { echo "run.sh: $*" >&2; exit 1; }
[ -x /usr/bin/time ] || die "missing /usr/bin/time (Debian package time)"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 log_bench >/dev/null
driver=$build/bench/logs/log_bench

mkdir -p "$data" "$out"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -lt $((size_mb * 1024 * 1024)) ]; then
  # A 4 MiB piece of log lines as the program writes them (Chinese and ASCII
  # messages, a few long lines), repeated, then the lines the search finds.
  /usr/bin/python3 - "$out/piece.log" <<'PY'
import sys
msgs = ["[info] 开始备份任务", "[backup] 正在压缩: /Users/me/Documents/report-2024.pdf",
        "[upload] 进度:  42% (420 MB/1.0 GB) 12 MB/s ETA 50s", "[warn] 跳过无法读取的文件: /tmp/x",
        "[daemon] 下次备份时间: 2025-01-04 02:00:00", "[info] Connection to cos.ap-shanghai ok",
        "[cleanup] 删除过期备份: backup/backup-20241201-020000.tar.zst",
        "[backup] " + "长路径/" * 120]
out, i, size = [], 0, 0
while size < 4 * 1024 * 1024:
    line = "[2025-01-%02d %02d:%02d:%02d] %s\n" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60, msgs[i % len(msgs)])
    out.append(line); size += len(line.encode()); i += 1
open(sys.argv[1], "w").write("".join(out))
PY
  : >"$file"
  piece=$(stat -c %s "$out/piece.log")
  for ((n = 0; n * piece < size_mb * 1024 * 1024; n++)); do cat "$out/piece.log"; done >>"$file"
  printf '[2025-02-01 00:00:0%d] [error] upload-failed: 第 %d 次\n' 1 1 2 2 3 3 >>"$file"
fi
bytes=$(stat -c %s "$file")

drop_cache() { dd if="$file" iflag=nocache count=0 status=none; }

# measure NAME CMD... : one run under /usr/bin/time -v, its output to $out/NAME.out
measure() {
  local name=$1; shift
  [ "$cold" = 1 ] && drop_cache
  /usr/bin/time -v -o "$out/$name.time" "$@" >"$out/$name.out" 2>"$out/$name.err" ||
    die "$name failed: $(tail -3 "$out/$name.err")"
  local wall rss cpu
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out/$name.time" |
    awk -F: '{s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s}')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/$name.time")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$out/$name.time")
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v r="$rss" -v b="$bytes" \
    'BEGIN {printf "| %-11s | %7.2f | %6.0f | %7.2f | %6.0f | %6.1f |\n", n, w,
            (w > 0 ? b / 1e6 / w : 0), c, (c > 0 ? b / 1e6 / c : 0), r / 1024}'
}

run_all() {
  echo "| tool | wall s | MB/s | CPU s | MB/CPU s | peak RSS (MiB) |"
  echo "|---|---|---|---|---|---|"
  measure cat sh -c 'exec cat "$1" >/dev/null' sh "$file"
  measure ours-tail "$driver" tail "$file" 100
  measure tail tail -n 100 "$file"
  measure ours-search "$driver" search "$file" "$keyword"
  measure grep env LC_ALL=C.UTF-8 grep -i -F -n -m 50 "$keyword" "$file"
}

echo "file: $bytes bytes, $(wc -l <"$file") lines; CPUs: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$file" >/dev/null
echo "warm page cache:"; cold=0; run_all
echo "cold (file dropped from the page cache before each run):"; cold=1; run_all
cmp <(tail -n 100 "$file") <(tail -n +3 "$out/ours-tail.out") >/dev/null ||
  die "the last 100 lines differ from tail's"
grep -q '^3 hits$' "$out/ours-search.out" || die "the search did not find the 3 lines"
[ "${KEEP:-0}" = 1 ] || rm -f "$file"
