#!/usr/bin/python3
"""An independent codec of the "VIDEO" channel's messages, written from the
channel's rules: the tagged binary coding (zigzag LEB128 varints, tags of
field * 8 + kind, kinds 0 varint, 1 single, 2 double, 3 bytes, 4 text, 6 a
nested record) and the fields of every message type.

  decode [file]: reads one hex message a line, writes one JSON object a line
  encode [file]: reads one JSON object a line ({"type": n, ...}), writes its hex
"""
import json
import struct
import sys

RECT = {0: ("x", "i"), 1: ("y", "i"), 2: ("width", "i"), 3: ("height", "i")}
SIZE = {0: ("width", "i"), 1: ("height", "i")}
BITMAP = {0: ("width", "i"), 1: ("height", "i"), 2: ("format", "i"), 3: ("pixels", "b")}
MODE = {0: ("id", "i"), 1: ("physical", SIZE), 2: ("logical", SIZE), 3: ("scale", "d"), 4: ("refresh", "d"),
        5: ("bpp", "i"), 6: ("interlaced", "i")}
DISPLAY = {0: ("id", "i"), 1: ("physical", RECT), 2: ("logical", RECT), 3: ("currentMode", "i"),
           4: ("modes", [MODE])}
PROPERTIES = None  # a media type's properties: field numbers are property ids
MEDIATYPE = {0: ("major", "i"), 1: ("subtype", "i"), 2: ("properties", "props")}
SAMPLE = {0: ("flags", "i"), 1: ("time", "d"), 3: ("payload", "b"), 4: ("attachments", "raw")}

MESSAGES = {
    0: {1: ("version", "i")},
    1: {1: ("version", "i"), 2: ("codecs", ["i"]), 3: ("features", ["i"]), 4: ("messages", ["i"])},
    2: {1: ("codecs", ["i"]), 2: ("field2", "i"), 3: ("field3", "i"), 4: ("maxH264Width", "i"),
        5: ("maxH264Height", "i"), 6: ("options", ["i"]), 7: ("cursorCacheSize", "i"), 8: ("field8", "i"),
        9: ("field9", "i"), 10: ("maxHEVCWidth", "i"), 11: ("maxHEVCHeight", "i"), 12: ("field12", "i"),
        13: ("field13", "i")},
    3: {1: ("mainDisplay", "i"), 2: ("physical", RECT), 3: ("logical", RECT), 4: ("displays", [DISPLAY]),
        5: ("noDisplayManager", "i"), 6: ("field6", "i")},
    4: {1: ("display", "i"), 2: ("srcRectLogical", RECT), 3: ("dstSizePhysical", SIZE), 4: ("mode", "i"),
        5: ("codecs", ["i"]), 6: ("h264Field6", "i"), 7: ("h264Field7", "i"), 8: ("maxH264Width", "i"),
        9: ("maxH264Height", "i"), 10: ("hevcField10", "i"), 11: ("hevcField11", "i"), 12: ("maxHEVCWidth", "i"),
        13: ("maxHEVCHeight", "i"), 14: ("maxH264Macroblocks", "i"), 15: ("maxHEVCMacroblocks", "i")},
    5: {},
    6: {1: ("subtype", "i"), 2: ("mediaType", MEDIATYPE)},
    7: {1: ("subtype", "i"), 2: ("zero", "i"), 3: ("sample", SAMPLE), 4: ("ack", "i"), 5: ("latency", "i"),
        6: ("encodeTime", "i"), 7: ("quality", "d"), 8: ("encoder", "s"), 9: ("pending", "i"), 10: ("input", "s"),
        11: ("bitrate", "i"), 12: ("sum", "i")},
    8: {1: ("value1", "d"), 2: ("value2", "d"), 3: ("value3", "d")},
    9: {1: ("code", "i"), 2: ("text", "s")},
    11: {1: ("windowList", "raw")},
    12: {1: ("lock", "i"), 2: ("text", "s")},
    13: {1: ("locked", "i"), 2: ("available", "i")},
    14: {1: ("begins", "i")},
    15: {1: ("x", "f"), 2: ("y", "f")},
    16: {1: ("bitmap", BITMAP), 2: ("hotspotX", "i"), 3: ("hotspotY", "i"), 4: ("index", "i"), 5: ("scale", "d")},
    17: {1: ("index", "i")},
    18: {1: ("visible", "i")},
    20: {1: ("state", "i")},
    21: {1: ("width", "i"), 2: ("height", "i")},
    22: {1: ("token", "b")},
    23: {1: ("code", "i")},
    30: {1: ("display", "i"), 2: ("mode", "i"), 3: ("field3", "d"), 4: ("field4", SIZE)},
}
KINDS = {"i": 0, "f": 1, "d": 2, "b": 3, "s": 4}


def read_varint(data, position):
    shift = 0
    value = 0
    while True:
        if position >= len(data) or shift > 63:
            raise ValueError("varint runs past the data")
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    value &= (1 << 64) - 1
    return (value >> 1) ^ -(value & 1), position


def write_varint(value):
    value = ((value << 1) ^ (value >> 63)) & ((1 << 64) - 1)
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def fields(data):
    position = 0
    result = []
    while position < len(data):
        tag, position = read_varint(data, position)
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            value, position = read_varint(data, position)
        elif kind == 1:
            value = struct.unpack_from("<f", data, position)[0]
            position += 4
        elif kind == 2:
            value = struct.unpack_from("<d", data, position)[0]
            position += 8
        elif kind in (3, 4, 6):
            length, position = read_varint(data, position)
            if length < 0 or position + length > len(data):
                raise ValueError("length runs past the data")
            value = bytes(data[position:position + length])
            position += length
            if kind == 4:
                value = value.decode("utf-8")
        elif kind == 5:
            value = None
        else:
            raise ValueError("unknown kind %d" % kind)
        result.append((number, kind, value))
    return result


def decode_value(spec, kind, value):
    if isinstance(spec, dict):
        if kind != 6:
            raise ValueError("nested record expected")
        return decode_record(spec, value)
    if spec == "props":
        return {str(number): v for number, _, v in fields(value)}
    if spec == "raw":
        return value.hex()
    if KINDS[spec] != kind:
        raise ValueError("kind %d where %s was expected" % (kind, spec))
    if spec == "b":
        return value.hex()
    return value


def decode_record(schema, data):
    out = {}
    for number, kind, value in fields(data):
        if number not in schema:
            continue
        name, spec = schema[number]
        if isinstance(spec, list):
            out.setdefault(name, []).append(decode_value(spec[0], kind, value))
        else:
            out[name] = decode_value(spec, kind, value)
    return out


def decode(data):
    items = fields(data)
    if not items or items[0][0] != 0 or items[0][1] != 0:
        raise ValueError("no type in field 0")
    message_type = items[0][2]
    out = decode_record(MESSAGES[message_type], data)
    out["type"] = message_type
    return out


def encode_value(spec, number, value):
    if isinstance(spec, dict):
        nested = encode_record(spec, value)
        return write_varint(number * 8 + 6) + write_varint(len(nested)) + nested
    if spec == "props":
        nested = b"".join(write_varint(int(k) * 8) + write_varint(v) for k, v in value.items())
        return write_varint(number * 8 + 6) + write_varint(len(nested)) + nested
    if spec == "raw":
        nested = bytes.fromhex(value)
        return write_varint(number * 8 + 6) + write_varint(len(nested)) + nested
    kind = KINDS[spec]
    tag = write_varint(number * 8 + kind)
    if kind == 0:
        return tag + write_varint(int(value))
    if kind == 1:
        return tag + struct.pack("<f", value)
    if kind == 2:
        return tag + struct.pack("<d", value)
    raw = bytes.fromhex(value) if kind == 3 else value.encode("utf-8")
    return tag + write_varint(len(raw)) + raw


def encode_record(schema, values):
    out = bytearray()
    for number in sorted(schema):
        name, spec = schema[number]
        if name not in values:
            continue
        if isinstance(spec, list):
            for element in values[name]:
                out += encode_value(spec[0], number, element)
        else:
            out += encode_value(spec, number, values[name])
    return bytes(out)


def encode(values):
    message_type = values["type"]
    return write_varint(0) + write_varint(message_type) + encode_record(MESSAGES[message_type], values)


def main():
    mode = sys.argv[1]
    source = open(sys.argv[2]) if len(sys.argv) > 2 else sys.stdin
    for line in source:
        line = line.strip()
        if not line:
            continue
        if mode == "decode":
            try:
                print(json.dumps(decode(bytes.fromhex(line)), sort_keys=True))
            except (ValueError, KeyError, struct.error, UnicodeDecodeError) as error:
                print(json.dumps({"error": str(error)}))
        else:
            print(encode(json.loads(line)).hex())
    sys.stdout.flush()


if __name__ == "__main__":
    main()
