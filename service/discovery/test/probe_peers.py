"""Loopback peers for the probe tests: each argument is MODE:PORT.

silent   accepts and never sends
rfb      sends the VNC banner "RFB 003.008" and a newline, then stays silent
eleven   sends 11 bytes of a VNC banner, then stays silent
rfbtail  sends "RFB 3.7" padded to 12 bytes with other text, then stays silent
plain    accepts and holds the connection (an RDP port)
amt401   answers any request with 401 and an AMT "Server" value
amt200   answers any request with 200 and the same "Server" value
"""
import socket
import sys
import threading
import time

REPLIES = {
    "rfb": b"RFB 003.008\n",
    "eleven": b"RFB 003.008",
    "rfbtail": b"RFB 3.7 junk",
}
AMT = (b"HTTP/1.1 %d %s\r\nServer: Intel(R) Active Management Technology 11.8.50\r\n"
       b"Content-Length: 0\r\n\r\n")


def serve(conn, mode):
    held.append(conn)
    if mode in REPLIES:
        conn.sendall(REPLIES[mode])
    elif mode.startswith("amt"):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        sys.stdout.write("request %s\n" % data.split(b"\r\n")[0].decode())
        sys.stdout.flush()
        code = 401 if mode == "amt401" else 200
        conn.sendall(AMT % (code, b"Unauthorized" if code == 401 else b"OK"))


def listen(mode, port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


held = []
for argument in sys.argv[1:]:
    mode, port = argument.split(":")
    threading.Thread(target=listen, args=(mode, int(port)), daemon=True).start()
while True:
    time.sleep(3600)
