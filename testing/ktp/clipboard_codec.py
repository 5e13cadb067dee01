#!/usr/bin/python3
"""An independent coder of the clipboard channel's messages and of the
clipboard's foreign forms, for the tests.

Messages are records of the tagged binary coding: each field a tag, the
zigzag varint of (field * 8 + kind), and a payload (kind 0 a zigzag varint,
3 bytes and 4 text with a varint length, 6 a nested record). Varints come
from python3-protobuf's coder.

  clipboard_codec.py messages   reads JSON [{"hex": ..., "message": ...}] on
                                stdin, checks both directions, prints "ok N"
  clipboard_codec.py scrap      reads JSON {"hex": ..., "types": ...}: the
                                scrap data built with struct must equal hex
  clipboard_codec.py plist      reads JSON {"hex": file list}: prints the
                                names and content lengths; writes one back
  clipboard_codec.py makepng PNG writes a small RGBA PNG
  clipboard_codec.py dib PNG    prints the device-independent bitmap of the
                                PNG as python3-pil reads it (colours
                                premultiplied, as the platform decodes), hex
"""

import io
import json
import plistlib
import struct
import sys

from google.protobuf.internal import decoder as pb_decoder
from google.protobuf.internal import encoder as pb_encoder
from google.protobuf.internal import wire_format


def varint(value):
    return pb_encoder._VarintBytes(wire_format.ZigZagEncode(value))


def read_varint(data, position):
    raw, position = pb_decoder._DecodeVarint(data, position)
    return wire_format.ZigZagDecode(raw), position


def field(number, kind, payload):
    tag = varint(number * 8 + kind)
    if kind == 0:
        return tag + varint(payload)
    return tag + varint(len(payload)) + payload


def parse(data):
    fields = []
    position = 0
    while position < len(data):
        tag, position = read_varint(data, position)
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            value, position = read_varint(data, position)
        elif kind in (3, 4, 6):
            length, position = read_varint(data, position)
            value = data[position:position + length]
            if len(value) != length:
                raise ValueError("field runs past the record")
            position += length
            if kind == 4:
                value = value.decode("utf-8")
        elif kind == 5:
            value = None
        elif kind == 1:
            value = struct.unpack("<f", data[position:position + 4])[0]
            position += 4
        elif kind == 2:
            value = struct.unpack("<d", data[position:position + 8])[0]
            position += 8
        else:
            raise ValueError("unknown kind %d" % kind)
        fields.append((number, kind, value))
    return fields


def encode_clipboard(types):
    body = b""
    for name, data in types:
        body += field(0, 4, name.encode("utf-8")) + field(1, 3, bytes.fromhex(data))
    return body


def encode(message):
    kind = message["type"]
    out = field(0, 0, kind)
    if kind in (0, 1):
        # Names and values alternate in the host's order: name, value.
        for name, value in message["caps"]:
            out += field(1, 4, name.encode("utf-8")) + field(2, 0, int(value))
    elif kind in (2, 3, 4):
        out += field(1, 0, message["transaction"]) + field(2, 6, encode_clipboard(message["clipboard"]))
    elif kind == 5:
        out += field(1, 0, message["transaction"]) + field(2, 0, message["status"])
    return out


def decode(data):
    fields = parse(data)
    first = [value for number, kind, value in fields if number == 0 and kind == 0]
    message = {"type": first[0]}
    if message["type"] in (0, 1):
        names = [value for number, kind, value in fields if number == 1 and kind == 4]
        values = [value for number, kind, value in fields if number == 2]
        message["caps"] = [[name, value] for name, value in zip(names, values)]
    elif message["type"] in (2, 3, 4):
        message["transaction"] = [v for n, k, v in fields if n == 1 and k == 0][0]
        record = parse([v for n, k, v in fields if n == 2 and k == 6][0])
        names = [v for n, k, v in record if n == 0 and k == 4]
        datas = [v.hex() for n, k, v in record if n == 1 and k == 3]
        message["clipboard"] = [[name, data] for name, data in zip(names, datas)]
    elif message["type"] == 5:
        message["transaction"] = [v for n, k, v in fields if n == 1 and k == 0][0]
        message["status"] = [v for n, k, v in fields if n == 2 and k == 0][0]
    return message


def check_messages():
    cases = json.load(sys.stdin)
    failures = 0
    for case in cases:
        ours = encode(case["message"]).hex()
        if ours != case["hex"]:
            print("encode differs: %s != %s" % (ours, case["hex"]))
            failures += 1
        theirs = decode(bytes.fromhex(case["hex"]))
        if theirs != case["message"]:
            print("decode differs: %r != %r" % (theirs, case["message"]))
            failures += 1
    # The worked bytes, framing included.
    status = encode({"type": 5, "transaction": 7, "status": 0})
    if (varint(len(status)) + status).hex() != "0c000a100e2000":
        print("worked Status differs")
        failures += 1
    request = encode({"type": 3, "transaction": 1, "clipboard": [["public.png", ""]]})
    if (varint(len(request)) + request).hex() != "28000610022c1c0814" + b"public.png".hex() + "1600":
        print("worked DataRequest differs: %s" % (varint(len(request)) + request).hex())
        failures += 1
    print("ok %d" % len(cases) if not failures else "failed %d" % failures)


def scrap():
    case = json.load(sys.stdin)
    out = struct.pack(">I", len(case["types"]))
    for name, tags, data in case["types"]:
        encoded = b"" if name.startswith("dyn.") else name.encode("utf-8")
        out += struct.pack(">I", len(encoded)) + encoded + struct.pack(">I", 0)
        out += struct.pack(">I", len(tags))
        for tag_class, tag in tags:
            out += struct.pack(">I", len(tag_class)) + tag_class.encode() + struct.pack(">I", len(tag)) + tag.encode()
        raw = bytes.fromhex(data)
        out += struct.pack(">I", len(raw)) + raw
    print("ok" if out.hex() == case["hex"] else "differs: " + out.hex())


def plist():
    case = json.load(sys.stdin)
    files = plistlib.loads(bytes.fromhex(case["hex"]))
    for entry in files:
        contents = entry.get("contents")
        print("%s %d" % (entry["name"], -1 if contents is None else len(contents)))
    written = plistlib.dumps([{"name": "from python", "contents": b"\x00\x01python"}], fmt=plistlib.FMT_BINARY)
    print("written " + written.hex())


def dib(path):
    from PIL import Image

    image = Image.open(path).convert("RGBA")
    width, height = image.size
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, 0, 0, 0, 0, 0)
    # The platform's decoders give colours premultiplied by alpha.
    rows = []
    for y in range(height - 1, -1, -1):
        row = b""
        for x in range(width):
            r, g, b, a = image.getpixel((x, y))
            row += bytes(int(c * a / 255 + 0.5) for c in (b, g, r)) + bytes([a])
        rows.append(row)
    print((header + b"".join(rows)).hex())


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "messages":
        check_messages()
    elif command == "scrap":
        scrap()
    elif command == "plist":
        plist()
    elif command == "makepng":
        from PIL import Image

        image = Image.new("RGBA", (3, 2))
        image.putdata([(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 255), (10, 20, 30, 40), (50, 60, 70, 80),
            (90, 100, 110, 255)])
        image.save(sys.argv[2], "PNG")
    elif command == "dib":
        dib(sys.argv[2])
