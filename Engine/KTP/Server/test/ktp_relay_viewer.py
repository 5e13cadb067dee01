"""A viewer of the test side that asks the session server for an encrypted
relay to a VNC server and speaks RFB through it, with AES-128-CBC from
python3-cryptography on its side of the record streams. In place, the relay
carries the connection itself after record 3; "virtual" first moves the
session onto virtual channel 0 (record 8) and relays a second virtual
connection to port 1. Prints "ok <width> <height>" when the RFB 3.8 handshake
completed; exits 1 with the reason otherwise."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ktp_auth_viewer import RecordStreams, Viewer, check, fail  # noqa: E402

FRAME_CONNECT, FRAME_ACCEPT, FRAME_DATA = 0, 1, 3


class DirectPipe:
    """The relayed bytes on the viewer's own connection."""

    def __init__(self, viewer):
        self.sock = viewer.sock
        self.pending = viewer.input
        viewer.input = b""

    def send(self, data):
        self.sock.sendall(data)

    def receive(self):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        chunk = self.sock.recv(65536)
        check(chunk, "relay closed")
        return chunk


class VirtualLink:
    """The viewer's end of the virtual dispatcher: frames of [u8 type]
    [u16 channel id][u16 length][payload], little-endian."""

    def __init__(self, sock, pending):
        self.sock = sock
        self.input = pending
        self.data = {}

    def send_frame(self, frame_type, channel, payload=b""):
        self.sock.sendall(struct.pack("<BHH", frame_type, channel, len(payload)) + payload)

    def send_data(self, channel, data):
        while data:
            part, data = data[:65535], data[65535:]
            self.send_frame(FRAME_DATA, channel, part)

    def next_frame(self):
        while len(self.input) < 5 or len(self.input) < 5 + struct.unpack("<H", self.input[3:5])[0]:
            chunk = self.sock.recv(65536)
            check(chunk, "dispatcher closed")
            self.input += chunk
        frame_type, channel, length = struct.unpack("<BHH", self.input[:5])
        payload = self.input[5:5 + length]
        self.input = self.input[5 + length:]
        return frame_type, channel, payload

    def connect(self, channel, port):
        self.send_frame(FRAME_CONNECT, channel, struct.pack("<H", port))
        while True:
            frame_type, got, payload = self.next_frame()
            if frame_type == FRAME_DATA:
                self.data[got] = self.data.get(got, b"") + payload
                continue
            check(frame_type == FRAME_ACCEPT and got == channel, "connect to %d answered %d" % (port, frame_type))
            return

    def receive(self, channel):
        while not self.data.get(channel):
            frame_type, got, payload = self.next_frame()
            check(frame_type == FRAME_DATA, "frame %d on %d" % (frame_type, got))
            self.data[got] = self.data.get(got, b"") + payload
        data, self.data[channel] = self.data[channel], b""
        return data


class VirtualPipe:
    def __init__(self, link, channel):
        self.link = link
        self.channel = channel

    def send(self, data):
        self.link.send_data(self.channel, data)

    def receive(self):
        return self.link.receive(self.channel)


class Encrypted:
    """The record streams over a pipe."""

    def __init__(self, pipe, key):
        self.pipe = pipe
        self.streams = RecordStreams(key)
        self.plain = b""

    def send(self, data):
        self.pipe.send(self.streams.encode(data))

    def read(self, count):
        while len(self.plain) < count:
            self.plain += self.streams.decode(self.pipe.receive())
        data, self.plain = self.plain[:count], self.plain[count:]
        return data


def rfb_handshake(stream):
    version = stream.read(12)
    check(version == b"RFB 003.008\n", "protocol version %r" % version)
    stream.send(b"RFB 003.008\n")
    count = stream.read(1)[0]
    check(count > 0, "connection refused by the VNC server")
    types = stream.read(count)
    check(1 in types, "no security type None in %s" % types.hex())
    stream.send(b"\x01")
    result = struct.unpack(">I", stream.read(4))[0]
    check(result == 0, "security result %d" % result)
    stream.send(b"\x01")
    init = stream.read(24)
    width, height = struct.unpack(">HH", init[:4])
    name_length = struct.unpack(">I", init[20:24])[0]
    check(name_length < 4096, "name length %d" % name_length)
    stream.read(name_length)
    return width, height


def start_relay_body(vnc_port, in_place):
    return bytes([1, 1 if in_place else 0]) + struct.pack("<H", vnc_port)


def in_place(viewer, vnc_port, key):
    viewer.send(2, start_relay_body(vnc_port, True))
    check(viewer.expect(3) == b"\0\0\0\0\x01", "relay answer")
    return Encrypted(DirectPipe(viewer), key)


def virtual(viewer, vnc_port, key):
    viewer.send(8)
    check(viewer.expect(9) == bytes(4), "virtual dispatcher answer")
    link = VirtualLink(viewer.sock, viewer.input)
    viewer.input = b""
    link.connect(7, 0)
    # The session goes on over virtual channel 0, in the same framing.
    session = Viewer.__new__(Viewer)
    session.varint = viewer.varint
    session.streams = None
    session.input = b""
    pipe = VirtualPipe(link, 7)

    class Channel:
        def sendall(self, data):
            pipe.send(data)

        def recv(self, _):
            return pipe.receive()

    session.sock = Channel()
    session.send(2, start_relay_body(vnc_port, False))
    check(session.expect(3) == b"\0\0\0\0\x01", "relay answer")
    link.connect(8, 1)
    return Encrypted(VirtualPipe(link, 8), key)


def main():
    scenario, port, vnc_port, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
    viewer = Viewer(port)
    viewer.hello(4)
    stream = {"inplace": in_place, "virtual": virtual}.get(scenario, lambda *_: fail("scenario"))(
        viewer, vnc_port, key)
    width, height = rfb_handshake(stream)
    print("ok %d %d" % (width, height))


if __name__ == "__main__":
    main()
