"""The listening side: an HTTP proxy that accepts CONNECT to port 443 and
serves the COS API inside the tunnel, takes plain-HTTP health-check pings,
and offers the /control/ endpoints for tests."""

import http.server
import socket
import ssl
import time
import urllib.parse

from controls import Fault
from cos_api import PING_HOST, CosHandler

# A host the proxy never reaches: a server that is down.
DOWN_HOST = "hc-down.test"


def _lingering_close(sock):
    """Ends the connection gently: closing with unread request data in the
    buffer would send a reset that can overtake the answer just written."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(1.0)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and sock.recv(65536):
            pass
    except (OSError, ValueError):
        pass


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ostrel-cos-test-proxy"
    sys_version = ""

    def setup(self):
        super().setup()
        # As a server on the Internet does: an answer's body goes out at once
        # instead of waiting for the ACK of its headers, which the client
        # delays (Nagle's rule against delayed ACKs: 40 ms a small answer).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        pass

    def do_CONNECT(self):
        state = self.server.state
        state.inflight.begin()
        try:
            self._connect(state)
        finally:
            state.inflight.end()

    def _connect(self, state):
        host, _, port = self.path.rpartition(":")
        if port != "443" or not host:
            state.log.write("CONNECT", 403, self.path, note="only port 443")
            self.send_error(403, "only CONNECT to port 443 is offered")
            return
        if host == DOWN_HOST:
            state.log.write("CONNECT", 502, self.path, note="host down")
            self.send_error(502, "host down")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            tls = state.ca.context_for(host).wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError) as e:
            state.log.write("CONNECT", 200, self.path, note="tls failed: %s" % getattr(e, "reason", e))
            return
        state.log.write("CONNECT", 200, self.path)
        state.inflight.end()  # the tunnel's idle time is not a request in flight
        handler = None
        try:
            handler = CosHandler(tls, self.client_address, self.server)
        except (ConnectionError, OSError):
            pass
        finally:
            if handler is None or not handler.reset_sent:
                _lingering_close(tls)
            tls.close()
            state.inflight.begin()

    def do_GET(self):
        if self.path.startswith("http://"):
            self._plain_ping(self.server.state)
            return
        if not self.path.startswith("/control/"):
            self.send_error(405, "this proxy offers CONNECT only")
            return
        try:
            text = self._control(self.server.state)
            status = 200
        except (ValueError, KeyError) as e:
            text, status = "bad control request: %s\n" % e, 400
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def _plain_ping(self, state):
        """A plain-HTTP request through the proxy (absolute form): a ping to
        PING_HOST is recorded as the pings inside a tunnel are; any other host
        is not reached."""
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.hostname != PING_HOST:
            self.send_error(502, "only %s is reached over plain http" % PING_HOST)
            return
        path = urllib.parse.unquote(url.path) + ("?" + url.query if url.query else "")
        state.pings.write(self.command, path, body)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def _control(self, state):
        path, _, raw = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        action = path[len("/control/"):]
        c = state.controls
        if action == "ping":
            return "ok\n"
        if action == "settle":
            done = state.inflight.settle(float(q.get("timeout", 5)))
            return "settled\n" if done else "busy\n"
        if action == "fault":
            fault = Fault(q["kind"], status=int(q.get("status", 500)),
                          after=int(q["after"]) if "after" in q else None,
                          seconds=float(q.get("seconds", 0)),
                          part=int(q["part"]) if "part" in q else None,
                          key=q.get("key"), param=q.get("param"))
            if fault.kind not in ("error", "reset", "delay", "damage", "stall", "close"):
                raise ValueError("unknown kind %s" % fault.kind)
            c.add_fault(q["method"], fault, int(q.get("count", 1)))
            return "ok\n"
        if action == "damage-stored":
            if not state.store.damage_stored(q["key"]):
                raise ValueError("no object %s" % q["key"])
            return "ok\n"
        if action == "fail-listing":
            c.fail_listing(int(q["page"]), int(q.get("status", 500)))
            return "ok\n"
        if action == "latency":
            c.latency = int(q["ms"]) / 1000.0
            return "ok\n"
        if action == "omit-next-marker":
            c.omit_next_marker = q.get("on", "1") == "1"
            return "ok\n"
        if action == "max-put":
            c.max_put = int(q["bytes"])
            return "ok\n"
        if action == "uploads":
            return "".join("%s\t%s\n" % (urllib.parse.quote(k, safe=""), i)
                           for k, i, _ in state.store.uploads())
        if action == "clear":
            c.clear()
            return "ok\n"
        if action == "list-keys":
            page, _ = state.store.list("", "", 1 << 62)
            return "".join(urllib.parse.quote(k, safe="") + "\n" for k, _, _ in page)
        if action == "seed":
            content = urllib.parse.unquote_to_bytes(q.get("content", ""))
            count = 0
            for line in body.decode("utf-8").splitlines():
                if line:
                    state.store.put_bytes(urllib.parse.unquote(line, errors="strict"), content)
                    count += 1
            return "seeded %d\n" % count
        raise ValueError("unknown control %s" % action)
