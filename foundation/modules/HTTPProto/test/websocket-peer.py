#!/usr/bin/python3
# Web-socket peers for the client's tests, on loopback.
#
#   websocket-peer.py server PORT [CHAIN KEY]   a python3-websockets server (TLS with CHAIN and KEY)
#   websocket-peer.py raw PORT                  a plain-socket server that writes its answers by hand
#
# The server acts by the request's path: /echo echoes every message, /ping
# sends an empty ping and then the text "after ping", /fragmented sends the
# text "abc" "de" in two fragments with an empty ping between them, /headers
# sends the request's header fields as JSON text; all then echo. Protocol
# errors of the client (unmasked or malformed frames) close the connection
# with 1002, as the library does.
#
# The raw server answers by path: /first-frame writes the 101 and two frames
# in one send, then echoes what it reads; /status200 answers 200 with
# upgrade fields; /empty-first writes the 101, an empty binary frame and a
# frame of "hello" in one send; /wrong-accept answers 101 with the accept value of another
# key; /capitals answers 101 with "WebSocket" and "UPGRADE"; /connection-list
# answers 101 with "Connection: Upgrade, keep-alive".
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + GUID).digest()).decode("ascii")


def run_server(port, chain, key):
    import websockets

    async def handler(ws, path=None):
        path = ws.path
        try:
            if path == "/ping":
                await ws.ping(b"")
                await ws.send("after ping")
            elif path == "/fragmented":
                async def parts():
                    yield "abc"
                    await ws.ping(b"")
                    yield "de"
                await ws.send(parts())
            elif path == "/headers":
                await ws.send(json.dumps(dict(ws.request_headers.raw_items())))
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    context = None
    if chain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(chain, key)

    async def main():
        async with websockets.serve(handler, "127.0.0.1", port, ssl=context, max_size=None,
                                    ping_interval=None, compression=None):
            await asyncio.Future()

    asyncio.run(main())


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return (lines[0].split(" ")[1], fields), rest


def raw_connection(connection):
    with connection:
        request, rest = read_head(connection)
        if request is None:
            return
        path, fields = request
        key = fields.get("sec-websocket-key", "")
        accept = accept_for(key)
        if path == "/status200":
            connection.sendall(("HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Accept: %s\r\nContent-Length: 0\r\n\r\n" % accept).encode())
            return
        if path == "/wrong-accept":
            accept = accept_for("AAAAAAAAAAAAAAAAAAAAAA==")
        connection_field = "Upgrade"
        upgrade_field = "websocket"
        if path == "/capitals":
            connection_field = "UPGRADE"
            upgrade_field = "WebSocket"
        if path == "/connection-list":
            connection_field = "Upgrade, keep-alive"
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: %s\r\nConnection: %s\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % (upgrade_field, connection_field, accept)).encode()
        if path == "/first-frame":
            answer += b"\x82\x05hello" + b"\x81\x02hi"
        if path == "/empty-first":
            answer += b"\x82\x00" + b"\x82\x05hello"
        connection.sendall(answer)
        # Echo the bytes of the client's frames back as they come.
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return
            connection.sendall(chunk)


def run_raw(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=raw_connection, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "server":
        run_server(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 4 else None,
                   sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        run_raw(int(sys.argv[2]))
