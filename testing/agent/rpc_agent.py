#!/usr/bin/python3
# A stand-in agent application for tests of the service's RPC server, written
# from the message catalogue with the standard library only: frames are a
# 4-byte little-endian length and a binary property list (struct, plistlib).
#
#   rpc_agent.py SOCKET STEPS_JSON [UID]
#
# With UID (as root) it drops to that user and its group first. STEPS_JSON is a
# list of steps, run in order:
#   {"bind": path}                 a Unix socket of this process (the user server)
#   {"send": {...}}                one message
#   {"sendplist": path}            one message read from a binary property list
#                                  (for values JSON cannot carry, such as data)
#   {"expect": name, "within": s}  read until a message of that name arrives
#   {"quiet": s}                   read for s seconds; any message fails
# Every received message is checked against the catalogue's keys and kinds and
# printed as one JSON line "recv <json>". The exit status is 0 when all steps
# passed.
import json
import os
import plistlib
import select
import socket
import struct
import sys
import time

# The messages of the service and their keys: (kind, optional).
TO_AGENT = {
    "updateState": {"isRunning": (bool, False), "connectionState": (int, False), "machineUID": (str, True),
                    "agentSettings": (dict, False), "remoteClients": (list, True),
                    "localUDPEndpoints": (list, True), "productID": (str, False),
                    "productVersion": (str, False), "machineName": (str, True),
                    "settingsRefused": (bool, True)},
    "servicesUpdate": {"services": (list, False)},
    "requestLocation": {},
    "executeTask": {"params": (dict, False)},
    "chatMessage": None,
    "ack": {},
    "addPrinter": {"printerResult": (int, False)},
    "removePrinter": {"printerResult": (int, False)},
    "checkGatewayReply": {"result": (int, False)},
    "checkLoginPassReply": {"result": (int, False)},
    "checkSettingsPasswordReply": {"result": (int, False)},
    "shutdown": {},
}
MAX_FRAME = 16 * 1024 * 1024


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def check(message):
    name = message.get("msg")
    if not isinstance(name, str) or name not in TO_AGENT:
        fail("unknown message %r" % (message,))
    keys = TO_AGENT[name]
    if keys is None:
        return
    for key, (kind, optional) in keys.items():
        if key not in message:
            if not optional:
                fail("%s without %s" % (name, key))
            continue
        value = message[key]
        # A bool is no integer here.
        if kind is int and isinstance(value, bool) or not isinstance(value, kind):
            fail("%s: %s is %r" % (name, key, value))
    if name == "updateState":
        for pair in message.get("localUDPEndpoints", []):
            if not (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str)
                    and isinstance(pair[1], int)):
                fail("bad endpoint pair %r" % (pair,))
    if name in ("addPrinter", "removePrinter") and message["printerResult"] not in (0, 1):
        fail("printerResult %r" % (message["printerResult"],))


class Connection:
    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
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
                    if not isinstance(message, dict):
                        fail("frame is no dictionary")
                    check(message)
                    print("recv " + json.dumps(message, default=repr, sort_keys=True), flush=True)
                    return message
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.socket], [], [], left)
            if not ready:
                return None
            chunk = self.socket.recv(65536)
            if not chunk:
                fail("the service closed the connection")
            self.buffer += chunk


def main():
    path = sys.argv[1]
    steps = json.loads(sys.argv[2])
    if len(sys.argv) > 3:
        uid = int(sys.argv[3])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    connection = Connection(path)
    bound = []
    for step in steps:
        if "bind" in step:
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if os.path.exists(step["bind"]):
                os.unlink(step["bind"])
            server.bind(step["bind"])
            bound.append(server)
        elif "send" in step:
            connection.send(step["send"])
        elif "sendplist" in step:
            with open(step["sendplist"], "rb") as file:
                connection.send(plistlib.load(file))
        elif "expect" in step:
            deadline = time.monotonic() + step.get("within", 20.0)
            while True:
                message = connection.receive(deadline)
                if message is None:
                    fail("no %s" % step["expect"])
                if message["msg"] == step["expect"]:
                    break
        elif "quiet" in step:
            message = connection.receive(time.monotonic() + step["quiet"])
            if message is not None:
                fail("unexpected %r" % (message,))
    print("done", flush=True)
    for server in bound:
        os.unlink(server.getsockname())


main()
