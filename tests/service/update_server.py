#!/usr/bin/env python3
"""An engine update server for the tests: serves FOLDER (its avx/ files) on 127.0.0.1 and a free
port with HTTP basic authentication USER:PASSWORD, and appends each request's path and answer to
LOG. Prints "PORT <port> <pid>" and serves until killed. With CERT and KEY it answers over TLS.
  update_server.py FOLDER USER PASSWORD LOG [CERT KEY]"""
import base64
import http.server
import os
import ssl
import sys

folder, user, password, log = sys.argv[1:5]
expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=()):
        with open(log, "a") as f:  # before the answer: the client may look right after it
            f.write(f"{self.path} {status}\n")
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("://", 1)[-1]
        path = "/" + path.split("/", 1)[1] if "://" in self.path else self.path
        if self.headers.get("Authorization") != expected:
            return self.answer(401, extra=[("WWW-Authenticate", 'Basic realm="updates"')])
        file = os.path.join(folder, path.lstrip("/"))
        if not path.startswith("/avx/") or ".." in path or not os.path.isfile(file):
            return self.answer(404)
        with open(file, "rb") as f:
            self.answer(200, f.read())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 7:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[5], sys.argv[6])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
