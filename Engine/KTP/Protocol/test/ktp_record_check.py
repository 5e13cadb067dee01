"""An independent reading of channel-0 record bodies, for the record tests.

Varints go through protobuf's varint and zigzag coder, fixed fields through
struct and property lists through plistlib. Each input line is "TYPE HEX";
each output line names the record and its fields, or "error" when the body
does not hold the record.
"""
import plistlib
import struct
import sys

from google.protobuf.internal import decoder, wire_format


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def varint(self):
        try:
            code, self.pos = decoder._DecodeVarint(self.data, self.pos)
        except IndexError:
            raise Short()
        return wire_format.ZigZagDecode(code)

    def take(self, n):
        if n > self.left():
            raise Short()
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def fixed(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        n = self.varint()
        return self.take(n).decode("utf-8") if n > 0 else None

    def numbers(self):
        n = self.varint()
        return [self.varint() for _ in range(max(n, 0))]

    def byte_list(self):
        n = self.varint()
        return self.take(n) if n > 0 else b""


def describe(kind, body):
    r = Reader(body)
    if kind in (0, 1):
        return "hello %s" % body[:14].decode("ascii")
    if kind == 3:
        return "relay %d %d" % (r.fixed("<i"), r.fixed("<B"))
    if kind in (7, 19):
        return "encryption %d %d" % (r.fixed("<i"), r.fixed("<B"))
    if kind == 9:
        return "dispatcher %d" % r.fixed("<i")
    if kind in (11, 12, 17):
        return "bytes %s" % r.byte_list().hex()
    if kind == 13:
        return "method %d" % r.fixed("<B")
    if kind == 14:
        generator = r.fixed("<H")
        n = r.fixed("<H")
        return "challenge %d %s %s" % (generator, r.take(n).hex(), r.take(n).hex())
    if kind == 16:
        result = r.fixed("<i")
        token = r.take(64).hex() if r.fixed("<B") else "-"
        text = "-"
        if r.left() and r.fixed("<B"):
            text = r.string()
        return "authresult %d %s %s" % (result, token, text)
    if kind in (40, 41):
        parts = [r.string(), r.string()]
        if r.left():
            parts.append(r.numbers())
        if kind == 40 and r.left():
            parts.append(r.string())
        if r.left():
            parts.append(r.numbers())
        return "info %s" % parts
    if kind == 43:
        n = r.varint()
        root = plistlib.loads(r.take(n))
        sessions = root.get("sessions", []) if isinstance(root, dict) else []
        return "sessions %s" % [s.get("sessionID") for s in sessions]
    if kind == 44:
        return "select %s" % r.string()
    if kind in (45, 52, 53):
        return "value %d" % r.varint()
    if kind == 50:
        channel = r.varint()
        return "open %d %s" % (channel, r.byte_list().hex())
    if kind == 51:
        channel = r.varint()
        return "openresult %d %d" % (channel, r.varint())
    if kind == 60:
        has = r.fixed("<i")
        return "netinfo %d %d" % (has, r.varint())
    if kind == 101:
        code = r.varint()
        return "error %d %s" % (code, r.string())
    return "unknown"


def main():
    for line in sys.stdin:
        kind, hexdigits = line.split()
        try:
            print(describe(int(kind), bytes.fromhex(hexdigits if hexdigits != "-" else "")))
        except (Short, ValueError, plistlib.InvalidFileException):
            print("error")


if __name__ == "__main__":
    main()
