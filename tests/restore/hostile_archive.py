#!/usr/bin/python3
"""Writes a tar archive with entries that a restore must refuse or handle with
care, compressed with zstd, to the path given: hostile_archive.py KIND
ABSOLUTE_PATH OUT. The tar stream ends at its end marker, as the program's
own archives do (tarfile would pad it to a whole record)."""

import io
import subprocess
import sys
import tarfile


def main():
    kind, absolute, out = sys.argv[1:4]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data=b"", **fields):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1000000000
            for field, value in fields.items():
                setattr(info, field, value)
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
        elif kind not in ("plain", "tar-trailing"):
            raise SystemExit("unknown kind %s" % kind)
        end = tar.offset
    data = raw.getvalue()[:end + 1024]
    if kind == "tar-trailing":
        data += b"trailing bytes after the end marker\n"
    compressed = subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                                stdout=subprocess.PIPE).stdout
    with open(out, "wb") as f:
        f.write(compressed)


if __name__ == "__main__":
    main()
