"""An independent reading and writing of KTP bytes, for the transport's tests.

Varints go through protobuf's own varint and zigzag coder, fixed-width fields
through struct and property lists through plistlib, so nothing here shares
code with the product.

  decode FILE  prints what a capture of the product's sender holds, one line
               per record, control packet and channel-data packet
  compose      prints, as hex, a stream that the product's receiver must parse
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


def varint_records(stream):
    """Splits whole varint-framed records off the front of stream."""
    out = []
    pos = 0
    while pos < len(stream):
        try:
            length, body_start = read_varint(stream, pos)
        except IndexError:
            break
        if body_start + length > len(stream):
            break
        record_type, body = read_varint(stream, body_start)
        out.append((record_type, stream[body:body_start + length]))
        pos = body_start + length
    return out, stream[pos:]


def control_line(kind, payload):
    if kind == 1:
        return "control ack %d" % read_varint(payload, 0)[0]
    if kind == 2:
        return "control flight %d %d %d" % struct.unpack("<III", payload)
    if kind == 3:
        return "control netinfo %d" % read_varint(payload, 0)[0]
    if kind == 4:
        rtt, pos = read_varint(payload, 0)
        rate, pos = read_varint(payload, pos)
        buffered, pos = read_varint(payload, pos)
        return "control proxyrate %d %d %d" % (rtt, rate, buffered)
    if kind == 5:
        method, pos = read_varint(payload, 0)
        n, pos = read_varint(payload, pos)
        dictionary = plistlib.loads(payload[pos:pos + n])
        return "control credentials %d %s" % (method, dictionary["user"])
    if kind == 6:
        return "control askauth %d" % read_varint(payload, 0)[0]
    if kind == 7:
        channel, pos = read_varint(payload, 0)
        return "control priority %d %d" % (channel, payload[pos])
    if kind == 8:
        return "control sas"
    if kind == 9:
        text = "none"
        if len(payload) > 1:
            n, pos = read_varint(payload, 1)
            text = payload[pos:pos + n].decode("utf-8")
        return "control state %d %s" % (payload[0], text)
    if kind == 10:
        result = read_varint(payload, 2)[0] if len(payload) > 2 else 0
        return "control curtain %d %d %d" % (payload[0], payload[1], result)
    if kind == 11:
        return "control querycurtain"
    if kind == 12:
        return "control peerinfo %s" % plistlib.loads(payload)["targetMachineID"]
    return "control unknown %d" % kind


def decode(path):
    data = open(path, "rb").read()
    # The hello in the compact framing.
    record_type, length = struct.unpack_from("<HH", data, 0)
    pos = 4 + length
    print("record compact %d %s" % (record_type, data[4:pos].hex()))
    # Varint records up to the switch to multiplexed packets.
    while True:
        length, body_start = read_varint(data, pos)
        record_type, body = read_varint(data, body_start)
        pos = body_start + length
        print("record varint %d %s" % (record_type, data[body:pos].hex()))
        if record_type == 10:
            break
    control_stream = b""
    while pos < len(data):
        kind = data[pos]
        channel, pos = read_varint(data, pos + 1)
        if kind & 0x80:
            _, pos = read_varint(data, pos)
        length, pos = read_varint(data, pos)
        payload = data[pos:pos + length]
        pos += length
        if kind in (0, 128) and channel == 0:
            control_stream += payload
            records, control_stream = varint_records(control_stream)
            for record_type, body in records:
                print("record varint %d %s" % (record_type, body.hex()))
        elif kind in (0, 128):
            print("data %d %s" % (channel, payload.hex()))
        else:
            print(control_line(kind, payload))


def packet(kind, channel, payload, timestamp=None):
    head = bytes([kind]) + varint(channel)
    if kind & 0x80:
        head += varint(timestamp)
    return head + varint(len(payload)) + payload


def varint_record(record_type, body):
    inner = varint(record_type) + body
    return varint(len(inner)) + inner


def compose():
    hello = b"KTP001.003.000\0"
    stream = struct.pack("<HH", 0, len(hello)) + hello
    stream += varint_record(11, b"e") + varint_record(10, b"")
    credentials = plistlib.dumps({"user": "bob"}, fmt=plistlib.FMT_BINARY)
    peer = plistlib.dumps({"targetMachineID": "PY-7"}, fmt=plistlib.FMT_BINARY)
    stream += packet(1, 0, varint(250000))
    stream += packet(2, 0, struct.pack("<III", 10, 20, 30))
    stream += packet(3, 0, varint(100000))
    stream += packet(4, 0, varint(4321) + varint(8765) + varint(12))
    stream += packet(5, 0, varint(1) + varint(len(credentials)) + credentials)
    stream += packet(6, 0, varint(-5))
    stream += packet(7, 0, varint(2) + bytes([9]))
    stream += packet(8, 0, b"")
    stream += packet(9, 0, bytes([1]) + varint(len("été".encode())) + "été".encode())
    stream += packet(10, 0, bytes([1, 1]) + varint(-2))
    stream += packet(11, 0, b"")
    stream += packet(12, 0, peer)
    stream += packet(77, 0, b"skipped")
    record = varint_record(50, bytes(range(40)))
    stream += packet(0, 0, record[:7]) + packet(0, 0, record[7:])
    stream += packet(0, 5, b"py data")
    stream += packet(128, 5, b"+rec", timestamp=123456)
    stream += packet(0, 5, b"END")
    print(stream.hex())


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(sys.argv[2])
    else:
        compose()
