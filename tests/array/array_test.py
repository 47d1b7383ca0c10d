#!/usr/bin/env python3
"""An array of three gateways on this machine: network namespaces joined by a bridge (made and
removed here, all traffic inside them), three etcd members, three ./run.sh installations each
with its own root and namespace, and an origin. A setting changed on one member's page is in
force on the others; two members changing one setting at once keep one change and report the
other refused; one etcd member killed changes nothing; all three killed, the members serve on
their last configuration and refuse changes, and take the next change once etcd is back."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import gateway_test  # noqa: E402
from gateway_test import EICAR, wait_until  # noqa: E402

TAG = f"va{os.getpid() % 100000}"
NET = f"10.{77 + os.getpid() % 100}.{os.getpid() % 250}"  # the namespaces' own network
HUB = f"{TAG}h"
MEMBERS = [f"{TAG}m{i}" for i in (1, 2, 3)]
ORIGIN = f"{NET}.254"
PAGE = "http://vendrel.invalid/56058monitor.isa"


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def in_ns(ns, *args, **kw):
    return ["ip", "netns", "exec", ns, *args]


def make_network():
    sh("ip", "netns", "add", HUB)
    sh("ip", "-n", HUB, "link", "set", "lo", "up")
    sh("ip", "-n", HUB, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", HUB, "addr", "add", f"{ORIGIN}/24", "dev", "br0")
    sh("ip", "-n", HUB, "link", "set", "br0", "up")
    for i, ns in enumerate(MEMBERS, 1):
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", HUB, "link", "add", f"v{i}", "type", "veth", "peer", "name", "eth0",
           "netns", ns)
        sh("ip", "-n", HUB, "link", "set", f"v{i}", "master", "br0", "up")
        sh("ip", "-n", ns, "addr", "add", f"{NET}.{i}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")


def remove_network():
    for ns in MEMBERS + [HUB]:
        sh("ip", "netns", "del", ns, check=False)


class Etcd:
    """One etcd member in a member namespace, started again on its data after a kill."""

    def __init__(self, tmp, i):
        self.i, self.ns, self.data, self.proc = i, MEMBERS[i - 1], os.path.join(tmp, f"etcd{i}"), None
        self.url = f"http://{NET}.{i}:2379"

    def start(self):
        cluster = ",".join(f"e{j}=http://{NET}.{j}:2380" for j in (1, 2, 3))
        peer = f"http://{NET}.{self.i}:2380"
        with open(self.data + ".log", "ab") as log:
            self.proc = subprocess.Popen(
                in_ns(self.ns, "etcd", "--name", f"e{self.i}", "--data-dir", self.data,
                  "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
                  "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                  "--initial-cluster", cluster, "--initial-cluster-token", TAG),
                stdout=log, stderr=log)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Member(gateway_test.Installation):
    """A ./run.sh installation in a member namespace, in the array."""

    def __init__(self, test, i, endpoints):
        super().__init__(test, port=20000 + (os.getpid() * 7 + i) % 30000)
        self.i, self.ns = i, MEMBERS[i - 1]
        os.makedirs(os.path.join(self.root, "etc/vendrel-proxy"))
        with open(os.path.join(self.root, "etc/vendrel-proxy/proxy.conf"), "w") as f:
            f.write(f"server_name = gw{i}\n")
        for name, value in (("ArrayEtcdEndpoints", endpoints), ("ArrayKeyPrefix", f"/vendrel/{TAG}"),
                            ("ArrayMemberAddress", f"{NET}.{i}:{self.port}")):
            subprocess.run([os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg"), "set",
                            "SOFTWARE\\Orlenz\\Vendrel", name, "REG_SZ", value], env=self.env,
                           check=True)

    def start(self, wait_ready=True):
        self.run_sh = subprocess.Popen(
            in_ns(self.ns, os.path.join(gateway_test.ARGS.repo, "run.sh"), "--no-build"),
            env=self.env, cwd=gateway_test.ARGS.repo, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.run_sh.pid
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()
        if wait_ready:
            self.wait_for_line("Vendrel is ready", 180)

    def get(self, url, referer=None):
        """(status, body) of a GET through this member's proxy, from inside its namespace."""
        cmd = in_ns(self.ns, "curl", "-s", "-S", "--max-time", "60", "-x",
                    f"http://127.0.0.1:{self.port}", "-o", "-", "-w", "\n%{http_code}", url)
        if referer:
            cmd[5:5] = ["-H", f"Referer: {referer}"]
        out = subprocess.run(cmd, capture_output=True, check=False)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code or b"0"), body

    def change(self, page, query):
        return self.get(f"{PAGE}{page}?{query}", referer=f"{PAGE}{page}")

    def config(self, section, key):
        """A value of this member's VedraCfg.txt."""
        with open(os.path.join(self.root, "opt/vendrel/VedraCfg.txt"), errors="replace") as f:
            text = f.read()
        m = re.search(rf"^\[{section}\][^\[]*?^{key}=(.*?)\r?$", text, re.M | re.S | re.I)
        return m.group(1) if m else None


class ArrayTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("etcd") is None:
            self.skipTest("needs root (network namespaces) and etcd-server")
        self.tmp = tempfile.mkdtemp(prefix="vendrel-array-")
        self.site = os.path.join(self.tmp, "site")
        os.makedirs(self.site)
        with open(os.path.join(self.site, "eicar.com"), "wb") as f:
            f.write(EICAR)
        with open(os.path.join(self.site, "clean.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(100 * 1024))
        self.members, self.etcd, self.origin = [], [], None
        # Cleaned up also when the set-up itself fails half-way: no namespace is left behind.
        self.addCleanup(self.clean_up)
        make_network()
        self.origin = subprocess.Popen(
            in_ns(HUB, sys.executable, "-m", "http.server", "8000", "--bind", ORIGIN,
                  "--directory", self.site), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.etcd = [Etcd(self.tmp, i) for i in (1, 2, 3)]
        for e in self.etcd:
            e.start()
        self.assertTrue(wait_until(self.etcd_healthy, 60), "the etcd cluster did not form")

    def clean_up(self):
        keep = os.environ.get("VENDREL_ARRAY_KEEP")  # a folder to copy the members' files into
        for m in self.members:
            if keep:
                shutil.copytree(os.path.join(m.root, "opt/vendrel"), os.path.join(keep, f"m{m.i}"),
                                ignore=shutil.ignore_patterns("Av*", "Interface", "*.so", "Proc"),
                                dirs_exist_ok=True)
            m.close()
        for e in self.etcd:
            e.kill()
        if self.origin is not None:
            self.origin.kill()
            self.origin.wait()
        remove_network()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def etcd_healthy(self, which=(1, 2, 3)):
        for i in which:
            out = sh(*in_ns(HUB, "curl", "-s", "--max-time", "2", f"http://{NET}.{i}:2379/health"),
                     check=False)
            if '"health":"true"' not in out.stdout:
                return False
        return True

    def timed(self, what, condition, seconds=60):
        """Waits with a generous deadline and prints how long it took (never asserted)."""
        start = time.monotonic()
        ok = wait_until(condition, seconds)
        print(f"{what}: {time.monotonic() - start:.2f} s", flush=True)
        self.assertTrue(ok, what)

    def state(self, m):
        line = [l for l in m.status().splitlines() if "Array:" in l]
        return line[0] if line else ""

    def test_the_array_shares_its_configuration(self):
        endpoints = ",".join(e.url for e in self.etcd)
        self.members = [Member(self, i, endpoints) for i in (1, 2, 3)]
        self.members[0].start()  # the first member seeds the prefix with its settings
        for m in self.members[1:]:
            m.start(wait_ready=False)
        for m in self.members[1:]:
            m.wait_for_line("Vendrel is ready", 180)
        m1, m2, m3 = self.members
        for m in self.members:
            self.assertIn("in step", self.state(m), m.text())
            self.assertIn("VedraPlg: Array: configuration shared through etcd", m.text())
        def members():
            with open(os.path.join(m1.root, "etc/vendrel-proxy/array")) as f:
                return re.findall(r"^member\t(.*)$", f.read(), re.M)
        self.assertTrue(wait_until(lambda: members() == ["gw1", "gw2", "gw3"], 30), members())
        eicar = f"http://{ORIGIN}:8000/eicar.com"
        status, body = m2.get(eicar)
        self.assertEqual(status, 403, body[:300])

        # A scan exclusion made on member 1's page: member 2 and 3 pass the origin unscanned.
        status, body = m1.change("SCANNER", f"addexcludedURL=&allOptions={ORIGIN}&apply=Apply")
        self.assertEqual(status, 302, body[:300])
        for m in (m2, m3):
            self.timed(f"scan exclusion in force on member {m.i}",
                       lambda: m.get(eicar) == (200, EICAR))
        # The access list and an action-table row.
        status, _ = m1.change("ALLOWED", "addip=&allOptions=127.0.0.1+::1+10.9.9.9&apply=Apply")
        self.assertEqual(status, 302)
        for m in (m2, m3):
            self.timed(f"access list shown by member {m.i}",
                       lambda: b"10.9.9.9" in m.get(f"{PAGE}ALLOWED")[1])
        status, _ = m1.change("SCANNER", "&5+3")
        self.assertEqual(status, 302)
        for m in (m2, m3):
            self.timed(f"action-table row on member {m.i}",
                       lambda: m.config("SCANNER_ACTION_FOR_RealTypes", "RealType5") == "3")

        # Two members change the access list at once: one change is kept, the other refused.
        outcomes = []
        for attempt in range(20):
            answers = {}

            def change(m, value):
                answers[m.i] = m.change("ALLOWED", f"addip=&allOptions=127.0.0.1+::1+{value}&apply=Apply")

            values = {2: f"10.2.0.{attempt}", 3: f"10.3.0.{attempt}"}
            threads = [threading.Thread(target=change, args=(m, values[m.i])) for m in (m2, m3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            codes = sorted(a[0] for a in answers.values())
            outcomes.append(codes)
            for i, (status, body) in answers.items():
                self.assertIn(status, (302, 409), body[:300])
                if status == 409:
                    self.assertIn(b"Another member of the array changed this setting", body)
            kept = [values[i] for i, a in answers.items() if a[0] == 302]
            self.assertTrue(kept, "at least one change is kept")
            # Every member ends on a change that was answered as made.
            self.assertTrue(wait_until(lambda: all(
                any(k in (m.config("Allowed", "IPs") or "") for k in kept) for m in self.members), 30),
                [m.config("Allowed", "IPs") for m in self.members])
            if codes == [302, 409]:
                break
        print(f"concurrent changes (answers per attempt): {outcomes}", flush=True)
        self.assertEqual(outcomes[-1], [302, 409], "two changes at once never met")

        # One etcd member killed: nothing changes.
        self.etcd[2].kill()
        status, _ = m1.change("SCANNER", "&5+1")
        self.assertEqual(status, 302)
        for m in (m2, m3):
            self.timed(f"with one etcd member down, the change on member {m.i}",
                       lambda: m.config("SCANNER_ACTION_FOR_RealTypes", "RealType5") == "1")
        for m in self.members:
            self.assertIn("in step", self.state(m))

        # All three killed: serving on the last configuration, changes refused with the message.
        for e in self.etcd:
            e.kill()
        for m in self.members:
            self.timed(f"member {m.i} reports etcd lost", lambda: "LOST" in self.state(m))
        self.assertEqual(m2.get(eicar), (200, EICAR), "the exclusion still holds")
        status, body = m2.get(f"http://{ORIGIN}:8000/clean.exe")
        self.assertEqual((status, len(body)), (200, 2 + 100 * 1024))
        status, body = m1.change("SCANNER", "&5+3")
        self.assertEqual(status, 409, body[:300])
        self.assertIn(b"cannot reach the array", body)
        self.assertEqual(m1.config("SCANNER_ACTION_FOR_RealTypes", "RealType5"), "1")

        # etcd back: the next change is taken everywhere.
        for e in self.etcd:
            e.start()
        self.assertTrue(wait_until(self.etcd_healthy, 60))
        for m in self.members:
            self.timed(f"member {m.i} in step again", lambda: "in step" in self.state(m))
        status, _ = m2.change("SCANNER", f"addexcludedURL=&allOptions=none.invalid&apply=Apply")
        self.assertEqual(status, 302)
        for m in (m1, m3):
            self.timed(f"change after etcd came back on member {m.i}",
                       lambda: m.get(eicar)[0] == 403)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    gateway_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
