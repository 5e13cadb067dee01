#!/usr/bin/python3
"""The viewer's side of the "PRINTER" channel, written apart from the product.

A message is [u8 type][int32 number LE] and its fields: int32 little-endian,
zigzag varints, strings and data as a varint count and the bytes.

  printer_codec.py decode FILE [CHUNKS]  one message (no frame length) -> one
                                    line; a JobData's bytes are appended to CHUNKS
  printer_codec.py encode KIND NUMBER [ARGS...]  -> the message in hex
     client-caps | devices ID NAME [DATAHEX] | driver-status-request |
     install-driver | create-reply STATUS JOB | write-reply VALUE | close-reply
"""
import hashlib
import struct
import sys


def zigzag(value):
    return (value << 1) ^ (value >> 63)


def varint(value):
    code = zigzag(value) & 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while code >= 0x80:
        out.append((code & 0x7F) | 0x80)
        code >>= 7
    out.append(code)
    return bytes(out)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def varint(self):
        code = 0
        shift = 0
        while True:
            byte = self.data[self.pos]
            self.pos += 1
            code |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        return (code >> 1) ^ -(code & 1)

    def int32(self):
        (value,) = struct.unpack_from("<i", self.data, self.pos)
        self.pos += 4
        return value

    def raw(self, count):
        if count < 0 or self.pos + count > len(self.data):
            raise ValueError("field runs past the message")
        value = self.data[self.pos:self.pos + count]
        self.pos += count
        return value

    def string(self):
        return self.raw(self.varint()).decode("utf-8")


def decode(data, chunks=None):
    reader = Reader(data)
    kind = reader.raw(1)[0]
    number = reader.int32()
    head = "type=%d number=%d" % (kind, number)
    if kind == 1:
        count = reader.varint()
        values = [reader.varint() for _ in range(count)]
        line = "%s values=%s" % (head, ",".join(str(v) for v in values))
    elif kind in (4, 6):
        line = "%s value=%d" % (head, reader.varint())
    elif kind == 10:
        flags = reader.varint()
        fmt = reader.string() if flags & 1 else "-"
        name = reader.string() if flags & 2 else "-"
        line = "%s flags=%d format=%s name=%s" % (head, flags, fmt, name)
    elif kind == 20:
        job = reader.int32()
        offset = reader.varint()
        length = reader.varint()
        chunk = reader.raw(length)
        if chunks:
            with open(chunks, "ab") as handle:
                handle.write(chunk)
        line = "%s job=%d offset=%d length=%d sha256=%s" % (
            head, job, offset, length, hashlib.sha256(chunk).hexdigest())
    elif kind == 30:
        line = "%s job=%d" % (head, reader.int32())
    elif kind == 100:
        code = reader.int32()
        line = "%s code=%d text=%s" % (head, code, reader.string())
    else:
        line = head
    if reader.pos != len(data):
        line += " trailing=%d" % (len(data) - reader.pos)
    return line


def encode(kind, number, args):
    types = {"client-caps": 0, "devices": 2, "driver-status-request": 3, "install-driver": 5,
             "create-reply": 11, "write-reply": 21, "close-reply": 31}
    out = bytes([types[kind]]) + struct.pack("<i", number)
    if kind == "devices":
        name = args[1].encode("utf-8")
        data = bytes.fromhex(args[2]) if len(args) > 2 else b""
        out += struct.pack("<I", 1) + struct.pack("<i", int(args[0])) + varint(len(name)) + name
        out += varint(len(data)) + data
    elif kind == "create-reply":
        out += struct.pack("<ii", int(args[0]), int(args[1]))
    elif kind == "write-reply":
        out += struct.pack("<i", int(args[0]))
    return out


def main():
    if sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as handle:
            print(decode(handle.read(), sys.argv[3] if len(sys.argv) > 3 else None))
    else:
        print(encode(sys.argv[2], int(sys.argv[3]), sys.argv[4:]).hex())


if __name__ == "__main__":
    main()
