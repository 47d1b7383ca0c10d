#!/usr/bin/env python3
"""Engine updates on a ./run.sh installation as shipped, from an update server of our own (Debian's
nginx, as tools/pack/README.md sets it up): a fresh installation says it holds test signatures
only; a signed set of each engine is fetched, deployed into the free instance, passes the test
files and is switched to while downloads go through the gateway (every one gets its verdict,
clean files arrive whole, EICAR is refused throughout); vendrel-status and the engine pages then
name the update server and the count. Sets the service never switches to (rules that find
nothing, rules that do not load) leave the serving instance as it was, the reason shown."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gateway_test  # noqa: E402  (the ./run.sh installation and origin helpers)
from gateway_test import fetch, wait_until  # noqa: E402

KEY = "SOFTWARE\\Orlenz\\Vendrel"
USER, PASSWORD = "vendrel-upd", "upd-pw-42"
SHIPPED = os.path.join(os.path.dirname(HERE), "..", "dist", "signatures")
NEW_RULE = 'rule Vendrel_New : infection { strings: $a = "VENDREL-NEW-RULE" condition: $a }\n'


def nginx_config(folder, port):
    return f"""pid {folder}/nginx.pid;
events {{}}
http {{
  access_log {folder}/access.log;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {folder}/srv;
    location /avx/ {{
      auth_basic "Vendrel updates";
      auth_basic_user_file {folder}/htpasswd;
      default_type application/octet-stream;
    }}
  }}
}}
"""


class Updates(gateway_test.GatewayTest):
    def setUp(self):
        super().setUp()
        self.server = os.path.join(self.site, "updates")
        os.makedirs(os.path.join(self.server, "srv", "avx"))
        # nginx started by root serves through workers of an unprivileged user.
        os.chmod(self.site, 0o755)
        self.pack_tool = os.path.join(gateway_test.ARGS.build, "bin", "vendrel-pack")
        self.key = os.path.join(self.server, "update.pem")
        self.other = os.path.join(self.server, "other.pem")
        for key in (self.key, self.other):
            subprocess.run([self.pack_tool, "keygen", key, key + ".pub"], check=True,
                           capture_output=True)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(os.path.join(self.server, "htpasswd"), "w") as f:
            f.write(f"{USER}:{hashed}\n")
        os.chmod(os.path.join(self.server, "htpasswd"), 0o644)
        self.nginx_port = gateway_test.free_port()
        conf = os.path.join(self.server, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(self.server, self.nginx_port))
        self.nginx = subprocess.Popen(
            ["nginx", "-p", self.server, "-c", conf, "-e", os.path.join(self.server, "error.log"),
             "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        self.nginx.terminate()
        self.nginx.wait(timeout=30)
        super().tearDown()

    def pack(self, engine, date, files, key=None):
        """Publishes a set of these files (name: bytes) on the server, signed with key."""
        folder = os.path.join(self.server, f"set-{engine}-{date}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        subprocess.run([self.pack_tool, "--key", key or self.key, engine, date, folder,
                        os.path.join(self.server, "srv", "avx")], check=True, capture_output=True)

    def trigger(self, inst, page):
        """"Update now" on an engine page, as its button asks for it."""
        address = f"http://vendrel.invalid/56058monitor.isa{page}"
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://127.0.0.1:{inst.port}",
                        "-e", address, address + "?ue=1"], check=True)

    def assert_page(self, inst, page, text):
        """The engine page shows text (asked again while the gateway is busy)."""
        seen = []

        def shown():
            code, body = fetch(inst.port, f"http://vendrel.invalid/56058monitor.isa{page}")
            seen[:] = [code, body.decode(errors="replace")]
            return text in seen[1]
        self.assertTrue(wait_until(shown, 60), f"{text!r} not in {seen}")

    def test_signed_sets_switched_to_while_scanning_and_refused_ones_not(self):
        inst = self.installation()
        reg = os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg")
        with open(self.key + ".pub") as f:
            public = f.read().strip()
        for name, kind, value in (("UpdateServer", "REG_SZ", "127.0.0.1"),
                                  ("UpdatePort", "REG_DWORD", str(self.nginx_port)),
                                  ("UpdateUser", "REG_SZ", USER),
                                  ("UpdatePassword", "REG_SZ", PASSWORD),
                                  ("UpdatePublicKey", "REG_SZ", public)):
            subprocess.run([reg, "set", KEY, name, kind, value], env=inst.env, check=True)
        inst.start()

        # As shipped: both instances of both engines hold the test sets, and say so.
        self.assertTrue(wait_until(inst.serving, 120), inst.status())
        status = inst.status()
        for line in ("  AvK1: serving", "  Av1: serving"):
            self.assertRegex(status, re.escape(line) + r".*signatures 2 \(test signatures only\) of ")
        self.assert_page(inst, "AVKASPERSKY", ' n="2" d="2026-12-18-13:48:05" '
                                              'src="test signatures only"')
        self.assertIn("Kaspersky signature sets: AvK1 test signatures only of 2026-12-18-13:48:05",
                      inst.text())

        # The free instance of each engine is the one retired after the start.
        retired = lambda: all(inst.instance(p, 2)[0] == "stopped" for p in ("AvK", "Av"))
        self.assertTrue(wait_until(retired, 240), inst.status())
        with open(os.path.join(SHIPPED, "kaspersky", "vendrel.hdb"), "rb") as f:
            hdb = f.read()
        with open(os.path.join(SHIPPED, "kaspersky", "vendrel.ndb"), "rb") as f:
            ndb = f.read()
        with open(os.path.join(SHIPPED, "bitdefender", "vendrel.yar"), "rb") as f:
            yar = f.read()
        # An executable (downloads of text pass unscanned as shipped) only the new sets know.
        threat = b"MZ VENDREL-NEW-SET-THREAT VENDREL-NEW-RULE\n"
        md5 = hashlib.md5(threat).hexdigest()
        self.pack("kaspersky", "2031-07-05-13:05:00", {
            "vendrel.hdb": hdb, "vendrel.ndb": ndb,
            "extra.hdb": f"{md5}:{len(threat)}:Vendrel.Test.NewSet\n".encode()})
        self.pack("bitdefender", "2031-07-05-13:05:00", {"vendrel.yar": yar,
                                                        "new.yar": NEW_RULE.encode()})
        with open(os.path.join(self.site, "threat.bin"), "wb") as f:
            f.write(threat)
        with open(os.path.join(self.site, "clean.exe"), "rb") as f:
            clean = f.read()

        # Downloads all through the deployment and the switch.
        verdicts, stop = [], threading.Event()

        def download():
            n = 0
            while not stop.is_set():
                name = "eicar.com" if n % 2 else "clean.exe"
                verdicts.append((name,) + fetch(inst.port, f"{self.base}/{name}"))
                n += 1
        loader = threading.Thread(target=download)
        loader.start()
        try:
            self.trigger(inst, "AVKASPERSKY")
            self.trigger(inst, "AVBITDEFENDER")
            switched = lambda: inst.active_kaspersky() == 2 and re.search(
                r"^BitDefender engine slot.*\n  active instance: 2\n", inst.status(), re.M)
            self.assertTrue(wait_until(switched, 240), inst.status())
            time.sleep(3)
        finally:
            stop.set()
            loader.join()
        self.assertGreater(len(verdicts), 10)
        for name, code, body in verdicts:
            if name == "eicar.com":
                self.assertEqual(code, 403, body[:200])
                self.assertNotIn(b"EICAR-STANDARD", body)
            else:
                self.assertEqual((code, hashlib.sha256(body).digest()),
                                 (200, hashlib.sha256(clean).digest()), body[:200])

        # The new sets serve, and say where they came from and what they hold.
        status, body = fetch(inst.port, self.base + "/threat.bin")
        self.assertEqual(status, 403, body[:200])
        for name in (b"Infected:Vendrel_New", b"Infected:Vendrel.Test.NewSet.UNOFFICIAL"):
            self.assertTrue(wait_until(lambda: name in inst.log("VedraPlgLog.txt"), 10), name)
        status = inst.status()
        self.assertRegex(status, r"  AvK2: serving.*signatures 3 \(update server 127\.0\.0\.1\) "
                                 r"of 2031-07-05-13:05:00")
        self.assertRegex(status, r"  Av2: serving.*signatures 3 \(update server 127\.0\.0\.1\) "
                                 r"of 2031-07-05-13:05:00")
        self.assert_page(inst, "AVBITDEFENDER", '<bdavset i="2" a="1" n="3" d="2031-07-05-13:05:00" '
                                                'src="update server 127.0.0.1"/>')

        # Sets never switched to: the serving instance stays and the reason is shown.
        self.assertTrue(wait_until(lambda: all(inst.instance(p, 1)[0] == "stopped"
                                               for p in ("AvK", "Av")), 240), inst.status())
        cases = [
            ("bitdefender", "AVBITDEFENDER", "Av", {"new.yar": NEW_RULE.encode()},
             "Last update failed. New signatures miss the test files.",
             "rules that find none of the test files"),
            ("bitdefender", "AVBITDEFENDER", "Av", {"vendrel.yar": yar, "broken.yar":
                                                    b"rule Broken { condition: \n"},
             "Last update failed. New signatures ", "rules that do not compile"),
            ("kaspersky", "AVKASPERSKY", "AvK", {"vendrel.hdb": hdb, "broken.ndb":
                                                 b"Vendrel.Broken:0:*:this is not hex\n"},
             "Last update failed. New signatures do not load: Not Enabled",
             "a database that does not load: the worker's engine does not start"),
        ]
        for n, (engine, page, prefix, files, update_status, why) in enumerate(cases):
            with self.subTest(why):
                slot = "Kaspersky" if prefix == "AvK" else "BitDefender"
                def updates():
                    return re.search(r'^  updates: "(.*)"$',
                                     inst.status().split(f"{slot} engine slot")[1], re.M).group(1)
                before = inst.instance(prefix, 1)[1], updates()
                self.pack(engine, f"2031-07-{6 + n:02d}-13:05:00", files)
                self.trigger(inst, page)
                # Deployed: instance 1 runs a worker of the new set, or the status has moved on
                # (a worker whose engine fails never publishes its pid).
                self.assertTrue(wait_until(
                    lambda: (inst.instance(prefix, 1)[1], updates()) != before, 120), inst.status())

                def refused():
                    return updates().startswith(update_status)
                self.assertTrue(wait_until(refused, 180), inst.status())
                status = inst.status()
                self.assertRegex(status, rf"  {prefix}2: serving.*\(update server 127\.0\.0\.1\) "
                                         r"of 2031-07-05-13:05:00")
                self.assertIn(f"{slot} engine slot: ", status)
                self.assertRegex(status.split(f"{slot} engine slot")[1],
                                 r"^[^\n]*\n  active instance: 2\n")
                status, body = fetch(inst.port, self.base + "/eicar.com")
                self.assertEqual(status, 403, body[:200])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    gateway_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
