#!/usr/bin/env bash
# Start-up benchmark: the time from starting the console in a terminal to its
# first prompt, with a 100,000-file source on a warm cache and the COS test
# server. Drawing the main menu reads the configuration, lists the bucket once
# and walks the whole source to measure it, so this is what a person waits
# for every time the menu comes up.
#
#   bench/console/run.sh
#
# Environment: BUILD_DIR (default build/), PROMPT, FILES (default 100000), DATA_DIR
# (default bench/data/, git-ignored: the source is made there once).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
data=${DATA_DIR:-$root/bench/data}
out=$root/bench/out/console
files=${FILES:-100000}
# The main menu's prompt, which the first prompt is measured to (PROMPT for
# an older build whose menu ends at another option).
prompt=${PROMPT:-请输入选项 [1-8]: }

die() { echo "run.sh: $*" >&2; exit 1; }
command -v /usr/bin/python3 >/dev/null || die "missing python3"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 ostrel >/dev/null
binary=$build/ostrel

# The source: $files small files (1 to 4 kB) in directories of 1,000.
source_dir=$data/console-source-$files
if [ ! -f "$source_dir/.complete" ]; then
  echo "making $source_dir ..."
  rm -rf "$source_dir"
  /usr/bin/python3 - "$source_dir" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write((b"%d " % i) * (200 + i % 600))
open(os.path.join(root, ".complete"), "w").close()
PY
fi

mkdir -p "$out"
. "$root/bench/upload/cos_bench_server.sh"
start_cos_server "$out" bench/ 30
cat >>"$COS_WORK/config/config.toml" <<TOML

[backup]
data_dir = "$source_dir"
TOML

echo "source: $(find "$source_dir" -type f ! -name .complete | wc -l) files; CPUs: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
cd "$COS_WORK"
# The first run warms the page cache and the directory entries.
"$here/first_prompt.py" "$prompt" "$binary" >/dev/null
"$here/first_prompt.py" "$prompt" "$binary" | sed 's/^seconds /start to first prompt (warm cache): /; s/$/ s/'
