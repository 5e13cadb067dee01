"""A viewer written apart from the server: hello, intent, the offered method
list read byte for byte, then the second key exchange (hashlib.md5, pow and
AES from python3-cryptography) carrying a login and a secret, and the result
code of the authentication; or, where the server refuses the viewer before
the list, its error record. Prints "ok" when every check held."""

import hashlib
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The group, the varint coding and the failure helpers are the session
# server's test viewer's own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "Engine", "KTP",
                                "Server", "test"))
from ktp_auth_viewer import PRIME, check, fail, read_varint, varint  # noqa: E402


class Viewer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.varint = False
        self.input = b""

    def send(self, record_type, body=b""):
        if self.varint:
            head = varint(record_type)
            record = varint(len(head) + len(body)) + head + body
        else:
            record = struct.pack("<HH", record_type, len(body)) + body
        self.sock.sendall(record)

    def receive(self):
        while True:
            data = self.input
            if self.varint:
                length, position = read_varint(data, 0)
                if length is not None and len(data) >= position + length:
                    record_type, body_start = read_varint(data, position)
                    self.input = data[position + length:]
                    return record_type, data[body_start:position + length]
            elif len(data) >= 4:
                record_type, length = struct.unpack("<HH", data[:4])
                if len(data) >= 4 + length:
                    self.input = data[4 + length:]
                    return record_type, data[4:4 + length]
            chunk = self.sock.recv(65536)
            check(chunk, "connection closed")
            self.input += chunk

    def expect(self, record_type):
        while True:
            got_type, body = self.receive()
            # Network information may come between.
            if got_type == 60:
                continue
            check(got_type == record_type, "record %d instead of %d: %s" % (got_type, record_type, body.hex()))
            return body


def main():
    port, methods, method, login, secret, result = sys.argv[1:7]
    viewer = Viewer(int(port))
    viewer.send(0, b"KTP001.004.000\0")
    check(viewer.expect(1) == b"KTP001.004.000\0", "server hello")
    viewer.varint = True
    viewer.send(11, varint(1) + b"e")
    if methods == "error":
        body = viewer.expect(101)
        code, position = read_varint(body, 0)
        length, position = read_varint(body, position)
        text = body[position:position + length].decode()
        check(code == int(result) and text == secret, "error %d %r" % (code, text))
        check(position + length == len(body), "error record " + body.hex())
        print("ok")
        return
    body = viewer.expect(12)
    expected = bytes(int(m) for m in methods.split(","))
    check(body == varint(len(expected)) + expected, "method list " + body.hex())
    if method == "-":
        print("ok")
        return
    viewer.send(13, bytes([int(method)]))
    body = viewer.expect(14)
    check(len(body) == 260 and int.from_bytes(body[4:132], "big") == PRIME, "challenge")
    server = int.from_bytes(body[132:260], "big")
    private = int.from_bytes(os.urandom(128), "big")
    shared = pow(server, private, PRIME)
    raw = shared.to_bytes((shared.bit_length() + 7) // 8, "big")
    key = hashlib.md5(raw + bytes(128 - len(raw))).digest()
    fields = login.encode(), secret.encode()
    plaintext = b"".join(varint(len(field)) + field for field in fields)
    plaintext += bytes(-len(plaintext) % 128)
    answer = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(plaintext)
    answer += pow(2, private, PRIME).to_bytes(128, "big")
    viewer.send(17, varint(len(answer)) + answer)
    body = viewer.expect(16)
    got = struct.unpack("<i", body[:4])[0]
    check(got == int(result), "result %d instead of %s" % (got, result))
    print("ok")


if __name__ == "__main__":
    main()
