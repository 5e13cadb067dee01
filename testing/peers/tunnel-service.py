#!/usr/bin/python3
# A stand-in for the product's tunnel service, for tests on loopback or inside
# a test's network namespace.
#
#   tunnel-service.py STATE_DIR [--host ADDRESS] [--tls CHAIN KEY] [--udp COUNT]
#
# It listens for TCP tunnel connections, web-socket tunnel connections ("ws",
# and "wss" with CHAIN and KEY) and COUNT UDP servers, all on ports of its
# choice, writes them to STATE_DIR/ports.plist ({"tcp", "ws", "wss", "udp":
# [ports]}, written whole) and takes commands on the Unix-domain socket
# STATE_DIR/control.sock. Both the tunnel streams and the control socket carry
# messages as a 4-byte little-endian length and a binary property list.
#
# Tunnel streams: every message is recorded. Two computers are paired by the
# "token" of their "clientinfo" requests (the client role names a
# "targetmachineuid"); once both are present each of their streams gets
# "peerinfo" with the other computer's record and the external address and
# port seen for the receiver (or the ones the test set). "candidates", "p2p"
# and "starttunnel" are passed to the other computer; after the server role's
# "starttunnel" response the two streams relay raw bytes both ways until a
# side closes.
#
# UDP servers answer each probe with "session", "ts", "ip_address" and
# "port" of the seen source, of an endpoint the test set, or not at all.
#
# Control commands ({"command": name, ...}, answered with a dictionary):
#   messages                          {"messages": [{"connection", "transport", "message", "types"}]}
#   connections                       {"connections": [{"id", "transport", "peer_ip", "peer_port", "open", "relaying"}]}
#   send {"connection", "message"}    frames the dictionary (plistlib FMT_BINARY) on that connection
#   send_raw {"connection", "bytes"}  writes the bytes as they are
#   close {"connection"}              closes it (every connection without one)
#   set_external {"ip", "port"}       the external endpoint put into "peerinfo" (empty: the seen one)
#   hold_upgrades {"hold"}            holds web-socket upgrades until released with hold false
#   set_pairing {"pairing"}           pairing and passing on or off (default on)
#   udp_mode {"server", "mode", "ip", "port"}   mode "seen", "scripted" or "silent"
#   udp_probes                        {"probes": [{"server", "probe", "source_ip", "source_port", "types"}]}
import argparse
import asyncio
import os
import plistlib
import socket
import ssl
import struct
import sys

MAX_MESSAGE = 16 * 1024 * 1024
PASSED = ("candidates", "p2p", "starttunnel")


def frame(dictionary):
    body = plistlib.dumps(dictionary, fmt=plistlib.FMT_BINARY)
    return struct.pack("<I", len(body)) + body


def type_names(dictionary):
    return {str(key): type(value).__name__ for key, value in dictionary.items()}


def plist_safe(value):
    # plistlib writes no None; keys must be strings.
    if isinstance(value, dict):
        return {str(k): plist_safe(v) for k, v in value.items() if v is not None}
    if isinstance(value, (list, tuple)):
        return [plist_safe(v) for v in value if v is not None]
    return value


class Connection:
    def __init__(self, service, transport, peer):
        service.next_id += 1
        self.id = service.next_id
        self.service = service
        self.transport = transport
        self.peer_ip, self.peer_port = peer[0], peer[1]
        self.open = True
        self.relaying = False
        self.clientinfo = None
        self.peerinfo_sent = False
        self.partner = None

    @property
    def token(self):
        return self.clientinfo.get("token") if self.clientinfo else None

    @property
    def client_role(self):
        return bool(self.clientinfo and "targetmachineuid" in self.clientinfo)

    async def run(self):
        buffer = b""
        try:
            while self.open:
                chunk = await self.read_some()
                if not chunk:
                    break
                if self.relaying:
                    await self.relay(chunk)
                    continue
                buffer += chunk
                while len(buffer) >= 4 and not self.relaying:
                    (length,) = struct.unpack("<I", buffer[:4])
                    if length > MAX_MESSAGE:
                        self.service.log("connection %d: length %d too long" % (self.id, length))
                        return
                    if len(buffer) < 4 + length:
                        break
                    body, buffer = buffer[4:4 + length], buffer[4 + length:]
                    await self.received(body)
                if self.relaying and buffer:
                    pending, buffer = buffer, b""
                    await self.relay(pending)
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            pass
        except Exception as error:  # a closed web socket and the like
            self.service.log("connection %d ended: %r" % (self.id, error))
        finally:
            await self.close()

    async def received(self, body):
        try:
            message = plistlib.loads(body)
        except Exception:
            self.service.log("connection %d: body is no property list" % self.id)
            self.service.records.append({"connection": self.id, "transport": self.transport, "message": {},
                                         "types": {}, "malformed": True})
            return
        if not isinstance(message, dict):
            self.service.log("connection %d: root is no dictionary" % self.id)
            return
        self.service.records.append({"connection": self.id, "transport": self.transport,
                                     "message": message, "types": type_names(message),
                                     "binary": body.startswith(b"bplist00")})
        name = message.get("message")
        if not self.service.pairing:
            return
        if name == "clientinfo" and message.get("type") == "request":
            self.clientinfo = message
            await self.service.pair(self.token)
        elif name in PASSED:
            await self.service.pass_on(self, message, body)

    async def relay(self, chunk):
        partner = self.partner
        if partner and partner.open:
            await partner.write(chunk)

    async def close(self):
        if not self.open:
            return
        self.open = False
        await self.close_transport()
        if self.relaying and self.partner and self.partner.open:
            await self.partner.close()


class TCPConnection(Connection):
    def __init__(self, service, reader, writer):
        super().__init__(service, "tcp", writer.get_extra_info("peername"))
        self.reader = reader
        self.writer = writer

    async def read_some(self):
        return await self.reader.read(65536)

    async def write(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def close_transport(self):
        try:
            self.writer.close()
        except Exception:
            pass


class WebSocketConnection(Connection):
    def __init__(self, service, transport, ws):
        super().__init__(service, transport, ws.remote_address)
        self.ws = ws

    async def read_some(self):
        import websockets
        try:
            data = await self.ws.recv()
        except websockets.ConnectionClosed:
            return b""
        return data if isinstance(data, bytes) else data.encode()

    async def write(self, data):
        await self.ws.send(data)

    async def close_transport(self):
        # The closing handshake runs on its own, so that a peer that does not
        # answer it holds up nobody.
        self.closing = asyncio.get_running_loop().create_task(self.ws.close())


class UDPServer(asyncio.DatagramProtocol):
    def __init__(self, service, index):
        self.service = service
        self.index = index
        self.mode = "seen"
        self.scripted = ("127.0.0.1", 0)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        try:
            probe = plistlib.loads(data)
        except Exception:
            return
        if not isinstance(probe, dict):
            return
        self.service.probes.append({"server": self.index, "probe": probe, "source_ip": address[0],
                                    "source_port": address[1], "types": type_names(probe)})
        if self.mode == "silent":
            return
        ip, port = (address[0], address[1]) if self.mode == "seen" else self.scripted
        reply = {"ip_address": ip, "port": port}
        for key in ("session", "ts"):
            if key in probe:
                reply[key] = probe[key]
        self.transport.sendto(plistlib.dumps(reply, fmt=plistlib.FMT_BINARY), address)


class Service:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.next_id = 0
        self.connections = []
        self.records = []
        self.probes = []
        self.udp_servers = []
        self.external = None
        self.pairing = True
        self.upgrades = asyncio.Event()
        self.upgrades.set()

    def log(self, text):
        print(text, flush=True)

    def find(self, connection_id):
        for connection in self.connections:
            if connection.id == connection_id:
                return connection
        return None

    # MARK: - Pairing and passing on

    def computers(self, token):
        servers = [c for c in self.connections if c.open and c.token == token and not c.client_role]
        clients = [c for c in self.connections if c.open and c.token == token and c.client_role]
        return servers, clients

    def peer_record(self, other):
        info = other.clientinfo
        record = {"external_ip": other.peer_ip, "proto": other.transport}
        for key in ("internal_ip", "machineuid", "hyperversion", "udp_protocols", "crypt_methods"):
            if key in info:
                record[key] = info[key]
        return record

    async def pair(self, token):
        if token is None:
            return
        servers, clients = self.computers(token)
        if not servers or not clients:
            return
        for side, others in ((servers, clients), (clients, servers)):
            for connection in side:
                if connection.peerinfo_sent:
                    continue
                connection.peerinfo_sent = True
                ip, port = self.external if self.external else (connection.peer_ip, connection.peer_port)
                message = {"type": "request", "message": "peerinfo", "peerinfo": self.peer_record(others[0]),
                           "external_ip": ip, "external_port": port}
                await connection.write(frame(plist_safe(message)))

    async def pass_on(self, source, message, body):
        target = source.partner if source.partner and source.partner.open else None
        if target is None:
            servers, clients = self.computers(source.token)
            others = servers if source.client_role else clients
            target = others[0] if others else None
        if target is None:
            self.log("connection %d: nobody to pass %s to" % (source.id, message.get("message")))
            return
        source.partner = target
        target.partner = source
        await target.write(struct.pack("<I", len(body)) + body)
        if message.get("message") == "starttunnel" and message.get("type") == "response" and not source.client_role:
            source.relaying = True
            target.relaying = True

    # MARK: - Tunnel listeners

    async def on_tcp(self, reader, writer):
        connection = TCPConnection(self, reader, writer)
        self.connections.append(connection)
        await connection.run()

    def ws_handler(self, transport):
        async def handler(ws, path=None):
            connection = WebSocketConnection(self, transport, ws)
            self.connections.append(connection)
            await connection.run()
        return handler

    async def process_request(self, path, headers):
        await self.upgrades.wait()
        return None

    # MARK: - Control

    async def on_control(self, reader, writer):
        try:
            while True:
                head = await reader.readexactly(4)
                (length,) = struct.unpack("<I", head)
                if length > MAX_MESSAGE:
                    return
                request = plistlib.loads(await reader.readexactly(length))
                answer = await self.command(request)
                writer.write(frame(plist_safe(answer)))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def command(self, request):
        name = request.get("command")
        if name == "messages":
            return {"messages": self.records}
        if name == "connections":
            return {"connections": [{"id": c.id, "transport": c.transport, "peer_ip": c.peer_ip,
                                     "peer_port": c.peer_port, "open": c.open, "relaying": c.relaying}
                                    for c in self.connections]}
        if name in ("send", "send_raw"):
            connection = self.find(request.get("connection"))
            if not connection or not connection.open:
                return {"result": -1}
            data = frame(request["message"]) if name == "send" else bytes(request["bytes"])
            await connection.write(data)
            return {"result": 0}
        if name == "close":
            targets = [self.find(request["connection"])] if "connection" in request else list(self.connections)
            for connection in targets:
                if connection:
                    await connection.close()
            return {"result": 0}
        if name == "set_external":
            self.external = (request["ip"], request["port"]) if "ip" in request else None
            return {"result": 0}
        if name == "hold_upgrades":
            if request.get("hold"):
                self.upgrades.clear()
            else:
                self.upgrades.set()
            return {"result": 0}
        if name == "set_pairing":
            self.pairing = bool(request.get("pairing"))
            return {"result": 0}
        if name == "udp_mode":
            server = self.udp_servers[request["server"]]
            server.mode = request["mode"]
            server.scripted = (request.get("ip", "127.0.0.1"), request.get("port", 0))
            return {"result": 0}
        if name == "udp_probes":
            return {"probes": self.probes}
        return {"result": -1, "error": "unknown command"}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state_dir")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", nargs=2, metavar=("CHAIN", "KEY"))
    parser.add_argument("--udp", type=int, default=0)
    arguments = parser.parse_args()
    import websockets

    service = Service(arguments.state_dir)
    ports = {}
    tcp = await asyncio.start_server(service.on_tcp, arguments.host, 0)
    ports["tcp"] = tcp.sockets[0].getsockname()[1]
    options = dict(max_size=None, ping_interval=None, compression=None, close_timeout=1, process_request=service.process_request)
    ws = await websockets.serve(service.ws_handler("ws"), arguments.host, 0, **options)
    ports["ws"] = ws.sockets[0].getsockname()[1]
    if arguments.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.tls[0], arguments.tls[1])
        wss = await websockets.serve(service.ws_handler("wss"), arguments.host, 0, ssl=context, **options)
        ports["wss"] = wss.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    ports["udp"] = []
    for index in range(arguments.udp):
        transport, server = await loop.create_datagram_endpoint(lambda i=index: UDPServer(service, i),
                                                                local_addr=(arguments.host, 0))
        service.udp_servers.append(server)
        ports["udp"].append(transport.get_extra_info("sockname")[1])
    control_path = os.path.join(arguments.state_dir, "control.sock")
    if os.path.exists(control_path):
        os.unlink(control_path)
    await asyncio.start_unix_server(service.on_control, control_path)
    temporary = os.path.join(arguments.state_dir, "ports.plist.tmp")
    with open(temporary, "wb") as file:
        plistlib.dump(ports, file, fmt=plistlib.FMT_BINARY)
    os.rename(temporary, os.path.join(arguments.state_dir, "ports.plist"))
    service.log("listening: %r" % ports)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
