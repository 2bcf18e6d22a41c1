#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ in their own build directory
# and runs each for FUZZ_SECONDS (default 60) from the committed corpus.
# New inputs the fuzzer finds go to $BUILD_FUZZ/corpus/<target>/ (the
# committed corpus is only read); a crashing input is written to
# $BUILD_FUZZ/artifacts/ and fails the run. See tests/fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_FUZZ=${BUILD_FUZZ:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}
CXX_FUZZ=${CXX_FUZZ:-clang++-16}

cmake -S . -B "$BUILD_FUZZ" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DOSTREL_FUZZ=ON -DOSTREL_WERROR=OFF >/dev/null
ninja -C "$BUILD_FUZZ" -j"$JOBS" fuzz-targets

targets=(config options duration cos_xml multipart_xml backup_name lock_file log_timestamp history log_tail secret_mask run_record run_history archive_tree run_state age seekable seekable_read zstd_stream)
if [ $# -gt 0 ]; then targets=("$@"); fi
mkdir -p "$BUILD_FUZZ/artifacts"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$BUILD_FUZZ/corpus/$t"
  echo "== fuzz_$t: ${FUZZ_SECONDS}s"
  # The configuration target gets room for files nested thousands of levels deep.
  extra=()
  if [ "$t" = config ]; then extra=(-max_len=16384); fi
  # The history and tail targets get room for lines past the readers' 64 KiB limit.
  if [ "$t" = history ] || [ "$t" = log_tail ]; then extra=(-max_len=140000); fi
  if ! "$BUILD_FUZZ/tests/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD_FUZZ/artifacts/$t-" "${extra[@]}" \
      "$BUILD_FUZZ/corpus/$t" "tests/fuzz/corpus/$t" 2>"$BUILD_FUZZ/fuzz_$t.log"; then
    tail -n 60 "$BUILD_FUZZ/fuzz_$t.log"
    failed+=("$t")
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$BUILD_FUZZ/fuzz_$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $BUILD_FUZZ/artifacts/)"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${FUZZ_SECONDS}s each without a finding"
