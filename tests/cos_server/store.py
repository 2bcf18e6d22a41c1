"""Objects of the one bucket, kept as files under <data>/objects.

Each object is one file whose name is the key percent-encoded byte by byte:
every byte except ASCII letters, digits and "-_." becomes %XX, and a leading
"." is encoded too. So "/" never appears in a name, no name is "." or "..", and
no key can reach outside the directory. An upload is written to
<data>/incoming first and renamed into place only when its body is complete.
"""

import hashlib
import os
import threading
import urllib.parse

_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
MAX_NAME = 255


class BadKey(ValueError):
    """A key the store cannot hold (empty, or too long once encoded)."""


def encode_key(key):
    raw = key.encode("utf-8")
    out = []
    for i, b in enumerate(raw):
        if b in _SAFE and not (i == 0 and b == ord(".")):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def decode_name(name):
    return urllib.parse.unquote_to_bytes(name).decode("utf-8")


class ObjectStore:
    def __init__(self, data_dir):
        self.objects = os.path.join(data_dir, "objects")
        self.incoming = os.path.join(data_dir, "incoming")
        os.makedirs(self.objects, exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)
        self._counter = 0
        self._lock = threading.Lock()

    def path_of(self, key):
        if not key:
            raise BadKey("empty key")
        name = encode_key(key)
        if len(name) > MAX_NAME:
            raise BadKey("key too long")
        return os.path.join(self.objects, name)

    def _incoming_path(self):
        with self._lock:
            self._counter += 1
            return os.path.join(self.incoming, "%d-%d" % (os.getpid(), self._counter))

    def put_stream(self, key, reader, length, chunk=1 << 20):
        """Stores exactly `length` bytes read from `reader`.

        Returns (md5 hex, bytes read). When the stream ends early nothing is
        stored and the count read so far comes back with md5 None.
        """
        final = self.path_of(key)
        tmp = self._incoming_path()
        md5 = hashlib.md5()
        got = 0
        try:
            with open(tmp, "wb") as f:
                while got < length:
                    data = reader.read(min(chunk, length - got))
                    if not data:
                        break
                    f.write(data)
                    md5.update(data)
                    got += len(data)
            if got < length:
                os.unlink(tmp)
                return None, got
            os.replace(tmp, final)
            return md5.hexdigest(), got
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def put_bytes(self, key, data):
        tmp = self._incoming_path()
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, self.path_of(key))

    def stat(self, key):
        """(size, mtime) or None."""
        try:
            st = os.stat(self.path_of(key))
        except FileNotFoundError:
            return None
        return st.st_size, st.st_mtime

    def open(self, key):
        try:
            return open(self.path_of(key), "rb")
        except FileNotFoundError:
            return None

    def delete(self, key):
        try:
            os.unlink(self.path_of(key))
        except FileNotFoundError:
            pass

    def list(self, prefix, marker, max_keys):
        """A page in byte order: ([(key, size, mtime)], truncated)."""
        marker_bytes = marker.encode("utf-8")
        keys = []
        with os.scandir(self.objects) as it:
            for entry in it:
                key = decode_name(entry.name)
                if key.startswith(prefix) and key.encode("utf-8") > marker_bytes:
                    keys.append(key)
        keys.sort(key=lambda k: k.encode("utf-8"))
        page = []
        for key in keys[:max_keys]:
            st = self.stat(key)
            if st is not None:
                page.append((key, st[0], st[1]))
        return page, len(keys) > max_keys
