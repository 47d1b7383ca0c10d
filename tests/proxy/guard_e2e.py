#!/usr/bin/env python3
"""End-to-end tests of who may make vendrel-proxy connect where, and who may use the web
interface: the proxy never connects to itself (any spelling of this machine with one of its
ports), reaches this machine's other services only with local_destinations = allow, tunnels only
to connect_ports, and the interface is reached only by the clients and users its list allows,
through no tunnel or chain of tunnels. The real VedraPlg.so is loaded where the interface is.

  guard_e2e.py --bin BUILD/bin [unittest arguments]
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Proxy, Reader, curl, request

HERE = os.path.dirname(os.path.abspath(__file__))
INTERFACE = "http://vendrel.invalid/56058monitor.isa"
OUTSIDER = "127.0.0.2"  # a client of the proxy that the interface's list does not name


def this_machine_spellings():
    """Hosts that all mean this machine: loopback, "any" and embedded IPv4 in every notation the
    resolver takes, and the machine's own interface addresses (link-local ones need a scope)."""
    hosts = ["127.0.0.1", "127.1", "127.0.1", "127.0.0.1.", "2130706433", "0x7f000001", "0x7f.0.0.1",
             "0177.0.0.1", "017700000001", "127.255.255.254", "0.0.0.0", "0", "0.1.2.3", "localhost",
             "localhost.", "LOCALHOST", "[::1]", "[0:0:0:0:0:0:0:1]", "[::]", "[::ffff:127.0.0.1]",
             "[::ffff:7f00:1]", "[::127.0.0.1]", "[::ffff:0.0.0.0]", "[0::ffff:127.0.0.2]"]
    listing = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
            continue
        address = fields[3].split("/")[0]
        if address.startswith("fe80") or address in ("127.0.0.1", "::1"):
            continue
        hosts.append("[%s]" % address if ":" in address else address)
    return hosts


def exchange(proxy, data, source=OUTSIDER):
    """Sends data to the proxy from source and reads one response."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=harness.WAIT,
                                  source_address=(source, 0)) as sock:
        sock.sendall(data)
        return Reader(sock).response()


def connect_request(authority, extra=""):
    return ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (authority, authority, extra)).encode()


def basic(user, password):
    import base64
    return "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode()


class GuardCase(unittest.TestCase):
    settings = {}
    users = None
    plugin = False
    allowed = None  # the interface's [Allowed] list, when the plug-in is loaded

    @classmethod
    def setUpClass(cls):
        cls.origin = harness.Origin()
        change = None
        if cls.allowed is not None:
            change = lambda text: text.replace("IPs=127.0.0.1;::1", "IPs=" + cls.allowed, 1)
        cls.proxy = Proxy(settings=cls.settings, users=cls.users, filter_mode=None, plugin=cls.plugin,
                          plugin_config=change)
        if cls.plugin:
            shutil.copytree(os.path.join(HERE, "..", "..", "interface"),
                            os.path.join(cls.proxy.product, "Interface"))

    @classmethod
    def tearDownClass(cls):
        cls.proxy.cleanup()
        cls.origin.stop()

    def assertRefused(self, resp, why):
        self.assertEqual(resp.status, 403, "%s: %s" % (why, resp.raw_header))
        self.assertEqual(resp.header("x-vendrel-error"), "denied", why)

    def logged_ends(self, done):
        """How the access log's requests ended, once done(that list) holds (the log is written
        a fraction of a second after the requests)."""
        deadline = time.monotonic() + harness.WAIT
        while True:
            ends = [line.split()[-2] for line in self.proxy.access_log().splitlines()]
            if done(ends) or time.monotonic() > deadline:
                return ends
            time.sleep(0.05)


class SelfConnections(GuardCase):
    """With local destinations allowed, every spelling of this machine with the proxy's own port
    is still refused, as CONNECT and as an absolute URL; the interface cannot be reached through
    a tunnel by a client that may not reach it directly."""

    settings = {"local_destinations": "allow", "connect_ports": "1-65535"}
    plugin = True

    def test_every_spelling_of_this_machine_with_the_proxys_port_is_refused(self):
        port = self.proxy.port
        for host in this_machine_spellings():
            for kind, data in (("CONNECT", connect_request("%s:%d" % (host, port))),
                               ("GET", request("GET", "http://%s:%d/56058monitor.isaSCANNER" % (host, port)))):
                with self.subTest(host=host, kind=kind):
                    self.assertRefused(exchange(self.proxy, data), "%s %s" % (kind, host))
        expected = 2 * len(this_machine_spellings())
        self.assertEqual(self.logged_ends(lambda ends: ends.count("rule-denied") >= expected)
                         .count("rule-denied"), expected)
        # The same machine on another port is a local service, and allowed here.
        self.assertEqual(curl(self.proxy, self.origin.url("/small", host="localhost"))[0], 200)

    def test_the_interface_is_not_reached_through_tunnels(self):
        page = request("GET", INTERFACE + "VERSION")
        direct = exchange(self.proxy, page)
        self.assertIn(b"was DENIED", direct.body, "the outsider may not use the interface")
        self.assertNotIn(b"was DENIED", exchange(self.proxy, page, source="127.0.0.1").body)
        # A tunnel into the proxy would make the outsider's request come from 127.0.0.1; nested
        # ones would use up 127.0.0.1's connections. Each is refused at the first level, and the
        # outsider's request never arrives.
        with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=harness.WAIT,
                                      source_address=(OUTSIDER, 0)) as sock:
            reader = Reader(sock)
            for authority in ("127.0.0.1:%d" % self.proxy.port, "[::ffff:127.0.0.1]:%d" % self.proxy.port,
                              "0.0.0.0:%d" % self.proxy.port):
                sock.sendall(connect_request(authority))
                self.assertRefused(reader.response(), authority)
            sock.sendall(page)
            self.assertIn(b"was DENIED", reader.response().body)


class LocalDestinations(GuardCase):
    """As shipped by scripts/install: services of this machine are refused, under any name."""

    settings = {"local_destinations": "deny", "connect_ports": "443"}

    def test_loopback_services_are_refused(self):
        for url in (self.origin.url("/small"), self.origin.url("/small", host="localhost"),
                    self.origin.url("/small", host="[::ffff:127.0.0.1]")):
            with self.subTest(url=url):
                code, headers, _ = curl(self.proxy, url)
                self.assertEqual(code, 403, headers)
                self.assertIn("x-vendrel-error: denied", headers.lower())
        self.assertEqual(self.logged_ends(lambda ends: len(ends) >= 3), ["rule-denied"] * 3)


class ConnectPorts(GuardCase):
    """CONNECT only to connect_ports (default 443): a tunnel to another port is refused after
    authentication, one to 443 of an origin of our own with TLS is opened."""

    settings = {"local_destinations": "allow", "connect_ports": None}  # connect_ports as shipped

    def test_only_443_is_tunnelled(self):
        for port in (22, 25, 80, self.origin.port):
            with self.subTest(port=port):
                self.assertRefused(exchange(self.proxy, connect_request("127.0.0.1:%d" % port)), port)
        if os.geteuid() != 0:
            self.skipTest("an origin on port 443 needs root")
        tmp = tempfile.mkdtemp(prefix="vendrel-tls-")
        try:
            try:
                tls = harness.TlsOrigin(tmp, accept="127.0.0.3:443")
            except RuntimeError:
                self.skipTest("port 443 of 127.0.0.3 is taken")
            try:
                code, headers, body = curl(self.proxy, "https://127.0.0.3/" + tls.FILE_NAME, "-k",
                                           "--proxytunnel")
                self.assertEqual(code, 200, headers)
                self.assertEqual(body, tls.FILE_BODY)
            finally:
                tls.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)



class InterfaceAuthentication(GuardCase):
    """With auth = basic the interface's requests are authenticated like any other: the list's
    user name test uses the authenticated name, and an address on the list still needs a login."""

    settings = {"auth": "basic", "local_destinations": "allow", "connect_ports": "1-65535"}
    users = {"alice": "alice pw", "bob": "bob pw"}
    plugin = True
    allowed = "127.0.0.1;::1;alice"

    def test_only_listed_users_and_addresses_get_pages(self):
        page = request("GET", INTERFACE + "VERSION").decode()
        head, rest = page.split("\r\n", 1)
        for source, user, expected in (
                (OUTSIDER, None, 407), (OUTSIDER, "bob", "denied"), (OUTSIDER, "alice", "page"),
                ("127.0.0.1", None, 407), ("127.0.0.1", "bob", "page")):
            with self.subTest(source=source, user=user):
                auth = basic(user, "%s pw" % user) if user else ""
                resp = exchange(self.proxy, (head + "\r\n" + auth + rest).encode(), source=source)
                if expected == 407:
                    self.assertEqual(resp.status, 407)
                elif expected == "denied":
                    self.assertIn(b"was DENIED", resp.body)
                else:
                    self.assertEqual(resp.status, 200, resp.raw_header)
                    self.assertIn(b'<version n="', resp.body)
                    self.assertNotIn(b"was DENIED", resp.body)
        # Through a tunnel into the proxy, bob's connection would come from 127.0.0.1.
        resp = exchange(self.proxy, connect_request("127.0.0.1:%d" % self.proxy.port, basic("bob", "bob pw")))
        self.assertRefused(resp, "a tunnel into the proxy")

    def test_a_listed_user_changes_settings_from_the_interfaces_pages(self):
        scanner = INTERFACE + "SCANNER"
        ask = request("GET", scanner + "?&&ddd", headers=[("Referer", scanner)]).decode()
        head, rest = ask.split("\r\n", 1)
        config = os.path.join(self.proxy.product, "VedraCfg.txt")
        for user, changes in (("bob", False), ("alice", True)):
            with self.subTest(user=user):
                with open(config) as f:
                    before = f.read()
                resp = exchange(self.proxy, (head + "\r\n" + basic(user, "%s pw" % user) + rest).encode())
                with open(config) as f:
                    after = f.read()
                self.assertEqual(after != before, changes, resp.raw_header)


if __name__ == "__main__":
    harness.main()
