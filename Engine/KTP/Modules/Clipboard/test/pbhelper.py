#!/usr/bin/python3
# The stand-in pasteboard helper of the controller's tests. It reads each
# message (command byte and 32-bit length in native order, then the payload),
# appends it as received to "<its path>.log", and answers 0x01 then 0xAB.
# The payload b"quit" makes it end; its open descriptors go to "<path>.fds".
import os
import struct
import sys

LIMIT = 1 << 20

me = sys.argv[0]
with open(me + ".fds", "w") as out:
    out.write(" ".join(sorted(os.listdir("/proc/self/fd"), key=int)) + "\n")
    out.write("argv0=" + me + "\n")

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exactly(count):
    data = b""
    while len(data) < count:
        chunk = stdin.read(count - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


while True:
    head = read_exactly(struct.calcsize("=BI"))
    command, length = struct.unpack("=BI", head)
    if length > LIMIT:
        sys.exit(2)
    payload = read_exactly(length)
    with open(me + ".log", "ab") as log:
        log.write(head + payload)
    if payload == b"quit":
        sys.exit(0)
    stdout.write(bytes([0x01, 0xAB]))
    stdout.flush()
