#!/usr/bin/python3
"""A client of the "FILE" channel written from its byte layout: zigzag varints
through python3-protobuf's coder, fixed-width fields through struct. Drives
every message against the module over a TCP connection and checks what comes
back against the file system (os.lstat, find, diff -r).

Usage: ktp_file_client.py PORT SHARE SOURCE WORK ROOT
SHARE is the writable share, SOURCE a tree inside it to read, send and walk,
WORK an empty folder inside it for what the client makes, all as local paths;
ROOT is the host root, which the module's paths name as "/"."""

import os
import socket
import stat
import struct
import subprocess
import sys

from google.protobuf.internal import decoder, encoder, wire_format

REFERENCE = 978307200.0
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, file=sys.stderr)


def zz(value):
    return encoder._VarintBytes(wire_format.ZigZagEncode(value))


def string(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return zz(len(data)) + data


def i32(value):
    return struct.pack("<i", value)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def varint(self):
        value, self.pos = decoder._DecodeVarint(self.data, self.pos)
        return wire_format.ZigZagDecode(value)

    def u8(self):
        value = self.data[self.pos]
        self.pos += 1
        return value

    def i32(self):
        (value,) = struct.unpack_from("<i", self.data, self.pos)
        self.pos += 4
        return value

    def raw(self, count):
        if count > len(self.data) - self.pos:
            raise ValueError("short")
        value = self.data[self.pos:self.pos + count]
        self.pos += count
        return value

    def string(self):
        return self.raw(self.varint()).decode("utf-8")

    def end(self):
        return self.pos == len(self.data)


class Channel:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""

    def send(self, kind, number, fields=b""):
        message = bytes([kind]) + zz(number) + fields
        self.sock.sendall(zz(len(message)) + message)

    def receive(self):
        while True:
            try:
                length, at = decoder._DecodeVarint(self.buffer, 0)
                length = wire_format.ZigZagDecode(length)
                if len(self.buffer) - at >= length:
                    message = self.buffer[at:at + length]
                    self.buffer = self.buffer[at + length:]
                    reader = Reader(message)
                    kind = reader.u8()
                    number = reader.varint()
                    return kind, number, Reader(message[reader.pos:])
            except IndexError:
                pass
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("channel closed")
            self.buffer += chunk

    def expect(self, kind, number):
        got, got_number, reader = self.receive()
        check(got == kind and got_number == number, "expected %d/%d, got %d/%d" % (kind, number, got, got_number))
        return reader

    def status(self, number):
        reader = self.expect(3, number)
        value = reader.varint()
        flags = reader.varint()
        text = reader.string() if flags & 1 else None
        path = reader.string() if flags & 2 else None
        return value, text, path


def attribute_block(path):
    st = os.lstat(path)
    values = [int((st.st_mtime_ns / 1e9 - REFERENCE) * 1000)]
    flags = 2
    return flags, values, st


def parse_block(data):
    reader = Reader(data)
    flags = reader.varint()
    out = {}
    for bit, name in enumerate(["created", "modified", "attributes", "accessed", "backup", "mode"]):
        if flags & (1 << bit):
            out[name] = reader.varint()
    check(reader.end(), "attribute block has trailing bytes")
    return out


def ms_since_reference(ns):
    return int((ns / 1e9 - REFERENCE) * 1000)


def rebuild(channel, number, destination):
    """Builds what a send session streams below destination; answers the totals."""
    kind, got, reader = channel.receive()
    check(kind == 65 and got == number, "stats first, got %d" % kind)
    totals = [reader.varint() for _ in range(5)]
    folders = [destination]
    folder_times = []
    current = None
    left = 0
    while True:
        kind, got, reader = channel.receive()
        check(got == number, "session number")
        if kind == 62:
            break
        if kind == 3:
            check(False, "status %d during the send" % reader.varint())
            break
        if kind == 66:
            item = reader.u8()
            name = reader.string()
            check("/" not in name and name not in ("", ".", ".."), "a name: %r" % name)
            size = reader.varint() if item == 0 else 0
            target = reader.string() if item == 1 else None
            block = parse_block(reader.raw(reader.varint()))
            path = os.path.join(folders[-1], name)
            times = None
            if "modified" in block:
                mtime = (block["modified"] + int(REFERENCE * 1000)) * 1000000
                atime = (block.get("accessed", block["modified"]) + int(REFERENCE * 1000)) * 1000000
                times = (atime, mtime)
            if item == 2:
                os.mkdir(path)
                if "mode" in block:
                    os.chmod(path, block["mode"] & 0o7777)
                folders.append(path)
                folder_times.append((path, times))
            elif item == 1:
                os.symlink(target, path)
                if times:
                    os.utime(path, ns=times, follow_symlinks=False)
            else:
                current = (open(path, "wb"), path, block, times)
                left = size
                if left == 0:
                    current[0].close()
                    finish_file(current)
                    current = None
        elif kind == 67:
            data = reader.raw(reader.varint())
            check(current is not None, "data without a file")
            current[0].write(data)
            left -= len(data)
            if left == 0:
                current[0].close()
                finish_file(current)
                current = None
        elif kind == 68:
            path, times = folder_times.pop()
            if times:
                os.utime(path, ns=times)
            folders.pop()
        check(reader.end(), "message %d has trailing bytes" % kind)
    return totals


def finish_file(current):
    _, path, block, times = current
    if "mode" in block:
        os.chmod(path, block["mode"] & 0o7777)
    if times:
        os.utime(path, ns=times)


def send_tree(channel, number, source):
    """Streams source's tree as the client side of a receive session."""
    def block(path):
        st = os.lstat(path)
        values = zz(ms_since_reference(st.st_mtime_ns)) + zz(ms_since_reference(st.st_atime_ns))
        flags = 2 | 8
        mode = st.st_mode & 0o7777
        if mode and not stat.S_ISLNK(st.st_mode):
            flags |= 32
            values += zz(mode)
        data = zz(flags) + values
        return zz(len(data)) + data

    def item(path):
        name = os.path.basename(path)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            channel.send(66, number, bytes([1]) + string(name) + string(os.readlink(path)) + block(path))
        elif stat.S_ISDIR(st.st_mode):
            channel.send(66, number, bytes([2]) + string(name) + block(path))
            for child in sorted(os.listdir(path)):
                item(os.path.join(path, child))
            channel.send(68, number)
        else:
            channel.send(66, number, bytes([0]) + string(name) + zz(st.st_size) + block(path))
            with open(path, "rb") as f:
                while True:
                    piece = f.read(65536)
                    if not piece:
                        break
                    channel.send(67, number, zz(len(piece)) + piece)

    channel.send(65, number, zz(0) * 5)
    for child in sorted(os.listdir(source)):
        item(os.path.join(source, child))
    channel.send(62, number)


def same_tree(a, b):
    result = subprocess.run(["diff", "-r", "--no-dereference", a, b], capture_output=True, text=True)
    check(result.returncode == 0, "diff -r %s %s: %s" % (a, b, result.stdout + result.stderr))
    for folder, dirs, files in os.walk(a):
        for name in dirs + files:
            left = os.lstat(os.path.join(folder, name))
            right = os.lstat(os.path.join(b, os.path.relpath(os.path.join(folder, name), a)))
            check(left.st_mode == right.st_mode, "mode of %s" % name)
            if not stat.S_ISDIR(left.st_mode):
                check(left.st_size == right.st_size, "size of %s" % name)
            check(left.st_mtime_ns // 1000000 == right.st_mtime_ns // 1000000,
                  "mtime of %s: %d %d" % (name, left.st_mtime_ns, right.st_mtime_ns))


ROOT = "/"


def remote(path):
    """The module's name for a local path: its place below the host root."""
    if ROOT == "/":
        return path
    check(path == ROOT or path.startswith(ROOT + "/"), "%s lies outside the host root" % path)
    return path[len(ROOT):] or "/"


def main():
    global ROOT
    port, share, source, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    ROOT = os.path.realpath(sys.argv[5]).rstrip("/") or "/"
    channel = Channel(port)

    # The varints the channel is built on, as protobuf codes them.
    check(zz(-1) == b"\x01" and zz(1) == b"\x02" and zz(64) == b"\x80\x01", "varint table")

    channel.send(1, 7, i32(12345))
    caps = channel.expect(2, 7)
    check(caps.i32() == 1, "caps version")
    types = [caps.varint() for _ in range(caps.varint())]
    check(types == [10, 12, 14, 18, 30, 32, 34, 36, 40, 42, 50, 60, 61, 64, 62, 65, 66, 67, 68], "caps types %r" % types)
    check(caps.varint() == 47 and caps.end(), "caps separator")

    channel.send(50, 8)
    shares = channel.expect(51, 8)
    records = []
    for _ in range(shares.varint()):
        record = Reader(shares.raw(shares.varint()))
        records.append((record.string(), record.string(), record.i32(), record.string()))
        check(record.end(), "share record length")
    check(any(r[1] == remote(share) and r[2] & 3 == 3 for r in records), "the writable share in %r" % records)

    # A listing agrees with lstat.
    channel.send(30, 9, string(remote(source)))
    reply = channel.expect(31, 9)
    check(reply.i32() == 0, "opendir")
    handle = reply.i32()
    channel.send(32, 10, i32(handle) + zz(1000))
    reply = channel.expect(33, 10)
    check(reply.i32() == 0, "readdir")
    names = []
    for _ in range(reply.i32()):
        entry = Reader(reply.raw(reply.varint()))
        flags = entry.varint()
        kind = entry.u8()
        name = entry.string()
        names.append(name)
        st = os.lstat(os.path.join(source, name))
        expected_kind = 1 if stat.S_ISDIR(st.st_mode) else 3 if stat.S_ISLNK(st.st_mode) else 2
        check(kind == expected_kind, "type of %s" % name)
        if flags & 1:
            check(entry.varint() == st.st_size, "size of %s" % name)
        if flags & 4:
            entry.u8()
        if flags & 32:
            entry.i32()
        if flags & 64:
            check(entry.i32() == int(st.st_mtime), "mtime of %s" % name)
        check(entry.end(), "entry length of %s" % name)
    check(sorted(names) == sorted(os.listdir(source)), "names %r" % names)
    channel.send(32, 11, i32(handle) + zz(1000))
    check(channel.expect(33, 11).i32() == -2, "end of the listing")
    channel.send(34, 12, i32(handle))
    check(channel.status(12)[0] == 0, "closedir")

    # Reading a file whole, writing one.
    big = os.path.join(source, "big.bin")
    channel.send(10, 13, bytes([0, 1]) + string(remote(big)))
    reply = channel.expect(11, 13)
    check(reply.i32() == 0, "open for reading")
    handle = reply.i32()
    size = reply.varint()
    check(size == os.path.getsize(big), "size at open")
    data = b""
    number = 100
    while len(data) < size:
        number += 1
        channel.send(12, number, i32(handle) + zz(len(data)) + zz(300000))
        reply = channel.expect(13, number)
        check(reply.i32() == 0, "read")
        data += reply.raw(reply.varint())
    with open(big, "rb") as f:
        check(f.read() == data, "bytes read")
    channel.send(18, 14, i32(handle))
    check(channel.status(14)[0] == 0, "close")
    target = os.path.join(work, "written")
    channel.send(10, 15, bytes([0, 2]) + string(remote(target)))
    reply = channel.expect(11, 15)
    check(reply.i32() == 0, "open for writing")
    handle = reply.i32()
    channel.send(14, 16, i32(handle) + zz(0) + zz(5) + b"hello")
    reply = channel.expect(15, 16)
    check(reply.i32() == 0 and reply.varint() == 5, "write")
    channel.send(18, 17, i32(handle))
    channel.status(17)
    with open(target, "rb") as f:
        check(f.read() == b"hello", "bytes written")

    # Folders, moves, deletes.
    channel.send(36, 18, string(remote(os.path.join(work, "made/deep"))) + bytes([1]))
    check(channel.status(18)[0] == 0, "createdir")
    check(os.path.isdir(os.path.join(work, "made/deep")), "made/deep exists")
    channel.send(42, 19, string(remote(target)) + string(remote(os.path.join(work, "made/moved"))))
    check(channel.status(19)[0] == 0, "move")
    channel.send(40, 20, string(remote(os.path.join(work, "made"))))
    check(channel.status(20)[0] == 0, "delete")
    check(not os.path.exists(os.path.join(work, "made")), "deleted")

    # Path statistics against find and summed sizes.
    def find(kind):
        out = subprocess.run(["find", source, "-type", kind], capture_output=True, text=True, check=True).stdout
        return [line for line in out.split("\n") if line]
    files = find("f")
    expected = [sum(os.lstat(p).st_size for p in files), len(files), 0, len(find("d")), len(find("l")), 1]
    channel.send(43, 21, string(remote(source)))
    while True:
        kind, got, reply = channel.receive()
        check(kind == 44 and got == 21, "path statistics reply")
        values = [reply.varint() for _ in range(6)]
        if values[5] == 1:
            break
    check(values == expected, "statistics %r, find says %r" % (values, expected))

    # A send session rebuilt here equals its source.
    rebuilt = os.path.join(work, "rebuilt")
    os.mkdir(rebuilt)
    channel.send(61, 22, zz(1) + string(remote(source)))
    totals = rebuild(channel, 22, rebuilt)
    check(totals == expected[:5], "session totals %r" % totals)
    same_tree(source, os.path.join(rebuilt, os.path.basename(source)))

    # A receive session builds the same tree.
    received = os.path.join(work, "received")
    os.mkdir(received)
    channel.send(60, 23, string(remote(received)))
    send_tree(channel, 23, source)
    value, _, path = channel.status(23)
    check(value == 0 and path is None, "receive session finish %d %r" % (value, path))
    same_tree(source, received)

    channel.sock.close()
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
