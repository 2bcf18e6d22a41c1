"""CRC-64/ECMA-182 as COS sends it in x-cos-hash-crc64ecma (reflected, all-ones
start and final xor; the same as CRC-64/XZ), as an unsigned decimal text.

liblzma (present wherever Python's lzma module is) computes it through ctypes
at disk speed; a table in Python stands in where the library is missing."""

import ctypes
import ctypes.util

_POLY = 0xC96C5795D7870F42
_lib = None
for _name in ("liblzma.so.5", ctypes.util.find_library("lzma")):
    if not _name:
        continue
    try:
        _lib = ctypes.CDLL(_name)
        _lib.lzma_crc64.argtypes = (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64)
        _lib.lzma_crc64.restype = ctypes.c_uint64
        break
    except (OSError, AttributeError):
        _lib = None

_TABLE = None


def _table():
    global _TABLE
    if _TABLE is None:
        t = []
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ _POLY if c & 1 else c >> 1
            t.append(c)
        _TABLE = t
    return _TABLE


def update(crc, data):
    """The CRC of the bytes so far (`crc`, 0 for none) followed by `data`."""
    data = bytes(data)
    if _lib is not None:
        return _lib.lzma_crc64(data, len(data), crc)
    t = _table()
    c = crc ^ 0xFFFFFFFFFFFFFFFF
    for b in data:
        c = t[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def of_file(path, chunk=1 << 20):
    crc = 0
    with open(path, "rb") as f:
        while True:
            data = f.read(chunk)
            if not data:
                return crc
            crc = update(crc, data)
