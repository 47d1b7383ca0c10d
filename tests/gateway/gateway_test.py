#!/usr/bin/env python3
"""./run.sh brings up the whole gateway; downloads through it are scanned for real, and
Ctrl-C leaves no process and no shared-memory object behind."""
import argparse
import hashlib
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

ARGS = None
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve_folder(folder):
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
    handler.log_message = lambda *a: None
    server = Origin(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def fetch(proxy_port, url):
    """(status, body) of a GET through the proxy, with the real curl."""
    out = subprocess.run(
        ["curl", "-s", "-S", "--max-time", "120", "-x", f"http://127.0.0.1:{proxy_port}",
         "-o", "-", "-w", "\n%{http_code}", url], capture_output=True, check=False)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or b"0"), body


def processes_under(root):
    """Pids whose executable or command line names the installation root."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ")
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if root.encode() in cmd or exe.startswith(root):
            found.append((int(pid), cmd.decode(errors="replace")))
    return found


class Gateway(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vendrel-gw-")
        self.root = os.path.join(self.tmp, "root")
        self.namespace = f"gw{os.getpid()}-"
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "eicar.com"), "wb") as f:
            f.write(EICAR)
        payload = os.urandom(3 * 1024 * 1024)
        with zipfile.ZipFile(os.path.join(site, "clean.zip"), "w") as z:
            z.writestr("payload.bin", payload)
        with open(os.path.join(site, "clean.zip"), "rb") as f:
            self.clean_sha = hashlib.sha256(f.read()).hexdigest()
        # A 50 MB executable: typed from its first bytes, held back whole and scanned.
        big = hashlib.sha256()
        with open(os.path.join(site, "big.exe"), "wb") as f:
            block = b"MZ" + os.urandom(1024 * 1024 - 2)
            for i in range(50):
                chunk = block if i == 0 else os.urandom(1024 * 1024)
                f.write(chunk)
                big.update(chunk)
        self.big_sha = big.hexdigest()
        self.origin = serve_folder(site)
        self.port = free_port()
        env = dict(os.environ, VENDREL_ROOT=self.root, VENDREL_NAMESPACE=self.namespace,
                   VENDREL_PROXY_PORT=str(self.port), BUILD_DIR=ARGS.build)
        self.run_sh = subprocess.Popen(
            [os.path.join(ARGS.repo, "run.sh"), "--no-build"], env=env, cwd=ARGS.repo,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.output = []
        deadline = time.monotonic() + 120
        for raw in self.run_sh.stdout:
            line = raw.decode(errors="replace")
            self.output.append(line)
            if line.startswith("Vendrel is ready"):
                break
            self.assertLess(time.monotonic(), deadline, "".join(self.output))
        else:
            self.fail("run.sh ended before it was ready:\n" + "".join(self.output))
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for raw in self.run_sh.stdout:
            self.output.append(raw.decode(errors="replace"))

    def tearDown(self):
        if self.run_sh.poll() is None:
            os.killpg(self.run_sh.pid, signal.SIGKILL)
            self.run_sh.wait()
        for pid, _ in processes_under(self.root):
            os.kill(pid, signal.SIGKILL)
        self.origin.shutdown()
        for name in os.listdir("/dev/shm"):
            if name.startswith("vendrel" + self.namespace):
                os.unlink(os.path.join("/dev/shm", name))
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_downloads_are_scanned_and_ctrl_c_leaves_nothing(self):
        base = f"http://127.0.0.1:{self.origin.server_address[1]}"
        status, body = fetch(self.port, base + "/eicar.com")
        self.assertEqual(status, 403, body[:200])
        self.assertNotIn(b"EICAR-STANDARD", body)

        status, body = fetch(self.port, base + "/clean.zip")
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), self.clean_sha)

        status, body = fetch(self.port, base + "/big.exe")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 50 * 1024 * 1024)
        self.assertEqual(hashlib.sha256(body).hexdigest(), self.big_sha)
        scanned = b""
        for name in ("Av1KScan.txt", "Av2KScan.txt"):
            path = os.path.join(self.root, "opt/vendrel/debuglogs", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    scanned += f.read()
        self.assertIn(b"7 Infected:Eicar-Test-Signature", scanned)
        self.assertGreaterEqual(scanned.count(b"255 Clean. OK."), 2, "the archive and the executable")

        os.kill(self.run_sh.pid, signal.SIGINT)  # what Ctrl-C sends to the foreground script
        self.assertEqual(self.run_sh.wait(timeout=120), 130, "".join(self.output))
        deadline = time.monotonic() + 10
        while processes_under(self.root) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_under(self.root), [])
        left = [n for n in os.listdir("/dev/shm") if n.startswith("vendrel" + self.namespace)]
        self.assertEqual(left, [], "shared-memory objects left behind")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
