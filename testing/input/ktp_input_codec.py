#!/usr/bin/python3
"""An independent codec of the "INPUT" channel's messages, written from the
channel's rules: tags of field * 8 + kind as zigzag varints (python3-protobuf's
varint coder under a zigzag of our own), kinds 0 varint, 1 single, 2 double,
4 text; signed fields zigzag-coded, unsigned fields as the 64-bit value
rotated left by one bit.

  encode FILE: reads one JSON object a line ({"type": n, "fields": [[field, kind, value, signed?], ...]})
               and writes the message's hex
  decode FILE: reads one hex message a line and writes JSON [[field, kind, value], ...]
               with unsigned varints (rotated back) in value
"""
import json
import struct
import sys

from google.protobuf.internal import decoder as pb_decoder
from google.protobuf.internal import encoder as pb_encoder

MASK = (1 << 64) - 1


def zigzag(value):
    return ((value << 1) ^ (value >> 63)) & MASK


def rotate(value):
    value &= MASK
    return ((value << 1) | (value >> 63)) & MASK


def unrotate(raw):
    return ((raw >> 1) | ((raw & 1) << 63)) & MASK


def varint(raw):
    return pb_encoder._VarintBytes(raw)


def encode(message):
    out = bytearray(varint(zigzag(0)) + varint(zigzag(message["type"])))
    for entry in message.get("fields", []):
        number, kind, value = entry[0], entry[1], entry[2]
        signed = len(entry) > 3 and entry[3]
        out += varint(zigzag(number * 8 + kind))
        if kind == 0:
            out += varint(zigzag(value) if signed else rotate(value))
        elif kind == 1:
            out += struct.pack("<f", value)
        elif kind == 2:
            out += struct.pack("<d", value)
        elif kind == 4:
            data = value.encode("utf-8")
            out += varint(zigzag(len(data))) + data
        else:
            raise ValueError("kind %d" % kind)
    return bytes(out)


def decode(data):
    position = 0
    result = []
    while position < len(data):
        tag, position = pb_decoder._DecodeVarint(data, position)
        tag = (tag >> 1) ^ -(tag & 1)
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            raw, position = pb_decoder._DecodeVarint(data, position)
            value = unrotate(raw)
        elif kind == 1:
            value = struct.unpack_from("<f", data, position)[0]
            position += 4
        elif kind == 2:
            value = struct.unpack_from("<d", data, position)[0]
            position += 8
        elif kind == 4:
            raw, position = pb_decoder._DecodeVarint(data, position)
            length = (raw >> 1) ^ -(raw & 1)
            value = data[position:position + length].decode("utf-8")
            position += length
        else:
            raise ValueError("kind %d" % kind)
        result.append([number, kind, value])
    return result


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            if mode == "encode":
                print(encode(json.loads(line)).hex())
            else:
                print(json.dumps(decode(bytes.fromhex(line))))


if __name__ == "__main__":
    main()
