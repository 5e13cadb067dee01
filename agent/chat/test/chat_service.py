#!/usr/bin/python3
# A stand-in service behind the agent application's RPC client that relays
# "chatMessage" to a scripted chat peer, with the standard library only:
# frames are a 4-byte little-endian length and a binary property list.
#
#   chat_service.py SOCKET SELFUID SENDTIME
#
# It takes one connection, reads the check-in and pushes a connected state.
# Then it answers the chat: "get-chats" with two dialogs, "get-undelivered"
# with three messages out of order, a new own message with a second state
# push (so the pending message is sent again) and the re-sent one with
# "sent"; "get-history" with a disconnected state. Every packet is checked
# (kinds, integers, dates, hashes against hashlib's MD5); each fault is
# printed, and "ok" when there was none.
import datetime
import os
import plistlib
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_peer  # noqa: E402

MAX_FRAME = 16 * 1024 * 1024
WHEN = datetime.datetime(2026, 3, 12, 9, 0, 0)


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


def chat(packet):
    message = {"msg": "chatMessage"}
    message.update(packet)
    return message


def main():
    path, selfuid, sendtime = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("listening", flush=True)
    ready, _, _ = select.select([server], [], [], 30.0)
    if not ready:
        chat_peer.fault("no agent")
        return
    connection = Connection(server.accept()[0])
    checkin = connection.receive(time.monotonic() + 30.0)
    if not checkin or checkin.get("msg") != "updateState":
        chat_peer.fault("no check-in")
        return
    connection.send(state(2))
    seen = set()
    deadline = time.monotonic() + 60.0
    while True:
        message = connection.receive(deadline)
        if message is None:
            break
        if message.get("msg") != "chatMessage":
            continue
        packet = message.get("message")
        if not isinstance(packet, dict):
            chat_peer.fault("chatMessage without a packet")
            continue
        tag, content = packet.get("tag"), packet.get("content")
        if not isinstance(content, list) or not content or not isinstance(content[0], dict):
            chat_peer.fault("%s: content" % tag)
            continue
        element = content[0]
        if tag == "iq":
            if "chatuid" in packet:
                chat_peer.fault("iq with a top-level chatuid")
            query = element.get("query")
            seen.add(query)
            if query == "get-chats":
                connection.send(chat({"tag": "iq", "content": [{
                    "query": "set-chats", "selfuid": selfuid,
                    "chats": [{"chatuid": "py-0", "participants": [{"uid": "u-0", "lastseen": WHEN}]},
                              {"chatuid": "py-1", "counter": 3, "participants": [{"uid": "u-py", "name": "Py"}]}]}]}))
            elif query == "get-undelivered":
                connection.send(chat({"tag": "message", "chatuid": "py-1", "content": [
                    {"uid": uid, "from": "u-py", "body": "m%d" % uid, "status": 0, "ts": WHEN}
                    for uid in (12, 10, 11)]}))
            elif query == "get-history":
                if not chat_peer.is_int(element.get("from")) or element.get("from") != 10:
                    chat_peer.fault("get-history: from %r" % element.get("from"))
                if not chat_peer.is_int(element.get("count")) or element.get("count") != 30:
                    chat_peer.fault("get-history: count %r" % element.get("count"))
                if element.get("chatuid") != "py-1":
                    chat_peer.fault("get-history: chatuid %r" % element.get("chatuid"))
                connection.send(state(0))
            else:
                chat_peer.fault("unknown query %r" % query)
        elif tag == "message":
            resent = "status" in element
            seen.add("resent" if resent else "message")
            for item in content:
                chat_peer.check_message(item, packet.get("chatuid"), selfuid, sendtime, resent)
            if resent:
                tmpuids = [item.get("tmpuid") for item in content]
                connection.send(chat({"tag": "presence", "chatuid": packet.get("chatuid"), "content": [
                    {"type": "sent", "uids": [100 + tmpuid for tmpuid in tmpuids], "tmpuids": tmpuids}]}))
            else:
                connection.send(state(2))
        elif tag == "presence":
            kind = element.get("type")
            seen.add(kind)
            uids = element.get("uids")
            if not isinstance(uids, list) or not all(chat_peer.is_int(uid) for uid in uids):
                chat_peer.fault("%s: uids %r" % (kind, uids))
            print("%s %s" % (kind, sorted(uids or [])), flush=True)
        else:
            chat_peer.fault("unknown tag %r" % tag)
    for wanted in ("get-chats", "get-undelivered", "get-history", "message", "resent", "delivered"):
        if wanted not in seen:
            chat_peer.fault("no %s packet" % wanted)


main()
for line in chat_peer.faults:
    print(line, flush=True)
if not chat_peer.faults:
    print("ok", flush=True)
