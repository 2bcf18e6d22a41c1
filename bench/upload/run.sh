#!/usr/bin/env bash
# Upload benchmark: uploadToCOS (through bench/upload/upload_bench) as one PUT
# ("ours") and as a multipart upload with the threshold lowered to 16 MiB
# ("multi": 16 MiB parts, four in flight) against `curl -T` to the same COS
# test server, through the same proxy with the same CA, side by side. Both of
# ours check the CRC-64 of what they sent. Prints wall time, throughput and
# peak memory of each run, the throughput ratios against curl on the 1 GB file
# (goals: one PUT >= 0.9, multipart >= 1.0), and our peak memory for every
# size (goal: flat, under 64 MB).
#
#   bench/upload/run.sh
#
# Environment: BUILD_DIR (default build/), SIZES (bytes, default
# "1000000000"), RATIO_SIZE (the size the ratios are taken on, default
# 1000000000), REPEAT (runs of each tool per size, default 1),
# DATA_DIR (default bench/data/, git-ignored: the files are made there once).
# The files hold random bytes, as a compressed archive does.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
data=${DATA_DIR:-$root/bench/data}
out=$root/bench/out/upload
sizes=${SIZES:-"1000000000"}
ratio_size=${RATIO_SIZE:-1000000000}
repeat=${REPEAT:-1}

die() { echo "run.sh: $*" >&2; exit 1; }
for tool in curl /usr/bin/time /usr/bin/python3; do command -v "$tool" >/dev/null || die "missing $tool"; done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 upload_bench >/dev/null
driver=$build/bench/upload/upload_bench

mkdir -p "$data" "$out"
for size in $sizes; do
  f=$data/upload-$size.bin
  [ -f "$f" ] && [ "$(stat -c %s "$f")" = "$size" ] && continue
  echo "making $f ..."
  head -c "$size" /dev/urandom >"$f.tmp" && mv "$f.tmp" "$f"
done

. "$here/cos_bench_server.sh"
start_cos_server "$out" bench/ 30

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

now_ns() { date +%s%N; }
peak_kb() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

# Checks the stored object's size and removes it, so that 2 GB runs do not pile up.
take_object() {
  local key=$1 size=$2 path
  path=$COS_DATA/objects/$(/usr/bin/python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="-_."))' "$key")
  [ -f "$path" ] || die "object $key was not stored"
  [ "$(stat -c %s "$path")" = "$size" ] || die "object $key has the wrong size"
  rm -f "$path"
}

results=$out/results.tsv
: >"$results"
run_one() {  # run_one TOOL SIZE N
  local tool=$1 size=$2 n=$3 f=$data/upload-$2.bin key t0 t1 status=0
  key=bench/$tool-$size-$n
  if [ "$tool" = ours ] || [ "$tool" = multi ]; then
    local threshold=
    [ "$tool" = multi ] && threshold=16777216
    t0=$(now_ns)
    (cd "$COS_WORK" && OSTREL_TEST_MULTIPART_THRESHOLD=$threshold /usr/bin/time -v -o "$out/time.txt" \
      "$driver" "$f" "$key" >"$out/$tool.log" 2>&1) || status=$?
    t1=$(now_ns)
    [ $status -eq 0 ] || { tail -5 "$out/$tool.log" >&2; die "upload_bench failed"; }
  else
    local auth
    auth=$(authorization "$key")
    t0=$(now_ns)
    /usr/bin/time -v -o "$out/time.txt" curl -sS --fail -o /dev/null -T "$f" -x "$COS_PROXY" \
      --cacert "$COS_CA" -H "Authorization: $auth" "https://$COS_HOST/$key" || status=$?
    t1=$(now_ns)
    [ $status -eq 0 ] || die "curl failed"
  fi
  take_object "$key" "$size"
  local secs mbps kb
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  mbps=$(awk -v s="$size" -v t="$secs" 'BEGIN {printf "%.1f", s / t / 1e6}')
  kb=$(peak_kb "$out/time.txt")
  printf '%s\t%s\t%s\t%s\t%s\n' "$tool" "$size" "$secs" "$mbps" "$kb" >>"$results"
  printf '%-5s %11s bytes  %8s s  %7s MB/s  peak %6.1f MB\n' "$tool" "$size" "$secs" "$mbps" \
    "$(awk -v k="$kb" 'BEGIN {print k / 1024}')"
}

echo "server: $COS_PROXY (python3, TLS in the tunnel); CPUs: $(nproc)"
for size in $sizes; do
  for n in $(seq 1 "$repeat"); do
    run_one ours "$size" "$n"
    run_one multi "$size" "$n"
    run_one curl "$size" "$n"
  done
done

echo
awk -F '\t' -v rs="$ratio_size" '
  $2 == rs && $4 > best[$1] { best[$1] = $4 }
  $5 > peak[$1 "\t" $2] { peak[$1 "\t" $2] = $5; sizes[$2] = 1 }
  END {
    if (best["curl"] > 0) {
      printf "throughput on %d bytes (best of each): one PUT %.1f MB/s, multipart %.1f MB/s, curl %.1f MB/s\n",
        rs, best["ours"], best["multi"], best["curl"]
      printf "ratio to curl: one PUT %.2f (goal >= 0.9), multipart %.2f (goal >= 1.0)\n",
        best["ours"] / best["curl"], best["multi"] / best["curl"]
    }
    for (s in sizes) printf "peak memory, %d bytes: one PUT %.1f MB, multipart %.1f MB, curl %.1f MB (goal: flat, < 64 MB)\n",
      s, peak["ours\t" s] / 1024, peak["multi\t" s] / 1024, peak["curl\t" s] / 1024
  }' "$results"
