#!/usr/bin/python3
# A stand-in service behind the agent application's RPC client for the chat
# window's tests, with the standard library only: frames are a 4-byte
# little-endian length and a binary property list (plistlib).
#
#   chat_window_service.py SOCKET SELFUID
#
# It takes one connection, reads the check-in, pushes a connected state and
# answers "get-chats" with the dialog "w-1". Then it prints one line per chat
# packet the window sends: "history" for "get-history", "typing" for a typing
# notification, "message <body as JSON>" for each own message; it ends after
# the message "END" with "done".
import json
import os
import plistlib
import select
import socket
import struct
import sys
import time

MAX_FRAME = 16 * 1024 * 1024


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
                    return None
                if len(self.buffer) >= 4 + length:
                    body = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return plistlib.loads(body)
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


def state(connection_state):
    return {"msg": "updateState", "isRunning": True, "connectionState": connection_state, "agentSettings": {},
            "productID": "com.velmor.ktagentmac", "productVersion": "1.5.15.22960/D"}


def main():
    path, selfuid = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("listening", flush=True)
    ready, _, _ = select.select([server], [], [], 30.0)
    if not ready:
        print("fault: no agent", flush=True)
        return
    connection = Connection(server.accept()[0])
    checkin = connection.receive(time.monotonic() + 30.0)
    if not checkin or checkin.get("msg") != "updateState":
        print("fault: no check-in", flush=True)
        return
    connection.send(state(2))
    deadline = time.monotonic() + 60.0
    while True:
        message = connection.receive(deadline)
        if message is None:
            print("fault: connection ended", flush=True)
            return
        if message.get("msg") != "chatMessage":
            continue
        packet = message.get("message")
        if not isinstance(packet, dict):
            print("fault: chatMessage without a packet", flush=True)
            continue
        tag, content = packet.get("tag"), packet.get("content")
        if not isinstance(content, list) or not content or not isinstance(content[0], dict):
            print("fault: %s without content" % tag, flush=True)
            continue
        element = content[0]
        if tag == "iq":
            query = element.get("query")
            if query == "get-chats":
                connection.send({"msg": "chatMessage", "tag": "iq", "content": [{
                    "query": "set-chats", "selfuid": selfuid,
                    "chats": [{"chatuid": "w-1", "participants": [{"uid": "u-w"}]}]}]})
            elif query == "get-history":
                if element.get("chatuid") != "w-1":
                    print("fault: history of %r" % element.get("chatuid"), flush=True)
                print("history", flush=True)
        elif tag == "presence" and element.get("type") == "typing":
            if packet.get("chatuid") != "w-1":
                print("fault: typing in %r" % packet.get("chatuid"), flush=True)
            print("typing", flush=True)
        elif tag == "message":
            for item in content:
                body = item.get("body")
                print("message %s" % json.dumps(body), flush=True)
                if body == "END":
                    print("done", flush=True)
                    return


main()
