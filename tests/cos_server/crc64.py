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


def _times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _mul(a, b):
    """The matrix of applying b, then a."""
    return [_times(a, col) for col in b]


_ZEROS = {}


def _zeros_operator(length):
    """The linear map of the CRC register for `length` zero bytes, cached by length."""
    op = _ZEROS.get(length)
    if op is None:
        bit = [_POLY] + [1 << (i - 1) for i in range(1, 64)]  # one zero bit
        byte = bit
        for _ in range(3):
            byte = _mul(byte, byte)  # eight zero bits
        op = [1 << i for i in range(64)]  # identity
        n, power = length, byte
        while n:
            if n & 1:
                op = _mul(power, op)
            n >>= 1
            if n:
                power = _mul(power, power)
        _ZEROS[length] = op
    return op


def combine(crc_a, crc_b, length_b):
    """The CRC of A followed by B from their CRCs and B's length."""
    if length_b <= 0:
        return crc_a
    return _times(_zeros_operator(length_b), crc_a) ^ crc_b
