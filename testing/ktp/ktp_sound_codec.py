"""The "SOUND" channel's messages on the test side, apart from the product's
coder: protobuf's varint coder with the zigzag mapping, and struct.

A message is a record of fields, each a tag, the zigzag varint of
(field * 8 + kind), and a payload: kind 0 a zigzag varint, 1 a 4-byte float,
2 an 8-byte double, 3 and 4 a zigzag length and bytes (text as UTF-8), 6 a
zigzag length and a nested record. Field 0 is the message type. On the
channel each message is preceded by its zigzag length.

build: prints "name hex" for a fixed set of messages of every type.
read HEX...: prints each message read back as one JSON line.
"""
import json
import struct
import sys

from google.protobuf.internal import decoder as pb_decoder
from google.protobuf.internal import encoder as pb_encoder
from google.protobuf.internal import wire_format

TYPES = {0: "client_hello", 1: "server_formats", 2: "client_formats", 3: "sample", 4: "sample_ack",
         5: "training", 6: "training_ack", 7: "error", 8: "reinit"}


def zigzag(value):
    return pb_encoder._VarintBytes(wire_format.ZigZagEncode(value))


def read_zigzag(data, position):
    value, position = pb_decoder._DecodeVarint(data, position)
    return wire_format.ZigZagDecode(value), position


def tag(field, kind):
    return zigzag(field * 8 + kind)


def f_int(field, value):
    return tag(field, 0) + zigzag(value)


def f_float(field, value):
    return tag(field, 1) + struct.pack("<f", value)


def f_double(field, value):
    return tag(field, 2) + struct.pack("<d", value)


def f_bytes(field, value, kind=3):
    return tag(field, kind) + zigzag(len(value)) + value


def f_text(field, value):
    return f_bytes(field, value.encode("utf-8"), 4)


def f_record(field, record):
    return f_bytes(field, record, 6)


def media_type(major, subtype, properties):
    nested = b"".join(f_int(key, properties[key]) for key in sorted(properties))
    return f_int(0, major) + f_int(1, subtype) + f_record(2, nested)


def pcm(channels, rate, depth, subtype=1000):
    return media_type(1, subtype, {18: rate, 19: channels, 20: depth})


def media_sample(flags, time, payload):
    out = f_int(0, flags)
    if flags & 0x18:
        out += f_double(1, time)
    return out + f_bytes(3, payload)


def frame(message):
    return zigzag(len(message)) + message


def parse(data):
    """Fields by number: lists of (kind, value) in data order."""
    fields = {}
    position = 0
    while position < len(data):
        key, position = read_zigzag(data, position)
        field, kind = key >> 3, key & 7
        if kind == 0:
            value, position = read_zigzag(data, position)
        elif kind == 1:
            (value,) = struct.unpack_from("<f", data, position)
            position += 4
        elif kind == 2:
            (value,) = struct.unpack_from("<d", data, position)
            position += 8
        elif kind in (3, 4, 6):
            length, position = read_zigzag(data, position)
            if length < 0 or position + length > len(data):
                raise ValueError("length past the end")
            value = data[position:position + length]
            position += length
        elif kind == 5:
            value = None
        else:
            raise ValueError("kind %d" % kind)
        fields.setdefault(field, []).append((kind, value))
    return fields


def one(fields, field, kinds):
    for kind, value in fields.get(field, []):
        if kind in kinds:
            return value
    raise KeyError(field)


def read_media_type(data):
    fields = parse(data)
    properties = {key: values[0][1] for key, values in parse(one(fields, 2, (6,))).items()}
    return {"major": one(fields, 0, (0,)), "subtype": one(fields, 1, (0,)), "properties": properties}


def read_media_sample(data):
    fields = parse(data)
    flags = one(fields, 0, (0,))
    out = {"flags": flags, "payload": one(fields, 3, (3,)).hex()}
    if flags & 0x18:
        out["time"] = one(fields, 1, (1, 2))
    return out


def read(data):
    fields = parse(data)
    kind = TYPES[one(fields, 0, (0,))]
    out = {"type": kind}
    if kind == "client_hello":
        out["version"] = one(fields, 1, (0,))
    elif kind in ("server_formats", "client_formats"):
        out["first"] = one(fields, 1, (0,))
        out["formats"] = [read_media_type(value) for k, value in fields.get(2, []) if k == 6]
        if kind == "server_formats":
            out["values"] = [value for k, value in fields.get(3, []) if k == 0]
    elif kind == "sample":
        out["index"] = one(fields, 1, (0,))
        out["sample"] = read_media_sample(one(fields, 2, (6,)))
        out["encoding_time"] = one(fields, 3, (0,)) if 3 in fields else None
        out["codec"] = one(fields, 4, (4,)).decode("utf-8") if 4 in fields else None
    elif kind == "sample_ack":
        out["time"] = one(fields, 1, (1, 2))
        out["buffered"] = one(fields, 2, (0,))
    elif kind == "training":
        out["value"] = one(fields, 1, (0,))
        out["bytes"] = one(fields, 2, (3,)).hex() if 2 in fields else None
    elif kind == "training_ack":
        out["first"] = one(fields, 1, (0,))
        out["second"] = one(fields, 2, (0,))
    elif kind == "error":
        out["code"] = one(fields, 1, (0,))
        out["text"] = one(fields, 2, (4,)).decode("utf-8")
    return out


def build():
    messages = {
        "reinit": f_int(0, 8),
        "client_hello": f_int(0, 0) + f_int(1, 2),
        "server_formats": f_int(0, 1) + f_int(1, 2) + f_record(2, pcm(2, 48000, 16, 1106))
        + f_record(2, pcm(2, 48000, 16)) + f_int(3, 8),
        "client_formats": f_int(0, 2) + f_int(1, 0) + f_record(2, pcm(2, 44100, 16, 1103))
        + f_record(2, pcm(2, 44100, 16)),
        "sample": f_int(0, 3) + f_int(1, 1) + f_record(2, media_sample(8, 0.5, bytes([1, 2, 3, 4]))) + f_int(3, 7)
        + f_text(4, "opus"),
        "sample_ack": f_int(0, 4) + f_double(1, 1.5) + f_int(2, 250000),
        "sample_ack_float": f_int(0, 4) + f_float(1, 0.75) + f_int(2, 100),
        "training": f_int(0, 5) + f_int(1, 5) + f_bytes(2, b"ab"),
        "training_ack": f_int(0, 6) + f_int(1, 1) + f_int(2, -2),
        "error": f_int(0, 7) + f_int(1, -4100) + f_text(2, "Audio processing error"),
    }
    # The worked bytes of the channel, framing included.
    assert frame(messages["reinit"]).hex() == "040010"
    assert frame(messages["client_hello"]).hex() == "0800001004"
    assert frame(messages["sample_ack"]).hex() == "1e000814000000000000f83f20a0c21e"
    for name, message in messages.items():
        assert read(message)["type"] == name.replace("_float", "")
        print(name, message.hex())


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build()
    elif sys.argv[1] == "read":
        for argument in sys.argv[2:]:
            print(json.dumps(read(bytes.fromhex(argument)), sort_keys=True))
