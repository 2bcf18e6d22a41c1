#!/usr/bin/env bash
# Archive benchmark: compressData (through bench/archive/archive_bench) against
# `tar -cf - DIR | zstd -T<cpus> -<level> --zstd=wlog=23`, same level, window
# and threads, side by side on a ~1 GB / ~20,000-file set of real files and on
# a set three times as large. Prints throughput, sizes, ratios and peak memory.
#
#   bench/archive/run.sh                 # both sets, REPEAT runs of each tool
#   bench/archive/run.sh --levels "3 9 11 15 19"
#                                        # tar | zstd alone at several levels
#                                        # on the 1x set (to choose the level)
#   bench/archive/run.sh --workers "8 4 3" # ours alone on the 1x set with the
#                                        # worker count forced to each value
#   bench/archive/run.sh --oneshot       # the whole program's one-shot backup
#                                        # of the 1x set to the COS test server
#   bench/archive/run.sh --cores         # every core, then 2 cores (taskset -c
#                                        # 0,1 on both sides): on the 1x and
#                                        # the many-files sets, ours beside
#                                        # tar | zstd -T0 (-T2 on 2 cores),
#                                        # then the one-shot beside tar | zstd
#                                        # + curl -T: time, size, peak RSS
#   bench/archive/run.sh --stream        # the one-shot uploaded while it is
#                                        # written ([backup] stream) on the 1x
#                                        # set: capped against tar | zstd >f;
#                                        # curl --limit-rate -T f, uncapped
#                                        # against our file mode, peak RSS and
#                                        # tmp/ (bench/archive/stream_mode.sh)
#   bench/archive/run.sh --encrypted     # ours plain and encrypted to an age
#                                        # key (as with [encryption]) on the
#                                        # 1x set, alternating, REPEAT runs each
#   bench/archive/run.sh --seekable      # ours single-frame, ours seekable
#                                        # ([backup] seekable = true) and
#                                        # tar | zstd -T0 on the 1x set,
#                                        # REPEAT runs each: time, size, RSS
#   bench/archive/run.sh --set           # only make the 1x set and print its path
#   bench/archive/run.sh --cold          # reading ahead: the 200,000-file set
#                                        # and the 1x set with the page cache
#                                        # dropped before each run (as root;
#                                        # said so otherwise) and warm, ours
#                                        # (and ours reading alone) beside
#                                        # tar | zstd, then the whole one-shot
#                                        # against tar | zstd + curl -T
#
# Environment: BUILD_DIR (default build/), REPEAT (runs of each tool on the
# 1x set, default 2), REPEAT_LARGE (on the 3x set, default 1), TARGET_BYTES
# (size of the 1x set, default 1000000000), DATA_DIR (default bench/data/,
# git-ignored: the sets are made there once).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
data=${DATA_DIR:-$root/bench/data}
out=$root/bench/out/archive
repeat=${REPEAT:-2}
repeat_large=${REPEAT_LARGE:-1}
target_bytes=${TARGET_BYTES:-1000000000}
level=$(sed -n 's/.*kArchiveZstdLevel = \([0-9]*\);.*/\1/p' "$root/src/engine/zstd_stream.h")
threads=$(nproc)  # the CPUs this process may use, as the archiver counts them
zstd_threads=$threads  # -T of the zstd beside ours
pin=()                 # the command that pins both sides to some CPUs (--cores)

export LC_ALL=C.UTF-8

die() { echo "run.sh: $*" >&2; exit 1; }
for tool in tar zstd /usr/bin/time; do command -v "$tool" >/dev/null || die "missing $tool"; done
[ -n "$level" ] || die "cannot read kArchiveZstdLevel"

build_driver() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" -j2 archive_bench ostrel >/dev/null
}

# The shared libraries of this machine: the multiarch directory where there
# is one.
lib_dir() {
  local multi
  multi=$(gcc -dumpmachine 2>/dev/null || true)
  if [ -n "$multi" ] && [ -d "/usr/lib/$multi" ]; then echo "/usr/lib/$multi"; else echo /usr/lib; fi
}

file_bytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}'; }
file_count() { find "$1" -type f | wc -l; }

# 1x: copies of /usr/include, /usr/share/doc, /usr/share/locale (with their
# links), topped up to TARGET_BYTES with files and links of the library
# directory taken in name order. Files with several hard links are left out:
# tar stores their content once and the archiver once per path, which would
# compare different amounts of data.
make_base_set() {
  local dst=$data/archive-1x
  [ -f "$dst.done" ] && return
  echo "making $dst ..."
  rm -rf "$dst" "$dst.done"
  mkdir -p "$dst/lib"
  for d in /usr/include /usr/share/doc /usr/share/locale; do cp -a "$d" "$dst/$(basename "$d")"; done
  local have budget libs
  have=$(file_bytes "$dst")
  budget=$((target_bytes - have))
  libs=$(lib_dir)
  (cd "$libs" && find . \( \( -type f -links 1 \) -o -type l \) -printf '%s\t%P\n' | sort -t $'\t' -k2 |
    awk -F '\t' -v budget="$budget" '{ if (s + $1 <= budget) { s += $1; print $2 } }') >"$data/lib-files.txt"
  tar -C "$libs" -cf - --no-recursion -T "$data/lib-files.txt" | tar -C "$dst/lib" -xf -
  touch "$dst.done"
}

# 3x: three full copies of the 1x set.
make_triple_set() {
  local dst=$data/archive-3x
  [ -f "$dst.done" ] && return
  echo "making $dst ..."
  rm -rf "$dst" "$dst.done"
  mkdir -p "$dst"
  for i in 1 2 3; do cp -a "$data/archive-1x" "$dst/copy$i"; done
  touch "$dst.done"
}

# Reads the whole set once so both tools start from the page cache.
warm() { tar -cf - -C "$1" . | cat >/dev/null; }

now() { date +%s.%N; }
cpu_secs() { awk -F': ' '/User time|System time/ {s += $2} END {printf "%.1f", s}' "$@"; }
max_rss_mb() { awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$1"; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / 1e6 / s}'; }

ours_extra=()  # more options of archive_bench (--recipient)
run_ours() {  # run_ours DIR [WORKERS [READERS]]
  local dir=$1 t0 t1 force=()
  [ -n "${2:-}" ] && force=(--workers "$2")
  [ -n "${3:-}" ] && force+=(--readers "$3")
  force+=("${ours_extra[@]}")
  rm -f "$out/ours.tar.zst"
  t0=$(now)
  (cd "$out" && "${pin[@]}" /usr/bin/time -v -o "$out/ours.time" "$build/bench/archive/archive_bench" "${force[@]}" "$dir" "$out/ours.tar.zst" >"$out/ours.log") ||
    die "archive_bench failed: $(tail -1 "$out/ours.log")"
  t1=$(now)
  ours_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  ours_size=$(stat -c %s "$out/ours.tar.zst")
  ours_rss=$(max_rss_mb "$out/ours.time")
  ours_cpu=$(cpu_secs "$out/ours.time")
}

run_tar_zstd() {
  local dir=$1 lvl=$2 t0 t1
  rm -f "$out/tar.tar.zst"
  t0=$(now)
  "${pin[@]}" /usr/bin/time -v -o "$out/tar.time" tar -cf - -C "$dir" . |
    "${pin[@]}" /usr/bin/time -v -o "$out/zstd.time" zstd -q -T"$zstd_threads" -"$lvl" --zstd=wlog=23 -c >"$out/tar.tar.zst"
  t1=$(now)
  tar_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  tar_size=$(stat -c %s "$out/tar.tar.zst")
  tar_rss=$(max_rss_mb "$out/tar.time")
  zstd_rss=$(max_rss_mb "$out/zstd.time")
  tar_cpu=$(cpu_secs "$out/tar.time" "$out/zstd.time")
}

ratio_pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f%%", a / b * 100}'; }
row() { printf '%-9s %3s %8s %7s %7s %7s %14s %8s %s\n' "$@"; }

# Wall time is what a user waits; on a shared machine it also measures the
# neighbours, so CPU seconds (user + system, all threads and both processes
# of the pipeline) are shown beside it.
compare_set() {
  local name=$1 dir=$2 repeat=$3 bytes files best_ours=999999 best_tar=999999 best_ours_cpu=999999 best_tar_cpu=999999
  bytes=$(file_bytes "$dir")
  files=$(file_count "$dir")
  echo
  echo "== set $name: $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB of file content in $files files" \
    "(level $level, window log 23, $workers workers for ours, $threads threads for zstd, $repeat runs each, load $(cut -d' ' -f1 /proc/loadavg))"
  warm "$dir"
  row tool run "wall s" "MB/s" "CPU s" "MB/CPUs" "archive bytes" ratio "peak RSS MiB"
  for i in $(seq 1 "$repeat"); do
    run_ours "$dir"
    row ours "$i" "$ours_secs" "$(mbps "$bytes" "$ours_secs")" "$ours_cpu" "$(mbps "$bytes" "$ours_cpu")" \
      "$ours_size" "$(ratio_pct "$ours_size" "$bytes")" "$ours_rss"
    run_tar_zstd "$dir" "$level"
    row tar+zstd "$i" "$tar_secs" "$(mbps "$bytes" "$tar_secs")" "$tar_cpu" "$(mbps "$bytes" "$tar_cpu")" \
      "$tar_size" "$(ratio_pct "$tar_size" "$bytes")" \
      "$(awk -v a="$tar_rss" -v b="$zstd_rss" 'BEGIN {printf "%.1f", a + b}') (tar $tar_rss + zstd $zstd_rss)"
    best_ours=$(awk -v a="$best_ours" -v b="$ours_secs" 'BEGIN {print (b < a ? b : a)}')
    best_tar=$(awk -v a="$best_tar" -v b="$tar_secs" 'BEGIN {print (b < a ? b : a)}')
    best_ours_cpu=$(awk -v a="$best_ours_cpu" -v b="$ours_cpu" 'BEGIN {print (b < a ? b : a)}')
    best_tar_cpu=$(awk -v a="$best_tar_cpu" -v b="$tar_cpu" 'BEGIN {print (b < a ? b : a)}')
  done
  zstd -q -t "$out/ours.tar.zst" || die "our archive fails zstd -t"
  echo "ours / tar+zstd (best runs): wall throughput $(awk -v a="$best_tar" -v b="$best_ours" 'BEGIN {printf "%.2f", a / b}')x," \
    "CPU efficiency $(awk -v a="$best_tar_cpu" -v b="$best_ours_cpu" 'BEGIN {printf "%.2f", a / b}')x," \
    "size $(awk -v a="$ours_size" -v b="$tar_size" 'BEGIN {printf "%.4f", a / b}')x" \
    "($(grep -c '\[warn\]' "$out/ours.log" || true) warn lines: links left out)"
}

# Keeps the fastest wall time and the highest peak RSS of each mode (plain,
# age) in the caller's arrays best and peak.
note_run() {  # note_run MODE SECS RSS
  best[$1]=$(awk -v a="${best[$1]:-999999}" -v b="$2" 'BEGIN {print (b < a ? b : a)}')
  peak[$1]=$(awk -v a="${peak[$1]:-0}" -v b="$3" 'BEGIN {print (b > a ? b : a)}')
}

# The encrypted runs against the plain ones, from the caller's best and peak.
print_pair() {  # print_pair LABEL
  echo "${1}encrypted / plain (best runs): wall $(awk -v a="${best[age]}" -v b="${best[plain]}" 'BEGIN {printf "%.3f", a / b}')x," \
    "peak RSS $(awk -v a="${peak[age]}" -v b="${peak[plain]}" 'BEGIN {printf "%+.1f", a - b}') MiB"
}

# What encrypting the archive as it is written costs: ours plain and ours
# encrypted to one age key, alternating on the 1x set; the encrypted archive
# is then opened with the real age tool and checked by zstd.
encrypted_mode() {
  local dir=$data/archive-1x bytes recipient
  local -A best=() peak=()
  bytes=$(file_bytes "$dir")
  rm -f "$out/key.txt"
  age-keygen -o "$out/key.txt" 2>/dev/null
  recipient=$(age-keygen -y "$out/key.txt")
  warm "$dir"
  echo
  echo "== plain and encrypted: $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB" \
    "(level $level, $workers workers, $repeat runs each, load $(cut -d' ' -f1 /proc/loadavg))"
  row tool run "wall s" "MB/s" "CPU s" "MB/CPUs" "archive bytes" ratio "peak RSS MiB"
  for i in $(seq 1 "$repeat"); do
    for mode in plain age; do
      ours_extra=()
      [ "$mode" = age ] && ours_extra=(--recipient "$recipient")
      run_ours "$dir"
      row "$mode" "$i" "$ours_secs" "$(mbps "$bytes" "$ours_secs")" "$ours_cpu" "$(mbps "$bytes" "$ours_cpu")" \
        "$ours_size" "$(ratio_pct "$ours_size" "$bytes")" "$ours_rss"
      note_run "$mode" "$ours_secs" "$ours_rss"
    done
  done
  age -d -i "$out/key.txt" "$out/ours.tar.zst" | zstd -q -t || die "the encrypted archive does not open with age | zstd -t"
  ours_extra=()
  print_pair ""
  encrypted_oneshots "$dir" "$recipient"
}

# The whole one-shot to the COS test server, plain and with [encryption]
# recipients set, alternating: what a user waits for either way.
encrypted_oneshots() {  # encrypted_oneshots DIR RECIPIENT
  local dir=$1 recipient=$2 secs rss key
  local -A best=() peak=()
  # shellcheck source=../upload/cos_bench_server.sh
  . "$root/bench/upload/cos_bench_server.sh"
  start_cos_server "$out" bench/ 30
  cp "$COS_WORK/config/config.toml" "$out/config.base"
  echo
  echo "== one-shot plain and encrypted to the COS test server ($repeat runs each, load $(cut -d' ' -f1 /proc/loadavg))"
  row tool run "wall s" "CPU s" "stored bytes" "peak RSS MiB"
  for i in $(seq 1 "$repeat"); do
    for mode in plain age; do
      { cat "$out/config.base"; printf '[backup]\ndata_dir = "%s"\n' "$dir"
        [ "$mode" = age ] && printf '[encryption]\nrecipients = ["%s"]\n' "$recipient"; } >"$COS_WORK/config/config.toml"
      time_oneshot
      key=$(ls "$COS_DATA/objects" | head -1)
      case "$mode:$key" in plain:*.tar.zst | age:*.tar.zst.age) ;; *) die "unexpected object $key for $mode" ;; esac
      secs=$oneshot_secs
      rss=$(max_rss_mb "$out/oneshot.time")
      row "$mode" "$i" "$secs" "$(cpu_secs "$out/oneshot.time")" "$(stat -c %s "$COS_DATA/objects/$key")" "$rss"
      note_run "$mode" "$secs" "$rss"
      rm -f "$COS_DATA/objects/"*
    done
  done
  print_pair "one-shot "
}

# The seekable layout beside the single frame and tar | zstd -T0, on the
# 1x set, alternating; the seekable archive is then read back by zstd and
# its sizes compared.
seekable_mode() {
  local dir=$data/archive-1x bytes mode best_one=999999 best_seek=999999 best_tar=999999 one_size=0 seek_size=0
  bytes=$(file_bytes "$dir")
  warm "$dir"
  echo
  echo "== single frame, seekable and tar | zstd -T0: $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB" \
    "in $(file_count "$dir") files (level $level, $repeat runs each, load $(cut -d' ' -f1 /proc/loadavg))"
  row tool run "wall s" "MB/s" "CPU s" "MB/CPUs" "archive bytes" ratio "peak RSS MiB"
  zstd_threads=0
  for i in $(seq 1 "$repeat"); do
    for mode in single seekable; do
      ours_extra=()
      [ "$mode" = seekable ] && ours_extra=(--seekable 1)
      run_ours "$dir"
      row "$mode" "$i" "$ours_secs" "$(mbps "$bytes" "$ours_secs")" "$ours_cpu" "$(mbps "$bytes" "$ours_cpu")" \
        "$ours_size" "$(ratio_pct "$ours_size" "$bytes")" "$ours_rss ($(awk '/^workers/ {print $2}' "$out/ours.log") workers)"
      if [ "$mode" = seekable ]; then
        best_seek=$(awk -v a="$best_seek" -v b="$ours_secs" 'BEGIN {print (b < a ? b : a)}')
        seek_size=$ours_size
      else
        best_one=$(awk -v a="$best_one" -v b="$ours_secs" 'BEGIN {print (b < a ? b : a)}')
        one_size=$ours_size
      fi
    done
    run_tar_zstd "$dir" "$level"
    row "tar+zstd" "$i" "$tar_secs" "$(mbps "$bytes" "$tar_secs")" "$tar_cpu" "$(mbps "$bytes" "$tar_cpu")" \
      "$tar_size" "$(ratio_pct "$tar_size" "$bytes")" \
      "$(awk -v a="$tar_rss" -v b="$zstd_rss" 'BEGIN {printf "%.1f", a + b}') (tar $tar_rss + zstd $zstd_rss)"
    best_tar=$(awk -v a="$best_tar" -v b="$tar_secs" 'BEGIN {print (b < a ? b : a)}')
  done
  zstd_threads=$threads
  zstd -q -t "$out/ours.tar.zst" || die "the seekable archive fails zstd -t"
  zstd -l "$out/ours.tar.zst" | tail -1
  ours_extra=()
  echo "seekable / single (best runs): wall $(awk -v a="$best_seek" -v b="$best_one" 'BEGIN {printf "%.3f", a / b}')x," \
    "size $(awk -v a="$seek_size" -v b="$one_size" 'BEGIN {printf "%.4f", a / b}')x;" \
    "seekable / tar+zstd -T0: wall $(awk -v a="$best_seek" -v b="$best_tar" 'BEGIN {printf "%.3f", a / b}')x," \
    "size $(awk -v a="$seek_size" -v b="$tar_size" 'BEGIN {printf "%.4f", a / b}')x"
  rm -f "$out/ours.tar.zst" "$out/tar.tar.zst"
}

sweep_levels() {
  local dir=$data/archive-1x bytes
  bytes=$(file_bytes "$dir")
  warm "$dir"
  echo "== tar | zstd -T$threads --zstd=wlog=23 on $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB" \
    "(load $(cut -d' ' -f1 /proc/loadavg))"
  printf '%-6s %8s %8s %8s %14s %8s %s\n' level "wall s" "MB/s" "CPU s" "archive bytes" "ratio" "zstd RSS MiB"
  for lvl in $1; do
    run_tar_zstd "$dir" "$lvl"
    printf '%-6s %8s %8s %8s %14d %8s %s\n' "$lvl" "$tar_secs" "$(mbps "$bytes" "$tar_secs")" "$tar_cpu" \
      "$tar_size" "$(ratio_pct "$tar_size" "$bytes")" "$zstd_rss"
  done
}

# Ours alone on the 1x set with the number of workers forced: the memory a
# machine with that many usable CPUs would take (the archive is the same).
sweep_workers() {
  local dir=$data/archive-1x bytes
  bytes=$(file_bytes "$dir")
  warm "$dir"
  echo "== ours on $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB with forced worker counts" \
    "(level $level, window log 23, $threads usable CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
  printf '%-8s %8s %8s %8s %14s %8s %s\n' workers "wall s" "MB/s" "CPU s" "archive bytes" "ratio" "peak RSS MiB"
  for n in $1; do
    run_ours "$dir" "$n"
    grep -q "^workers $n " "$out/ours.log" || die "archive_bench did not take --workers $n"
    printf '%-8s %8s %8s %8s %14d %8s %s\n' "$n" "$ours_secs" "$(mbps "$bytes" "$ours_secs")" "$ours_cpu" \
      "$ours_size" "$(ratio_pct "$ours_size" "$bytes")" "$ours_rss"
  done
  zstd -q -t "$out/ours.tar.zst" || die "our archive fails zstd -t"
  rm -f "$out/ours.tar.zst"
}

# One one-shot backup with the configuration in place, under the command
# given (a taskset, or nothing): peak RSS and CPU in $out/oneshot.time, the
# wall seconds in oneshot_secs.
time_oneshot() {
  local t0 t1
  t0=$(now)
  (cd "$COS_WORK" && : | "$@" /usr/bin/time -v -o "$out/oneshot.time" "$build/ostrel" >"$out/oneshot.log" 2>&1) ||
    die "one-shot backup failed: $(tail -3 "$out/oneshot.log")"
  t1=$(now)
  grep -q '备份流程完成' "$out/oneshot.log" || die "one-shot backup did not finish: $(tail -3 "$out/oneshot.log")"
  oneshot_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
}

# The program itself, one-shot (standard input not a terminal), backing up
# the 1x set to the COS test server: archive, upload, retention, clean-up.
oneshot() {
  local dir=$data/archive-1x bytes t0 t1 secs key
  bytes=$(file_bytes "$dir")
  # shellcheck source=../upload/cos_bench_server.sh
  . "$root/bench/upload/cos_bench_server.sh"
  start_cos_server "$out" bench/ 30
  cat >>"$COS_WORK/config/config.toml" <<TOML
[backup]
data_dir = "$dir"
TOML
  warm "$dir"
  echo "== one-shot backup of $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB to the COS test server" \
    "($workers workers, $threads usable CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
  time_oneshot
  key=$(ls "$COS_DATA/objects" | head -1)
  [ -n "$key" ] || die "no object stored"
  secs=$oneshot_secs
  echo "wall $secs s, CPU $(cpu_secs "$out/oneshot.time") s, stored $(stat -c %s "$COS_DATA/objects/$key") bytes," \
    "peak RSS $(max_rss_mb "$out/oneshot.time") MiB"
  rm -f "$COS_DATA/objects/"*
}

# 200,000 small files (about 38 MB) in 2,000 directories of two levels, as
# in a source checkout or a mail folder: text of 1 to 380 bytes, made once.
make_many_set() {
  local dst=$data/archive-many
  [ -f "$dst.done" ] && return
  echo "making $dst ..."
  rm -rf "$dst" "$dst.done"
  /usr/bin/python3 - "$dst" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(26)
words = [w.encode() for w in "int return if else for while struct static const void char the of and to in is that it with as for was on".split()]
for top in range(40):
    for sub in range(50):
        d = os.path.join(root, "m%02d" % top, "s%02d" % sub)
        os.makedirs(d)
        for f in range(100):
            size = rng.randint(1, 380)
            text = bytearray()
            while len(text) < size:
                text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
            with open(os.path.join(d, "f%03d.c" % f), "wb") as out:
                out.write(bytes(text[:size]))
PY
  touch "$dst.done"
}

# Empties the page cache (root only) so that the next run reads from the
# disk; says so when it cannot.
cache_state=""
drop_cache() {
  if [ "$(id -u)" = 0 ] && sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
    cache_state=cold
  else
    cache_state="warm (page cache NOT dropped: not root)"
  fi
}
prepare() {  # prepare cold|warm DIR
  if [ "$1" = cold ]; then drop_cache; else warm "$2"; cache_state=warm; fi
}

# Ours (reading ahead, and reading alone) beside tar | zstd, one run each.
cold_compare() {
  local name=$1 dir=$2 mode bytes files
  bytes=$(file_bytes "$dir")
  files=$(file_count "$dir")
  echo
  echo "== set $name: $(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1e6}') MB in $files files" \
    "(level $level, $workers workers, $threads threads for zstd)"
  printf '%-22s %-5s %8s %7s %13s %9s %s\n' tool cache "wall s" "CPU s" "peak RSS MiB" "/ tar" load
  for mode in cold warm; do
    prepare "$mode" "$dir"
    run_tar_zstd "$dir" "$level"
    printf '%-22s %-5s %8s %7s %13s %9s %s\n' "tar | zstd" "$cache_state" "$tar_secs" "$tar_cpu" \
      "$(awk -v a="$tar_rss" -v b="$zstd_rss" 'BEGIN {printf "%.1f", a + b}')" 1.00 "$(cut -d' ' -f1 /proc/loadavg)"
    prepare "$mode" "$dir"
    run_ours "$dir"
    printf '%-22s %-5s %8s %7s %13s %9s %s\n' "ours (8 readers)" "$cache_state" "$ours_secs" "$ours_cpu" \
      "$ours_rss" "$(awk -v a="$ours_secs" -v b="$tar_secs" 'BEGIN {printf "%.2f", a / b}')" "$(cut -d' ' -f1 /proc/loadavg)"
    cp "$out/ours.tar.zst" "$out/ahead.tar.zst"
    prepare "$mode" "$dir"
    run_ours "$dir" "" 1
    printf '%-22s %-5s %8s %7s %13s %9s %s\n' "ours (reading alone)" "$cache_state" "$ours_secs" "$ours_cpu" \
      "$ours_rss" "$(awk -v a="$ours_secs" -v b="$tar_secs" 'BEGIN {printf "%.2f", a / b}')" "$(cut -d' ' -f1 /proc/loadavg)"
    cmp -s "$out/ours.tar.zst" "$out/ahead.tar.zst" || die "reading ahead gave another archive than reading alone"
  done
  rm -f "$out/ours.tar.zst" "$out/ahead.tar.zst" "$out/tar.tar.zst"
}

# The whole one-shot backup (size pass, archive, upload, retention, clean-up)
# beside `tar | zstd` into a file followed by `curl -T` of it to the same
# server, cold and warm, one run each.
cold_oneshot() {
  local name=$1 dir=$2 mode t0 t1 ours_wall tar_wall key auth status
  echo
  echo "== one-shot to the COS test server, set $name"
  printf '%-28s %-5s %8s %7s %13s %9s %s\n' tool cache "wall s" "CPU s" "peak RSS MiB" "/ tar+curl" load
  for mode in cold warm; do
    { cat "$out/config.base"; printf '[backup]\ndata_dir = "%s"\n' "$dir"; } >"$COS_WORK/config/config.toml"
    prepare "$mode" "$dir"
    key=bench/tar-$mode.tar.zst
    auth=$(authorization "$key")
    t0=$(now)
    /usr/bin/time -v -o "$out/tar.time" tar -cf - -C "$dir" . |
      /usr/bin/time -v -o "$out/zstd.time" zstd -q -T"$threads" -"$level" --zstd=wlog=23 -c >"$out/tar.tar.zst"
    status=0
    /usr/bin/time -v -o "$out/curl.time" curl -sS --fail -o /dev/null -T "$out/tar.tar.zst" -x "$COS_PROXY" \
      --cacert "$COS_CA" -H "Authorization: $auth" "https://$COS_HOST/$key" || status=$?
    t1=$(now)
    [ $status -eq 0 ] || die "curl failed"
    tar_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    # Peak RSS: tar's and zstd's added (they run together); curl's runs after.
    printf '%-28s %-5s %8s %7s %13s %9s %s\n' "tar | zstd, then curl -T" "$cache_state" "$tar_wall" \
      "$(cpu_secs "$out/tar.time" "$out/zstd.time" "$out/curl.time")" \
      "$(awk -v a="$(max_rss_mb "$out/tar.time")" -v b="$(max_rss_mb "$out/zstd.time")" 'BEGIN {printf "%.1f", a + b}')" \
      1.00 "$(cut -d' ' -f1 /proc/loadavg)"
    rm -f "$out/tar.tar.zst" "$COS_DATA/objects/"*
    prepare "$mode" "$dir"
    time_oneshot
    ours_wall=$oneshot_secs
    printf '%-28s %-5s %8s %7s %13s %9s %s\n' "ours, one-shot" "$cache_state" "$ours_wall" \
      "$(cpu_secs "$out/oneshot.time")" "$(max_rss_mb "$out/oneshot.time")" \
      "$(awk -v a="$ours_wall" -v b="$tar_wall" 'BEGIN {printf "%.2f", a / b}')" "$(cut -d' ' -f1 /proc/loadavg)"
    rm -f "$COS_DATA/objects/"*
  done
}

cold_mode() {
  make_many_set
  [ "$(id -u)" = 0 ] || echo "NOT root: the page cache cannot be dropped; the runs marked cold are warm"
  cold_compare many "$data/archive-many"
  cold_compare 1x "$data/archive-1x"
  # shellcheck source=../upload/cos_bench_server.sh
  . "$root/bench/upload/cos_bench_server.sh"
  start_cos_server "$out" bench/ 30
  cp "$COS_WORK/config/config.toml" "$out/config.base"
  cold_oneshot many "$data/archive-many"
  cold_oneshot 1x "$data/archive-1x"
}

# Both sides pinned by "${pin[@]}": the archive alone, then the whole
# one-shot to the COS test server (not pinned: it stands for the far end)
# against tar | zstd into a file and curl -T of it. One warm run each.
cores_compare() {  # cores_compare LABEL SET DIR
  local label=$1 name=$2 dir=$3 bytes files t0 t1 ours_wall tar_wall key auth status ours_bytes
  bytes=$(file_bytes "$dir")
  files=$(file_count "$dir")
  warm "$dir"
  run_tar_zstd "$dir" "$level"
  run_ours "$dir"
  printf '%-8s %-5s %-9s %8s %8s %7s %7s %8s %8s %9s %9s %s\n' "$label" "$name" archive "$ours_secs" "$tar_secs" \
    "$(awk -v a="$ours_secs" -v b="$tar_secs" 'BEGIN {printf "%.2f", a / b}')" \
    "$(awk -v a="$ours_size" -v b="$tar_size" 'BEGIN {printf "%.4f", a / b}')" "$ours_cpu" "$tar_cpu" "$ours_rss" \
    "$(awk -v a="$tar_rss" -v b="$zstd_rss" 'BEGIN {printf "%.1f", a + b}')" \
    "$(sed -n 's/^compressed with workers \([0-9]*\) job \([0-9]*\).*/\1 x \2/p' "$out/ours.log" |
      awk '{printf "%d x %d MiB", $1, $3 / 1048576}'), load $(cut -d' ' -f1 /proc/loadavg)"
  zstd -q -t "$out/ours.tar.zst" || die "our archive fails zstd -t"
  rm -f "$out/ours.tar.zst"

  { cat "$out/config.base"; printf '[backup]\ndata_dir = "%s"\n' "$dir"; } >"$COS_WORK/config/config.toml"
  key=bench/tar-$label-$name.tar.zst
  auth=$(authorization "$key")
  t0=$(now)
  "${pin[@]}" /usr/bin/time -v -o "$out/tar.time" tar -cf - -C "$dir" . |
    "${pin[@]}" /usr/bin/time -v -o "$out/zstd.time" zstd -q -T"$zstd_threads" -"$level" --zstd=wlog=23 -c >"$out/tar.tar.zst"
  status=0
  "${pin[@]}" /usr/bin/time -v -o "$out/curl.time" curl -sS --fail -o /dev/null -T "$out/tar.tar.zst" -x "$COS_PROXY" \
    --cacert "$COS_CA" -H "Authorization: $auth" "https://$COS_HOST/$key" || status=$?
  t1=$(now)
  [ $status -eq 0 ] || die "curl failed"
  tar_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  tar_bytes=$(stat -c %s "$out/tar.tar.zst")
  rm -f "$out/tar.tar.zst" "$COS_DATA/objects/"*
  time_oneshot "${pin[@]}"
  ours_wall=$oneshot_secs
  ours_bytes=$(stat -c %s "$COS_DATA/objects/"*)
  printf '%-8s %-5s %-9s %8s %8s %7s %7s %8s %8s %9s %9s %s\n' "$label" "$name" one-shot "$ours_wall" "$tar_wall" \
    "$(awk -v a="$ours_wall" -v b="$tar_wall" 'BEGIN {printf "%.2f", a / b}')" \
    "$(awk -v a="$ours_bytes" -v b="$tar_bytes" 'BEGIN {printf "%.4f", a / b}')" \
    "$(cpu_secs "$out/oneshot.time")" "$(cpu_secs "$out/tar.time" "$out/zstd.time" "$out/curl.time")" \
    "$(max_rss_mb "$out/oneshot.time")" \
    "$(awk -v a="$(max_rss_mb "$out/tar.time")" -v b="$(max_rss_mb "$out/zstd.time")" 'BEGIN {printf "%.1f", a + b}')" \
    "$bytes bytes in $files files, load $(cut -d' ' -f1 /proc/loadavg)"
  rm -f "$COS_DATA/objects/"*
}

cores_mode() {
  make_many_set
  # shellcheck source=../upload/cos_bench_server.sh
  . "$root/bench/upload/cos_bench_server.sh"
  start_cos_server "$out" bench/ 30
  cp "$COS_WORK/config/config.toml" "$out/config.base"
  echo "== ours beside tar | zstd -$level --zstd=wlog=23 (+ curl -T for the one-shot), warm cache;" \
    "ratios ours / theirs; CPU s of every thread (tar's, zstd's and curl's added);" \
    "peak RSS MiB (tar's and zstd's added)"
  printf '%-8s %-5s %-9s %8s %8s %7s %7s %8s %8s %9s %9s %s\n' cores set what "ours s" "theirs s" time size \
    "ours CPU" "thr CPU" "ours RSS" "their RSS" "ours: workers x job"
  local label
  for label in all 2; do
    if [ "$label" = all ]; then
      pin=()
      zstd_threads=0
    else
      [ "$threads" -ge 2 ] || { echo "fewer than 2 CPUs: no 2-core runs"; break; }
      pin=(taskset -c 0,1)
      zstd_threads=2
    fi
    cores_compare "$label" 1x "$data/archive-1x"
    cores_compare "$label" many "$data/archive-many"
  done
  pin=()
  zstd_threads=$threads
}

# The Authorization header for PUT /KEY, valid for an hour, as the COS XML
# scheme wants it (host signed).
authorization() {
  /usr/bin/python3 - "$root/tests/cos_server" "$COS_SECRET_ID" "$COS_SECRET_KEY" "$COS_HOST" "$1" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
from cos_sign import signature
secret_id, secret_key, host, key = sys.argv[2:6]
now = int(time.time())
kt = "%d;%d" % (now - 60, now + 3600)
sig = signature(secret_key, "PUT", "/" + key, [], [("host", host)], kt)
print("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=host"
      "&q-url-param-list=&q-signature=%s" % (secret_id, kt, kt, sig))
PY
}

mkdir -p "$data" "$out"
echo "machine: $(nproc) usable CPUs, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1e6}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
build_driver
# The archiver's own choice of workers for this machine.
workers=$("$build/bench/archive/archive_bench" --plan | awk '{print $2}')
make_base_set
if [ "${1:-}" = "--set" ]; then  # only make the 1x set (for bench/restore) and name it
  echo "$data/archive-1x"
  exit 0
fi
if [ "${1:-}" = "--levels" ]; then
  sweep_levels "${2:-3 6 9 11 13 15 19}"
  exit 0
fi
if [ "${1:-}" = "--workers" ]; then
  sweep_workers "${2:-8 4 3}"
  exit 0
fi
if [ "${1:-}" = "--oneshot" ]; then
  oneshot
  exit 0
fi
if [ "${1:-}" = "--encrypted" ]; then
  encrypted_mode
  exit 0
fi
if [ "${1:-}" = "--seekable" ]; then
  seekable_mode
  exit 0
fi
if [ "${1:-}" = "--cold" ]; then
  cold_mode
  exit 0
fi
if [ "${1:-}" = "--stream" ]; then
  # shellcheck source=stream_mode.sh
  . "$here/stream_mode.sh"
  stream_mode
  exit 0
fi
if [ "${1:-}" = "--cores" ]; then
  cores_mode
  exit 0
fi
make_triple_set
compare_set 1x "$data/archive-1x" "$repeat"
compare_set 3x "$data/archive-3x" "$repeat_large"
rm -f "$out/ours.tar.zst" "$out/tar.tar.zst"
