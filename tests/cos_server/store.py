"""Objects of the one bucket, kept as files under <data>/objects.

Each object is one file whose name is the key percent-encoded byte by byte:
every byte except ASCII letters, digits and "-_." becomes %XX, and a leading
"." is encoded too. So "/" never appears in a name, no name is "." or "..", and
no key can reach outside the directory. An upload is written to
<data>/incoming first and renamed into place only when its body is complete.
Parts of multipart uploads wait in <data>/parts; the uploads themselves are
kept in memory.
"""

import hashlib
import os
import threading
import time
import urllib.parse

import crc64

_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
MAX_NAME = 255


def _copy_all(src, dst, length):
    """Appends `length` bytes of src to dst inside the kernel where it can."""
    left = length
    while left > 0:
        try:
            n = os.copy_file_range(src, dst, left)
        except OSError:
            n = 0
        if n == 0:
            data = os.read(src, min(left, 1 << 20))
            if not data:
                raise IOError("part shorter than recorded")
            os.write(dst, data)
            n = len(data)
        left -= n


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
        self.parts = os.path.join(data_dir, "parts")
        os.makedirs(self.incoming, exist_ok=True)
        os.makedirs(self.parts, exist_ok=True)
        self._counter = 0
        self._lock = threading.Lock()
        self._crcs = {}  # object path -> ((size, mtime, inode), crc)
        self._kept = {}  # object path -> ((size, mtime, inode) after damage_stored, the CRC before)
        self._uploads = {}  # upload id -> {"key", "initiated", "parts": {number: {...}}}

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

    def put_stream(self, key, reader, length, chunk=1 << 20, damage=False):
        """Stores exactly `length` bytes read from `reader`.

        Returns (md5 hex, bytes read, crc64). When the stream ends early nothing
        is stored and the count read so far comes back with md5 None. With
        `damage`, one byte (the middle one) is flipped before it is stored, and
        the hashes are those of the damaged bytes, as if it had been damaged in
        transit.
        """
        tmp = self._incoming_path()
        result = self._receive(tmp, reader, length, chunk, damage)
        if result[0] is None:
            return result
        os.replace(tmp, self.path_of(key))
        self._forget_kept(self.path_of(key))
        return result

    def _receive(self, tmp, reader, length, chunk, damage):
        md5 = hashlib.md5()
        crc = 0
        got = 0
        flip_at = length // 2 if damage and length > 0 else -1
        try:
            with open(tmp, "wb") as f:
                while got < length:
                    data = reader.read(min(chunk, length - got))
                    if not data:
                        break
                    if got <= flip_at < got + len(data):
                        data = bytearray(data)
                        data[flip_at - got] ^= 0x01
                        data = bytes(data)
                    f.write(data)
                    md5.update(data)
                    crc = crc64.update(crc, data)
                    got += len(data)
            if got < length:
                os.unlink(tmp)
                return None, got, None
            return md5.hexdigest(), got, crc
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def crc_of(self, key):
        """The CRC-64 of a stored object, remembered while the file is unchanged
        (and kept through damage_stored, as COS keeps the CRC it computed)."""
        path = self.path_of(key)
        st = os.stat(path)
        stamp = (st.st_size, st.st_mtime_ns, st.st_ino)
        with self._lock:
            kept = self._kept.get(path)
        if kept is not None and kept[0] == stamp:
            return kept[1]
        with self._lock:
            known = self._crcs.get(path)
        if known is not None and known[0] == stamp:
            return known[1]
        crc = crc64.of_file(path)
        with self._lock:
            self._crcs[path] = (stamp, crc)
        return crc

    # -- multipart uploads ------------------------------------------------

    def initiate(self, key):
        self.path_of(key)
        upload_id = "%d%s" % (int(time.time()), os.urandom(12).hex())
        with self._lock:
            self._uploads[upload_id] = {"key": key, "initiated": time.time(), "parts": {}}
        return upload_id

    def upload(self, upload_id, key):
        """The upload's record, or None when there is no such upload for this key."""
        with self._lock:
            u = self._uploads.get(upload_id)
            return u if u is not None and u["key"] == key else None

    def put_part(self, upload_id, number, reader, length, damage=False):
        """Like put_stream, into the upload's part `number` (replacing an earlier one)."""
        tmp = self._incoming_path()
        md5, got, crc = self._receive(tmp, reader, length, 1 << 20, damage)
        if md5 is None:
            return md5, got, crc
        path = os.path.join(self.parts, "%s-%05d" % (upload_id, number))
        with self._lock:
            u = self._uploads.get(upload_id)
            if u is None:  # aborted meanwhile
                os.unlink(tmp)
                return md5, got, crc
            os.replace(tmp, path)
            u["parts"][number] = {"path": path, "size": got, "md5": md5, "crc": crc,
                                  "mtime": time.time()}
        return md5, got, crc

    def uploads(self):
        """[(key, upload id, initiated)] in key order."""
        with self._lock:
            return sorted((u["key"], i, u["initiated"]) for i, u in self._uploads.items())

    def drop_upload(self, upload_id):
        with self._lock:
            u = self._uploads.pop(upload_id, None)
        for part in (u or {}).get("parts", {}).values():
            try:
                os.unlink(part["path"])
            except FileNotFoundError:
                pass
        return u is not None

    def assemble(self, upload_id, numbers, damage=False):
        """Joins the listed parts into the object and ends the upload: (md5s ETag, crc)."""
        with self._lock:
            u = self._uploads[upload_id]
            parts = [u["parts"][n] for n in numbers]
        tmp = self._incoming_path()
        crc = 0
        with open(tmp, "wb") as out:
            for part in parts:
                with open(part["path"], "rb") as f:
                    _copy_all(f.fileno(), out.fileno(), part["size"])
                crc = crc64.combine(crc, part["crc"], part["size"])
        if damage and os.path.getsize(tmp) > 0:
            with open(tmp, "r+b") as f:
                first = f.read(1)
                f.seek(0)
                f.write(bytes([first[0] ^ 0x01]))
            crc = crc64.of_file(tmp)
        os.replace(tmp, self.path_of(u["key"]))
        self._forget_kept(self.path_of(u["key"]))
        digest = hashlib.md5(b"".join(bytes.fromhex(p["md5"]) for p in parts)).hexdigest()
        self.drop_upload(upload_id)
        return "%s-%d" % (digest, len(parts)), crc

    def damage_stored(self, key):
        """Flips the middle byte of a stored object while its CRC stays what it
        was, as decay on the storage side would. False when there is none."""
        path = self.path_of(key)
        try:
            crc = self.crc_of(key)
            size = os.path.getsize(path)
        except FileNotFoundError:
            return False
        if size > 0:
            with open(path, "r+b") as f:
                f.seek(size // 2)
                byte = f.read(1)
                f.seek(size // 2)
                f.write(bytes([byte[0] ^ 0x01]))
        st = os.stat(path)
        with self._lock:
            self._kept[path] = ((st.st_size, st.st_mtime_ns, st.st_ino), crc)
        return True

    def _forget_kept(self, path):
        with self._lock:
            self._kept.pop(path, None)

    def put_bytes(self, key, data):
        tmp = self._incoming_path()
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, self.path_of(key))
        self._forget_kept(self.path_of(key))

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
            self._forget_kept(self.path_of(key))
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
