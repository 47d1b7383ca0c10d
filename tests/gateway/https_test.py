#!/usr/bin/env python3
"""HTTPS downloads through ./run.sh with TLS inspection on: the plug-in types, holds and scans
what comes inside an inspected tunnel like any download (EICAR refused with the block page, a
clean executable whole), and the web interface's URL History lists the https URL."""
import argparse
import functools
import gzip
import hashlib
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import gateway_test  # noqa: E402  (the ./run.sh installation and origin helpers)
import harness  # noqa: E402
import tls_e2e  # noqa: E402  (the test CA and its certificates)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# Answers whose attributes the origin chooses (status, coding, length) around an infected
# executable: inside an inspected tunnel none of them may turn the scan off.
def _raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


EICAR_EXE = b"MZ" + bytes(5000) + gateway_test.EICAR + bytes(5000)
ATTACKS = {
    "/attack/status503.exe": (503, {}, lambda b: b),
    "/attack/status302.exe": (302, {}, lambda b: b),
    "/attack/deflate.html": (200, {"Content-Type": "text/html", "Content-Encoding": "deflate"}, _raw_deflate),
    "/attack/gzip.bin": (200, {"Content-Encoding": "gzip"}, gzip.compress),
    "/attack/length-past-4g.exe": (200, {"Content-Length": str((1 << 32) + 5)}, lambda b: b),
    "/attack/length-past-64-bits.exe": (200, {"Content-Length": "99999999999999999999999"}, lambda b: b),
}


def unpack(body):
    """The body as a client that unpacks gzip or deflate would have it."""
    for wbits in (47, -15):
        try:
            return zlib.decompress(body, wbits)
        except zlib.error:
            pass
    return body


class Attacks(Quiet):
    def do_GET(self):
        if self.path not in ATTACKS:
            return super().do_GET()
        status, headers, encode = ATTACKS[self.path]
        body = encode(EICAR_EXE)
        self.send_response(status)
        headers = dict({"Content-Type": "application/octet-stream", "Content-Length": str(len(body))}, **headers)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True


def fetch(inst, url, ca):
    out = subprocess.run(
        ["curl", "-s", "-S", "--max-time", "120", "-x", f"http://127.0.0.1:{inst.port}",
         "--proxytunnel", "--cacert", ca, "-o", "-", "-w", "\n%{http_code}", url],
        capture_output=True, check=False)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or b"0"), body


class HttpsDownloads(gateway_test.GatewayTest):
    def test_downloads_inside_inspected_tunnels_are_scanned(self):
        tmp = tempfile.mkdtemp(prefix="vendrel-gw-tls-")
        self.addCleanup(gateway_test.shutil.rmtree, tmp, True)
        test_ca = tls_e2e.make_test_ca(tmp)
        cert, key = tls_e2e.make_origin_cert(tmp, "site", "DNS:localhost,IP:127.0.0.1")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = gateway_test.Origin(("127.0.0.1", 0), functools.partial(Attacks, directory=self.site))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        port = server.server_address[1]
        with open(os.path.join(self.site, "page.html"), "wb") as f:
            f.write(b"<html><body>an inspected page</body></html>\n")

        inst = self.installation()
        conf = os.path.join(inst.root, "etc", "vendrel-proxy")
        os.makedirs(conf)
        with open(os.path.join(conf, "proxy.conf"), "w") as f:
            f.write(f"tls_inspect = on\ntls_inspect_ports = {port}\nconnect_ports = {port}\n"
                    f"tls_trust_file = {test_ca}\n")
        made = tls_e2e.ca_command(conf, "init")
        self.assertEqual(made.returncode, 0, made.stderr)
        installation_ca = os.path.join(conf, "ca", "ca.crt")
        inst.start()

        base = f"https://localhost:{port}"
        status, body = fetch(inst, base + "/eicar.com", installation_ca)
        self.assertEqual(status, 403, body[:300])
        self.assertNotIn(b"EICAR-STANDARD", body)
        self.assertIn(b"Eicar-Test-Signature", inst.log("Av1KScan.txt") + inst.log("Av2KScan.txt"))
        status, body = fetch(inst, base + "/clean.exe", installation_ca)
        self.assertEqual(status, 200, body[:300])
        with open(os.path.join(self.site, "clean.exe"), "rb") as f:
            self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(f.read()).digest())
        status, body = fetch(inst, base + "/page.html", installation_ca)
        self.assertEqual((status, body), (200, b"<html><body>an inspected page</body></html>\n"))

        # The monitoring pages: the site with the types of what came inside its tunnels, and
        # the page by its https URL.
        status, page = gateway_test.fetch(inst.port, "http://vendrel.invalid/56058monitor.isaURLS")
        self.assertEqual(status, 200, page[:300])
        self.assertIn(b">localhost</a>", page)
        self.assertIn(b"html:1 executable:2", page)
        status, page = gateway_test.fetch(inst.port, "http://vendrel.invalid/56058monitor.isa_LAST")
        self.assertEqual(status, 200, page[:300])
        self.assertIn(f"https://localhost:{port}/page.html", page.decode(errors="replace"))
        self.assertNotIn(f"http://localhost:{port}/", page.decode(errors="replace"))

        # Statuses, codings and lengths the origin chooses turn nothing off inside the tunnel.
        for path in ATTACKS:
            with self.subTest(path):
                status, body = fetch(inst, base + path, installation_ca)
                unpacked = unpack(body)
                self.assertNotIn(b"EICAR-STANDARD", unpacked, status)
                self.assertFalse(unpacked.startswith(b"MZ") and len(unpacked) > 1, (status, body[:100]))



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    gateway_test.ARGS = args
    harness.BIN_DIR = os.path.join(os.path.abspath(args.build), "bin")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
