#!/usr/bin/python3
"""Writes a tar archive with entries that a restore must refuse or handle with
care, compressed with zstd, to the path given: hostile_archive.py KIND
ABSOLUTE_PATH OUT [seekable]. The tar stream ends at its end marker, as the
program's own archives do (tarfile would pad it to a whole record). With
"seekable" it is written in the seekable layout: one data frame per entry
(the end marker in the last), the index of the entries and the seek table;
kind "lying-index" then names two entries in the index by each other's
names."""

import io
import struct
import subprocess
import sys
import tarfile


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "--check"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def seekable(data, records, end):
    """The seekable layout of tar stream `data` whose entries are `records`
    (path, type, mode, mtime, size, offset) and whose end marker starts at `end`."""
    cuts = [r[5] for r in records[1:]] + [len(data)]
    out, table, start = b"", b"", 0
    for cut in cuts:
        frame = zstd(data[start:cut])
        out += frame
        table += struct.pack("<III", len(frame), cut - start, struct.unpack("<I", frame[-4:])[0])
        start = cut
    raw = b"".join(struct.pack("<I", len(p.encode())) + p.encode() + t + struct.pack("<IqQQ", *rest)
                   for (p, t, *rest) in records)
    content = (b"OSTRIDX\0" + struct.pack("<IIQQQQ", 1, 0, len(records), len(data), end, len(raw))
               + zstd(raw))
    out += struct.pack("<II", 0x184D2A5A, len(content)) + content
    table += struct.pack("<IBI", len(cuts), 0x80, 0x8F92EAB1)
    return out + struct.pack("<II", 0x184D2A5E, len(table)) + table


def main():
    kind, absolute, out = sys.argv[1:4]
    layout = sys.argv[4] if len(sys.argv) > 4 else ""
    records = []
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data=b"", **fields):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1000000000
            for field, value in fields.items():
                setattr(info, field, value)
            records.append([name.rstrip("/"), info.type, info.mode, info.mtime,
                            info.size if info.type == tarfile.REGTYPE else 0, tar.offset])
            tar.addfile(info, io.BytesIO(data) if data else None)

        add("ok.txt", b"harmless\n")
        if kind == "escape":
            add("../escape", b"escaped\n")
        elif kind == "absolute":
            add(absolute, b"escaped\n")
        elif kind == "outside-link":
            add("sub/link", type=tarfile.SYMTYPE, linkname="../../outside")
        elif kind == "device":
            add("dev-null", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
        elif kind == "through-link":
            add("d", type=tarfile.DIRTYPE, mode=0o755)
            add("l", type=tarfile.SYMTYPE, linkname="d")
            add("l/x", b"through\n")
        elif kind == "hardlink":
            add("hard", type=tarfile.LNKTYPE, linkname=absolute)
        elif kind == "link-chain":
            add("a", type=tarfile.SYMTYPE, linkname=".")
            add("b", type=tarfile.SYMTYPE, linkname="a/a/..")
        elif kind == "dir-then-file":
            add("d", type=tarfile.DIRTYPE, mode=0o755)
            add("d", b"file\n")
        elif kind == "lying-index":
            add("a.txt", b"alpha\n")
            add("b.txt", b"beta\n")
            records[1][0], records[2][0] = records[2][0], records[1][0]
        elif kind not in ("plain", "tar-trailing"):
            raise SystemExit("unknown kind %s" % kind)
        end = tar.offset
    data = raw.getvalue()[:end + 1024]
    if kind == "tar-trailing":
        data += b"trailing bytes after the end marker\n"
    if layout == "seekable":
        compressed = seekable(data, records, end)
    else:
        compressed = subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                                    stdout=subprocess.PIPE).stdout
    with open(out, "wb") as f:
        f.write(compressed)


if __name__ == "__main__":
    main()
