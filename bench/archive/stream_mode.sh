# Sourced by bench/archive/run.sh for --stream: the one-shot backup uploaded
# while its archive is written ([backup] stream = true) on the 1x set, side
# by side in one run against
#   (a) the hand pipeline `tar | zstd -T0 > f; curl --limit-rate CAP -T f`,
#       both under one cap chosen so that the upload takes about as long as
#       the compression (goal: streamed <= 0.65 x the pipeline);
#   (b) our file mode, both uncapped on loopback (goal: streamed <= 1.0 x);
#   (c) the streamed runs' peak RSS against the backup's memory budget, and
#       the peak disk use of tmp/ while they run (goal: below 1 MiB), from a
#       poll of `du` beside the run.
# Uses run.sh's helpers (now, warm, file_bytes, max_rss_mb, cpu_secs,
# authorization) and the COS test server of bench/upload.

# Polls `du -sk DIR` until the file STOP exists; writes the largest in KiB to OUT.
watch_tmp_peak() {  # watch_tmp_peak DIR STOP OUT
  local dir=$1 stop=$2 outf=$3 peak=0 kb
  while [ ! -e "$stop" ]; do
    kb=$(du -sk "$dir" 2>/dev/null | cut -f1 || true)
    [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
    sleep 0.05
  done
  echo "$peak" >"$outf"
}

# One one-shot backup with the [backup] and [cos] lines given; sets
# oneshot_secs, oneshot_rss, oneshot_bytes, tmp_peak_kb.
stream_oneshot() {  # stream_oneshot LABEL STREAM CAP
  local label=$1 stream=$2 cap=$3 t0 t1 watcher
  {
    sed '/^\[cos\]/a upload_limit = "'"$cap"'"' "$out/config.base" | sed '/^upload_limit = ""$/d'
    printf '[backup]\ndata_dir = "%s"\nstream = %s\n' "$dir" "$stream"
  } >"$COS_WORK/config/config.toml"
  rm -f "$COS_DATA/objects/"* "$out/tmp.stop"
  watch_tmp_peak "$COS_WORK/tmp" "$out/tmp.stop" "$out/tmp.peak" &
  watcher=$!
  t0=$(now)
  (cd "$COS_WORK" && : | /usr/bin/time -v -o "$out/$label.time" "$build/ostrel" >"$out/$label.log" 2>&1) ||
    die "$label one-shot failed: $(tail -3 "$out/$label.log")"
  t1=$(now)
  touch "$out/tmp.stop"
  wait "$watcher"
  grep -q '备份流程完成' "$out/$label.log" || die "$label one-shot did not finish: $(tail -3 "$out/$label.log")"
  if [ "$stream" = true ]; then
    grep -q '开始边压缩边上传' "$out/$label.log" || die "$label did not stream"
  fi
  oneshot_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  oneshot_rss=$(max_rss_mb "$out/$label.time")
  oneshot_bytes=$(stat -c %s "$COS_DATA/objects/"*)
  tmp_peak_kb=$(cat "$out/tmp.peak")
  rm -f "$COS_DATA/objects/"*
}

# tar | zstd -T0 into a file, then curl -T of it (with --limit-rate CAP when
# CAP is not empty); sets hand_secs, hand_zstd_secs, hand_bytes.
hand_pipeline() {  # hand_pipeline CAP
  local cap=$1 key auth t0 t1 t2 limit=()
  [ -n "$cap" ] && limit=(--limit-rate "$cap")
  key=bench/hand-$RANDOM.tar.zst
  auth=$(authorization "$key")
  rm -f "$out/hand.tar.zst"
  t0=$(now)
  tar -cf - -C "$dir" . | zstd -q -T0 -"$level" --zstd=wlog=23 -c >"$out/hand.tar.zst"
  t1=$(now)
  curl -sS --fail -o /dev/null "${limit[@]}" -T "$out/hand.tar.zst" -x "$COS_PROXY" \
    --cacert "$COS_CA" -H "Authorization: $auth" "https://$COS_HOST/$key" || die "curl failed"
  t2=$(now)
  hand_zstd_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  hand_secs=$(awk -v a="$t0" -v b="$t2" 'BEGIN {printf "%.2f", b - a}')
  hand_bytes=$(stat -c %s "$out/hand.tar.zst")
  rm -f "$out/hand.tar.zst" "$COS_DATA/objects/"*
}

stream_row() { printf '%-22s %9s %9s %14s %10s %s\n' "$@"; }

stream_mode() {
  dir=$data/archive-1x
  local bytes budget_mb cap
  bytes=$(file_bytes "$dir")
  # shellcheck source=../upload/cos_bench_server.sh
  . "$root/bench/upload/cos_bench_server.sh"
  start_cos_server "$out" bench/ 30
  cp "$COS_WORK/config/config.toml" "$out/config.base"
  budget_mb=$(awk '/MemTotal/ {b = $2 * 1024 / 16; if (b < 200e6) b = 200e6; printf "%.1f", b / 1048576}' /proc/meminfo)
  warm "$dir"
  echo "== streamed one-shot of $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB (level $level," \
    "$(nproc) usable CPUs, memory budget $budget_mb MiB, load $(cut -d' ' -f1 /proc/loadavg))"

  # The cap: the compressed size over the time the hand pipeline compresses,
  # so that its upload takes about as long as its compression.
  hand_pipeline ""
  cap=$(awk -v b="$hand_bytes" -v s="$hand_zstd_secs" 'BEGIN {printf "%.0f", b / s}')
  echo "tar | zstd -T0: $hand_zstd_secs s for $hand_bytes bytes: cap $(awk -v c="$cap" 'BEGIN {printf "%.1f", c / 1e6}') MB/s"
  stream_row run "wall s" "ratio" "stored bytes" "peak RSS" "peak tmp/ KiB"

  # (a) capped.
  hand_pipeline "$cap"
  local hand_capped=$hand_secs
  stream_row "hand pipeline, capped" "$hand_secs" "" "$hand_bytes" "" ""
  stream_oneshot stream-capped true "$cap"
  local capped_rss=$oneshot_rss capped_tmp=$tmp_peak_kb capped_ratio uncapped_ratio
  capped_ratio=$(awk -v a="$oneshot_secs" -v b="$hand_capped" 'BEGIN {printf "%.2f", a / b}')
  stream_row "streamed, capped" "$oneshot_secs" "$capped_ratio" "$oneshot_bytes" "$oneshot_rss" "$tmp_peak_kb"

  # (b) uncapped, on loopback.
  stream_oneshot file-uncapped false ""
  local file_secs=$oneshot_secs
  stream_row "file mode, uncapped" "$oneshot_secs" "" "$oneshot_bytes" "$oneshot_rss" "$tmp_peak_kb"
  stream_oneshot stream-uncapped true ""
  uncapped_ratio=$(awk -v a="$oneshot_secs" -v b="$file_secs" 'BEGIN {printf "%.2f", a / b}')
  stream_row "streamed, uncapped" "$oneshot_secs" "$uncapped_ratio" "$oneshot_bytes" "$oneshot_rss" "$tmp_peak_kb"

  echo
  echo "(a) streamed / hand pipeline under the cap: $capped_ratio (goal <= 0.65)"
  echo "(b) streamed / file mode uncapped: $uncapped_ratio (goal <= 1.0)"
  echo "(c) streamed peak RSS $capped_rss / $oneshot_rss MiB (capped / uncapped; budget $budget_mb MiB)," \
    "peak tmp/ $capped_tmp / $tmp_peak_kb KiB (goal < 1024)"
}
