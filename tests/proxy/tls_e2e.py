#!/usr/bin/env python3
"""TLS inspection through the real vendrel-proxy: CONNECT tunnels to local TLS origins whose
certificates come from a throw-away test CA that the proxy is given as its trust store, and curl
trusting only the installation's CA (made with "vendrel-proxy ca init")."""
import hashlib
import os
import select
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import origin  # noqa: E402
from harness import Proxy, curl  # noqa: E402


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True,
                   timeout=harness.WAIT)


def make_test_ca(folder):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "test-ca.key", "-out", "test-ca.crt", "-days", "2", "-subj", "/CN=Test origin CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            cwd=folder)
    return os.path.join(folder, "test-ca.crt")


def make_origin_cert(folder, name, alt_names):
    """A certificate of the test CA for alt_names; returns (cert, key) paths."""
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % alt_names)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", "test-ca.crt", "-CAkey", "test-ca.key",
            "-set_serial", str(abs(hash(name)) % 100000 + 2), "-days", "2", "-out", name + ".crt",
            "-extfile", name + ".ext", cwd=folder)
    return os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")


def ca_command(conf_dir, *args):
    return subprocess.run([harness.bin_path("vendrel-proxy"), "ca"] + list(args) + ["--config", conf_dir],
                          capture_output=True, timeout=harness.WAIT)


def make_installation_ca(folder):
    """A configuration folder with the installation's CA; returns (folder, exported certificate)."""
    conf = os.path.join(folder, "ca-conf")
    os.makedirs(conf)
    done = ca_command(conf, "init")
    assert done.returncode == 0, done.stderr
    exported = ca_command(conf, "export")
    assert exported.returncode == 0, exported.stderr
    path = os.path.join(folder, "installation-ca.crt")
    with open(path, "wb") as f:
        f.write(exported.stdout)
    return conf, path


class TlsCase(unittest.TestCase):
    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vendrel-tlsi-")
        cls.test_ca = make_test_ca(cls.tmp)
        cls.ca_conf, cls.installation_ca = make_installation_ca(cls.tmp)
        good = make_origin_cert(cls.tmp, "good", "DNS:localhost,IP:127.0.0.1")
        wrong = make_origin_cert(cls.tmp, "wrong", "DNS:elsewhere.invalid")
        cls.good = harness.Origin(tls=good)
        cls.wrong = harness.Origin(tls=wrong)
        cls.untrusted = harness.TlsOrigin(cls.tmp)  # self-signed, not from the test CA
        ports = ",".join(str(o.port) for o in (cls.good, cls.wrong, cls.untrusted))
        settings = {"tls_inspect_ports": ports, "tls_exception": "plain",
                    "tls_trust_file": cls.test_ca, "tls_ca_dir": os.path.join(cls.ca_conf, "ca")}
        settings.update(cls.settings)
        cls.proxy = Proxy(settings=settings, files={"destsets": "plain\t127.0.0.1\n"})

    @classmethod
    def tearDownClass(cls):
        code = cls.proxy.stop()
        output = cls.proxy.output()
        cls.proxy.cleanup()
        for o in (cls.good, cls.wrong, cls.untrusted):
            o.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0 or "Sanitizer" in output or "runtime error:" in output:
            raise AssertionError("vendrel-proxy exited with %s:\n%s" % (code, output[-4000:]))

    def fetch(self, url, ca, *args):
        return curl(self.proxy, url, "--proxytunnel", "--cacert", ca, *args)

    def log_with(self, text):
        deadline = harness.time.monotonic() + harness.WAIT
        while text not in self.proxy.access_log() and harness.time.monotonic() < deadline:
            harness.time.sleep(0.05)
        return self.proxy.access_log()


class TlsInspection(TlsCase):
    settings = {"tls_inspect": "on", "header_timeout_ms": "2000"}

    def test_downloads_arrive_whole_through_the_installation_ca(self):
        for size in (0, 1, 1024, 70000, 3 * 1024 * 1024 + 17):
            with self.subTest(size=size):
                url = self.good.url("/big?size=%d" % size, host="localhost")
                code, headers, body = self.fetch(url, self.installation_ca)
                self.assertEqual(code, 200, headers)
                self.assertEqual(len(body), size)
                self.assertEqual(hashlib.sha256(body).hexdigest(), origin.big_sha256(size))
        # The origin's own CA is of no use to the client: what it talks to is the proxy.
        code, _, _ = self.fetch(self.good.url("/small", host="localhost"), self.test_ca)
        self.assertEqual(code, 0)

    def test_requests_inside_are_ordinary_requests_with_https_urls(self):
        first = self.good.url("/small?one", host="localhost")
        second = self.good.url("/request?two", host="localhost")
        done = subprocess.run(
            ["curl", "-sS", "--proxy", "http://127.0.0.1:%d" % self.proxy.port, "--noproxy", "",
             "--proxytunnel", "--cacert", self.installation_ca, "-o", "/dev/null", "-o", "-",
             first, second], capture_output=True, timeout=harness.WAIT,
            env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
        self.assertEqual(done.returncode, 0, done.stderr)
        # Host of the request inside comes from the tunnel, without the default port only.
        self.assertIn(b"GET /request?two HTTP/1.1", done.stdout)
        self.assertIn(("Host: localhost:%d" % self.good.port).encode(), done.stdout)
        log = self.log_with(second)
        # The filters read the request line in absolute form, as for plain HTTP.
        self.assertIsNotNone(self.proxy.conn_by_read(("GET %s HTTP/1.1" % first).encode()))
        self.assertIn(" GET %s 200 " % first, log)
        self.assertIn(" GET %s 200 " % second, log)
        # One tunnel carried both (keep-alive inside), and the CONNECT is logged as before.
        lines = log.splitlines()
        at = [i for i, line in enumerate(lines) if " GET %s 200 " % first in line][-1]
        self.assertIn("CONNECT localhost:%d 200" % self.good.port, lines[at - 1])
        self.assertIn(" GET %s 200 " % second, lines[at + 1])
        records = self.proxy.wait_notifications(
            lambda rs: any(r.get("url") == second and r.get("type") == "END_OF_REQUEST" for r in rs))
        inside = [r for r in records if r.get("url") == second]
        self.assertTrue(inside, records[-10:])
        self.assertTrue(all(r["https"] == "on" and r["secure"] == "1" for r in inside), inside)
        self.assertIn("PREPROC_HEADERS", [r.get("type") for r in inside])

    def inside(self, request):
        """Sends request inside a fresh inspected tunnel to the good origin; its response."""
        sock = harness.connect(self.proxy)
        target = "localhost:%d" % self.good.port
        sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        self.assertEqual(harness.Reader(sock).response(head_request=True).status, 200)
        context = ssl.create_default_context(cafile=self.installation_ca)
        with context.wrap_socket(sock, server_hostname="localhost") as tls:
            self.assertEqual(tls.selected_alpn_protocol(), None)
            tls.sendall(request)
            return harness.Reader(tls).response()

    def test_request_bodies_inside_reach_the_origin_whole(self):
        body = os.urandom(300 * 1024)
        path = os.path.join(self.tmp, "upload.bin")
        with open(path, "wb") as f:
            f.write(body)
        url = self.good.url("/echo", host="localhost")
        for name, extra in (("length", []), ("chunked", ["-H", "Transfer-Encoding: chunked"]),
                            ("100-continue", ["-H", "Expect: 100-continue"])):
            with self.subTest(name):
                code, headers, got = self.fetch(url, self.installation_ca, "--data-binary", "@" + path, *extra)
                self.assertEqual(code, 200, headers)
                self.assertEqual(got, body)

    def test_requests_inside_go_to_the_tunnels_host_only(self):
        port = self.good.port
        cases = [
            # (request line and Host, status, reaches the origin)
            ("GET /request HTTP/1.1\r\nHost: elsewhere.invalid", 200, True),
            ("GET https://localhost:%d/request HTTP/1.1\r\nHost: localhost" % port, 200, True),
            ("GET https://elsewhere.invalid:%d/request HTTP/1.1\r\nHost: x" % port, 400, False),
            ("GET https://localhost:1/request HTTP/1.1\r\nHost: x", 400, False),
            ("GET http://localhost:%d/request HTTP/1.1\r\nHost: x" % port, 400, False),
            ("CONNECT localhost:%d HTTP/1.1\r\nHost: x" % port, 400, False),
        ]
        for head, status, reached in cases:
            with self.subTest(head=head):
                resp = self.inside((head + "\r\nConnection: close\r\n\r\n").encode())
                self.assertEqual(resp.status, status, resp.body[:300])
                self.assertEqual(b"GET /request HTTP/1.1" in resp.body, reached, resp.body[:300])
                if reached:
                    self.assertIn(("Host: localhost:%d" % port).encode(), resp.body)

    def test_a_client_naming_another_host_than_its_connect_gets_no_certificate(self):
        sock = harness.connect(self.proxy)
        target = "localhost:%d" % self.good.port
        sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        self.assertEqual(harness.Reader(sock).response(head_request=True).status, 200)
        context = ssl.create_default_context(cafile=self.installation_ca)
        context.check_hostname = False
        with self.assertRaises(ssl.SSLError):
            with context.wrap_socket(sock, server_hostname="bank.invalid"):
                pass
        sock.close()

    def test_a_handshake_that_trickles_in_is_cut(self):
        sock = harness.connect(self.proxy)
        target = "localhost:%d" % self.good.port
        sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        self.assertEqual(harness.Reader(sock).response(head_request=True).status, 200)
        closed = False
        # A ClientHello one byte every half second: far longer than the handshake may take.
        for byte in b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 60:
            try:
                sock.sendall(bytes([byte]))
                readable, _, _ = select.select([sock], [], [], 0.5)
                if readable and sock.recv(1) == b"":
                    closed = True
            except OSError:
                closed = True
            if closed:
                break
        sock.close()
        self.assertTrue(closed)

    def test_excepted_host_is_a_plain_tunnel(self):
        url = self.good.url("/small")  # 127.0.0.1 is in the exception set
        code, _, body = self.fetch(url, self.test_ca)
        self.assertEqual((code, body), (200, origin.SMALL_BODY))
        code, _, _ = self.fetch(url, self.installation_ca)
        self.assertEqual(code, 0)

    def test_origins_that_fail_verification_get_the_error_page(self):
        for name, server in (("wrong name", self.wrong), ("untrusted", self.untrusted)):
            with self.subTest(name):
                path = "/small" if server is self.wrong else "/" + server.FILE_NAME
                url = "https://localhost:%d%s" % (server.port, path)
                code, headers, body = self.fetch(url, self.installation_ca)
                self.assertEqual(code, 502, headers)
                self.assertIn("X-Vendrel-Error: untrusted-server", headers)
                self.assertIn(b"Untrusted server", body)
                self.assertNotIn(harness.TlsOrigin.FILE_BODY[:20], body)
                self.assertIn(" GET %s 502 " % url, self.log_with(url))


class TlsInspectionOff(TlsCase):
    def test_tunnels_stay_as_they_were(self):
        url = self.good.url("/small", host="localhost")
        code, _, body = self.fetch(url, self.test_ca)
        self.assertEqual((code, body), (200, origin.SMALL_BODY))
        self.assertNotIn("https://", self.log_with("CONNECT localhost"))


class CaCommands(unittest.TestCase):
    def test_init_export_and_refusals(self):
        tmp = tempfile.mkdtemp(prefix="vendrel-ca-")
        self.addCleanup(shutil.rmtree, tmp, True)
        empty = os.path.join(tmp, "empty")
        os.makedirs(empty)
        self.assertNotEqual(ca_command(empty, "export").returncode, 0)
        conf, exported = make_installation_ca(tmp)
        key = os.path.join(conf, "ca", "ca.key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with open(exported, "rb") as f, open(os.path.join(conf, "ca", "ca.crt"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(exported, "rb") as f:
            self.assertNotIn(b"PRIVATE KEY", f.read())
        again = ca_command(conf, "init")
        self.assertNotEqual(again.returncode, 0)
        self.assertIn(b"already holds a CA", again.stderr)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", exported],
                              capture_output=True, check=True, text=True).stdout
        self.assertIn("CA:TRUE", text)
        # A key others may read is refused at start.
        os.chmod(key, 0o644)
        proxy_conf = os.path.join(conf, "proxy.conf")
        with open(proxy_conf, "w") as f:
            f.write("tls_inspect = on\n")
        start = subprocess.run([harness.bin_path("vendrel-proxy"), "--config", conf, "--listen", "127.0.0.1:0"],
                               capture_output=True, timeout=harness.WAIT)
        self.assertEqual(start.returncode, 1)
        self.assertIn(b"may be read by others", start.stderr)
        self.assertNotIn(b"PRIVATE", start.stderr)


if __name__ == "__main__":
    harness.main()
