#!/usr/bin/env bash
# A whole backup without a cloud account: starts the COS test server on
# loopback, makes a sample source directory and a configuration in demo/,
# runs one backup against the server and lists what the bucket then holds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${OSTREL_BIN:-$top/build/ostrel}
demo=$top/demo
[ -x "$bin" ] || { echo "build first: make build" >&2; exit 1; }

rm -rf "$demo"
mkdir -p "$demo/cos" "$demo/work/config" "$demo/work/data/notes"

# A random key for this demo only; the server checks every request's signature with it.
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
bucket=demo-1250000000
region=ap-guangzhou

COS_TEST_SECRET_KEY=$secret /usr/bin/python3 "$top/tests/cos_server/cos_server.py" \
  --data-dir "$demo/cos" --port 0 --bucket "$bucket" --region "$region" \
  --secret-id AKIDdemo >"$demo/cos/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/cos/server.port" ] && break; sleep 0.1; done
port=$(cat "$demo/cos/server.port")

# Sample data: a few text files and a copy of some documentation.
echo "Hello from ostrel" >"$demo/work/data/hello.txt"
printf '第一条笔记\n' >"$demo/work/data/notes/笔记.md"
cp -r /usr/share/doc/zstd "$demo/work/data/zstd-doc" 2>/dev/null || true
ln -s hello.txt "$demo/work/data/hello-link"

umask 077
cat >"$demo/work/config/config.toml" <<TOML
[cos]
secret_id = "AKIDdemo"
secret_key = "$secret"
bucket = "$bucket"
region = "$region"
prefix = "backup/"
keep_days = 30

[backup]
data_dir = "./data"
TOML

echo "== one backup run (standard input is a pipe, so no menu)"
(cd "$demo/work" && true | HTTPS_PROXY=http://127.0.0.1:$port SSL_CERT_FILE=$demo/cos/ca.pem \
  NO_PROXY= no_proxy= "$bin")

echo
echo "== the bucket now holds"
/usr/bin/python3 - "$demo/cos/objects" <<'PY'
import os, sys, urllib.parse
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    print(f"{os.path.getsize(os.path.join(d, name)):>10}  {urllib.parse.unquote(name)}")
PY
echo
stored=$(ls -d "$demo"/cos/objects/*.tar.zst | head -n 1)
echo "== what the archive holds (tar --zstd -tvf '$stored')"
tar --zstd -tvf "$stored"
