#!/usr/bin/env python3
"""Test peer of the HTTP layer: answers as an origin and as a plain-HTTP proxy (absolute-form
requests), on 127.0.0.1 and a free port. Prints "PORT PID" and serves until killed.
  /ok      200 "hello"            /big    200, 1,000,000 bytes (byte i = i % 251)
  /auth    401 unless Basic user:secret, then 200 "welcome"
  /cut     Content-Length 1000, 10 bytes, then the connection closes
  /slow    the header, then silence for 5 s
  /form    200 with the request line as the body (shows the form the client sent)
With CERT and KEY it answers over TLS with that certificate instead.
  http_test_server.py [CERT KEY]"""
import base64
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("://", 1)[1].split("/", 1)[1] if "://" in self.path else self.path[1:]
        path = "/" + path
        if path == "/ok":
            self.send(200, b"hello")
        elif path == "/big":
            self.send(200, bytes(i % 251 for i in range(1000000)))
        elif path == "/auth":
            want = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") == want:
                self.send(200, b"welcome")
            else:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="t"')
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif path == "/cut":
            self.send(200, b"0123456789", length=1000)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.flush()
            time.sleep(5)
            self.wfile.write(b"late!")
        elif path == "/form":
            self.send(200, (self.requestline + "|" + self.headers.get("User-Agent", "")).encode())
        else:
            self.send(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
