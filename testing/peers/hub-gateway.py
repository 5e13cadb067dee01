#!/usr/bin/python3
# The stand-in hub gateway of the tests: an HTTP(S) server (http.server, over
# ssl with the test's authority) that reads each request with its own parser,
# records it (method from the path, header fields, the binary property list
# of the body, multipart parts through email) and answers with replies the
# test scripted per method: HTTP status, body dictionary or raw bytes, a
# "sessionid" cookie, a delay before the answer, or a hold that never
# answers, or "garbage" bytes in place of an answer; extra "headers" ([name, value] pairs, a "Location" say). Without a scripted reply "register" gets a session, "agentaction"
# waits for one (then "timeout"), everything else {"status": 0}.
# A reply with "match" ([[path, value], ...], a path a list of keys and
# indexes into the request's body) answers only a request whose body has
# those values, the first such in the queue; with "repeat" it stays queued.
#
# Usage: hub-gateway.py STATE_DIR [--host H] [--tls CHAIN KEY]
# STATE_DIR/ports.plist gets {"port": N}; STATE_DIR/control.sock takes
# commands, each a binary property list framed by its length (4 bytes, little
# endian), answered the same way.

import argparse
import email
import email.policy
import http.server
import os
import plistlib
import select
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse

lock = threading.Condition()
scripts = {}
requests = []
released = [0]
DEFAULT_POLL_HOLD = 30.0


def plist_safe(value):
    if isinstance(value, dict):
        return {str(k): plist_safe(v) for k, v in value.items() if v is not None}
    if isinstance(value, (list, tuple)):
        return [plist_safe(v) for v in value if v is not None]
    return value


def default_reply(method):
    if method == "register":
        return {"body": {"status": 0, "machineuid": "HUB-UID-1", "machine_name": "hub-mac"}, "cookie": "S1"}
    return {"body": {"status": 0}}


def matches(reply, body):
    for path, expected in reply.get("match", []):
        value = body
        for step in path:
            if isinstance(value, dict) and isinstance(step, str) and step in value:
                value = value[step]
            elif isinstance(value, list) and isinstance(step, int) and 0 <= step < len(value):
                value = value[step]
            else:
                return False
        if value != expected:
            return False
    return True


def take_reply(queue, body):
    for index, reply in enumerate(queue):
        if matches(reply, body):
            return reply if reply.get("repeat") else queue.pop(index)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def client_gone(self):
        # A waiting client sends nothing more; readable means it went away.
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 16 << 20:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        target = urllib.parse.urlsplit(self.path)
        method = target.path.rsplit("/", 1)[-1]
        record = {
            # The query as python3 reads it (token endpoint requests).
            "query": [[k, v] for k, v in urllib.parse.parse_qsl(target.query, keep_blank_values=True)],
            "verb": self.command,
            "path": self.path,
            "method": method,
            "headers": [[k, v] for k, v in self.headers.items()],
            "host_count": len(self.headers.get_all("Host") or []),
            "body_length": len(body),
            "time": time.monotonic(),
        }
        for name, key in (("Content-Type", "content_type"), ("User-Agent", "user_agent"), ("Cookie", "cookie")):
            if self.headers.get(name) is not None:
                record[key] = self.headers.get(name)
        content_type = self.headers.get("Content-Type") or ""
        if content_type == "application/x-plist":
            try:
                record["body"] = plistlib.loads(body)
            except Exception as error:
                record["parse_error"] = str(error)
        elif content_type.startswith("multipart/form-data"):
            message = email.message_from_bytes(
                b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body, policy=email.policy.HTTP)
            record["parts"] = [{"name": part.get_param("name", header="content-disposition") or "",
                                "data": part.get_payload(decode=True) or b""}
                               for part in message.iter_parts()]
        with lock:
            requests.append(plist_safe(record))
            queue = scripts.setdefault(method, [])
            if not queue and method == "agentaction":
                deadline = time.monotonic() + DEFAULT_POLL_HOLD
                while not queue and time.monotonic() < deadline:
                    # A poll the client gave up takes no scripted reply away
                    # from the next one.
                    if self.client_gone():
                        self.close_connection = True
                        return
                    lock.wait(min(0.05, deadline - time.monotonic()))
            reply = take_reply(queue, record.get("body"))
            if reply is None:
                reply = default_reply(method) if method != "agentaction" else {
                    "body": {"status": 0, "msgtype": "timeout"}}
            generation = released[0]
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("hold"):
            # Never answer: wait until the test releases holds, then close.
            with lock:
                deadline = time.monotonic() + float(reply["hold"])
                while released[0] == generation and time.monotonic() < deadline:
                    lock.wait(deadline - time.monotonic())
            self.close_connection = True
            return
        if "garbage" in reply:
            # Bytes that are no HTTP answer at all, then the end.
            self.wfile.write(bytes(reply["garbage"]))
            self.close_connection = True
            return
        content_type = "application/x-plist"
        if "json" in reply:
            payload = bytes(reply["json"])
            content_type = "application/json"
        elif "raw" in reply:
            payload = bytes(reply["raw"])
        elif "body" in reply:
            payload = plistlib.dumps(reply["body"], fmt=plistlib.FMT_BINARY)
        else:
            payload = b""
        self.send_response(int(reply.get("http", 200)))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if reply.get("cookie"):
            self.send_header("Set-Cookie", "sessionid=%s; Path=/" % reply["cookie"])
        self.end_headers()
        self.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def command(request):
    name = request.get("command")
    with lock:
        if name == "script":
            scripts.setdefault(request["method"], []).extend(request.get("replies", []))
            lock.notify_all()
            return {"result": 0}
        if name == "requests":
            return {"result": 0, "requests": list(requests)}
        if name == "clear":
            requests.clear()
            scripts.clear()
            return {"result": 0}
        if name == "release":
            released[0] += 1
            lock.notify_all()
            return {"result": 0}
    return {"result": -1}


def control(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_control, args=(connection,), daemon=True).start()


def serve_control(connection):
    while True:
        head = read_exactly(connection, 4)
        if head is None:
            return
        body = read_exactly(connection, struct.unpack("<I", head)[0])
        if body is None:
            return
        answer = plistlib.dumps(command(plistlib.loads(body)), fmt=plistlib.FMT_BINARY)
        connection.sendall(struct.pack("<I", len(answer)) + answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state_dir")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", nargs=2)
    arguments = parser.parse_args()
    server = Server((arguments.host, 0), Handler)
    if arguments.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.tls[0], arguments.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    control_path = os.path.join(arguments.state_dir, "control.sock")
    if os.path.exists(control_path):
        os.unlink(control_path)
    threading.Thread(target=control, args=(control_path,), daemon=True).start()
    ports = os.path.join(arguments.state_dir, "ports.plist")
    with open(ports + ".tmp", "wb") as output:
        plistlib.dump({"port": server.server_address[1]}, output, fmt=plistlib.FMT_BINARY)
    os.rename(ports + ".tmp", ports)
    server.serve_forever()


main()
