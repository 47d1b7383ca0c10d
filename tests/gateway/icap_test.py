#!/usr/bin/env python3
"""The ICAP service of vendrel-proxy in the whole gateway (./run.sh): Debian's Squid as the ICAP
client in front of it refuses EICAR, EICAR in a zip and a file only the second engine finds with
Vendrel's page, hands clean held downloads over byte for byte and passes a page (with preview and
204); c-icap-client's OPTIONS, RESPMOD with and without preview, 204 and REQMOD; and malformed
ICAP requests get ICAP errors with nothing passed."""
import argparse
import hashlib
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import gateway_test  # noqa: E402  (the ./run.sh installation and origin helpers)
import harness  # noqa: E402

EICAR = gateway_test.EICAR
SECOND = b"VENDREL-SECOND-ENGINE-TEST-FILE\r\n"


def eicar_zip():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "nothing to see\n")
        z.writestr("inner/eicar.com", EICAR)
    return data.getvalue()


def clean_zip():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr("payload.bin", os.urandom(300 * 1024))
    return data.getvalue()


class Squid:
    """Debian's squid on a free port with a config, cache folder and pid file of its own, its
    adaptation the gateway's ICAP service."""

    def __init__(self, icap_port):
        # A folder squid's effective user ("proxy") can reach and write.
        self.folder = folder = tempfile.mkdtemp(prefix="vendrel-squid-")
        os.chmod(folder, 0o777)
        self.port = gateway_test.free_port()
        self.conf = os.path.join(folder, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.port}
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log stdio:{folder}/access.log squid
coredump_dir {folder}
cache deny all
shutdown_lifetime 1 seconds
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
icap_enable on
icap_preview_enable on
icap_preview_size 1024
icap_send_client_ip on
icap_send_client_username on
icap_service vendrel_resp respmod_precache bypass=0 icap://127.0.0.1:{icap_port}/respmod
adaptation_access vendrel_resp allow all
# Debian 12's Squid 5.7 parks the origin read once its 64 KiB RESPMOD buffer is full and nothing
# wakes it (Squid bug 5352); a delay pool's refill does (host/README.md, "ICAP service").
delay_pools 1
delay_class 1 1
delay_parameters 1 500000000/500000000
delay_access 1 allow all
""")
        with open(os.path.join(folder, "squid.err"), "wb") as err:
            self.process = subprocess.Popen(["squid", "-N", "-f", self.conf], stdout=subprocess.DEVNULL,
                                            stderr=err)
        ok = gateway_test.wait_until(self._listening, 60)
        if not ok:
            raise RuntimeError("squid did not start: " + self.log("squid.err") + self.log("cache.log")[-3000:])

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def fetch(self, url, source="127.0.0.1"):
        out = subprocess.run(
            ["curl", "-s", "-S", "--max-time", "120", "--interface", source, "-x",
             f"http://127.0.0.1:{self.port}", "-o", "-", "-w", "\n%{http_code}", url],
            capture_output=True, check=False)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code or b"0"), body

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def icap_exchange(port, data, close_after_send=False, wait=15):
    """Sends data to the ICAP service and returns what it answers until it closes (or wait
    seconds pass); close_after_send ends the sending side right after the data."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        if close_after_send:
            s.shutdown(socket.SHUT_WR)
        answer = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                block = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not block:
                break
            answer += block
        return answer


def respmod(body_chunks, res_head=None, preview=None, extra=b"", url=b"http://origin.test/file.com"):
    """A RESPMOD request around the given chunk bytes (already framed)."""
    req = b"GET " + url + b" HTTP/1.1\r\nHost: origin.test\r\n\r\n"
    res = res_head or b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
    head = (b"RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n" +
            (b"Preview: %d\r\n" % preview if preview is not None else b"") + extra +
            b"Encapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n" % (len(req), len(req) + len(res)))
    return head + req + res + body_chunks


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def statuses(answer):
    return [int(m) for m in re.findall(rb"^ICAP/1\.0 (\d{3})", answer, re.M)]


class IcapGateway(gateway_test.GatewayTest):
    def start_gateway(self, extra_conf="", debug=True):
        inst = self.installation()
        if not debug:
            # With its debug log on the plug-in keeps its temp files for a look afterwards.
            subprocess.run([os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg"), "set",
                            "SOFTWARE\\Orlenz\\Vendrel", "debug", "REG_DWORD", "0"], env=inst.env, check=True)
        self.icap_port = gateway_test.free_port()
        conf = os.path.join(inst.root, "etc", "vendrel-proxy")
        os.makedirs(conf)
        with open(os.path.join(conf, "proxy.conf"), "w") as f:
            f.write(f"icap_listen = 127.0.0.1:{self.icap_port}\n{extra_conf}")
        inst.start()
        self.assertTrue(gateway_test.wait_until(inst.serving, 120), inst.status())
        return inst

    def access_log(self, inst):
        path = os.path.join(inst.root, "var/log/vendrel-proxy/access.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def scanning_files(self, inst):
        found = []
        for top, _, files in os.walk(os.path.join(inst.root, "opt/vendrel")):
            found += [os.path.join(top, n) for n in files if re.search(r"T\d{12}\.txt", n)]
        return found


class ThroughSquid(IcapGateway):
    def test_squid_with_the_icap_service(self):
        files = {
            "eicar.zip": eicar_zip(),
            "second.com": SECOND,
            "clean.zip": clean_zip(),
            "clean.pdf": b"%PDF-1.4\n" + os.urandom(64 * 1024) + b"\n%%EOF\n",
            "big.exe": b"MZ" + os.urandom(3 * 1024 * 1024),
            "page.html": b"<html><body>" + b"a page through squid " * 400 + b"</body></html>\n",
        }
        for name, data in files.items():
            with open(os.path.join(self.site, name), "wb") as f:
                f.write(data)
        base = self.base
        inst = self.start_gateway()
        squid = Squid(self.icap_port)
        self.addCleanup(squid.stop)

        for name in ("eicar.com", "eicar.zip", "second.com"):
            with self.subTest(name):
                status, body = squid.fetch(base + "/" + name, source="127.0.0.2")
                self.assertEqual(status, 403, body[:300])
                self.assertNotIn(b"EICAR-STANDARD", body)
                self.assertNotIn(b"SECOND-ENGINE", body)
                self.assertRegex(body, rb"[0-9A-F]{8}-\d+", "the page names its reference")
        for name in ("clean.exe", "clean.zip", "clean.pdf", "big.exe", "page.html"):
            with self.subTest(name):
                status, body = squid.fetch(base + "/" + name, source="127.0.0.2")
                with open(os.path.join(self.site, name), "rb") as f:
                    want = f.read()
                self.assertEqual(status, 200, body[:300])
                self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want).hexdigest())

        # The refusals are the plug-in's, with both engines' verdicts; the access log names the
        # client Squid named and Squid itself.
        self.assertTrue(gateway_test.wait_until(
            lambda: b"Infected:Vendrel_Second_Engine_Test" in inst.log("VedraPlgLog.txt"), 10))
        log = self.access_log(inst)
        self.assertTrue(gateway_test.wait_until(lambda: "/page.html" in self.access_log(inst), 5))
        log = self.access_log(inst)
        self.assertRegex(log, r"127\.0\.0\.2\(icap=127\.0\.0\.1,200,preview\) - GET \S+/eicar\.com 403 \d+ refused ")
        self.assertRegex(log, r"127\.0\.0\.2\(icap=127\.0\.0\.1,[0-9]+,preview\) - GET \S+/clean\.exe 200 ")
        status, page = gateway_test.fetch(inst.port, "http://vendrel.invalid/56058monitor.isa_LAST")
        self.assertEqual(status, 200, page[:300])
        self.assertIn(b"127.0.0.2", page)
        # Squid sent a preview of the page and took the 204 answer to it; the held downloads
        # were answered with the body.
        self.assertRegex(log, r"\(icap=127\.0\.0\.1,204,preview\) - GET \S+/page\.html 200 ")
        self.assertRegex(log, r"\(icap=127\.0\.0\.1,200,preview\) - GET \S+/big\.exe 200 ")


class IcapClient(IcapGateway):
    def run_client(self, *args):
        out = subprocess.run(["c-icap-client", "-i", "127.0.0.1", "-p", str(self.icap_port), "-v"] +
                             list(args), capture_output=True, check=False, timeout=120)
        return out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")

    def test_c_icap_client_and_malformed_requests(self):
        inst = self.start_gateway(debug=False)
        tmp = tempfile.mkdtemp(prefix="vendrel-icap-")
        self.addCleanup(shutil.rmtree, tmp, True)
        eicar = os.path.join(tmp, "eicar.com")
        with open(eicar, "wb") as f:
            f.write(EICAR)
        page = os.path.join(tmp, "page.html")
        with open(page, "wb") as f:
            f.write(b"<html><body>" + b"just a page " * 500 + b"</body></html>\n")
        clean = os.path.join(tmp, "clean.exe")
        with open(clean, "wb") as f:
            f.write(b"MZ" + os.urandom(100 * 1024))

        options = self.run_client("-s", "respmod")
        for line in ("ICAP/1.0 200 OK", "Methods: RESPMOD", "Allow: 204", "Preview: ",
                     "Max-Connections: ", "Options-TTL: ", 'ISTag: "VENDREL-'):
            self.assertIn(line, options)
        self.assertIn("Methods: REQMOD", self.run_client("-s", "reqmod"))

        outs = iter(range(100))

        def output():
            return os.path.join(tmp, f"out{next(outs)}")

        for preview in ([], ["-nopreview"]):
            with self.subTest(preview=preview):
                out = output()
                text = self.run_client("-s", "respmod", "-f", eicar, "-resp", "http://origin.test/eicar.com",
                                       "-o", out, *preview)
                self.assertIn("ICAP/1.0 200 OK", text)
                self.assertRegex(text, r"HTTP/1\.[01] 403")
                with open(out, "rb") as f:
                    self.assertNotIn(b"EICAR-STANDARD", f.read())
                # A clean held download: 204 with Allow: 204, the body itself without it.
                text = self.run_client("-s", "respmod", "-f", clean, "-resp", "http://origin.test/clean.exe",
                                       "-o", output(), *preview)
                self.assertIn("ICAP/1.0 204", text)
                out = output()
                text = self.run_client("-s", "respmod", "-f", clean, "-resp", "http://origin.test/clean.exe",
                                       "-o", out, "-no204", *preview)
                self.assertIn("ICAP/1.0 200 OK", text)
                with open(out, "rb") as f, open(clean, "rb") as g:
                    self.assertEqual(f.read(), g.read())
        self.assertIn("ICAP/1.0 204", self.run_client("-s", "respmod", "-f", page, "-resp",
                                                      "http://origin.test/page.html", "-w", "1024"))
        self.assertIn("ICAP/1.0 204", self.run_client("-s", "reqmod", "-req", "http://origin.test/x"))

        # Malformed requests: an ICAP error or nothing, never the body passed on.
        body = chunk(EICAR) + b"0; ieof\r\n\r\n"
        req = b"GET http://origin.test/e.com HTTP/1.1\r\nHost: origin.test\r\n\r\n"
        res = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"

        def encapsulated(value, rest):
            return (b"RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
                    b"Encapsulated: " + value + b"\r\n\r\n" + rest)

        cases = {
            "offset inside a head": (encapsulated(b"req-hdr=0, res-hdr=20, res-body=%d" % (len(req) + len(res)),
                                                  req + res + body), [400]),
            "offsets out of order": (encapsulated(b"res-hdr=0, req-hdr=%d, res-body=%d" % (len(res), len(req) + len(res)),
                                                  res + req + body), [400]),
            "no body mark": (encapsulated(b"req-hdr=0, res-hdr=%d" % len(req), req + res + body), [400]),
            "chunk longer than said": (respmod(b"10\r\n" + EICAR + b"\r\n0\r\n\r\n"), [400]),
            "chunk shorter than said": (respmod(b"ff\r\n" + EICAR + b"\r\n0\r\n\r\n"), []),
            "size that is no number": (respmod(b"zz\r\n" + EICAR + b"\r\n0\r\n\r\n"), [400]),
            "oversized head": (b"RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nX-Pad: " + b"a" * 70000 +
                               b"\r\n\r\n", [400]),
            "preview larger than announced": (respmod(body, preview=10), [400]),
            "body without ieof": (respmod(chunk(EICAR) + b"0\r\n\r\n", preview=1024), [100]),
            "unknown service": (b"OPTIONS icap://127.0.0.1/avscan ICAP/1.0\r\nHost: x\r\n\r\n", [404]),
            "method not for the service": (respmod(body).replace(b"RESPMOD icap://127.0.0.1/respmod",
                                                                 b"REQMOD icap://127.0.0.1/respmod", 1), [405]),
            "unknown method": (b"PATCH icap://127.0.0.1/respmod ICAP/1.0\r\nHost: x\r\n\r\n", [501]),
            "not ICAP/1.0": (b"OPTIONS icap://127.0.0.1/respmod HTTP/1.1\r\nHost: x\r\n\r\n", [400]),
            "no Encapsulated": (b"RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: x\r\n\r\n" + req, [400]),
            # Two transactions in one send: both answered in order, the infected one refused.
            "pipelined requests": (respmod(body) + respmod(chunk(b"<html>fine</html>\n") + b"0; ieof\r\n\r\n",
                                                           url=b"http://origin.test/p.html",
                                                           res_head=b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"),
                                   [200, 204]),
        }
        for name, (data, want) in cases.items():
            with self.subTest(name):
                answer = icap_exchange(self.icap_port, data, close_after_send=True)
                self.assertEqual(statuses(answer), want, answer[:400])
                self.assertNotIn(b"EICAR-STANDARD", answer)

        # A client that leaves in the middle of a held body: no temp file stays behind.
        head_only = respmod(b"10000\r\n" + b"MZ" + os.urandom(30000))
        self.assertEqual(icap_exchange(self.icap_port, head_only, close_after_send=True), b"")
        self.assertTrue(gateway_test.wait_until(lambda: self.scanning_files(inst) == [], 10),
                        self.scanning_files(inst))
        # The service goes on after all of that.
        self.assertIn("ICAP/1.0 200 OK", self.run_client("-s", "respmod"))


class NotAllowed(IcapGateway):
    def test_clients_off_the_list_are_refused(self):
        self.start_gateway("icap_clients = 127.0.0.1\n")
        with socket.create_connection(("127.0.0.1", self.icap_port), source_address=("127.0.0.3", 0)) as s:
            s.sendall(respmod(chunk(EICAR) + b"0; ieof\r\n\r\n", extra=b"X-Client-IP: 10.9.9.9\r\n"))
            s.shutdown(socket.SHUT_WR)
            answer = s.recv(65536)
        self.assertEqual(statuses(answer), [403], answer)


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
