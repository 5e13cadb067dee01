#!/usr/bin/python3
# A scripted chat peer for the chat model's tests, written from the packet
# formats with the standard library only (plistlib, hashlib).
#
#   chat_peer.py check PACKETS SELFUID SENDTIME   checks the packets the chat sent
#   chat_peer.py make PACKETS                    writes the packets the hub sends
#
# PACKETS is a binary property list holding an array of packets. check prints
# one line per fault and "ok" when there is none.
import datetime
import hashlib
import plistlib
import sys

REFERENCE = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
faults = []


def fault(text):
    faults.append(text)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def seconds_since_reference(value):
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return (value - REFERENCE).total_seconds()


def check_message(element, chatuid, selfuid, sendtime, resent):
    if element.get("type") != "chat":
        fault("%s: type %r" % (chatuid, element.get("type")))
    body = element.get("body")
    if not isinstance(body, str) or len(body.encode("utf-16-le")) // 2 > 4000:
        fault("%s: body" % chatuid)
        return
    if not is_int(element.get("tmpuid")):
        fault("%s: tmpuid not an integer" % chatuid)
    when = sendtime
    if resent:
        if element.get("from") != selfuid:
            fault("%s: from %r" % (chatuid, element.get("from")))
        if element.get("status") != 3 or not is_int(element.get("status")):
            fault("%s: status %r" % (chatuid, element.get("status")))
        if not isinstance(element.get("ts"), datetime.datetime):
            fault("%s: ts not a date" % chatuid)
            return
        when = seconds_since_reference(element["ts"])
    else:
        for key in ("from", "status", "ts"):
            if key in element:
                fault("%s: new message carries %s" % (chatuid, key))
    expected = hashlib.md5(body.encode("utf-8") + ("%f" % when).encode()).hexdigest().upper()
    if element.get("hash") != expected:
        fault("%s: hash %r, expected %r" % (chatuid, element.get("hash"), expected))


def check(path, selfuid, sendtime):
    with open(path, "rb") as source:
        packets = plistlib.load(source)
    seen = set()
    for packet in packets:
        tag = packet.get("tag")
        content = packet.get("content")
        if not isinstance(content, list) or not content:
            fault("%s: content" % tag)
            continue
        if tag == "iq":
            if "chatuid" in packet:
                fault("iq with a top-level chatuid")
            for element in content:
                query = element.get("query")
                seen.add(query)
                if query == "get-history":
                    if not isinstance(element.get("chatuid"), str):
                        fault("get-history: chatuid")
                    if not is_int(element.get("from")):
                        fault("get-history: from not an integer")
                    if element.get("count") != 30 or not is_int(element.get("count")):
                        fault("get-history: count")
                elif query not in ("get-chats", "get-undelivered"):
                    fault("unknown query %r" % query)
        elif tag in ("message", "presence"):
            chatuid = packet.get("chatuid")
            if not isinstance(chatuid, str):
                fault("%s without chatuid" % tag)
            for element in content:
                if tag == "message":
                    resent = "status" in element
                    seen.add("resent" if resent else "message")
                    check_message(element, chatuid, selfuid, sendtime, resent)
                    continue
                kind = element.get("type")
                seen.add(kind)
                if kind in ("delivered", "read"):
                    uids = element.get("uids")
                    if not isinstance(uids, list) or not uids or not all(is_int(uid) for uid in uids):
                        fault("%s: uids" % kind)
                elif kind != "typing":
                    fault("unknown presence %r" % kind)
        else:
            fault("unknown tag %r" % tag)
    for wanted in ("get-chats", "get-undelivered", "get-history", "message", "resent", "typing", "delivered", "read"):
        if wanted not in seen:
            fault("no %s packet" % wanted)
    for line in faults:
        print(line)
    if not faults:
        print("ok")


def make(path):
    when = datetime.datetime(2026, 3, 12, 10, 0, 0)
    chats = {"tag": "iq", "msg": "chatMessage", "content": [{
        "query": "set-chats", "selfuid": "self-py",
        "chats": [{"chatuid": "py-1", "counter": 2, "participants": [{"uid": "u-py", "name": "Py"}]},
                  {"chatuid": "py-0", "participants": [{"uid": "u-0", "lastseen": when}]}]}]}
    messages = {"tag": "message", "chatuid": "py-1", "msg": "chatMessage", "content": [
        {"uid": 31, "from": "u-py", "username": "Py", "body": "older", "status": 0, "ts": when},
        {"uid": 33, "from": "u-py", "body": "newest", "status": 0, "ts": when},
        {"uid": 32, "from": "u-py", "body": "middle", "status": 1, "ts": when},
        {"uid": 31, "from": "u-py", "body": "again", "status": 0, "ts": when}]}
    sent = {"tag": "presence", "chatuid": "py-1", "msg": "chatMessage",
            "content": [{"type": "sent", "uids": [40], "tmpuids": [1]}]}
    counts = {"tag": "iq", "msg": "chatMessage",
              "content": [{"query": "set-unread-counts", "counts": {"py-1": 7, "py-0": 1}}]}
    with open(path, "wb") as target:
        plistlib.dump([chats, messages, sent, counts], target, fmt=plistlib.FMT_BINARY)


if __name__ == "__main__":
    if sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        make(sys.argv[2])
