#!/usr/bin/python3
"""A COS test server on loopback: an HTTP proxy that accepts CONNECT, ends TLS
with certificates of its own CA, and speaks the COS XML API for one bucket.
See README.md."""

import argparse
import http.server
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from certs import CertAuthority  # noqa: E402
from controls import Controls, InFlight, PingLog, RequestLog  # noqa: E402
from proxy import ProxyHandler  # noqa: E402
from store import ObjectStore  # noqa: E402


class State:
    pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--data-dir", required=True, help="objects, CA, request log and port file")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--bucket", default="ostrel-test-1250000000")
    p.add_argument("--region", default="ap-guangzhou")
    p.add_argument("--secret-id", default="AKIDostrelTestSecretId")
    p.add_argument("--secret-key", default=None,
                   help="the secret key; default: $COS_TEST_SECRET_KEY")
    p.add_argument("--check-sign-time", action="store_true",
                   help="refuse signatures whose key time does not cover the server's clock")
    a = p.parse_args()
    secret_key = a.secret_key if a.secret_key is not None else os.environ.get("COS_TEST_SECRET_KEY")
    if not secret_key:
        p.error("give --secret-key or set COS_TEST_SECRET_KEY")

    data = os.path.abspath(a.data_dir)
    os.makedirs(data, exist_ok=True)
    state = State()
    state.bucket, state.region = a.bucket, a.region
    state.host = "%s.cos.%s.myqcloud.com" % (a.bucket, a.region)
    state.secret_id, state.secret_key = a.secret_id, secret_key
    state.check_time = a.check_sign_time
    state.ca = CertAuthority(data)
    state.store = ObjectStore(data)
    state.controls = Controls()
    state.inflight = InFlight()
    state.log = RequestLog(os.path.join(data, "requests.log"))
    state.pings = PingLog(os.path.join(data, "pings.log"))

    server = Server(("127.0.0.1", a.port), ProxyHandler)
    server.state = state
    port = server.server_address[1]
    tmp = os.path.join(data, "server.port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, os.path.join(data, "server.port"))
    print("COS test server for %s on 127.0.0.1:%d" % (state.host, port), flush=True)
    print("  HTTPS_PROXY=http://127.0.0.1:%d SSL_CERT_FILE=%s" % (port, state.ca.ca_file), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    socket.setdefaulttimeout(None)
    main()
