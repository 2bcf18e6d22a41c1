#!/usr/bin/env python3
"""Turns data/cos-sign-vectors.json into a C++ table the signer test includes.

usage: gen_sign_vectors.py INPUT.json OUTPUT.inc
"""
import json
import sys


def lit(text):
    """A C++ string literal holding the UTF-8 bytes of text."""
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if b < 0x20 or b >= 0x7F or c in '"\\?':
            out.append("\\%03o" % b)
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def pairs(obj):
    return "{" + ", ".join("{%s, %s}" % (lit(k), lit(v)) for k, v in obj.items()) + "}"


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    rows = []
    for v in data["vectors"]:
        start, end = v["keyTime"].split(";")
        steps = v.get("steps", {})
        rows.append(
            "{%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s}" % (
                lit(v["name"]), lit(v["secretId"]), lit(v["secretKey"]), lit(v["method"]),
                lit(v["pathname"]), pairs(v["query"]), pairs(v["headers"]), start, end,
                lit(v["authorization"]), lit(steps.get("formatString", "")),
                lit(steps.get("signKey", "")), lit(v.get("urlPath", ""))))
    with open(dst, "w", encoding="ascii") as f:
        f.write("// Generated from cos-sign-vectors.json by gen_sign_vectors.py.\n")
        f.write(",\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
