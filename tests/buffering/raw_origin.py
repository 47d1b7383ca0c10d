#!/usr/bin/env python3
"""An origin that answers with exactly the bytes it is given, for attack tests.

    raw_origin.py FOLDER

GET /NAME (any method, any query) sends the file FOLDER/NAME byte for byte and closes the
connection; the request as it arrived is kept in FOLDER/NAME.request. When FOLDER/NAME.zeros
holds a number, that many zero bytes follow the file (large bodies without large files); when
FOLDER/NAME.pace holds "BYTES MS", they follow in blocks of BYTES, MS milliseconds apart (a slow
origin). Prints
"PORT n" once it listens on 127.0.0.1 (an ephemeral port).
"""
import os
import re
import socket
import sys
import threading
import time


def handle(conn, folder):
    with conn:
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 1 << 20:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            return
        line = data.split(b"\r\n", 1)[0].split(b" ")
        target = line[1].decode("latin-1") if len(line) > 1 else "/"
        name = target.split("?", 1)[0].rsplit("/", 1)[-1]
        if not re.fullmatch(r"[A-Za-z0-9._-]+", name):
            name = "missing"
        path = os.path.join(folder, name)
        with open(path + ".request", "wb") as f:
            f.write(data)
        try:
            with open(path, "rb") as f:
                answer = f.read()
        except OSError:
            answer = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        try:
            with open(path + ".zeros") as f:
                zeros = int(f.read().strip() or "0")
        except (OSError, ValueError):
            zeros = 0
        try:
            with open(path + ".pace") as f:
                pace_bytes, pace_ms = (int(v) for v in f.read().split())
        except (OSError, ValueError):
            pace_bytes, pace_ms = 1 << 20, 0
        try:
            conn.sendall(answer)
            block = bytes(pace_bytes)
            while zeros > 0:
                if pace_ms:
                    time.sleep(pace_ms / 1000)
                conn.sendall(block[:min(zeros, len(block))])
                zeros -= min(zeros, len(block))
            conn.shutdown(socket.SHUT_WR)
            # Let the proxy read everything before the connection goes.
            while conn.recv(65536):
                pass
        except OSError:
            pass


def main():
    folder = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, folder), daemon=True).start()


if __name__ == "__main__":
    main()
