"""An independent reading and writing of KTP session recordings.

Varints go through protobuf's own varint and zigzag coder, the trailer length
through struct and the trailer through plistlib, so nothing here shares code
with the product.

  decode FILE   prints the header, one line per packet and the trailer
  compose FILE  writes a recording that the product's playback must replay
"""
import plistlib
import struct
import sys

from google.protobuf.internal import decoder, encoder, wire_format


def read_varint(data, pos):
    code, pos = decoder._DecodeVarint(data, pos)
    return wire_format.ZigZagDecode(code), pos


def varint(value):
    return encoder._VarintBytes(wire_format.ZigZagEncode(value))


def decode(path):
    data = open(path, "rb").read()
    header = data[:15]
    assert header[:3] == b"KTP" and header[14] == 0, header
    print("header %d.%d.%d" % tuple(int(part) for part in header[3:14].decode().split(".")))
    (trailer_length,) = struct.unpack("<I", data[-4:])
    trailer = data[len(data) - 4 - trailer_length:len(data) - 4]
    pos = 15
    end = len(data) - 4 - trailer_length
    while pos < end:
        kind = data[pos]
        channel, pos = read_varint(data, pos + 1)
        timestamp, pos = read_varint(data, pos)
        length, pos = read_varint(data, pos)
        payload = data[pos:pos + length]
        pos += length
        if kind == 128:
            size, start = read_varint(payload, 0)
            assert start + size == len(payload)
            text = payload[start:].hex()
        elif kind == 129:
            opened, start = read_varint(payload, 0)
            size, start = read_varint(payload, start)
            text = "%d %s" % (opened, payload[start:start + size].hex())
        elif kind == 130:
            text = "%d" % read_varint(payload, 0)[0]
        else:
            assert not payload
            text = ""
        print(("packet %d %d %d %s" % (kind, channel, timestamp, text)).rstrip())
    assert pos == end
    tag, start = read_varint(trailer, 0)
    print("trailer tag %d" % tag)
    for key, value in sorted(plistlib.loads(trailer[start:]).items()):
        print("trailer %s %s" % (key, value))


def packet(kind, channel, timestamp, payload):
    return bytes([kind]) + varint(channel) + varint(timestamp) + varint(len(payload)) + payload


def compose(path):
    out = b"KTP001.004.000\0"
    out += packet(129, 0, 0, varint(6) + varint(3) + b"abc")
    out += packet(128, 6, 500000, varint(2) + b"hi")
    out += packet(131, 0, 1500000, b"")
    out += packet(128, 6, 2000000, varint(3) + b"end")
    out += packet(130, 0, 2000000, varint(6))
    out += packet(132, 0, 2000000, b"")
    body = varint(2) + plistlib.dumps({"duration": 2000, "owner": "python"}, fmt=plistlib.FMT_BINARY)
    out += body + struct.pack("<I", len(body))
    open(path, "wb").write(out)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(sys.argv[2])
    else:
        compose(sys.argv[2])
