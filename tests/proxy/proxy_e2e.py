#!/usr/bin/env python3
"""End-to-end tests of vendrel-proxy: the real proxy in a temporary root, the contract filter
loaded, a local origin (origin.py) and a TLS origin (openssl s_server), driven by curl and raw
sockets.

  proxy_e2e.py --bin BUILD/bin [unittest arguments, e.g. Forwarding or Forwarding.test_methods_and_bodies]
"""
import asyncio
import hashlib
import socketserver
import http.server
import functools
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Proxy, curl, connect, request, Reader, wait_closed
import origin


def conn_of(records, url_part):
    """The connection number of the first record whose URL holds url_part."""
    for r in records:
        if url_part in r.get("url", ""):
            return r["conn"]
    return None


def read_big(sock):
    """Reads a response with the generated big body; returns (header, body length, SHA-256)."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(65536)
        if not piece:
            raise EOFError("closed in the header")
        head += piece
    header, _, rest = head.partition(b"\r\n\r\n")
    digest = hashlib.sha256(rest)
    got = len(rest)
    while got < origin.BIG_SIZE:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        got += len(piece)
        digest.update(piece)
    return header, got, digest.hexdigest()


def leave_mid_response(proxy, url, after, how):
    """Asks for url, reads `after` bytes of the answer, then closes ("close") or resets ("reset")."""
    sock = connect(proxy)
    sock.sendall(request("GET", url))
    got = 0
    while got < after:
        got += len(sock.recv(65536))
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


def types(records):
    return [r["type"] for r in records if "type" in r]


class ProxyCase(unittest.TestCase):
    """One origin and one proxy per test class."""

    settings = {}
    files = {}
    users = {}
    filter_mode = "record"
    plugin = False  # the real VedraPlg.so as well
    plugin_debug = 0  # its registry value "debug"

    @classmethod
    def setUpClass(cls):
        cls.origin = origin_server = harness.Origin()
        try:
            cls.proxy = Proxy(settings=cls.settings, files=cls.make_files(origin_server),
                              users=cls.users, filter_mode=cls.filter_mode, plugin=cls.plugin,
                              plugin_debug=cls.plugin_debug)
        except Exception:
            origin_server.stop()
            raise

    @classmethod
    def make_files(cls, origin_server):
        return dict(cls.files)

    @classmethod
    def tearDownClass(cls):
        # After everything the class did, the proxy still stops cleanly (and, in a sanitizer
        # build, without a report).
        code = cls.proxy.stop()
        output = cls.proxy.output()
        cls.proxy.cleanup()
        cls.origin.stop()
        if code != 0 or "Sanitizer" in output or "runtime error:" in output:
            raise AssertionError("vendrel-proxy exited with %s:\n%s" % (code, output[-4000:]))

    def url(self, path):
        return self.origin.url(path)

    def records_of(self, url_part, until="END_OF_REQUEST"):
        """The filter's records of the connection that asked for url_part, once `until` is seen."""
        def done(records):
            conn = conn_of(records, url_part)
            return conn is not None and any(r.get("conn") == conn and r.get("type") == until
                                            for r in records)
        records = self.proxy.wait_notifications(done)
        conn = conn_of(records, url_part)
        self.assertIsNotNone(conn, "the filter never saw a request for " + url_part)
        return conn, [r for r in records if r.get("conn") == conn]

    def access_log_with(self, text):
        """The access log once it holds text (lines reach the file within a fraction of a second)."""
        deadline = time.monotonic() + harness.WAIT
        while text not in self.proxy.access_log() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.proxy.access_log()

    def logged(self, url_part):
        """The access log line of the request whose URL ends with url_part (written when the
        request ends), from its status on: "status bytes end reference"."""
        deadline = time.monotonic() + harness.WAIT
        while time.monotonic() < deadline:
            for line in self.proxy.access_log().splitlines():
                fields = line.split(" ")
                if len(fields) == 9 and fields[4].endswith(url_part):
                    return " ".join(fields[5:])
            time.sleep(0.05)
        self.fail("no access log line for " + url_part)

    def assertServing(self):
        """The proxy is alive and still answers an ordinary request."""
        self.assertTrue(self.proxy.alive(), self.proxy.output())
        code, _, body = curl(self.proxy, self.url("/small?still-serving"))
        self.assertEqual((code, body), (200, origin.SMALL_BODY))


class Forwarding(ProxyCase):
    """Requests pass to the origin and back; the filter sees every chunk in both directions."""

    def test_methods_and_bodies(self):
        post_body = bytes(range(256)) * 40
        body_file = tempfile.NamedTemporaryFile(delete=False)
        body_file.write(post_body)
        body_file.close()
        self.addCleanup(os.unlink, body_file.name)
        ctype = ["-H", "Content-Type: application/x-contract-test"]
        # name, path, curl arguments, status, body, header that must hold, framing seen by origin
        cases = [
            ("get", "/small?case=get", [], 200, origin.SMALL_BODY, "content-length: 35", None),
            ("head", "/small?case=head", ["-I"], 200, None, "content-length: 35", None),
            ("post-length", "/echo?case=post-length", ["--data-binary", "@" + body_file.name] + ctype,
             200, post_body, None, "length"),
            ("post-chunked", "/echo?case=post-chunked",
             ["--data-binary", "@" + body_file.name, "-H", "Transfer-Encoding: chunked"] + ctype,
             200, post_body, None, "chunked"),
            ("post-expect-continue", "/echo?case=post-expect",
             ["--data-binary", "@" + body_file.name, "-H", "Expect: 100-continue"] + ctype,
             200, post_body, None, "length"),
            ("no-content", "/status/204?case=204", [], 204, b"", None, None),
            ("not-modified", "/status/304?case=304", [], 304, b"", None, None),
            ("interim-dropped", "/early-hints?case=103", [], 200, origin.SMALL_BODY, None, None),
        ]
        for name, path, args, status, body, header, framing in cases:
            with self.subTest(name):
                code, headers, got = curl(self.proxy, self.url(path), *args)
                self.assertEqual(code, status, headers)
                if body is None:  # HEAD: curl writes the header as the output, and nothing follows
                    body = headers.encode("latin-1")
                self.assertEqual(got, body)
                if header:
                    self.assertIn(header, headers.lower())
                if framing:
                    self.assertIn("x-request-framing: " + framing, headers.lower())
                self.assertNotIn("103 Early Hints", headers)
                conn, recs = self.records_of(path)
                kinds = types(recs)
                self.assertEqual(kinds[0], "READ_RAW_DATA")
                self.assertIn("SEND_RAW_DATA", kinds)
                self.assertIn("END_OF_REQUEST", kinds)
                self.assertLess(kinds.index("READ_RAW_DATA"), kinds.index("SEND_RAW_DATA"))
                self.assertLess(max(i for i, k in enumerate(kinds) if k == "SEND_RAW_DATA"),
                                kinds.index("END_OF_REQUEST"))
                notes = [r for r in recs if "type" in r]
                self.assertEqual([r["ctx"] for r in notes], ["new"] + ["kept"] * (len(notes) - 1))
                self.assertTrue(all(r["overlap"] == "0" for r in notes))
                eor = next(r for r in notes if r["type"] == "END_OF_REQUEST")
                self.assertEqual(eor["url"], self.url(path))
                self.assertEqual((eor["addr"], eor["https"], eor["secure"]), ("127.0.0.1", "off", "0"))
                if framing:
                    self.assertEqual(eor["ctype"], "application/x-contract-test")
                check = next(r for r in recs if r.get("event") == "varcheck")
                self.assertEqual((check["small"], check["unknown"]), ("ok", "ok"))
                # What the filter saw going out is exactly what the client got (the proxy's own
                # "100 Continue" is not part of the response).
                final_header = headers.encode("latin-1")
                interim = b"HTTP/1.1 100 Continue\r\n\r\n"
                if final_header.startswith(interim):
                    final_header = final_header[len(interim):]
                self.assertEqual(self.proxy.saved(conn, "send"),
                                 final_header + (b"" if "-I" in args else got))

    def test_origin_form_and_hop_by_hop(self):
        sock = connect(self.proxy)
        with sock:
            sock.sendall(request("GET", self.url("/request?case=hop"),
                                 [("Proxy-Connection", "keep-alive"), ("Connection", "X-Secret, keep-alive"),
                                  ("X-Secret", "hop"), ("Keep-Alive", "300"), ("X-Kept", "end-to-end")]))
            resp = Reader(sock).response()
        seen = resp.body.decode("latin-1").lower()
        self.assertTrue(seen.startswith("get /request?case=hop http/1.1\r\n"), seen)
        self.assertIn("host: 127.0.0.1:%d" % self.origin.port, seen)
        self.assertIn("x-kept: end-to-end", seen)
        for name in ("proxy-connection", "x-secret", "keep-alive:"):
            self.assertNotIn(name, seen)
        self.assertIn("via: 1.1 vendrel-proxy", seen)
        # The filter saw the client's bytes as they arrived.
        conn, _ = self.records_of("/request?case=hop")
        self.assertTrue(self.proxy.saved(conn, "read").startswith(
            b"GET " + self.url("/request?case=hop").encode() + b" HTTP/1.1\r\n"))

    def test_keep_alive_requests_on_one_connection(self):
        paths = ["/small?ka=1", "/echo?ka=2", "/request?ka=3", "/small?ka=4"]
        sock = connect(self.proxy)
        with sock:
            reader = Reader(sock)
            for i, path in enumerate(paths):
                if path.startswith("/echo"):
                    sock.sendall(request("POST", self.url(path), body=b"body %d" % i))
                    self.assertEqual(reader.response().body, b"body %d" % i)
                else:
                    sock.sendall(request("GET", self.url(path)))
                    self.assertEqual(reader.response().status, 200)
        conn, recs = self.records_of("/small?ka=1")
        records = self.proxy.wait_notifications(
            lambda rs: sum(1 for r in rs if r.get("conn") == conn and r.get("type") == "END_OF_REQUEST") >= 4)
        recs = [r for r in records if r.get("conn") == conn and "type" in r]
        ends = [r["url"] for r in recs if r["type"] == "END_OF_REQUEST"]
        self.assertEqual(ends, [self.url(p) for p in paths])
        self.assertEqual([r["ctx"] for r in recs].count("new"), 1)
        self.assertTrue(all(r["overlap"] == "0" for r in recs))
        # Each request has its own reference, the same in the filter's variable (from its first
        # READ_RAW_DATA on) and in its access log line.
        refs = [r["ref"] for r in recs if r["type"] == "END_OF_REQUEST"]
        self.assertEqual(len(set(refs)), len(paths))
        self.assertEqual([r["ref"] for r in recs if r["type"] == "READ_RAW_DATA"][0], refs[0])
        for path, ref in zip(paths, refs):
            self.assertEqual(self.logged(path).split()[2:], ["-", ref])

    def test_pipelined_requests_are_answered_in_order(self):
        paths = ["/request?pipe=1", "/small?pipe=2", "/echo?pipe=3"]
        sock = connect(self.proxy)
        with sock:
            sock.sendall(request("GET", self.url(paths[0])) + request("GET", self.url(paths[1])) +
                         request("POST", self.url(paths[2]), body=b"third"))
            reader = Reader(sock)
            first, second, third = reader.response(), reader.response(), reader.response()
        self.assertTrue(first.body.startswith(b"GET /request?pipe=1 HTTP/1.1"), first.body)
        self.assertEqual(second.body, origin.SMALL_BODY)
        self.assertEqual(third.body, b"third")

    def test_chunked_origin_response_is_decoded_for_the_filter(self):
        code, headers, body = curl(self.proxy, self.url("/chunked?case=chunked"))
        self.assertEqual((code, body), (200, b"".join(origin.CHUNKED_PIECES)))
        conn, _ = self.records_of("/chunked?case=chunked")
        sent = self.proxy.saved(conn, "send")
        head, _, sent_body = sent.partition(b"\r\n\r\n")
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertNotIn(b"content-length", head.lower())
        self.assertIn(b"connection: close", head.lower())
        self.assertEqual(sent_body, b"".join(origin.CHUNKED_PIECES))

    def test_100_mb_download(self):
        sock = connect(self.proxy, timeout=120)
        with sock:
            sock.sendall(request("GET", self.url("/big?case=big")))
            header, got, digest = read_big(sock)
        self.assertIn(b" 200 ", header.split(b"\r\n")[0])
        self.assertEqual((got, digest), (origin.BIG_SIZE, origin.big_sha256()))
        _, recs = self.records_of("/big?case=big")
        sent = sum(int(r["len"]) for r in recs if r.get("type") == "SEND_RAW_DATA")
        self.assertEqual(sent, len(header) + 4 + origin.BIG_SIZE)

    def test_stop_calls_terminate_filter(self):
        other = Proxy()
        self.addCleanup(other.cleanup)
        self.assertEqual(curl(other, self.url("/small?case=stop"))[0], 200)
        self.assertEqual(other.stop(), 0)
        self.assertEqual(other.notifications()[-1].get("event"), "terminate")


class ErrorPages(ProxyCase):
    """Requests that cannot be served get the proxy's own pages, seen by the filter too."""

    def test_error_pages(self):
        refused = harness.free_port()
        cases = [
            ("unknown host", "http://nowhere.invalid/page", "nowhere.invalid", 502, "host-not-found",
             b"Host not found"),
            ("unknown host, port", "http://elsewhere.invalid:8080/", "elsewhere.invalid", 502,
             "host-not-found", b"Host not found"),
            ("refused port", "http://127.0.0.1:%d/refused" % refused, "/refused", 502, "cannot-connect",
             b"Cannot connect"),
            ("other scheme", "ftp://127.0.0.1:%d/file" % refused, "/file", 501, "not-implemented",
             b"Not implemented"),
            ("request to the proxy itself", "http://127.0.0.1:%d/loop" % self.proxy.port, "/loop", 403,
             "denied", b"does not connect to this destination"),
            ("response header over max_header_bytes", self.url("/bighead?size=70000"), "/bighead?size=70000",
             502, "bad-response", b"Bad response"),
        ]
        for name, url, url_part, status, code, title in cases:
            with self.subTest(name):
                got, headers, body = curl(self.proxy, url)
                self.assertEqual(got, status, headers)
                self.assertIn("x-vendrel-error: " + code, headers.lower())
                self.assertIn(title, body)
                _, recs = self.records_of(url_part)
                self.assertIn("SEND_RAW_DATA", types(recs))
        self.assertEqual(curl(self.proxy, self.url("/bighead?size=60000"))[0], 200)  # within the limit
        self.assertServing()


class FailedStart(unittest.TestCase):
    """A start that fails ends with its reason and exit status 1, not a crash."""

    def test_address_in_use(self):
        with tempfile.TemporaryDirectory() as root, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            with open(os.path.join(root, "proxy.conf"), "w") as f:
                f.write("access_log = access.log\n")  # its writer thread runs when the listen fails
            env = dict(os.environ, VENDREL_ROOT=root)
            start = subprocess.run([harness.bin_path("vendrel-proxy"), "--config", root, "--listen",
                                    "127.0.0.1:%d" % taken.getsockname()[1]],
                                   capture_output=True, timeout=harness.WAIT, env=env)
            self.assertEqual(start.returncode, 1, start.stderr)
            self.assertIn(b"cannot listen on 127.0.0.1:", start.stderr)
            self.assertNotIn(b"terminate", start.stderr)


class Tunnel(ProxyCase):
    """CONNECT to a local TLS server: the bytes pass; the filter sees a secure connection."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="vendrel-tls-")
        cls.tls = harness.TlsOrigin(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    def test_connect_tunnel(self):
        url = "https://127.0.0.1:%d/%s" % (self.tls.port, self.tls.FILE_NAME)
        code, headers, body = curl(self.proxy, url, "-k", "--proxytunnel")
        self.assertEqual(code, 200, headers)
        self.assertEqual(body, self.tls.FILE_BODY)
        target = "127.0.0.1:%d" % self.tls.port
        _, recs = self.records_of(target)
        tunnel = [r for r in recs if r.get("url") == target]
        self.assertTrue(any(r["https"] == "on" and r["secure"] == "1" for r in tunnel), tunnel)
        kinds = types(recs)
        self.assertIn("READ_RAW_DATA", kinds)
        self.assertIn("SEND_RAW_DATA", kinds)
        self.assertIn("END_OF_REQUEST", kinds)
        self.assertIn("CONNECT %s" % target, self.access_log_with("CONNECT %s" % target))

    def test_connect_to_refused_port(self):
        target = "127.0.0.1:%d" % harness.free_port()
        sock = connect(self.proxy)
        with sock:
            sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
            resp = Reader(sock).response()
        self.assertEqual(resp.status, 502)
        self.assertEqual(resp.header("x-vendrel-error"), "cannot-connect")
        self.assertServing()


class Authentication(ProxyCase):
    """Basic proxy authentication against the users file."""

    settings = {"auth": "basic"}
    users = {"alice": "s3cret pass"}

    def test_challenge_then_success(self):
        cases = [
            ("no credentials", [], 407),
            ("wrong password", ["--proxy-user", "alice:wrong"], 407),
            ("unknown user", ["--proxy-user", "mallory:s3cret pass"], 407),
            ("right password", ["--proxy-user", "alice:s3cret pass"], 200),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                code, headers, body = curl(self.proxy, self.url("/request?auth=" + name.replace(" ", "-")), *args)
                self.assertEqual(code, status, headers)
                if status == 407:
                    self.assertIn('proxy-authenticate: basic realm="vendrel proxy"', headers.lower())
                    self.assertIn("x-vendrel-error: auth-required", headers.lower())
                else:
                    self.assertNotIn(b"proxy-authorization", body.lower())
        _, recs = self.records_of("/request?auth=right-password")
        auth = [r for r in recs if r.get("type") == "AUTH_COMPLETE"]
        self.assertEqual(len(auth), 1)
        self.assertEqual(auth[0]["user"], "alice")
        self.assertTrue(all(r["user"] == "alice" for r in recs if r.get("type") == "SEND_RAW_DATA"))
        self.assertIn(" alice GET " + self.url("/request?auth=right-password") + " 200 ",
                      self.access_log_with("alice GET"))

    def test_user_known_on_the_connection_from_authentication_on(self):
        creds = ("Proxy-Authorization", "Basic YWxpY2U6czNjcmV0IHBhc3M=")  # alice:s3cret pass
        sock = connect(self.proxy)
        with sock:
            reader = Reader(sock)
            sock.sendall(request("GET", self.url("/small?late=1")))
            self.assertEqual(reader.response().status, 407)
            sock.sendall(request("GET", self.url("/small?late=2"), [creds]))
            self.assertEqual(reader.response().status, 200)
            sock.sendall(request("GET", self.url("/small?late=3"), [creds]))
            self.assertEqual(reader.response().status, 200)
        conn, _ = self.records_of("/small?late=1")
        records = self.proxy.wait_notifications(
            lambda rs: sum(1 for r in rs if r.get("conn") == conn and r.get("type") == "END_OF_REQUEST") >= 3)
        recs = [r for r in records if r.get("conn") == conn and "type" in r]
        reads = [r["user"] for r in recs if r["type"] == "READ_RAW_DATA"]
        self.assertEqual(reads[0], "")     # nobody authenticated yet on this connection
        self.assertEqual(reads[-1], "alice")  # authenticated by the second request
        sends = [(r["url"], r["user"]) for r in recs if r["type"] == "SEND_RAW_DATA"]
        self.assertIn((self.url("/small?late=1"), ""), sends)
        self.assertIn((self.url("/small?late=2"), "alice"), sends)
        self.assertEqual([r["user"] for r in recs if r["type"] == "AUTH_COMPLETE"][-2:], ["alice", "alice"])


class Rules(ProxyCase):
    """Deny and redirect rules over destination sets."""

    @classmethod
    def make_files(cls, origin_server):
        return {
            "destsets": "Local\t127.0.0.1\nBlocked\tblocked.invalid\nBlocked\t*.denied.invalid\n"
                        "Moved\tmoved.invalid\nEmpty\n",
            "rules": "allow\tLocal\ndeny\tEmpty\ndeny\tBlocked\nredirect\tMoved\t%s\n"
                     % origin_server.url("/small?redirected"),
        }

    def test_rules(self):
        cases = [
            ("allowed set", self.url("/small?rule=allow"), 200, None),
            ("deny exact name", "http://blocked.invalid/a", 403, "denied"),
            ("deny ignores case", "http://BLOCKED.Invalid/a", 403, "denied"),
            ("deny ignores port", "http://blocked.invalid:8080/a", 403, "denied"),
            ("deny wildcard", "http://www.denied.invalid/a", 403, "denied"),
            ("wildcard not the domain itself", "http://denied.invalid/a", 502, "host-not-found"),
            ("no rule matches", "http://other.invalid/a", 502, "host-not-found"),
            ("redirect", "http://moved.invalid/old", 302, None),
        ]
        for name, url, status, error in cases:
            with self.subTest(name):
                code, headers, body = curl(self.proxy, url)
                self.assertEqual(code, status, headers)
                if error:
                    self.assertIn("x-vendrel-error: " + error, headers.lower())
                if status == 403:
                    self.assertIn(b"Access denied", body)
                if status == 302:
                    self.assertIn("location: " + self.url("/small?redirected").lower(), headers.lower())


class FilterModes(ProxyCase):
    """Each way a filter may act on a request, through the contract filter's modes. One event
    loop: a filter call that waits holds a connection that shares its loop with every other."""

    settings = {"event_loops": "1"}

    def exchange(self, mode, pieces, pause=0.0):
        """Sends one request (in pieces) on a new connection and reads until the proxy closes."""
        self.proxy.set_mode(mode)
        sock = connect(self.proxy)
        with sock:
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(pause)
                sock.sendall(piece)
            return harness.read_until_closed(sock)

    def test_replace_request_and_response(self):
        # The request arrives in two pieces; the filter passes nothing until its header is whole.
        self.proxy.set_mode("replace")
        req = request("GET", self.url("/request?mode=replace"), [("X-Contract", "original")])
        split = req.index(b"X-Contract")
        sock = connect(self.proxy)
        with sock:
            sock.sendall(req[:split])
            time.sleep(0.3)
            sock.sendall(req[split:])
            resp = Reader(sock).response()
        self.assertEqual(resp.status, 200)
        self.assertIn(b"X-Contract: replaced-by-filter", resp.body)
        self.assertNotIn(b"X-Contract: original", resp.body)

        # The marker is replaced by a text of its own length: the framing still holds, so the
        # connection stays open for the next request.
        sock = connect(self.proxy)
        with sock:
            reader = Reader(sock)
            sock.sendall(request("GET", self.url("/marker?mode=replace")))
            resp = reader.response()
            self.assertEqual(resp.body,
                             origin.MARKER_BODY.replace(origin.MARKER, b"REPLACED-BY-THE-FILTER!"))
            sock.sendall(request("GET", self.url("/small?mode=replace-2")))
            self.assertEqual(reader.response().body, origin.SMALL_BODY)

    def test_hold_and_release(self):
        # A response released whole and unchanged keeps its Content-Length framing, so the
        # connection stays open; a decoded chunked one is close-delimited and ends it.
        cases = [
            ("hold-eor", "/small?mode=hold-eor", origin.SMALL_BODY, "end-of-request", True),
            ("hold-eor", "/chunked?mode=hold-eor", b"".join(origin.CHUNKED_PIECES), "end-of-request",
             False),
            ("hold-last", "/small?mode=hold-last", origin.SMALL_BODY, "last-chunk", True),
            ("hold-last", "/big?size=3000000&mode=hold-last", b"".join(origin.big_chunks(3000000)),
             "last-chunk", True),
        ]
        for mode, path, body, where, kept in cases:
            with self.subTest(path):
                self.proxy.set_mode(mode)
                sock = connect(self.proxy)
                with sock:
                    reader = Reader(sock)
                    sock.sendall(request("GET", self.url(path)))
                    resp = reader.response()
                    self.assertEqual((resp.status, resp.body), (200, body))
                    if kept:
                        sock.sendall(request("GET", self.url("/small?mode=" + mode + "-next")))
                        self.assertEqual(reader.response().body, origin.SMALL_BODY)
                    else:
                        self.assertTrue(wait_closed(sock), "a close-delimited answer ends the connection")
                conn, recs = self.records_of(path)
                expected = [(where, "1", str(len(body)))]
                if kept:  # the next request on the connection was held and released as well
                    expected.append((where, "1", str(len(origin.SMALL_BODY))))
                    recs = [r for r in self.proxy.wait_notifications(
                        lambda rs: sum(1 for r in rs if r.get("conn") == conn and
                                       r.get("event") == "writeclient") >= 2)
                            if r.get("conn") == conn]
                writes = [r for r in recs if r.get("event") == "writeclient"]
                self.assertEqual([(w["where"], w["ok"], w["bytes"]) for w in writes], expected)
                self.assertTrue(all(r["overlap"] == "0" for r in recs if "type" in r))

    def test_filter_answers_itself(self):
        refused = harness.free_port()  # the server is never asked
        raw = self.exchange("respond", [request("GET", "http://127.0.0.1:%d/own-page" % refused)])
        self.assertEqual(raw, b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
                              b"<html><body>answered by the contract filter</body></html>")
        conn = self.proxy.conn_by_read(b"/own-page")
        recs = self.proxy.wait_notifications(
            lambda rs: any(r.get("conn") == conn and r.get("type") == "END_OF_NET_SESSION" for r in rs))
        recs = [r for r in recs if r.get("conn") == conn]
        self.assertIn({"conn": conn, "event": "respond", "header": "1", "body": "1"}, recs)
        # Finished: nothing of the request reaches the later stages.
        self.assertNotIn("SEND_RAW_DATA", types(recs))

    def test_disable_notifications_until_the_response_is_complete(self):
        first = "/big?size=300000&mode=disable"
        self.proxy.set_mode("disable")
        sock = connect(self.proxy)
        with sock:
            reader = Reader(sock)
            sock.sendall(request("GET", self.url(first)))
            self.assertEqual(len(reader.response().body), 300000)
            sock.sendall(request("GET", self.url("/small?mode=disable-2")))
            self.assertEqual(reader.response().body, origin.SMALL_BODY)
        conn, recs = self.records_of("/small?mode=disable-2")
        per_url = {}
        for r in recs:
            if "type" in r:
                per_url.setdefault(r["url"], []).append(r["type"])
        first_types = per_url[self.url(first)]
        self.assertEqual(first_types.count("SEND_RAW_DATA"), 1, first_types)
        self.assertNotIn("END_OF_REQUEST", first_types)
        second_types = per_url[self.url("/small?mode=disable-2")]
        self.assertIn("SEND_RAW_DATA", second_types)
        self.assertIn("END_OF_REQUEST", second_types)

    def test_write_client_fails_once_the_client_is_gone(self):
        # After a reset nothing can reach the client; after an orderly close the first write may
        # still be taken by the kernel, but no later one succeeds.
        cases = [("reset", ("0", "38", "0", "38")), ("close", (None, None, "0", "38"))]
        for how, expected in cases:
            with self.subTest(how):
                self.proxy.set_mode("write-at-end")
                path = "/small?write-at-end=" + how
                sock = connect(self.proxy)
                sock.sendall(request("GET", self.url(path)))
                self.assertEqual(Reader(sock).response().body, origin.SMALL_BODY)
                if how == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                sock.close()
                conn, _ = self.records_of(path, until="END_OF_NET_SESSION")
                records = self.proxy.wait_notifications(
                    lambda rs: any(r.get("conn") == conn and r.get("event") == "write-at-end" for r in rs))
                late = [r for r in records if r.get("conn") == conn and r.get("event") == "write-at-end"]
                self.assertEqual(len(late), 1)
                got = tuple(late[0][k] for k in ("ok0", "error0", "ok1", "error1"))
                self.assertEqual(tuple(g if e is not None else None for g, e in zip(got, expected)), expected)

    def test_blocked_filter_holds_only_its_own_connection(self):
        release = os.path.join(self.proxy.filter_dir, "release")
        self.addCleanup(lambda: os.path.exists(release) and os.unlink(release))
        self.proxy.set_mode("block")
        blocked = connect(self.proxy)
        with blocked:
            blocked.sendall(request("GET", self.url("/small?mode=block")))
            conn = self.proxy.conn_by_read(b"/small?mode=block")
            records = self.proxy.wait_notifications(
                lambda rs: any(r.get("conn") == conn and r.get("event") == "blocked" for r in rs))
            self.assertTrue(any(r.get("conn") == conn and r.get("event") == "blocked" for r in records))
            self.proxy.set_mode("record")
            # Others are served while one filter call waits.
            code, _, body = curl(self.proxy, self.url("/small?while-blocked"))
            self.assertEqual((code, body), (200, origin.SMALL_BODY))
            self.assertFalse(any(r.get("conn") == conn and r.get("event") == "released"
                                 for r in self.proxy.notifications()))
            open(release, "w").close()
            self.assertEqual(Reader(blocked).response().body, origin.SMALL_BODY)

    def test_access_denied(self):
        cases = [
            ("deny-read", "/small?mode=deny-read"),
            ("deny-send", "/small?mode=deny-send"),
        ]
        for mode, path in cases:
            with self.subTest(mode):
                raw = self.exchange(mode, [request("GET", self.url(path))])
                resp = Reader(_BytesSocket(raw)).response()
                self.assertEqual(resp.status, 403, raw[:300])
                self.assertEqual(resp.header("x-vendrel-error"), "denied")
                self.assertIn(b"Access denied", resp.body)
                # The page names the URL and the reference that the access log line and the
                # filter's server variable carry.
                ref = resp.header("x-vendrel-reference")
                if mode != "deny-read":  # refused before the request was parsed: no URL yet
                    self.assertIn(("URL: " + self.url(path)).encode(), resp.body)
                self.assertIn(("Reference: %s" % ref).encode(), resp.body)
                if mode != "deny-read":
                    self.assertEqual(self.logged(path).split(), ["403", str(len(raw)), "refused", ref])
                    _, recs = self.records_of(path)
                    self.assertTrue(all(r["ref"] == ref for r in recs if "type" in r))
        # Once body bytes went out, an error only cuts the connection: no page is mixed in, and
        # a body without a length reaches an HTTP/1.1 client chunked without its last chunk, so
        # the client sees the cut; a 1.0 client only has the close.
        for framing, version in (("length", "1.1"), ("close", "1.1"), ("chunked", "1.1"), ("close", "1.0")):
            with self.subTest("deny-late", framing=framing, version=version):
                path = "/big?size=2000000&mode=deny-late&framing=" + framing
                ask = request("GET", self.url(path)).replace(b"HTTP/1.1", b"HTTP/" + version.encode(), 1)
                raw = self.exchange("deny-late", [ask])
                head, _, body = raw.partition(b"\r\n\r\n")
                self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                self.assertNotIn(b"Access denied", body)
                # The client got a 200 head, but the log says what happened to the request.
                self.assertEqual(self.logged(path).split()[0::2][:2], ["403", "refused"])
                chunked = b"transfer-encoding: chunked" in head.lower()
                self.assertEqual(chunked, framing != "length" and version == "1.1")
                if chunked:
                    data, ended = dechunk(body)
                    self.assertFalse(ended, "a cut body ended with its last chunk")
                    self.assertLess(len(data), 2000000)
                else:
                    self.assertLess(len(body), 2000000)
        self.assertServing()


class _BytesSocket:
    """Lets Reader parse bytes already received."""

    def __init__(self, data):
        self.data = data

    def recv(self, n):
        piece, self.data = self.data[:n], self.data[n:]
        return piece


class Robustness(ProxyCase):
    """Faulty clients and servers end their own connection only; the proxy keeps serving."""

    settings = {"max_client_connections": "4096"}  # the many connections come from one address

    def test_malformed_requests(self):
        cases = [
            ("garbage request line", b"THIS IS NOT HTTP\r\n\r\n", (400,)),
            ("bad version", b"GET http://127.0.0.1/ HTTP/9\r\nHost: x\r\n\r\n", (400, 505)),
            ("oversized header", b"GET " + self.url("/small").encode() + b" HTTP/1.1\r\nX-Big: " +
             b"a" * 100000 + b"\r\n\r\n", (431, 400)),
            ("bad chunk size", request("POST", self.url("/echo"), [("Transfer-Encoding", "chunked")],
                                       b"zz\r\nabc\r\n0\r\n\r\n"), (400, 502, None)),
        ]
        for name, data, statuses in cases:
            with self.subTest(name):
                sock = connect(self.proxy)
                with sock:
                    try:
                        sock.sendall(data)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    raw = harness.read_until_closed(sock)
                status = int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else None
                self.assertIn(status, statuses, raw[:200])
                self.assertServing()

    def test_client_disconnects_mid_response(self):
        for how in ("close", "reset"):
            with self.subTest(how):
                leave_mid_response(self.proxy, self.url("/big?case=client-gone-" + how), 200000, how)
                self.records_of("/big?case=client-gone-" + how, until="END_OF_NET_SESSION")
                self.assertServing()

    def test_slow_reader_is_held_back_with_bounded_memory(self):
        def rss():
            with open("/proc/%d/status" % self.proxy.proc.pid) as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
        before = rss()
        sock = connect(self.proxy, timeout=120)
        with sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.sendall(request("GET", self.url("/big?case=slow-reader")))
            time.sleep(2)  # the origin could send all 100 MB in this time; the client reads nothing
            grown = rss() - before
            _, got, digest = read_big(sock)
        self.assertLess(grown, 32 * 1024 * 1024, "the proxy buffered what the client did not take")
        self.assertEqual((got, digest), (origin.BIG_SIZE, origin.big_sha256()))

    def test_server_disconnects_mid_response(self):
        sock = connect(self.proxy)
        with sock:
            sock.sendall(request("GET", self.url("/close-mid")))
            raw = harness.read_until_closed(sock)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])
        self.assertEqual(body, b"z" * 1000)  # truncated, and the client sees the close
        code = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--proxy", "http://127.0.0.1:%d" % self.proxy.port,
                               "--max-time", "60", self.url("/close-mid")], capture_output=True).returncode
        self.assertEqual(code, 18)  # curl: transfer closed with outstanding data
        self.assertServing()

    def test_concurrent_connections(self):
        count = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count * 4), hard))

        async def one(i, start, ready):
            # Every connection is open before the first request goes out.
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.proxy.port)
            finally:
                ready[0] += 1
                if ready[0] == count:
                    start.set()
            await start.wait()
            writer.write(request("GET", self.url("/small?many=%d" % i)))
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                         .split(b":")[1])
            body = await reader.readexactly(length)
            writer.close()
            return head.split(b"\r\n")[0], body

        async def run():
            start, ready = asyncio.Event(), [0]
            tasks = [asyncio.ensure_future(one(i, start, ready)) for i in range(count)]
            return await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 240)

        results = asyncio.run(run())
        failures = [r for r in results if isinstance(r, BaseException)]
        self.assertEqual(failures[:5], [])
        self.assertTrue(all(status.endswith(b" 200 OK") and body == origin.SMALL_BODY
                            for status, body in results))
        def ends(records):
            return {r["conn"] for r in records if "many=" in r.get("url", "") and r.get("type") == "END_OF_REQUEST"}
        records = self.proxy.wait_notifications(lambda rs: len(ends(rs)) >= count)
        self.assertEqual(len(ends(records)), count)  # each on a connection of its own
        self.assertTrue(all(r.get("overlap", "0") == "0" for r in records))
        self.assertServing()


LARGE = 20 * 1024 * 1024 + 3  # many read-ahead buffers' worth, a multiple of none of them
CUT = 9 * 1024 * 1024 + 5


def dechunk(body):
    """Decodes a chunked body as far as it goes: (data, whether the last chunk ended it)."""
    data, at = bytearray(), 0
    while True:
        eol = body.find(b"\r\n", at)
        if eol < 0:
            return bytes(data), False
        size = int(body[at:eol].split(b";")[0], 16)
        if size == 0:
            return bytes(data), body[eol + 2:eol + 4] == b"\r\n"
        piece = body[eol + 2:eol + 2 + size]
        data += piece
        if len(piece) < size or body[eol + 2 + size:eol + 4 + size] != b"\r\n":
            return bytes(data), False
        at = eol + 4 + size


ADDED_CHUNKED = len(b"Transfer-Encoding: chunked\r\n")


def cut_chunked(size, cut):
    """What the origin sends of a chunked body that it cuts after `cut` body bytes."""
    out, sent = bytearray(), 0
    for piece in origin.big_chunks(size):
        if sent + len(piece) > cut:
            return bytes(out + b"%x\r\n" % len(piece) + piece[:cut - sent])
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
        sent += len(piece)
    return bytes(out)


class LargeBodies(ProxyCase):
    """Bodies large enough to be read ahead while the filter sees them ("record"), or to go from
    socket to socket once no filter takes them ("disable" lowers SEND_RAW_DATA at the header):
    every framing arrives whole and in order, a cut stays a cut, and the connection goes on."""

    modes = ("record", "disable")

    def use(self, mode):
        if mode:
            self.proxy.set_mode(mode)

    def test_every_framing_arrives_whole(self):
        for mode in self.modes:
            for framing in ("length", "chunked", "close"):
                with self.subTest(mode=mode, framing=framing):
                    self.use(mode)
                    url = self.url("/big?size=%d&framing=%s&case=whole-%s" % (LARGE, framing, mode))
                    sock = connect(self.proxy, timeout=120)
                    with sock:
                        reader = Reader(sock)
                        sock.sendall(request("GET", url))
                        resp = reader.response()
                        self.assertEqual(resp.status, 200)
                        self.assertEqual((len(resp.body), hashlib.sha256(resp.body).hexdigest()),
                                         (LARGE, origin.big_sha256(LARGE)))
                        # A body without a length reaches the 1.1 client chunked: as it came
                        # without a filter, else decoded for the filter and chunked again.
                        self.assertEqual(resp.header("transfer-encoding"),
                                         None if framing == "length" else "chunked")
                        if framing == "length":  # the connection serves the next request
                            sock.sendall(request("GET", self.url("/small?after=" + mode_name(mode))))
                            self.assertEqual(reader.response().body, origin.SMALL_BODY)
                            self.assertEqual(self.logged(url).split()[:3], ["200", str(len(resp.raw_header) + LARGE), "-"])
                    self.assertEqual(self.logged(url).split()[0], "200")
                    if mode == "record":  # the filter saw every byte, the head without the framing field
                        _, recs = self.records_of(url)
                        sent = sum(int(r["len"]) for r in recs
                                   if r.get("type") == "SEND_RAW_DATA" and r.get("url") == url)
                        added = 0 if framing == "length" else ADDED_CHUNKED
                        self.assertEqual(sent, len(resp.raw_header) - added + LARGE)

    def test_a_cut_reaches_the_client_as_a_cut(self):
        whole = b"".join(origin.big_chunks(LARGE))
        for mode in self.modes:
            for framing in ("length", "chunked"):
                with self.subTest(mode=mode, framing=framing):
                    self.use(mode)
                    url = self.url("/big?size=%d&framing=%s&cut=%d&case=cut-%s" % (LARGE, framing, CUT, mode))
                    sock = connect(self.proxy, timeout=120)
                    with sock:
                        sock.sendall(request("GET", url))
                        raw = harness.read_until_closed(sock, limit=2 * LARGE)
                    head, _, body = raw.partition(b"\r\n\r\n")
                    self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                    if framing == "length":
                        self.assertEqual((len(body), body == whole[:CUT]), (CUT, True))
                    elif mode is None:  # passed as it came
                        expected = cut_chunked(LARGE, CUT)
                        self.assertEqual((len(body), body == expected), (len(expected), True))
                    else:  # chunked again after the filter: the last chunk is missing
                        data, ended = dechunk(body)
                        self.assertEqual((len(data), data == whole[:CUT], ended), (CUT, True, False))
                    self.assertEqual(self.logged(url).split()[:3], ["200", str(len(raw)), "server-cut"])
                    self.assertServing()

    def test_a_client_that_leaves_mid_body_ends_only_its_request(self):
        for mode in self.modes:
            for how in ("close", "reset"):
                with self.subTest(mode=mode, how=how):
                    self.use(mode)
                    url = self.url("/big?size=%d&case=gone-%s-%s" % (origin.BIG_SIZE, how, mode))
                    leave_mid_response(self.proxy, url, 2000000, how)
                    sent = int(self.logged(url).split()[1])
                    self.assertLess(sent, origin.BIG_SIZE)
                    if mode:
                        self.records_of(url, until="END_OF_NET_SESSION")
                    self.assertServing()

    def test_bytes_behind_a_body_never_answer_the_next_request(self):
        for mode in self.modes:
            with self.subTest(mode=mode):
                self.use(mode)
                sock = connect(self.proxy, timeout=120)
                with sock:
                    reader = Reader(sock)
                    sock.sendall(request("GET", self.url("/overlong?size=1000000&case=" + mode_name(mode))))
                    self.assertEqual(reader.response().body, b"o" * 1000000)
                    sock.sendall(request("GET", self.url("/small?after-overlong-" + mode_name(mode))))
                    self.assertEqual(reader.response().body, origin.SMALL_BODY)


class LargeBodiesWithoutFilter(LargeBodies):
    filter_mode = None
    modes = (None,)


def mode_name(mode):
    return mode or "none"


class MemoryLimit(ProxyCase):
    """AllocMem stops at max_filter_memory per connection, and the memory comes back with it."""

    limit = 1 << 20
    settings = {"max_filter_memory": str(limit)}
    filter_mode = "alloc"

    def test_alloc_mem_is_bounded_per_connection(self):
        for i in range(2):
            with self.subTest(connection=i):
                path = "/small?alloc=%d" % i
                code, _, body = curl(self.proxy, self.url(path))
                self.assertEqual((code, body), (200, origin.SMALL_BODY))
                conn, _ = self.records_of(path)
                alloc = [r for r in self.proxy.notifications()
                         if r.get("conn") == conn and r.get("event") == "alloc"]
                self.assertEqual(len(alloc), 1)
                taken = int(alloc[0]["bytes"]) + int(alloc[0]["state"])
                self.assertLessEqual(taken, self.limit)
                self.assertGreater(taken, self.limit - 2 * 4096)


class Timeouts(ProxyCase):
    """Silent clients and servers are cut after their time-outs; others are served meanwhile."""

    settings = {"idle_timeout_ms": "500", "read_timeout_ms": "1000"}

    def test_silent_server_gives_the_time_out_page(self):
        code, headers, body = curl(self.proxy, self.url("/stall"))
        self.assertEqual(code, 504, headers)
        self.assertIn("x-vendrel-error: timeout", headers.lower())
        self.assertIn(b"Time-out", body)
        self.assertServing()

    def test_idle_clients_are_cut(self):
        silent = connect(self.proxy)
        half = connect(self.proxy)
        kept = connect(self.proxy)
        with silent, half, kept:
            half.sendall(b"GET " + self.url("/small").encode() + b" HTTP/1.1\r\nHost: x\r\n")
            kept.sendall(request("GET", self.url("/small?idle=kept")))
            self.assertEqual(Reader(kept).response().status, 200)
            code, _, body = curl(self.proxy, self.url("/small?idle=other"))
            self.assertEqual((code, body), (200, origin.SMALL_BODY))
            for name, sock in (("silent", silent), ("half header", half), ("idle keep-alive", kept)):
                with self.subTest(name):
                    self.assertTrue(wait_closed(sock), name + " connection was never cut")
        self.assertServing()


class Slowloris(ProxyCase):
    """Clients that trickle a header byte by byte: each header has a total time however often
    bytes arrive, and one client address holds at most its share of the connections."""

    settings = {"header_timeout_ms": "1500", "idle_timeout_ms": "60000",
                "first_byte_timeout_ms": "1000", "max_client_connections": "4"}
    ATTACKER = "127.0.0.2"  # loopback too, but another client address than the tests' own

    def trickle(self, sock, stop):
        header = b"GET " + self.url("/small?slow").encode() + b" HTTP/1.1\r\nHost: x\r\n"
        header += b"X-Pad: " + b"a" * 10000
        for i in range(len(header)):
            if stop.is_set():
                return
            try:
                sock.send(header[i:i + 1])
            except OSError:
                return
            time.sleep(0.1)

    def attacker_socket(self):
        sock = socket.socket()
        sock.settimeout(harness.WAIT)
        sock.bind((self.ATTACKER, 0))
        sock.connect(("127.0.0.1", self.proxy.port))
        return sock

    def test_trickled_headers_are_cut_and_one_address_gets_its_share(self):
        stop = threading.Event()
        socks = [self.attacker_socket() for _ in range(4)]
        threads = [threading.Thread(target=self.trickle, args=(s, stop)) for s in socks]
        try:
            for t in threads:
                t.start()
            time.sleep(0.3)  # all four are being served
            with self.subTest("a fifth connection of the same address is refused"):
                extra = self.attacker_socket()
                with extra:
                    extra.sendall(request("GET", self.url("/small?fifth")))
                    resp = Reader(extra).response()
                    self.assertEqual(resp.status, 503)
                    self.assertEqual(resp.header("x-vendrel-error"), "busy")
            with self.subTest("another client is served meanwhile"):
                self.assertServing()
            with self.subTest("each trickled header is cut after its total time"):
                for s in socks:
                    self.assertTrue(wait_closed(s, timeout=10), "a trickling client was never cut")
            with self.subTest("once they are gone, the address is served again"):
                again = self.attacker_socket()
                with again:
                    again.sendall(request("GET", self.url("/small?again")))
                    self.assertEqual(Reader(again).response().body, origin.SMALL_BODY)
        finally:
            stop.set()
            for t in threads:
                t.join(harness.WAIT)
            for s in socks:
                s.close()

    def test_a_connection_that_sends_nothing_is_cut_before_an_idle_keep_alive_one(self):
        silent = connect(self.proxy)
        kept = connect(self.proxy)
        with silent, kept:
            kept.sendall(request("GET", self.url("/small?kept-alive")))
            self.assertEqual(Reader(kept).response().status, 200)
            self.assertTrue(wait_closed(silent), "a connection that sent nothing was never cut")
            kept.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="the idle keep-alive connection was cut"):
                kept.recv(1)
            kept.setblocking(True)
            kept.sendall(request("GET", self.url("/small?kept-alive-again")))
            self.assertEqual(Reader(kept).response().body, origin.SMALL_BODY)


class IdleFlood(ProxyCase):
    """5,000 connections that never send a byte, from 20 client addresses (each under its share),
    more than max_connections holds: each new connection closes the one that has waited longest,
    so a new client is still served."""

    # Only making room frees a slot here: no time-out ends a silent connection during the test.
    settings = {"first_byte_timeout_ms": "300000", "idle_timeout_ms": "300000"}
    FLOOD = 5000
    ADDRESSES = ["127.0.0.%d" % n for n in range(2, 22)]

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.FLOOD + 256
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("needs %d descriptors, the hard limit is %d" % (need, hard))
        if soft != resource.RLIM_INFINITY and soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    def test_a_new_client_is_served_when_silent_connections_fill_the_proxy(self):
        socks = []
        try:
            for i in range(self.FLOOD):
                sock = socket.socket()
                socks.append(sock)
                sock.settimeout(harness.WAIT)
                sock.bind((self.ADDRESSES[i % len(self.ADDRESSES)], 0))
                sock.connect(("127.0.0.1", self.proxy.port))
            with self.subTest("the oldest were closed to make room, without an answer"):
                self.assertEqual(socks[0].recv(65536), b"")
            with self.subTest("the newest still wait"):
                socks[-1].setblocking(False)
                with self.assertRaises(BlockingIOError):
                    socks[-1].recv(1)
            started = time.monotonic()
            code, headers, body = curl(self.proxy, self.url("/small?after-the-flood"))
            took = time.monotonic() - started
            print("\na new client among %d silent connections: %d after %.3f s"
                  % (self.FLOOD, code, took), flush=True)
            self.assertEqual((code, body), (200, origin.SMALL_BODY), headers)
        finally:
            for sock in socks:
                sock.close()
        self.assertServing()


class RealPlugin(ProxyCase):
    """The real VedraPlg.so, scanning on as shipped, no engine running: every executable is
    refused. What a client and the access log see of it."""

    filter_mode = None
    plugin = True

    def test_a_refused_download_is_never_a_whole_200(self):
        for framing, version in (("close", "1.1"), ("length", "1.1"), ("close", "1.0")):
            with self.subTest(framing=framing, version=version):
                path = "/big?size=3000000&exe=1&framing=%s&v=%s" % (framing, version)
                ask = request("GET", self.url(path)).replace(b"HTTP/1.1", b"HTTP/" + version.encode(), 1)
                sock = connect(self.proxy)
                with sock:
                    sock.sendall(ask)
                    raw = harness.read_until_closed(sock)
                head, _, body = raw.partition(b"\r\n\r\n")
                status = int(head.split(b" ", 2)[1])
                if version == "1.0":  # a client that cannot be told of a cut gets the refusal page
                    self.assertEqual(status, 403, raw[:300])
                if status == 200:  # bytes went out before the refusal: the client must see a cut
                    self.assertLess(len(body), 3000000)
                    if framing == "close" and version == "1.1":
                        self.assertIn(b"transfer-encoding: chunked", head.lower())
                        self.assertFalse(dechunk(body)[1], "a refused download ended with its last chunk")
                    elif framing == "length":
                        self.assertIn(b"Content-Length: 3000000", head)
                else:
                    self.assertEqual(status, 403, raw[:300])
                    ref = Reader(_BytesSocket(raw)).response().header("x-vendrel-reference")
                    self.assertIn(("Reference: %s" % ref).encode(), body)
                fields = self.logged(path).split()
                self.assertEqual(fields[0::2][:2], ["403", "refused"])
        self.assertServing()


class LogRotation(ProxyCase):
    """SIGHUP, which log rotation sends after it moved the files away, reopens the access log and
    the plug-in's trace file by their names; the proxy serves on."""

    filter_mode = None
    plugin = True
    plugin_debug = 1

    def wait_for(self, condition, what):
        deadline = time.monotonic() + harness.WAIT
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_after_a_rename_and_sighup_new_lines_go_to_new_files_of_the_old_names(self):
        access = os.path.join(self.proxy.conf_dir, "access.log")
        trace = os.path.join(self.proxy.product, "debuglogs", "VedraPlgLog.txt")
        self.assertEqual(curl(self.proxy, self.url("/small?before-rotation"))[0], 200)
        self.access_log_with("before-rotation")
        self.wait_for(lambda: b"before-rotation" in harness.read_file(trace), "the trace never named it")
        for path in (access, trace):
            os.rename(path, path + ".1")
        self.proxy.proc.send_signal(signal.SIGHUP)
        # Each file is opened again by the thread that writes it, at its next turn.
        self.wait_for(lambda: os.path.exists(access) and os.path.exists(trace), "no new file was opened")
        self.assertEqual(curl(self.proxy, self.url("/small?after-rotation"))[0], 200)
        for path in (access, trace):
            with self.subTest(os.path.basename(path)):
                self.wait_for(lambda: b"after-rotation" in harness.read_file(path), "no new line in the new file")
                self.assertNotIn(b"before-rotation", harness.read_file(path))
                old = harness.read_file(path + ".1")
                self.assertIn(b"before-rotation", old)
                self.assertNotIn(b"after-rotation", old)
        self.assertTrue(self.proxy.alive())


class UpdateServerPackages(unittest.TestCase):
    """The service fetches engine packages through the proxy; a package of the shipped YARA rules
    would be found by those rules. Responses of the configured update server are not scanned
    (the service verifies the packages); the same bytes from any other host are."""

    def test_packages_of_both_engines_pass_from_the_update_server_only(self):
        folder = tempfile.mkdtemp(prefix="vendrel-updates-")
        self.addCleanup(shutil.rmtree, folder, True)
        repo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        avx = os.path.join(folder, "avx")
        os.makedirs(avx)
        for engine in ("kaspersky", "bitdefender"):
            subprocess.run([harness.bin_path("vendrel-pack"), engine, "now",
                            os.path.join(repo, "dist", "signatures", engine), avx],
                           check=True, capture_output=True, timeout=harness.WAIT)
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), functools.partial(
            http.server.SimpleHTTPRequestHandler, directory=folder))
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        port = server.server_address[1]
        shutil.copy(os.path.join(avx, "bitdefender.zip"), os.path.join(avx, "other.zip"))
        # No engine serves here: every download due for a scan is refused.
        proxy = Proxy(filter_mode=None, plugin=True,
                      plugin_registry={"UpdateServer": ("REG_SZ", "127.0.0.1"),
                                       "UpdatePort": ("REG_DWORD", str(port))})
        self.addCleanup(proxy.cleanup)
        for name in ("kasperskyss.zip", "bitdefender.zip"):
            with self.subTest(name):
                with open(os.path.join(avx, name), "rb") as f:
                    package = f.read()
                code, headers, body = curl(proxy, "http://127.0.0.1:%d/avx/%s" % (port, name))
                self.assertEqual((code, body), (200, package), headers)
                code, headers, body = curl(proxy, "http://localhost:%d/avx/%s" % (port, name))
                self.assertEqual(code, 403, "from another host the package is scanned")
        # Only the update files are the service's: anything else of that server is scanned.
        for path in ("/avx/other.zip", "/avx/../avx/bitdefender.zip", "/avx/bitdefender.zip?x"):
            with self.subTest(path):
                code, headers, _ = curl(proxy, "http://127.0.0.1:%d%s" % (port, path), "--path-as-is")
                self.assertEqual(code, 403, headers)


class Shutdown(ProxyCase):
    """SIGTERM while downloads run through the real plug-in: no notification reaches a filter once
    the stop has begun, TerminateFilter runs only when no thread is inside it, the proxy exits 0."""

    filter_mode = None
    settings = {"shutdown_grace_ms": "200"}
    plugin = True
    ROUNDS = 4
    DOWNLOADS = 32

    def download(self, proxy, n, got):
        sock = connect(proxy)
        try:
            sock.sendall(request("GET", self.url("/big?size=%d&shutdown=%d" % (1 << 30, n))))
            while True:
                piece = sock.recv(1 << 16)
                if not piece:
                    break
                got[n] += len(piece)
        except OSError:
            pass
        finally:
            sock.close()

    def blocked_in_the_filter(self, proxy):
        """A connection whose READ_RAW_DATA waits inside the contract filter."""
        sock = connect(proxy)
        sock.sendall(request("GET", self.url("/small?shutdown=blocked")))
        proxy.wait_notifications(lambda rs: any(r.get("event") == "blocked" for r in rs))
        return sock

    def test_terminate_filter_waits_for_a_thread_inside_the_filter(self):
        proxy = Proxy(settings=self.settings, filter_mode="block")
        self.addCleanup(proxy.cleanup)
        with self.blocked_in_the_filter(proxy):
            proxy.proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + harness.WAIT
            while "inside a filter" not in proxy.output() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertIn("waiting for 1 threads inside a filter", proxy.output())
            self.assertNotIn("terminate", [r.get("event") for r in proxy.notifications()])
            open(os.path.join(proxy.filter_dir, "release"), "w").close()
            self.assertEqual(proxy.stop(), 0, proxy.output())
        events = [r.get("event") for r in proxy.notifications()]
        self.assertEqual(events[-2:], ["released", "terminate"])

    def test_a_thread_that_never_leaves_is_cut_off_without_terminate_filter(self):
        proxy = Proxy(settings=self.settings, filter_mode="block")
        self.addCleanup(proxy.cleanup)
        with self.blocked_in_the_filter(proxy):
            self.assertEqual(proxy.stop(), 0, proxy.output())
        self.assertIn("TerminateFilter not called", proxy.output())
        self.assertNotIn("terminate", [r.get("event") for r in proxy.notifications()])

    def test_connections_waiting_for_a_request_end_at_the_stop(self):
        # A grace far beyond harness.WAIT: only the wake-up of the waiting reads ends them in time.
        proxy = Proxy(settings={"shutdown_grace_ms": "600000"})
        self.addCleanup(proxy.cleanup)
        silent = connect(proxy)
        kept = connect(proxy)
        with silent, kept:
            for n in range(3):
                kept.sendall(request("GET", self.url("/small?stop=kept%d" % n)))
                self.assertEqual(Reader(kept).response().status, 200)
            proxy.proc.send_signal(signal.SIGTERM)
            for name, sock in (("silent", silent), ("idle keep-alive", kept)):
                with self.subTest(name):
                    self.assertTrue(wait_closed(sock), name + " connection was never closed")
            self.assertEqual(proxy.stop(), 0, proxy.output())
        self.assertEqual(proxy.notifications()[-1].get("event"), "terminate")
        self.assertEqual(proxy.access_log().count("stop=kept"), 3)

    def test_sigterm_with_downloads_in_flight(self):
        for round_no in range(self.ROUNDS):
            with self.subTest(round=round_no):
                # The debug log on, as shipped until lately: its lock makes threads queue
                # inside the filter when many requests end at once.
                # The big object is a binary of no known type: passed here (the shipped row
                # holds it), so that its bytes are in flight when the stop comes.
                proxy = Proxy(settings=self.settings, filter_mode=None, plugin=True,
                              plugin_debug=round_no % 2,
                              plugin_config=lambda text: text.replace("RealType33=1", "RealType33=0"))
                try:
                    got = [0] * self.DOWNLOADS
                    readers = [threading.Thread(target=self.download, args=(proxy, n, got))
                               for n in range(self.DOWNLOADS)]
                    for t in readers:
                        t.start()
                    deadline = time.monotonic() + harness.WAIT
                    while min(got) < (1 << 20) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertGreaterEqual(min(got), 1 << 20, "downloads never got going")
                    code = proxy.stop()
                    for t in readers:
                        t.join(harness.WAIT)
                    output = proxy.output()
                    self.assertEqual(code, 0, output[-4000:])
                    self.assertNotIn("Sanitizer", output)
                    self.assertNotIn("runtime error:", output)
                    self.assertLess(max(got), 1 << 30, "a download ended whole: nothing was in flight")
                finally:
                    proxy.cleanup()


if __name__ == "__main__":
    harness.main()
