#!/usr/bin/python3
# A stand-in service for tests of the agent application's RPC client, written
# from the message catalogue with the standard library only: frames are a
# 4-byte little-endian length and a binary property list (struct, plistlib).
#
#   rpc_service.py SOCKET MESSAGES_JSON [LINGER]
#
# It listens on SOCKET (a stale file there is removed), takes one connection,
# reads the check-in and checks its keys and kinds, prints it as one JSON line
# "checkin <json>", sends each message of MESSAGES_JSON in order, then prints
# every further message as "recv <json>" until the agent closes or LINGER
# seconds (default 5) have passed. The exit status is 0 when the check-in
# conformed.
import json
import os
import plistlib
import select
import socket
import struct
import sys
import time

MAX_FRAME = 16 * 1024 * 1024
CHECK_IN = {"systemSessionID": str, "user": str, "isManagedLaunch": bool, "agentToken": str,
            "endpoint1": str, "role": str}


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


class Connection:
    def __init__(self, connection):
        self.socket = connection
        self.buffer = b""

    def send(self, message):
        body = plistlib.dumps(message, fmt=plistlib.FMT_BINARY)
        self.socket.sendall(struct.pack("<I", len(body)) + body)

    def receive(self, deadline):
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack("<I", self.buffer[:4])
                if length > MAX_FRAME:
                    fail("frame of %d bytes" % length)
                if len(self.buffer) >= 4 + length:
                    body = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    message = plistlib.loads(body)
                    if not isinstance(message, dict) or not isinstance(message.get("msg"), str):
                        fail("frame is no message")
                    return message
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.socket], [], [], left)
            if not ready:
                return None
            chunk = self.socket.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk


def main():
    path = sys.argv[1]
    messages = json.loads(sys.argv[2])
    linger = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    # With a count, the service stops half a second after that many messages
    # (a late extra one is still seen), else at the end of the linger.
    expected = int(sys.argv[4]) if len(sys.argv) > 4 else None
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("listening", flush=True)
    ready, _, _ = select.select([server], [], [], 30.0)
    if not ready:
        fail("no agent")
    connection = Connection(server.accept()[0])
    checkin = connection.receive(time.monotonic() + 30.0)
    if checkin is None or checkin["msg"] != "updateState":
        fail("no check-in: %r" % (checkin,))
    for key, kind in CHECK_IN.items():
        if key in checkin and not isinstance(checkin[key], kind):
            fail("check-in: %s is %r" % (key, checkin[key]))
    if "isManagedLaunch" not in checkin:
        fail("check-in without isManagedLaunch")
    if "endpoint1" in checkin and not checkin["endpoint1"].startswith("unix:"):
        fail("endpoint1 %r" % (checkin["endpoint1"],))
    print("checkin " + json.dumps(checkin, sort_keys=True), flush=True)
    for message in messages:
        connection.send(message)
    deadline = time.monotonic() + linger
    received = 0
    while True:
        message = connection.receive(deadline)
        if message is None:
            break
        print("recv " + json.dumps(message, default=repr, sort_keys=True), flush=True)
        received += 1
        if expected is not None and received == expected:
            deadline = min(deadline, time.monotonic() + 0.5)
    os.unlink(path)
    print("done", flush=True)


main()
