"""A viewer of the test side, written apart from the server: it says hello,
states its intent, runs one of the two key exchanges with hashlib.md5, pow and
AES from python3-cryptography, and after a start of encryption speaks the
encrypted record streams. Prints "ok" when every check held; exits 1 with the
reason otherwise."""

import hashlib
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF", 16)


def fail(reason):
    print("fail: " + reason)
    sys.exit(1)


def check(condition, reason):
    if not condition:
        fail(reason)


def varint(value):
    code = ((value << 1) ^ (value >> 63)) & 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while code >= 0x80:
        out.append((code & 0x7F) | 0x80)
        code >>= 7
    out.append(code)
    return bytes(out)


def read_varint(data, position):
    shift = 0
    code = 0
    while True:
        if position >= len(data):
            return None, position
        byte = data[position]
        position += 1
        code |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return (code >> 1) ^ -(code & 1), position


class RecordStreams:
    """AES-128-CBC from a zero IV over each whole direction: a dropped random
    block, then records of [u16 big-endian length][data], padded to blocks."""

    def __init__(self, key):
        self.encryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
        self.decryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
        self.first_out = True
        self.first_in = True
        self.cipher_in = b""
        self.plain_in = b""

    def encode(self, data):
        out = b""
        if self.first_out:
            out += os.urandom(16)
            self.first_out = False
        while data:
            part, data = data[:32766], data[32766:]
            record = struct.pack(">H", len(part)) + part
            record += os.urandom(-len(record) % 16)
            out += record
        return self.encryptor.update(out)

    def decode(self, ciphertext):
        self.cipher_in += ciphertext
        whole = len(self.cipher_in) // 16 * 16
        self.plain_in += self.decryptor.update(self.cipher_in[:whole])
        self.cipher_in = self.cipher_in[whole:]
        data = b""
        if self.first_in and len(self.plain_in) >= 16:
            self.plain_in = self.plain_in[16:]
            self.first_in = False
        while not self.first_in and len(self.plain_in) >= 16:
            length = struct.unpack(">H", self.plain_in[:2])[0]
            check(1 <= length <= 32766, "record length %d" % length)
            size = (length + 2 + 15) // 16 * 16
            if len(self.plain_in) < size:
                break
            data += self.plain_in[2:2 + length]
            self.plain_in = self.plain_in[size:]
        return data


class Viewer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.varint = False
        self.streams = None
        self.input = b""

    def send(self, record_type, body=b""):
        if self.varint:
            head = varint(record_type)
            record = varint(len(head) + len(body)) + head + body
        else:
            record = struct.pack("<HH", record_type, len(body)) + body
        if self.streams:
            record = self.streams.encode(record)
        self.sock.sendall(record)

    def fill(self):
        chunk = self.sock.recv(65536)
        check(chunk, "connection closed")
        if self.streams:
            chunk = self.streams.decode(chunk)
        self.input += chunk

    def receive(self):
        while True:
            record = self.take()
            if record:
                return record
            self.fill()

    def take(self):
        data = self.input
        if self.varint:
            length, position = read_varint(data, 0)
            if length is None or len(data) < position + length:
                return None
            record_type, body_start = read_varint(data, position)
            record = (record_type, data[body_start:position + length])
            self.input = data[position + length:]
            return record
        if len(data) < 4:
            return None
        record_type, length = struct.unpack("<HH", data[:4])
        if len(data) < 4 + length:
            return None
        self.input = data[4 + length:]
        return record_type, data[4:4 + length]

    def expect(self, record_type):
        got_type, body = self.receive()
        check(got_type == record_type, "record %d instead of %d: %s" % (got_type, record_type, body.hex()))
        return body

    def hello(self, minor):
        self.send(0, b"KTP001.%03d.000\0" % minor)
        check(self.expect(1) == b"KTP001.004.000\0", "server hello")
        self.varint = minor >= 3


def byte_list(body):
    count, position = read_varint(body, 0)
    return list(body[position:position + count])


def challenge(viewer, method):
    viewer.send(13, bytes([method]))
    body = viewer.expect(14)
    check(len(body) == 260, "challenge of %d bytes" % len(body))
    check(body[:16].hex() == "02008000ffffffffffffffffc90fdaa2", "challenge prefix " + body[:16].hex())
    generator, length = struct.unpack("<HH", body[:4])
    check(int.from_bytes(body[4:132], "big") == PRIME, "prime")
    server = int.from_bytes(body[132:260], "big")
    check(1 < server < PRIME - 1, "server value")
    return server


def derive(server, private):
    shared = pow(server, private, PRIME)
    raw = shared.to_bytes((shared.bit_length() + 7) // 8, "big")
    key = hashlib.md5(raw + bytes(128 - len(raw))).digest()
    return key, len(raw)


def ecb(key, data):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(data)


def granted(viewer):
    body = viewer.expect(16)
    result = struct.unpack("<i", body[:4])[0]
    check(result == 0, "result %d" % result)
    check(len(body) == 70 and body[4] == 1 and body[69] == 0, "granted record " + body.hex())
    check(body[5:69] != bytes(64), "session secret")


def first_version(port):
    viewer = Viewer(port)
    viewer.hello(4)
    viewer.send(11, varint(1) + b"e")
    check(byte_list(viewer.expect(12)) == [4, 5, 6, 9], "method list")
    server = challenge(viewer, 4)
    private = int.from_bytes(os.urandom(128), "big")
    key, _ = derive(server, private)
    plaintext = b"viewer".ljust(64, b"\0") + "s\u00e9cret".encode().ljust(64, b"\0")
    public = pow(2, private, PRIME).to_bytes(128, "big")
    viewer.send(15, ecb(key, plaintext) + public)
    granted(viewer)


def second_version(port):
    viewer = Viewer(port)
    viewer.hello(4)
    viewer.send(11, varint(1) + b"e")
    check(byte_list(viewer.expect(12)) == [4, 5, 6, 9], "method list")
    server = challenge(viewer, 5)
    # A private value whose shared value is one byte short, so that the
    # zero byte goes behind it.
    for _ in range(100000):
        private = int.from_bytes(os.urandom(128), "big")
        key, length = derive(server, private)
        if length == 127:
            break
    check(length == 127, "no short shared value")
    fields = "viewer".encode(), "s\u00e9cret".encode()
    plaintext = b"".join(varint(len(field)) + field for field in fields)
    plaintext += bytes(-len(plaintext) % 128)
    answer = ecb(key, plaintext) + pow(2, private, PRIME).to_bytes(128, "big")
    viewer.send(17, varint(len(answer)) + answer)
    granted(viewer)

    viewer.send(18, b"\x01")
    check(viewer.expect(19) == bytes(5), "start of encryption")
    check(viewer.input == b"", "bytes after the answer")
    viewer.streams = RecordStreams(key)
    for _ in range(2):
        viewer.send(62)
        check(viewer.expect(61) == b"", "pong")


def old_client(port):
    viewer = Viewer(port)
    viewer.hello(2)
    viewer.send(11, varint(1) + b"e")
    check(byte_list(viewer.expect(12)) == [4, 5, 6], "old client's method list")


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    {"first": first_version, "second": second_version, "old": old_client}[scenario](port)
    print("ok")


if __name__ == "__main__":
    main()
