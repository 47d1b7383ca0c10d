#!/usr/bin/env python3
"""./run.sh brings up the whole gateway; downloads through it are scanned for real from "ready"
on; a second start on a root in use leaves the running gateway alone; a killed worker or proxy is
replaced and a killed service's workers are taken over by the next, scanning going on without a
refusal; the workers of a service killed with no successor end by themselves; a failed start
shows its reason and leaves nothing running; Ctrl-C, also to a run.sh started in the background, leaves no process and no
shared-memory object behind."""
import argparse
import hashlib
import http.server
import os
import re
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


def derived_namespace(root):
    """The kernel-object namespace a program derives from its root when none is set."""
    h = 14695981039346656037
    for byte in os.path.realpath(root).encode():
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"root{h:016x}-"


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


def proxy_pid(port):
    """The pid of the vendrel-proxy that listens on port (run.sh runs it from the build)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith(b"vendrel-proxy") and f"127.0.0.1:{port}".encode() in cmd:
            return int(pid)
    return 0


def worker_pids(root):
    return {pid for pid, cmd in processes_under(root) if "QvxAvKScan" in cmd or "QvxAvScan" in cmd}


def shm_objects(namespace):
    return [n for n in os.listdir("/dev/shm") if n.startswith("vendrel" + namespace)]


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class Installation:
    """One ./run.sh installation in a temporary root, on a port of its own."""

    def __init__(self, test, namespace=True, port=None):
        self.test = test
        self.tmp = tempfile.mkdtemp(prefix="vendrel-gw-")
        self.root = os.path.join(self.tmp, "root")
        self.namespace = f"gw{os.getpid()}x{id(self) % 100000}-" if namespace else None
        self.port = port or free_port()
        self.env = dict(os.environ, VENDREL_ROOT=self.root, VENDREL_PROXY_PORT=str(self.port),
                        BUILD_DIR=ARGS.build)
        self.env.pop("VENDREL_NAMESPACE", None)
        if self.namespace:
            self.env["VENDREL_NAMESPACE"] = self.namespace
        # The tests read the workers' scan logs, written with "debug" on (off as shipped).
        subprocess.run([os.path.join(ARGS.build, "bin", "vendrel-reg"), "set",
                        "SOFTWARE\\Orlenz\\Vendrel", "debug", "REG_DWORD", "1"], env=self.env,
                       check=True)
        self.run_sh = None
        self.pid = None
        self.output = []

    def effective_namespace(self):
        return self.namespace or derived_namespace(self.root)

    def start(self, wait_ready=True):
        """run.sh in the foreground of its own session, its console read line by line."""
        self.run_sh = subprocess.Popen(
            [os.path.join(ARGS.repo, "run.sh"), "--no-build"], env=self.env, cwd=ARGS.repo,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.run_sh.pid
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()
        if wait_ready:
            self.wait_for_line("Vendrel is ready", 120)

    def start_in_background(self):
        """run.sh started with "&" by a non-interactive shell, as a script would: the shell
        hands it SIGINT ignored."""
        self.console = os.path.join(self.tmp, "console.txt")
        shell = subprocess.run(
            ["bash", "-c", f'"$0" --no-build >"$1" 2>&1 & echo $!',
             os.path.join(ARGS.repo, "run.sh"), self.console],
            env=self.env, cwd=ARGS.repo, capture_output=True, check=True, start_new_session=True)
        self.pid = int(shell.stdout.split()[0])
        self.test.assertTrue(wait_until(lambda: "Vendrel is ready" in self.text(), 120),
                             self.text())

    def _drain(self):
        for raw in self.run_sh.stdout:
            self.output.append(raw.decode(errors="replace"))

    def text(self):
        if self.run_sh is not None:
            if self.run_sh.poll() is not None:
                self.drainer.join(timeout=10)  # what an ended run.sh wrote last is read too
            return "".join(self.output)
        with open(self.console, errors="replace") as f:
            return f.read()

    def wait_for_line(self, start, seconds, after=0):
        ok = wait_until(lambda: any(l.startswith(start) for l in self.text().splitlines()[after:]),
                        seconds)
        self.test.assertTrue(ok, f"no line {start!r}:\n{self.text()}")

    def status(self):
        out = subprocess.run([os.path.join(ARGS.build, "bin", "vendrel-status")], env=self.env,
                             capture_output=True, text=True, check=False)
        return out.stdout + out.stderr

    def kaspersky(self, instance):
        """(state, pid) of a Kaspersky instance as vendrel-status prints it."""
        return self.instance("AvK", instance)

    def instance(self, prefix, number, status=None):
        m = re.search(rf"^  {prefix}{number}: ([^,]+),.*?, pid (\d+),", status or self.status(),
                      re.M)
        return (m.group(1), int(m.group(2))) if m else (None, 0)

    def active_kaspersky(self):
        m = re.search(r"^Kaspersky engine slot.*\n  active instance: (\d+)\n", self.status(), re.M)
        return int(m.group(1)) if m else 0

    def serving(self, not_by=()):
        """Both engines' active instances serve, with workers other than not_by: a download
        asked for before that is refused by the engine still starting."""
        status = self.status()
        for slot, prefix in (("Kaspersky", "AvK"), ("BitDefender", "Av")):
            m = re.search(rf"^{slot} engine slot.*\n  active instance: (\d+)\n", status, re.M)
            if not m:
                return False
            state, pid = self.instance(prefix, m.group(1), status)
            if state != "serving" or pid in not_by:
                return False
        return True

    def log(self, name):
        path = os.path.join(self.root, "opt/vendrel/debuglogs", name)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def running(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(") ", 1)[1][0] != "Z"
        except OSError:
            return False

    def leftovers(self):
        return processes_under(self.root), shm_objects(self.effective_namespace())

    def wait_stopped(self):
        """Nothing of the installation is left once run.sh has ended."""
        self.test.assertTrue(wait_until(lambda: not self.running(), 60), self.text())
        self.test.assertTrue(wait_until(lambda: self.leftovers() == ([], []), 10),
                             f"{self.leftovers()}\n{self.text()}")

    def close(self):
        if self.run_sh is not None and self.run_sh.poll() is None:
            os.killpg(self.run_sh.pid, signal.SIGKILL)
            self.run_sh.wait()
        elif self.pid and self.running():
            os.kill(self.pid, signal.SIGKILL)
        for pid, _ in processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for name in shm_objects(self.effective_namespace()):
            os.unlink(os.path.join("/dev/shm", name))
        shutil.rmtree(self.tmp, ignore_errors=True)


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.site = tempfile.mkdtemp(prefix="vendrel-gw-site-")
        with open(os.path.join(self.site, "eicar.com"), "wb") as f:
            f.write(EICAR)
        with open(os.path.join(self.site, "clean.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(200 * 1024))
        self.origin = serve_folder(self.site)
        self.base = f"http://127.0.0.1:{self.origin.server_address[1]}"
        self.installations = []

    def tearDown(self):
        for inst in self.installations:
            inst.close()
        self.origin.shutdown()
        shutil.rmtree(self.site, ignore_errors=True)

    def installation(self, **kw):
        inst = Installation(self, **kw)
        self.installations.append(inst)
        return inst

    def assert_scanning(self, inst):
        status, body = fetch(inst.port, self.base + "/eicar.com")
        self.assertEqual(status, 403, body[:200])
        self.assertNotIn(b"EICAR-STANDARD", body)
        status, body = fetch(inst.port, self.base + "/clean.exe")
        # A refusal after the first byte went out is a cut: the log says why.
        why = f"{body[:200]}\n{inst.status()}\n{inst.log('VedraPlgLog.txt')[-2000:]}"
        self.assertEqual(status, 200, why)
        self.assertEqual(len(body), 2 + 200 * 1024, why)


class Downloads(GatewayTest):
    def test_downloads_are_scanned_and_ctrl_c_leaves_nothing(self):
        payload = os.urandom(3 * 1024 * 1024)
        with zipfile.ZipFile(os.path.join(self.site, "clean.zip"), "w") as z:
            z.writestr("payload.bin", payload)
        with open(os.path.join(self.site, "clean.zip"), "rb") as f:
            clean_sha = hashlib.sha256(f.read()).hexdigest()
        # A 50 MB executable: typed from its first bytes, held back whole and scanned.
        big = hashlib.sha256()
        with open(os.path.join(self.site, "big.exe"), "wb") as f:
            for i in range(50):
                chunk = (b"MZ" + os.urandom(1024 * 1024 - 2)) if i == 0 else os.urandom(1024 * 1024)
                f.write(chunk)
                big.update(chunk)
        inst = self.installation()
        # Settings the proxy and the plug-in do not know: their start-up warnings reach the
        # console before "ready".
        os.makedirs(os.path.join(inst.root, "etc/vendrel-proxy"))
        with open(os.path.join(inst.root, "etc/vendrel-proxy/proxy.conf"), "w") as f:
            f.write("bogus_setting = 1\n")
        os.makedirs(os.path.join(inst.root, "opt/vendrel"))
        with open(os.path.join(ARGS.repo, "dist/VedraCfg.txt")) as f:
            config = f.read()
        with open(os.path.join(inst.root, "opt/vendrel/VedraCfg.txt"), "w") as f:
            f.write(config.replace("[Scan]\n", "[Scan]\nBogusKey=1\n", 1))
        inst.start()
        text = inst.text()
        ready = text.find("Vendrel is ready")
        for warning in ('unknown key "bogus_setting" ignored', "VedraPlg: WARNING: ",
                        "BogusKey=1: unknown key, not read"):
            self.assertGreaterEqual(text.find(warning), 0, text)
            self.assertLess(text.find(warning), ready)

        self.assert_scanning(inst)
        status, body = fetch(inst.port, self.base + "/clean.zip")
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), clean_sha)
        status, body = fetch(inst.port, self.base + "/big.exe")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 50 * 1024 * 1024)
        self.assertEqual(hashlib.sha256(body).hexdigest(), big.hexdigest())
        scanned = inst.log("Av1KScan.txt") + inst.log("Av2KScan.txt")
        self.assertIn(b"7 Infected:Eicar-Test-Signature", scanned)
        self.assertGreaterEqual(scanned.count(b"255 Clean. OK."), 3, "the exe, archive, big exe")

        # Both engines scan every download and the verdict names both; a harmless text that only
        # the second engine's default rules detect is refused as well.
        with open(os.path.join(self.site, "second.com"), "wb") as f:
            f.write(b"VENDREL-SECOND-ENGINE-TEST-FILE\r\n")
        status, body = fetch(inst.port, self.base + "/second.com")
        self.assertEqual(status, 403, body[:200])
        for verdict in (b"Reason: BitDefender: Infected:EICAR_Test_File; Kaspersky: Infected:"
                        b"Eicar-Test-Signature.UNOFFICIAL.",
                        b"Reason: BitDefender: Infected:Vendrel_Second_Engine_Test; Kaspersky: clean."):
            # The plug-in may write its line just after the refusal has gone out.
            self.assertTrue(wait_until(lambda: verdict in inst.log("VedraPlgLog.txt"), 10), verdict)

        os.kill(inst.pid, signal.SIGINT)  # what Ctrl-C sends to the foreground script
        self.assertEqual(inst.run_sh.wait(timeout=120), 130, inst.text())
        inst.wait_stopped()


class Repair(GatewayTest):
    def test_killed_worker_and_killed_service_are_replaced(self):
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)

        # kill -9 of the active worker: its heartbeat stays frozen in the channel, yet it is
        # shown dead, started again, and the next downloads are scanned.
        active = inst.active_kaspersky()
        state, killed = inst.kaspersky(active)
        self.assertEqual(state, "serving")
        os.kill(killed, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: inst.serving(not_by={killed}), 90), inst.status())
        self.assertIn(f"KScanner{active} process PID:{killed} ended without being asked to stop; "
                      "starting it again.".encode(), inst.log("VedraSrvLog.txt"))
        self.assert_scanning(inst)

        # kill -9 of the service while downloads go on: run.sh starts it again at once, and the
        # new service takes over the workers that serve. No download is refused for want of an
        # engine meanwhile, and the same worker processes serve afterwards.
        status = inst.status()
        active = {inst.instance(prefix, m, status)[1] for prefix, m in (
            ("AvK", inst.active_kaspersky()),
            ("Av", re.search(r"^BitDefender engine slot.*\n  active instance: (\d+)\n", status,
                             re.M).group(1)))}
        service = [pid for pid, cmd in processes_under(inst.root) if "QvxSrv" in cmd]
        self.assertEqual(len(service), 1)
        outcomes = []
        done = threading.Event()

        def download_all_along():
            while not done.is_set():
                for name, want in (("clean.exe", 200), ("eicar.com", 403)):
                    code, body = fetch(inst.port, f"{self.base}/{name}")
                    good = code == want and (want == 403 or len(body) == 2 + 200 * 1024)
                    outcomes.append((name, code, len(body), good, body[:300]))

        loader = threading.Thread(target=download_all_along)
        loader.start()
        try:
            wait_until(lambda: len(outcomes) >= 4, 60)
            lines = len(inst.text().splitlines())
            os.kill(service[0], signal.SIGKILL)
            inst.wait_for_line("QvxSrv ended (exit status 137); starting it again.", 30, lines)
            self.assertTrue(wait_until(lambda: b"still serves; taken over." in
                                       inst.log("VedraSrvLog.txt"), 60), inst.status())
            # On past the time a worker without a service waits for a new one.
            seen = len(outcomes)
            time.sleep(12)
            wait_until(lambda: len(outcomes) >= seen + 4, 60)
        finally:
            done.set()
            loader.join()
        bad = [o for o in outcomes if not o[3]]
        self.assertEqual(bad, [], f"{len(outcomes)} downloads\n{inst.status()}")
        self.assertTrue(active <= {pid for pid, _ in processes_under(inst.root)}, inst.status())
        self.assertTrue(inst.serving(), inst.status())
        status = inst.status()
        self.assertTrue(active <= {inst.instance(prefix, number, status)[1]
                                   for prefix in ("AvK", "Av") for number in (1, 2)},
                        f"the same workers serve:\n{status}")
        self.assert_scanning(inst)

        os.kill(inst.pid, signal.SIGTERM)
        self.assertEqual(inst.run_sh.wait(timeout=120), 143, inst.text())
        inst.wait_stopped()


class Orphans(GatewayTest):
    def test_workers_end_when_run_sh_and_the_service_are_killed_outright(self):
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)
        workers = {pid for pid, cmd in processes_under(inst.root)
                   if "QvxAvKScan" in cmd or "QvxAvScan" in cmd}
        service = [pid for pid, cmd in processes_under(inst.root) if "QvxSrv" in cmd]
        self.assertTrue(workers)
        self.assertEqual(len(service), 1)
        os.kill(inst.pid, signal.SIGKILL)
        os.kill(service[0], signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not workers & {
            pid for pid, cmd in processes_under(inst.root)}, 60),
            f"{processes_under(inst.root)}\n{inst.status()}")


class OneGatewayPerRoot(GatewayTest):
    def test_ready_scans_at_once_and_a_second_start_leaves_the_first_alone(self):
        inst = self.installation()
        inst.start()
        # From "ready" on, held downloads are scanned: the first try is answered by the engines.
        self.assert_scanning(inst)

        workers = worker_pids(inst.root)
        self.assertEqual(len(workers), 4, processes_under(inst.root))
        service = [pid for pid, cmd in processes_under(inst.root) if "QvxSrv" in cmd]
        proxy = proxy_pid(inst.port)
        self.assertEqual(len(service), 1)
        self.assertNotEqual(proxy, 0)
        logs = os.path.join(inst.root, "var/log/vendrel")
        console = sorted(os.listdir(logs))

        # A second run.sh, QvxSrv or vendrel-proxy on the root refuses before touching anything.
        product = os.path.join(inst.root, "opt/vendrel")
        attempts = [
            ([os.path.join(ARGS.repo, "run.sh"), "--no-build"],
             f"Vendrel is already running (pid {inst.pid}) under {inst.root}"),
            ([os.path.join(product, "QvxSrv"), "-debug"],
             f"QvxSrv: already running (pid {service[0]})"),
            ([os.path.join(ARGS.build, "bin", "vendrel-proxy"), "--listen", f"127.0.0.1:{free_port()}"],
             f"vendrel-proxy: already running (pid {proxy})"),
        ]
        for argv, said in attempts:
            second = subprocess.run(argv, env=inst.env, cwd=ARGS.repo, capture_output=True,
                                    text=True, timeout=60, start_new_session=True)
            self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
            self.assertIn(said, second.stderr)
        self.assertEqual(worker_pids(inst.root), workers)
        self.assertEqual(sorted(os.listdir(logs)), console)
        self.assertFalse(os.listdir(os.path.join(logs, "previous")), "nothing moved away")
        self.assertEqual(proxy_pid(inst.port), proxy)
        self.assertTrue(inst.serving(), inst.status())
        self.assert_scanning(inst)

        os.kill(inst.pid, signal.SIGINT)
        self.assertEqual(inst.run_sh.wait(timeout=120), 130, inst.text())
        inst.wait_stopped()


class ProxyRestart(GatewayTest):
    def test_a_killed_proxy_serves_again_and_sigterm_still_stops_all(self):
        inst = self.installation()
        inst.start()
        workers = worker_pids(inst.root)
        service = [pid for pid, cmd in processes_under(inst.root) if "QvxSrv" in cmd]
        killed = proxy_pid(inst.port)
        self.assertNotEqual(killed, 0)
        lines = len(inst.text().splitlines())
        os.kill(killed, signal.SIGKILL)
        inst.wait_for_line("vendrel-proxy ended (exit status 137); starting it again.", 60, lines)
        inst.wait_for_line(f"vendrel-proxy serves again on 127.0.0.1:{inst.port}.", 60, lines)
        self.assertNotIn(proxy_pid(inst.port), (0, killed))
        self.assert_scanning(inst)
        # The service and its workers went on as they were.
        self.assertEqual([pid for pid, cmd in processes_under(inst.root) if "QvxSrv" in cmd],
                         service)
        self.assertEqual(worker_pids(inst.root), workers)

        os.kill(inst.pid, signal.SIGTERM)
        self.assertEqual(inst.run_sh.wait(timeout=120), 143, inst.text())
        inst.wait_stopped()
        self.assertEqual(proxy_pid(inst.port), 0)


class StartFailure(GatewayTest):
    def test_a_port_in_use_shows_the_reason_and_leaves_nothing(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            inst = self.installation(port=taken.getsockname()[1])
            for run in (1, 2):
                inst.output = []
                inst.start(wait_ready=False)
                self.assertEqual(inst.run_sh.wait(timeout=120), 1, inst.text())
                text = inst.text()
                self.assertIn(f"vendrel-proxy did not start on 127.0.0.1:{inst.port}.", text)
                self.assertIn(f"cannot listen on 127.0.0.1:{inst.port}: Address already in use",
                              text)
                self.assertIn("Vendrel stopped.", text)
                self.assertNotIn("Vendrel is ready", text)
                inst.wait_stopped()
        # The second run kept the first run's console logs.
        logs = os.path.join(inst.root, "var/log/vendrel")
        with open(os.path.join(logs, "previous", "vendrel-proxy.err")) as f:
            self.assertIn("Address already in use", f.read())
        self.assertTrue(os.path.exists(os.path.join(logs, "QvxSrv.out")))


class Background(GatewayTest):
    def test_two_installations_and_sigint_to_a_background_run(self):
        # Neither sets VENDREL_NAMESPACE: each derives its own from its root.
        first = self.installation(namespace=False)
        second = self.installation(namespace=False)
        first.start_in_background()
        second.start()
        self.assertNotEqual(first.effective_namespace(), second.effective_namespace())
        for inst in (first, second):
            self.assertTrue(any(n.endswith(".objects") for n in shm_objects(
                inst.effective_namespace())), os.listdir("/dev/shm"))
            self.assert_scanning(inst)

        os.kill(first.pid, signal.SIGINT)
        first.wait_stopped()
        self.assertIn("Vendrel stopped.", first.text())
        self.assertTrue(second.serving(), second.status())
        self.assert_scanning(second)
        os.kill(second.pid, signal.SIGINT)
        self.assertEqual(second.run_sh.wait(timeout=120), 130, second.text())
        second.wait_stopped()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
