"""An independent reading of recorded media streams, for the muxer's tests.

The little-endian lengths go through struct, the varints of the tagged binary
coding through protobuf's varint and zigzag coder, so nothing here shares code
with the product.

  decode FILE   prints one line per media type of the header, then one per
                sample (flags, time, payload as hex)
"""
import struct
import sys

from google.protobuf.internal import decoder, wire_format


def read_varint(data, pos):
    code, pos = decoder._DecodeVarint(data, pos)
    return wire_format.ZigZagDecode(code), pos


def fields(message):
    """The fields of a message: (number, kind, value) in order."""
    out = []
    pos = 0
    while pos < len(message):
        tag, pos = read_varint(message, pos)
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            value, pos = read_varint(message, pos)
        elif kind == 1:
            (value,) = struct.unpack_from("<f", message, pos)
            pos += 4
        elif kind == 2:
            (value,) = struct.unpack_from("<d", message, pos)
            pos += 8
        elif kind in (3, 4, 6):
            length, pos = read_varint(message, pos)
            value = message[pos:pos + length]
            pos += length
        elif kind == 5:
            value = None
        else:
            raise ValueError("kind %d" % kind)
        out.append((number, kind, value))
    return out


def field(message_fields, number, default=None):
    for found, _, value in message_fields:
        if found == number:
            return value
    return default


def decode(path):
    data = open(path, "rb").read()
    (length,) = struct.unpack_from("<I", data, 0)
    pos = 4
    header = data[pos:pos + length]
    pos += length
    for number, kind, value in fields(header):
        assert number == 0 and kind == 6
        type_fields = fields(value)
        print("type %d %d" % (field(type_fields, 0), field(type_fields, 1)))
    while pos < len(data):
        (length,) = struct.unpack_from("<I", data, pos)
        pos += 4
        sample = fields(data[pos:pos + length])
        assert pos + length <= len(data)
        pos += length
        print("sample flags %d time %s payload %s" % (field(sample, 0), field(sample, 1, -1.0),
                                                     field(sample, 3, b"").hex()))


if __name__ == "__main__":
    decode(sys.argv[2])
