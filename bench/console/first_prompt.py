#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal and prints the seconds from its start
to the first appearance of a prompt; then answers "q" and waits for its end.

    first_prompt.py PROMPT PROGRAM [ARGS...]
"""
import os
import pty
import select
import sys
import time


def main():
    prompt = sys.argv[1].encode()
    argv = sys.argv[2:]
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    seen = b""
    took = None
    while took is None:
        ready, _, _ = select.select([fd], [], [], 300)
        if not ready:
            sys.exit("no prompt within 300 s")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit("the program ended before its prompt:\n" + seen.decode(errors="replace"))
        seen += chunk
        if prompt in seen:
            took = time.monotonic() - start
    os.write(fd, b"q\n")
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    os.waitpid(pid, 0)
    print("seconds %.3f" % took)


if __name__ == "__main__":
    main()
