#!/usr/bin/env python3
"""Faults, refusals and load through a ./run.sh installation (the service, both scanner workers,
vendrel-proxy with VedraPlg.so), with the fixtures of tests/gateway:
- Refusals: an infected 1 MB executable is refused, its access-log line carries the refusal's
  status and reference, and the blocked-request log lists it with the finding and that reference.
- Faults: the scanner workers killed while a download is being scanned, a full scanning folder,
  the gateway restarted while downloads run.
- Load: 500 concurrent downloads of mixed sizes with both engines on: every clean file arrives
  byte for byte, every infected one is refused, the programs stay within their memory bounds.
- ServiceRestart: the service killed while a web-interface command is posted.
- UpdateGarbage: an update server answering garbage; the serving engine goes on scanning."""
import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import gateway_test  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy"))
import guard_e2e  # noqa: E402
from gateway_test import EICAR, GatewayTest, fetch, proxy_pid, wait_until  # noqa: E402


def executable(size, infected=False, seed=0):
    """An executable of size bytes (typed from its "MZ"); infected ones carry the EICAR text."""
    rnd = random.Random(seed)
    body = bytearray(b"MZ" + rnd.randbytes(size - 2))
    if infected:
        at = size // 2
        body[at:at + len(EICAR)] = EICAR
    return bytes(body)


def access_log_lines(inst):
    path = os.path.join(inst.root, "var/log/vendrel-proxy/access.log")
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def blocked_log_records(inst):
    """(url, category) of every record in the day files of the blocked-request log."""
    records = []
    for path in sorted(glob.glob(os.path.join(
            inst.root, "opt/vendrel/debuglogs/Dadadu/logs/VEDRALOG*.xml"))):
        with open(path, encoding="latin-1") as f:
            text = f.read()
        for m in re.finditer(r"<URL><!\[CDATA\[(.*?)\]\]></URL>.*?<CAT>(.*?)</CAT>", text, re.S):
            records.append((m.group(1), m.group(2)))
    return records


def vm_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
        return int(m.group(1)) if m else 0
    except OSError:
        return 0


class FaultsTest(GatewayTest):
    def put(self, name, data):
        with open(os.path.join(self.site, name), "wb") as f:
            f.write(data)
        return self.base + "/" + name


class Refusals(FaultsTest):
    def test_infected_download_has_its_reference_in_the_access_and_blocked_logs(self):
        data = executable(1024 * 1024, infected=True, seed=1)
        url = self.put("infected.exe", data)
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)

        def refusal():
            """(access-log fields, blocked-log category) of one more fetch of the file."""
            def count():
                return len([l for l in access_log_lines(inst) if url in l])
            before = count()
            status, body = fetch(inst.port, url)
            # Held for the scan, the download is answered with the refusal page.
            self.assertNotEqual(body, data)
            self.assertLess(len(body), 4096)
            self.assertNotIn(b"EICAR-STANDARD", body)
            self.assertTrue(wait_until(lambda: count() > before, 10), access_log_lines(inst))
            line = [l for l in access_log_lines(inst) if url in l][-1]
            records = [r for r in blocked_log_records(inst) if r[0] == url]
            return line.split(), records[-1][1] if records else ""

        # The second engine may still be loading its rules just after "ready": then the refusal
        # names that, and the next fetch meets both engines.
        deadline = time.monotonic() + 90
        fields, category = refusal()
        while "Infected" not in category and time.monotonic() < deadline:
            time.sleep(2)
            fields, category = refusal()
        self.assertEqual(fields[5], "403", fields)
        self.assertEqual(fields[7], "refused", fields)
        reference = fields[-1]
        self.assertRegex(reference, r"^[0-9A-F]{8}-\d+$")
        self.assertIn("Infected", category)
        self.assertTrue(category.endswith(f"(reference {reference})"), category)


def get(proxy_port, url, timeout=300):
    """(status, body) through the proxy; a cut body comes back as far as it came (status 0 when
    not even the head arrived)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=timeout)
    try:
        conn.request("GET", url)
        resp = conn.getresponse()
        try:
            body = resp.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        return resp.status, body
    except (OSError, http.client.HTTPException):
        return 0, b""
    finally:
        conn.close()


class Load(FaultsTest):
    def test_500_concurrent_mixed_downloads(self):
        files = {}
        for i in range(40):
            kind = i % 8
            if kind in (0, 1):
                name, data = f"page{i}.html", b"<html>" + os.urandom(1024 + i * 37) + b"</html>"
            elif kind == 2:
                name, data = f"small{i}.exe", executable(64 * 1024 + i, seed=i)
            elif kind in (3, 4):
                name, data = f"mid{i}.exe", executable(1024 * 1024 + i, seed=i)
            elif kind == 5:
                name, data = f"big{i}.exe", executable(6 * 1024 * 1024 + i, seed=i)
            elif kind == 6:
                name, data = f"bad{i}.exe", executable(512 * 1024 + i, infected=True, seed=i)
            else:
                name, data = f"eicar{i}.com", EICAR
            files[self.put(name, data)] = (hashlib.sha256(data).hexdigest(), len(data),
                                           kind in (6, 7))
        inst = self.installation()
        # All 500 come from one address: let them in at once (the default share is 256).
        os.makedirs(os.path.join(inst.root, "etc/vendrel-proxy"), exist_ok=True)
        with open(os.path.join(inst.root, "etc/vendrel-proxy/proxy.conf"), "w") as f:
            f.write("max_client_connections = 1024\n")
        inst.start()
        self.assert_scanning(inst)
        urls = list(files) * (500 // len(files) + 1)
        urls = urls[:500]
        random.Random(7).shuffle(urls)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=500) as pool:
            results = list(pool.map(lambda u: (u,) + get(inst.port, u), urls))
        elapsed = time.monotonic() - started
        delivered = refused = 0
        reasons = {}
        for url, status, body in results:
            sha, size, infected = files[url]
            whole = status == 200 and len(body) == size
            if infected:
                self.assertFalse(whole, url)
                self.assertNotIn(b"EICAR-STANDARD", body, url)
                refused += 1
            elif whole:
                self.assertEqual(hashlib.sha256(body).hexdigest(), sha, url)
                delivered += 1
            else:
                # A clean file may be refused (engines overloaded), never delivered changed.
                self.assertLess(len(body), size, url)
                refused += 1
                reasons[(status, body[:120])] = reasons.get((status, body[:120]), 0) + 1
        pid = proxy_pid(inst.port)
        workers = {p: c for p, c in gateway_test.processes_under(inst.root) if "Scan" in c}
        proxy_kib = vm_hwm_kib(pid)
        worker_kib = max([vm_hwm_kib(p) for p in workers] or [0])
        print(f"\nload: 500 downloads ({sum(files[u][1] for u in urls) / 1e6:.0f} MB) in "
              f"{elapsed:.1f} s; clean delivered {delivered}, refused {refused} (infected "
              f"{sum(1 for u in urls if files[u][2])}); peak memory: proxy {proxy_kib // 1024} MiB, "
              f"largest worker {worker_kib // 1024} MiB; clean refused as {reasons}", file=sys.stderr)
        clean = sum(1 for u in urls if not files[u][2])
        self.assertEqual(delivered, clean, f"every clean download arrives; refused: {reasons}")
        self.assertLess(proxy_kib, 1536 * 1024, "the proxy's memory stays bounded")
        self.assertLess(worker_kib, 1024 * 1024, "each worker's memory stays bounded")


class Faults(FaultsTest):
    def test_workers_killed_during_a_scan_never_deliver_the_file(self):
        data = executable(120 * 1024 * 1024, infected=True, seed=3)
        data = data[:-4096] + EICAR + data[-4096 + len(EICAR):]  # found only at the end
        url = self.put("late.exe", data)
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)
        proc = os.path.join(inst.root, "opt/vendrel/Proc")
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            download = pool.submit(get, inst.port, url)
            # Once the whole body is in the scanning folder, the scan runs: kill every worker.
            def spooled():
                for dirpath, _, names in os.walk(proc):
                    for n in names:
                        try:
                            if os.path.getsize(os.path.join(dirpath, n)) >= len(data):
                                return True
                        except OSError:
                            pass
                return False
            self.assertTrue(wait_until(spooled, 120))
            killed = [pid for pid, cmd in gateway_test.processes_under(inst.root) if "Scan" in cmd]
            self.assertTrue(killed)
            for pid in killed:
                os.kill(pid, signal.SIGKILL)
            status, body = download.result(timeout=300)
        self.assertNotEqual(body, data, "the scanned file was not delivered")
        self.assertNotIn(b"EICAR-STANDARD", body)
        # The service starts the workers again and scanning goes on.
        self.assertTrue(wait_until(lambda: inst.serving(), 120), inst.status())
        self.assertTrue(wait_until(lambda: fetch(inst.port, self.base + "/eicar.com")[0] == 403, 60))

    def test_full_scanning_folder_refuses_cleanly(self):
        inst = self.installation()
        # As shipped: the debug logs off, so that no scanned file is kept in the folder.
        subprocess.run([os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg"), "set",
                        "SOFTWARE\\Orlenz\\Vendrel", "debug", "REG_DWORD", "0"], env=inst.env,
                       check=True)
        proc = os.path.join(inst.root, "opt/vendrel/Proc")
        os.makedirs(proc)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", proc],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs mount here")
        self.addCleanup(subprocess.run, ["umount", "-l", proc], capture_output=True)
        small = executable(1024 * 1024, seed=4)
        big = executable(12 * 1024 * 1024, seed=5)
        small_url, big_url = self.put("fits.exe", small), self.put("toobig.exe", big)
        inst.start()
        self.assert_scanning(inst)
        for _ in range(3):
            status, body = get(inst.port, big_url)
            self.assertLess(len(body), len(big), "a body the folder cannot hold is not delivered")
            status, body = get(inst.port, small_url)
            self.assertEqual((status, body), (200, small), "what fits is scanned and delivered")
        self.assertEqual(fetch(inst.port, self.base + "/eicar.com")[0], 403)
        # A connection keeps one emptied file ("spare") for its next download; no bytes stay.
        leftovers = [(n, os.path.getsize(os.path.join(d, n)))
                     for d, _, names in os.walk(proc) for n in names]
        self.assertEqual([f for f in leftovers if f[0] != "spare" or f[1] != 0], [],
                         "refused and delivered downloads leave nothing behind")


class SlowHandler(__import__("http.server").server.BaseHTTPRequestHandler):
    """Serves /slow/<n>.exe (4 MiB) and /slow/<n>-<MiB>.exe: an executable in 64 KiB pieces,
    `pause` seconds apart; `finished` holds when each n's last byte was written."""
    size = 4 * 1024 * 1024
    pause = 0.04
    finished = {}

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1].split(".")[0]
        n, _, mib = name.partition("-")
        size = int(mib) * 1024 * 1024 if mib else self.size
        data = executable(size, seed=int(n))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for at in range(0, len(data), 65536):
                self.wfile.write(data[at:at + 65536])
                time.sleep(self.pause)
            SlowHandler.finished[int(n)] = time.monotonic()
        except OSError:
            pass

    def log_message(self, *args):
        pass


class Restart(FaultsTest):
    def test_gateway_stopped_during_downloads_keeps_its_history(self):
        import threading
        slow = gateway_test.Origin(("127.0.0.1", 0), SlowHandler)
        threading.Thread(target=slow.serve_forever, daemon=True).start()
        self.addCleanup(slow.shutdown)
        base = f"http://127.0.0.1:{slow.server_address[1]}/slow"
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)
        # 30 held downloads of 5 to 20 MiB at about 3 MB/s each, stopped while all are in flight.
        sizes = [5 + i % 16 for i in range(30)]
        SlowHandler.pause = 0.02
        SlowHandler.finished.clear()
        with concurrent.futures.ThreadPoolExecutor(max_workers=30) as pool:
            downloads = [pool.submit(get, inst.port, f"{base}/{i}-{mib}.exe")
                         for i, mib in enumerate(sizes)]
            time.sleep(1.5)
            stopped = time.monotonic()
            os.kill(inst.pid, signal.SIGINT)
            self.assertEqual(inst.run_sh.wait(timeout=120), 130, inst.text())
            results = [d.result(timeout=120) for d in downloads]
        SlowHandler.pause = 0.04
        # A download whose origin finished inside the proxy's grace time (10 s, less 2 s for its
        # scan) is scanned and delivered whole: the engines stop only after the proxy. None is
        # refused for a stopped engine, and one cut later is short, never a changed whole file.
        whole = 0
        for i, ((status, body), mib) in enumerate(zip(results, sizes)):
            size = mib * 1024 * 1024
            self.assertNotEqual(status, 403, f"download {i} refused")
            if SlowHandler.finished.get(i, float("inf")) < stopped + 8:
                self.assertEqual((status, len(body)), (200, size), f"download {i}")
            if len(body) == size:
                whole += 1
                self.assertEqual(body, executable(size, seed=i), f"download {i} changed")
        print(f"{whole} of 30 downloads delivered whole after the stop")
        self.assertGreater(whole, 0)
        cache = os.path.join(inst.root, "opt/vendrel/VedraCache.bin")
        self.assertEqual(os.path.getsize(cache), 5297856, "the site history was saved")
        with open(cache, "rb") as f:
            self.assertIn(b"127.0.0.1", f.read(), "with the sites of the cut downloads")

        lines = len(inst.text().splitlines())
        inst.start(wait_ready=False)
        inst.wait_for_line("Vendrel is ready", 120, after=lines)
        self.assert_scanning(inst)
        status, body = get(inst.port, f"{base}/3.exe")
        self.assertEqual((status, body == executable(SlowHandler.size, seed=3)), (200, True))


def curl(proxy_port, url, source="127.0.0.1", headers=()):
    cmd = ["curl", "-s", "-S", "--path-as-is", "--max-time", "60", "--interface", source,
           "-x", f"http://127.0.0.1:{proxy_port}", "-o", "-", "-w", "\n%{http_code}"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, check=False)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or b"0"), body


class Security(FaultsTest):
    def test_interface_refuses_spoofed_clients_traversal_and_foreign_stop_commands(self):
        inst = self.installation()
        inst.start()
        ui = "http://vendrel.invalid/56058monitor.isa"
        status, page = curl(inst.port, ui + "CONFIG")
        self.assertEqual(status, 200)
        self.assertIn(b"<XML id=CONFIG>", page, "the CONFIG page for the allowed address")
        spoofs = [
            ("another address", []),
            ("X-Forwarded-For", ["X-Forwarded-For: 127.0.0.1"]),
            ("Client-IP and Via", ["Client-IP: 127.0.0.1", "Via: 1.1 127.0.0.1"]),
            ("Forwarded", ["Forwarded: for=127.0.0.1"]),
            ("a Host header of the interface", ["Host: 127.0.0.1"]),
        ]
        for why, headers in spoofs:
            with self.subTest(why):
                status, body = curl(inst.port, ui + "CONFIG", "127.0.0.2", headers)
                self.assertNotEqual(status, 0, "the proxy answered")
                self.assertNotIn(b"<XML id=CONFIG>", body, why)
                status, body = curl(inst.port, "http://vendrel.invalid/8r8f898STOP1-2",
                                    "127.0.0.2", headers)
                self.assertNotIn(b"marked to be stopped", body, why)
        config = os.path.join(inst.root, "opt/vendrel/VedraCfg.txt")
        with open(config, "rb") as f:
            secret = f.read()
        for path in ["/../VedraCfg.txt", "/..%2fVedraCfg.txt", "/%2e%2e/VedraCfg.txt",
                     "/%252e%252e/VedraCfg.txt", "/..%5cVedraCfg.txt", "/%c0%ae%c0%ae/VedraCfg.txt",
                     "/....//VedraCfg.txt", "/./../VedraCfg.txt", "/%2e%2e%2fVedraCfg.txt",
                     "/x/../../VedraCfg.txt", "//VedraCfg.txt", "/..%00/VedraCfg.txt"]:
            with self.subTest(path):
                status, body = curl(inst.port, ui + path)
                self.assertNotIn(b"[TrafficScan]", body, path)
                self.assertNotEqual(body, secret, path)


    def test_no_client_reaches_the_interface_through_the_proxy_itself(self):
        inst = self.installation()
        inst.start()
        self.assertIn("local_destinations = allow", inst.text(), "run.sh says what it allows")
        scanner = "http://vendrel.invalid/56058monitor.isaSCANNER"
        config = os.path.join(inst.root, "opt/vendrel/VedraCfg.txt")
        with open(config, "rb") as f:
            before = f.read()
        # The attack: a tunnel into the proxy, whose connection would come from 127.0.0.1, then
        # scanning turned off with a Referer of the interface. Every spelling is refused at the
        # CONNECT, so the request inside is never read.
        attack = (f"GET {scanner}?&&ddd HTTP/1.1\r\nHost: vendrel.invalid\r\n"
                  f"Referer: {scanner}\r\n\r\n").encode()
        for host in guard_e2e.this_machine_spellings():
            with self.subTest(host=host), socket.create_connection(
                    ("127.0.0.1", inst.port), timeout=30, source_address=("127.0.0.2", 0)) as sock:
                authority = f"{host}:{inst.port}"
                sock.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()
                             + attack)
                head = sock.recv(4096).split(b"\r\n", 1)[0]
                self.assertEqual(head, b"HTTP/1.1 403 Forbidden", authority)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), before, "the settings did not change")
        status, body = fetch(inst.port, self.base + "/eicar.com")
        self.assertEqual(status, 403, "scanning is still on")
        # This trial installation reaches its origins on loopback, but tunnels only to 443.
        self.assertEqual(fetch(inst.port, self.base + "/clean.exe")[0], 200)
        with socket.create_connection(("127.0.0.1", inst.port), timeout=30) as sock:
            authority = self.base.split("//", 1)[1]
            sock.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
            self.assertEqual(sock.recv(4096).split(b"\r\n", 1)[0], b"HTTP/1.1 403 Forbidden")


class ServiceRestart(FaultsTest):
    def test_command_posted_while_the_service_restarts_is_answered(self):
        inst = self.installation()
        inst.start()
        self.assert_scanning(inst)
        referer = ["Referer: http://vendrel.invalid/56058monitor.isaSCANNER"]
        command = "http://vendrel.invalid/8r8f898URLS"

        def result():
            """The command's answer once it is no longer waiting ("" while it waits)."""
            status, body = curl(inst.port, command, headers=referer)
            self.assertEqual(status, 200, body[:200])
            return b"" if b"Action triggered" in body else body

        # The service held still, the command posted, then the service killed: run.sh starts
        # it again and the new one answers what the old one left.
        service = [pid for pid, cmd in gateway_test.processes_under(inst.root) if "QvxSrv" in cmd]
        self.assertEqual(len(service), 1)
        os.kill(service[0], signal.SIGSTOP)
        status, body = curl(inst.port, command + "example.test/Blocked", headers=referer)
        self.assertIn(b"Action triggered", body)
        lines = len(inst.text().splitlines())
        os.kill(service[0], signal.SIGKILL)
        inst.wait_for_line("QvxSrv ended (exit status 137); starting it again.", 30, lines)
        self.assertTrue(wait_until(lambda: result() != b"", 90), inst.text())
        self.assertIn(b"cancelled due to restart", result())
        # A later command is taken and answered by the new service.
        status, body = curl(inst.port, command + "example.test/Blocked", headers=referer)
        self.assertIn(b"Action triggered", body)
        self.assertTrue(wait_until(lambda: result() != b"", 90), inst.text())
        self.assertNotIn(b"cancelled due to restart", result())
        self.assertTrue(wait_until(lambda: inst.serving(), 120), inst.status())
        self.assert_scanning(inst)


class GarbageHandler(__import__("http.server").server.BaseHTTPRequestHandler):
    """An update server answering /avx/* with the bodies the test puts in answers."""
    answers = {}

    def do_GET(self):
        body = self.answers.get(self.path.rsplit("/", 1)[-1], b"")
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if body.startswith(b"<") else
                         "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def files_under(root, skip):
    """{path: sha256} of every file under root outside the folders named in skip."""
    found = {}
    for dirpath, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(dirpath, d), root) not in skip]
        for n in names:
            path = os.path.join(dirpath, n)
            try:
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                pass
    return found


class UpdateGarbage(FaultsTest):
    def test_garbage_from_the_update_server_fails_the_update_and_scanning_goes_on(self):
        import io
        import threading
        import zipfile
        server = gateway_test.Origin(("127.0.0.1", 0), GarbageHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        inst = self.installation()
        reg = os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg")
        # Unsigned sets allowed: the garbage must be refused by the parts behind the signature
        # check too (an installation without a key, whose administrator allowed them).
        for name, kind, value in [("UpdateServer", "REG_SZ", "127.0.0.1"),
                                  ("UpdatePort", "REG_DWORD", str(server.server_address[1])),
                                  ("UpdateAllowUnsigned", "REG_DWORD", "1")]:
            subprocess.run([reg, "set", "SOFTWARE\\Orlenz\\Vendrel", name, kind, value],
                           env=inst.env, check=True)
        inst.start()
        self.assert_scanning(inst)
        self.assertTrue(wait_until(lambda: inst.serving(), 120), inst.status())
        active = inst.active_kaspersky()
        vendrel = os.path.join(inst.root, "opt/vendrel")
        # Logs, the scanning folder, the stopped instance's folder and the downloads may change.
        skip = {"debuglogs", "Proc", f"AvK{3 - active}", "Av1", "Av2"}
        # The version the service compares with: an old one, so that a dated file is newer.
        with open(os.path.join(vendrel, "kasperskyss.txt"), "w") as f:
            f.write("2026-01-01-00:00:00")
        downloads = {"Skasperskyss.txt", "Skasperskyss.zip"}
        before = files_under(vendrel, skip)

        package = io.BytesIO()
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("main.hdb", "".join(f"{i:032x}:{i}:Test.Sig{i}\n" for i in range(4000)))
        newer = b"2099-01-01-00:00:00"
        html = b"<html><body><h1>500 Internal Server Error</h1></body></html>"
        cases = [
            # A version file without a date is never newer: nothing is fetched or deployed.
            ("random version file", os.urandom(4096), b"", "Up-to-date"),
            ("HTML page as version file", html, b"", "Up-to-date"),
            ("random package", newer, os.urandom(256 * 1024), "failed"),
            ("truncated package", newer, package.getvalue()[:len(package.getvalue()) // 2],
             "failed"),
            ("HTML page as package", newer, html, "failed"),
        ]
        page = "http://vendrel.invalid/56058monitor.isaAVKASPERSKY"
        referer = [f"Referer: {page}"]
        for why, version, body, expected in cases:
            with self.subTest(why):
                GarbageHandler.answers = {"kasperskyss.txt": version, "kasperskyss.zip": body}
                # An immediate check: the interval set again from the engine's page.
                self.assertTrue(wait_until(lambda: "Checking" not in self.updates(inst), 120))
                status, _ = curl(inst.port, page + "?xx=24", headers=referer)
                self.assertIn(status, (200, 302))
                self.assertTrue(wait_until(lambda: expected in self.updates(inst), 180),
                                f"{self.updates(inst)}\n{inst.status()}")
                self.assertNotIn("Updated", self.updates(inst))
                self.assertNotIn("compare", self.updates(inst))
                self.assertEqual(inst.active_kaspersky(), active)
                self.assert_scanning(inst)
                after = files_under(vendrel, skip)
                changed = {p for p in set(before) | set(after)
                           if before.get(p) != after.get(p) and p not in downloads}
                self.assertEqual(changed, set(), "nothing written outside the engine folders")

    @staticmethod
    def updates(inst):
        """The Kaspersky engine's update status line."""
        m = re.search(r"^Kaspersky engine slot.*?^  updates: \"(.*)\"$", inst.status(),
                      re.M | re.S)
        return m.group(1) if m else ""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    gateway_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
