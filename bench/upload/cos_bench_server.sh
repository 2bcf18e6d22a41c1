# Sourced by bench/upload/run.sh and bench/retention/run.sh: starts the COS
# test server (tests/cos_server/) on a free loopback port with a fresh key,
# writes a working directory whose config/config.toml points at it, and
# exports the proxy and trust-store variables every client here uses.
#
#   start_cos_server OUT_DIR PREFIX KEEP_DAYS
#   -> COS_PORT, COS_PROXY, COS_CA, COS_HOST, COS_BUCKET, COS_SECRET_ID,
#      COS_SECRET_KEY, COS_DATA (the server's data dir), COS_WORK (the
#      working directory); the server is stopped when the script exits.

cos_control() {  # cos_control PATH_AND_QUERY [BODY_FILE]
  if [ $# -ge 2 ]; then
    curl -sS --fail --noproxy '*' -X POST --data-binary "@$2" "http://127.0.0.1:$COS_PORT/control/$1" >/dev/null
  else
    curl -sS --fail --noproxy '*' -X POST "http://127.0.0.1:$COS_PORT/control/$1" >/dev/null
  fi
}

start_cos_server() {
  local out=$1 prefix=$2 keep_days=$3 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  COS_DATA=$out/server
  COS_WORK=$out/work
  COS_BUCKET=ostrel-test-1250000000
  COS_SECRET_ID=AKIDostrelBenchSecretId
  COS_SECRET_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -rf "$COS_DATA" "$COS_WORK"
  mkdir -p "$COS_DATA" "$COS_WORK/config"
  COS_TEST_SECRET_KEY=$COS_SECRET_KEY /usr/bin/python3 "$root/tests/cos_server/cos_server.py" \
    --data-dir "$COS_DATA" --port 0 --bucket "$COS_BUCKET" --region ap-guangzhou \
    --secret-id "$COS_SECRET_ID" >"$out/server.log" 2>&1 &
  COS_PID=$!
  trap 'kill "$COS_PID" 2>/dev/null || true; wait "$COS_PID" 2>/dev/null || true' EXIT
  local i
  for i in $(seq 1 100); do
    [ -s "$COS_DATA/server.port" ] && break
    kill -0 "$COS_PID" 2>/dev/null || { cat "$out/server.log" >&2; return 1; }
    sleep 0.1
  done
  COS_PORT=$(cat "$COS_DATA/server.port")
  COS_PROXY=http://127.0.0.1:$COS_PORT
  COS_CA=$COS_DATA/ca.pem
  COS_HOST=$COS_BUCKET.cos.ap-guangzhou.myqcloud.com
  for i in $(seq 1 100); do
    [ -s "$COS_CA" ] && cos_control ping 2>/dev/null && break
    sleep 0.1
  done
  cat >"$COS_WORK/config/config.toml" <<TOML
[cos]
secret_id  = "$COS_SECRET_ID"
secret_key = "$COS_SECRET_KEY"
bucket     = "$COS_BUCKET"
region     = "ap-guangzhou"
prefix     = "$prefix"
keep_days  = $keep_days
TOML
  chmod 600 "$COS_WORK/config/config.toml"
  unset NO_PROXY no_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy https_proxy SSL_CERT_DIR CURL_CA_BUNDLE
  export HTTPS_PROXY=$COS_PROXY SSL_CERT_FILE=$COS_CA
}
