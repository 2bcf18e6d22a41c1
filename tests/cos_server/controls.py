"""Test controls of the server: injected faults, latency, and the request log."""

import collections
import threading
import time
import urllib.parse

DEFAULT_MAX_PUT = 5 << 30  # COS refuses a single PUT Object above 5 GiB


class Fault:
    """What to do to one request.

    kind "error": answer `status` with a COS error document (the body is read first).
    kind "reset": reset the connection; with a request body after `after` bytes of
                  it (default: half), otherwise after the response headers and half
                  of the response body (for GET Object: `after` bytes of the body, or
                  half, then the connection ends as a peer's that went away).
    kind "delay": read the request, then wait `seconds` before the response headers.
    kind "damage": flip one byte of the request body before storing it and answer
                  200 with the damaged bytes' CRC (for Complete Multipart Upload:
                  one byte of the assembled object; for GET Object: the object's
                  middle byte as it is sent, the stored object and its CRC unchanged).
    kind "stall": take `after` bytes of the request body (default none), then
                  read and send nothing until the client gives up (or `seconds`).
    kind "close": take the whole request, then end the connection unanswered, as a
                  server does that closes a kept-alive connection just as a request
                  comes in on it.
    With `part` set, only an Upload Part request for that part number takes it;
    with `key` set, only a request for that object key; with `param` set, only
    a request whose query names that parameter.
    """

    def __init__(self, kind, status=500, after=None, seconds=0.0, part=None, key=None,
                 param=None):
        self.kind, self.status, self.after, self.seconds = kind, status, after, seconds
        self.part = part
        self.key = key
        self.param = param


class Controls:
    def __init__(self):
        self._lock = threading.Lock()
        self._faults = collections.defaultdict(collections.deque)  # method -> deque of Fault
        self._fail_listing_at = None  # (remaining listing requests before the failing one, status)
        self.latency = 0.0
        self.omit_next_marker = False
        self.max_put = DEFAULT_MAX_PUT

    def add_fault(self, method, fault, count):
        with self._lock:
            for _ in range(count):
                self._faults[method.upper()].append(fault)

    def take_fault(self, method, part=None, key=None, params=()):
        """The first fault waiting for this method (and this part number, key
        or query parameter, for faults that name one), or None."""
        with self._lock:
            queue = self._faults.get(method)
            for i, fault in enumerate(queue or ()):
                if (fault.part is None or fault.part == part) and (
                        fault.key is None or fault.key == key) and (
                        fault.param is None or fault.param in params):
                    del queue[i]
                    return fault
            return None

    def fail_listing(self, page, status):
        with self._lock:
            self._fail_listing_at = [page, status]

    def listing_fault(self):
        """Counts one listing request; the status to fail it with, or None."""
        with self._lock:
            if self._fail_listing_at is None:
                return None
            self._fail_listing_at[0] -= 1
            if self._fail_listing_at[0] > 0:
                return None
            status = self._fail_listing_at[1]
            self._fail_listing_at = None
            return status

    def clear(self):
        with self._lock:
            self._faults.clear()
            self._fail_listing_at = None
            self.latency = 0.0
            self.omit_next_marker = False
            self.max_put = DEFAULT_MAX_PUT


class InFlight:
    """Counts requests between their arrival and their log line, so that a test
    can wait until every request it caused is in the log."""

    def __init__(self):
        self._cond = threading.Condition()
        self._count = 0

    def begin(self):
        with self._cond:
            self._count += 1

    def end(self):
        with self._cond:
            self._count -= 1
            self._cond.notify_all()

    def settle(self, timeout):
        with self._cond:
            return self._cond.wait_for(lambda: self._count == 0, timeout)


class RequestLog:
    """One line per request, tab-separated: method, status (0 when no answer was
    sent), key percent-encoded ("/" kept; for CONNECT the target), raw query,
    note, and the monotonic clock in nanoseconds when the request line arrived
    and when the line was written (0 when unknown). Written and flushed as each
    request ends, before the client sees the answer. Never holds a header."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, method, status, key, query="", note="", started=0):
        line = "%s\t%d\t%s\t%s\t%s\t%d\t%d\n" % (
            method, status, urllib.parse.quote(key, safe="/:"), query.replace("\t", "%09"), note,
            started, time.monotonic_ns())
        with self._lock:
            self._file.write(line)
            self._file.flush()


class PingLog:
    """One line per health-check ping, tab-separated: method, path and body,
    the last two percent-encoded."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, method, path, body):
        line = "%s\t%s\t%s\n" % (method, urllib.parse.quote(path, safe="/"),
                                  urllib.parse.quote_from_bytes(body, safe=""))
        with self._lock:
            self._file.write(line)
            self._file.flush()
