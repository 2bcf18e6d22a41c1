"""The COS XML API subset, spoken inside a TLS tunnel: GET Bucket, PUT, GET,
HEAD and DELETE Object and the multipart upload (multipart_api.py), with COS
error documents, x-cos-hash-crc64ecma, signature checks and the injected
faults of controls.py."""

import base64
import http.server
import os
import select
import re
import socket
import struct
import time
import urllib.parse
from xml.sax.saxutils import escape

import cos_sign
import store as store_mod
from errors import Refused as _Refused
from multipart_api import MultipartMixin

# Requests for this host are health-check pings, not COS requests.
PING_HOST = "hc-ping.test"
DRAIN_LIMIT = 64 << 20  # a refused body up to this size is read, so the connection stays usable
ERROR_CODES = {400: "InvalidArgument", 403: "AccessDenied", 404: "NoSuchKey",
               405: "MethodNotAllowed", 411: "MissingContentLength", 500: "InternalError",
               503: "ServiceUnavailable"}


def _request_id():
    return base64.b64encode(os.urandom(18)).decode()


def _iso(mtime):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(mtime))


def _encoder(params):
    """How a listing writes keys: url-encoded with encoding-type=url (as COS
    does, "/" kept), else XML-escaped."""
    if params.get("encoding-type") == "url":
        return lambda text: urllib.parse.quote(text, safe="/")
    return escape
def _byte_range(header, size):
    """(first, last) for a single "bytes=" range of an object of `size` bytes,
    "unsatisfiable", or None for a header to ignore (not one byte range)."""
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip())
    if m is None or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        suffix = int(m.group(2))
        if suffix == 0:
            return "unsatisfiable"
        return max(size - suffix, 0), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else None
    if last is not None and last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, size - 1 if last is None else min(last, size - 1)


class _RangeReader:
    """Reads `length` bytes of an open object, flipping the byte at `flip_at`
    (counted from the start of the range; -1: none) and stopping after
    `stop_after` bytes (None: at the end)."""

    def __init__(self, f, length, flip_at, stop_after):
        self.f, self.left, self.at = f, length if stop_after is None else stop_after, 0
        self.flip_at = flip_at

    def read(self, n):
        data = self.f.read(min(n, self.left))
        if not data:
            return b""
        if self.at <= self.flip_at < self.at + len(data):
            data = bytearray(data)
            data[self.flip_at - self.at] ^= 0x01
            data = bytes(data)
        self.at += len(data)
        self.left -= len(data)
        return data


def _parse_query(raw):
    pairs = []
    for part in raw.split("&") if raw else []:
        name, _, value = part.partition("=")
        pairs.append((urllib.parse.unquote(name, errors="strict"),
                      urllib.parse.unquote(value, errors="strict")))
    return pairs


class CosHandler(MultipartMixin, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tencent-cos"
    sys_version = ""

    def version_string(self):
        return self.server_version

    # -- request framing ---------------------------------------------------

    def parse_request(self):
        self._expect_pending = False
        self._body_unread = True
        self._delay = 0.0
        self._reset_response = False
        self._reset_after = None
        self._status, self._note = 0, ""
        self._rid = _request_id()
        self._key, self._query = "", ""
        self._logged = False
        self._damage = False
        self._started = time.monotonic_ns()
        if not super().parse_request():
            return False
        if hasattr(self, "do_" + self.command):  # otherwise answered 501 without _dispatch
            self.server.state.inflight.begin()
        return True

    def handle_expect_100(self):
        # 100 Continue goes out only once the request is accepted (see _begin_body).
        self._expect_pending = True
        return True

    def log_message(self, fmt, *args):
        pass

    def _content_length(self):
        value = self.headers.get("Content-Length")
        return int(value) if value is not None and value.isdigit() else None

    def _begin_body(self):
        if self._expect_pending:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
            self._expect_pending = False

    def _settle_body(self):
        """Before answering: read an unread request body, or mark the connection
        to close when that is not possible."""
        if not self._body_unread:
            return
        self._body_unread = False
        length = self._content_length() or 0
        if length == 0 and "Transfer-Encoding" not in self.headers:
            return
        if self._expect_pending or length > DRAIN_LIMIT or "Transfer-Encoding" in self.headers:
            self.close_connection = True
            return
        left = length
        while left > 0:
            data = self.rfile.read(min(left, 1 << 20))
            if not data:
                self.close_connection = True
                return
            left -= len(data)

    reset_sent = False

    def _reset_connection(self, note):
        self.reset_sent = True
        try:
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        self._status, self._note = 0, note

    def _drop_connection(self, note):
        """Ends the connection after what was written, as a peer that goes away
        does: the client gets every byte sent so far, then the end of the
        stream before the announced length."""
        try:
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True
        self._status, self._note = 0, note

    def _respond(self, status, body=b"", headers=(), length=None, stream=None):
        self._settle_body()
        if self._delay:
            time.sleep(self._delay)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("x-cos-request-id", self._rid)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self._status = status
        if not self._reset_response:
            self._log()  # before the client can see the answer
        self.end_headers()
        if self._reset_response and stream is None:
            self.wfile.write(body[: len(body) // 2])
            self._reset_connection("reset")
            return
        if self.command == "HEAD":
            return
        self.wfile.write(body)
        if stream is not None:
            while True:
                data = stream.read(1 << 20)
                if not data:
                    break
                self.wfile.write(data)
        if self._reset_response:  # the stream stopped where the fault said
            self._drop_connection(self._note)

    def _error(self, status, code, message):
        resource = "%s/%s" % (self.headers.get("Host", ""), self._key)
        doc = ("<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n"
               "\t<Code>%s</Code>\n\t<Message>%s</Message>\n\t<Resource>%s</Resource>\n"
               "\t<RequestId>%s</RequestId>\n\t<TraceId>%s</TraceId>\n</Error>\n" % (
                   escape(code), escape(message), escape(resource), self._rid,
                   base64.b64encode(os.urandom(24)).decode()))
        self._respond(status, doc.encode("utf-8"), [("Content-Type", "application/xml")])

    # -- dispatch ----------------------------------------------------------

    def do_GET(self):
        self._dispatch()

    do_PUT = do_DELETE = do_HEAD = do_POST = do_GET

    def _dispatch(self):
        state = self.server.state
        try:
            try:
                self._serve(state)
            except _Refused as r:
                self._error(r.status, r.code, r.message)
            except cos_sign.AuthFailure as a:
                self._error(a.status, a.code, a.message)
        except (ConnectionError, BrokenPipeError, TimeoutError, OSError) as e:
            self.close_connection = True
            self._status, self._note = 0, "connection lost: %s" % type(e).__name__
        finally:
            self._log()
            state.inflight.end()

    def _log(self):
        if not self._logged:
            self._logged = True
            self.server.state.log.write(self.command, self._status, self._key, self._query,
                                        self._note, self._started)

    def _serve(self, state):
        # The request target as sent: self.path has leading slashes collapsed,
        # which would change a key that begins with "/".
        target = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
        raw_path, _, self._query = target.partition("?")
        try:
            pathname = urllib.parse.unquote_to_bytes(raw_path).decode("utf-8")
            query = _parse_query(self._query)
        except UnicodeDecodeError:
            raise _Refused(400, "InvalidURI", "Couldn't parse the specified URI.")
        if not pathname.startswith("/"):
            raise _Refused(400, "InvalidURI", "Couldn't parse the specified URI.")
        self._key = pathname[1:]
        if self.headers.get("Host", "").partition(":")[0] == PING_HOST:
            return self._ping(state)
        if state.controls.latency:
            time.sleep(state.controls.latency)
        if self.headers.get("Host") != state.host:
            raise _Refused(404, "NoSuchBucket", "The specified bucket does not exist.")

        class _Req:
            pass
        req = _Req()
        req.method, req.pathname, req.query = self.command, pathname, query
        req.get_header = self.headers.get
        cos_sign.verify(req, state.secret_id, state.secret_key, state.check_time)

        params = dict(query)
        part = params.get("partNumber")
        fault = state.controls.take_fault(
            self.command, int(part) if part is not None and part.isdigit() else None, self._key,
            params)
        if fault is not None:
            if self._apply_fault(fault):
                return
        if self._key == "":
            if self.command != "GET":
                raise _Refused(405, "MethodNotAllowed", "The specified method is not allowed.")
            if "uploads" in params:
                return self._list_uploads(state, params)
            return self._list(state, params)
        handler = self._multipart_handler(params) or {
            "PUT": self._put, "GET": self._get, "HEAD": self._get,
            "DELETE": self._delete}.get(self.command)
        if handler is None:
            raise _Refused(405, "MethodNotAllowed", "The specified method is not allowed.")
        try:
            state.store.path_of(self._key)
        except store_mod.BadKey as e:
            raise _Refused(400, "KeyTooLong" if "long" in str(e) else "InvalidArgument", str(e))
        handler(state, params)

    def _ping(self, state):
        """A health-check endpoint: records the method, the path (with its
        query) and the body in pings.log (one line each, percent-encoded) and
        answers 200."""
        length = self._content_length() or 0
        self._begin_body()
        body = self.rfile.read(length) if length else b""
        self._body_unread = False
        query = "?" + self._query if self._query else ""
        state.pings.write(self.command, "/" + self._key + query, body)
        self._respond(200, b"OK", [("Content-Type", "text/plain")])

    def _apply_fault(self, fault):
        """Returns True when the fault has answered the request itself."""
        self._note = "fault=" + fault.kind
        if fault.kind == "error":
            raise _Refused(fault.status, ERROR_CODES.get(fault.status, "InjectedError"),
                           "Injected failure.")
        if fault.kind == "delay":
            self._delay = fault.seconds
            return False
        if fault.kind == "damage":
            self._damage = True
            return False
        if fault.kind == "stall":
            return self._stall(fault)
        if fault.kind == "close":
            self._settle_body()
            self._drop_connection("fault=close")
            return True
        length = self._content_length() or 0
        if length > 0:
            self._begin_body()
            left = length // 2 if fault.after is None else min(fault.after, length)
            while left > 0:
                data = self.rfile.read(min(left, 1 << 16))
                if not data:
                    break
                left -= len(data)
            self._reset_connection("fault=reset")
            return True
        self._reset_response = True
        self._reset_after = fault.after
        return False

    def _stall(self, fault):
        """Takes `after` bytes of the request body (default: none), then reads
        and sends nothing more until the client closes the connection (or
        `seconds` pass, 600 by default), as a middlebox that stops reading would."""
        length = self._content_length() or 0
        if length > 0:
            self._begin_body()
            left = min(fault.after or 0, length)
            while left > 0:
                data = self.rfile.read(min(left, 1 << 16))
                if not data:
                    break
                left -= len(data)
        poller = select.poll()
        poller.register(self.connection.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + (fault.seconds or 600.0)
        while time.monotonic() < deadline and not poller.poll(100):
            pass
        self._reset_connection("fault=stall")
        return True

    # -- operations --------------------------------------------------------

    def _list(self, state, params):
        prefix, marker = params.get("prefix", ""), params.get("marker", "")
        max_keys = params.get("max-keys", "1000")
        if not max_keys.isdigit():
            raise _Refused(400, "InvalidArgument", "max-keys must be a number")
        max_keys = min(int(max_keys), 1000)
        failing = state.controls.listing_fault()
        if failing is not None:
            self._note = "fault=listing"
            raise _Refused(failing, ERROR_CODES.get(failing, "InjectedError"), "Injected failure.")
        page, truncated = state.store.list(prefix, marker, max_keys)
        enc = _encoder(params)
        parts = ["<?xml version='1.0' encoding='utf-8' ?>\n<ListBucketResult>",
                 "<Name>%s</Name>" % escape(state.bucket),
                 "<Prefix>%s</Prefix>" % enc(prefix),
                 "<Marker>%s</Marker>" % enc(marker),
                 "<MaxKeys>%d</MaxKeys>" % max_keys,
                 "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")]
        if params.get("encoding-type") == "url":
            parts.append("<EncodingType>url</EncodingType>")
        if truncated and page and not state.controls.omit_next_marker:
            parts.append("<NextMarker>%s</NextMarker>" % enc(page[-1][0]))
        for key, size, mtime in page:
            parts.append(
                "<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                "<ETag>&quot;%08x%08x&quot;</ETag><Size>%d</Size>"
                "<Owner><ID>1250000000</ID><DisplayName>1250000000</DisplayName></Owner>"
                "<StorageClass>STANDARD</StorageClass></Contents>" % (
                    enc(key), _iso(mtime), size, int(mtime), size))
        parts.append("</ListBucketResult>\n")
        self._respond(200, "\n".join(parts).encode("utf-8"), [("Content-Type", "application/xml")])

    def _body_length(self):
        length = self._content_length()
        if length is None or "Transfer-Encoding" in self.headers:
            raise _Refused(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        return length

    def _short_body(self, got, length):
        self.close_connection = True
        self._status, self._note = 0, "short body %d/%d" % (got, length)

    def _put(self, state, params):
        length = self._body_length()
        if length > state.controls.max_put:
            raise _Refused(400, "EntityTooLarge",
                           "Your proposed upload exceeds the maximum allowed object size.")
        self._begin_body()
        self._body_unread = False
        md5, got, crc = state.store.put_stream(self._key, self.rfile, length, damage=self._damage)
        if md5 is None:
            return self._short_body(got, length)
        self._respond(200, b"", [("ETag", '"%s"' % md5), ("x-cos-hash-crc64ecma", str(crc))])

    def _get(self, state, params):
        f = state.store.open(self._key)
        if f is None:
            raise _Refused(404, "NoSuchKey", "The specified key does not exist.")
        with f:
            st = os.fstat(f.fileno())
            size = st.st_size
            headers = [("Content-Type", "application/octet-stream"),
                       ("Last-Modified", self.date_time_string(st.st_mtime)),
                       ("Accept-Ranges", "bytes"),
                       ("x-cos-hash-crc64ecma", str(state.store.crc_of(self._key)))]
            start, length, status = 0, size, 200
            wanted = self.headers.get("Range") if self.command == "GET" else None
            if wanted is not None:
                self._add_note("range=" + wanted)
                span = _byte_range(wanted, size)
                if span == "unsatisfiable":
                    raise _Refused(416, "InvalidRange", "The requested range is not satisfiable")
                if span is not None:
                    start, end = span
                    length, status = end - start + 1, 206
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
            f.seek(start)
            if self.command == "HEAD":
                return self._respond(status, b"", headers, length=length)
            flip_at = size // 2 - start if self._damage and size > 0 else -1
            stop_after = None
            if self._reset_response:
                stop_after = length // 2 if self._reset_after is None else min(self._reset_after,
                                                                                length)
            self._respond(status, b"", headers, length=length,
                          stream=_RangeReader(f, length, flip_at, stop_after))

    def _add_note(self, text):
        self._note = (self._note + " " + text).strip()

    def _delete(self, state, params):
        state.store.delete(self._key)
        self._respond(204)
