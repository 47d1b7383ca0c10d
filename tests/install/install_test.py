#!/usr/bin/python3
"""scripts/install and scripts/uninstall in a throw-away VENDREL_ROOT (needs root).

install, a second install, an upgrade over changed settings, the installed proxy started as
the service account (its shared-memory objects), uninstall, a second uninstall, then install
with --mail against a real SMTP server and uninstall --purge.
"""
import argparse
import glob
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
GUID = "{433510BF-C4C7-4d1c-9748-4AB727ACD2CA}"
ACCOUNT = "vendrel"


def run(script, *args, env=None, check=True):
    p = subprocess.run([os.path.join(ARGS.repo, "scripts", script), *args], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if check and p.returncode != 0:
        raise AssertionError("%s %s failed (%d):\n%s" % (script, " ".join(args), p.returncode, p.stdout))
    return p


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def acl_other(path):
    """The 'other' and 'default:other' entries of a path's ACL."""
    out = subprocess.run(["getfacl", "-p", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    return [l for l in out.splitlines() if l.startswith("other::")]


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vendrel-install-")
        os.chmod(self.root, 0o755)
        self.product = self.root + "/opt/vendrel"
        self.units = self.root + "/etc/systemd/system"
        self.env = dict(os.environ, VENDREL_ROOT=self.root, BUILD_DIR=ARGS.build)
        self.env.pop("VENDREL_NAMESPACE", None)
        for name in list(self.env):
            if "proxy" in name.lower():
                del self.env[name]

    def tearDown(self):
        run("uninstall", "--purge", env=self.env, check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def check_installed(self):
        for name in ["QvxSrv", "QvxAvKScan", "VedraPlg.so", "vendrel-proxy", "vendrel-register",
                     "GrantLogonRight", "Install.so", "AvK1/kavssdi.so", "AvK2/kasperskyss.txt",
                     # the versions every update check compares with: without them none deploys
                     "kasperskyss.txt", "bitdefender.txt",
                     "VedraCfg.txt", "DownloadingPage.html"]:
            self.assertTrue(os.path.exists(os.path.join(self.product, name)), name)
        qvx = read(self.units + "/QvxSrv.service")
        proxy = read(self.units + "/vendrel-proxy.service")
        self.assertIn('ExecStart="%s/QvxSrv"' % self.product, qvx)
        self.assertIn("User=%s\n" % ACCOUNT, qvx)
        self.assertIn('ExecStart="%s/vendrel-proxy"' % self.product, proxy)
        self.assertIn("User=%s\n" % ACCOUNT, proxy)
        for unit in (qvx, proxy):
            self.assertIn("Restart=on-failure\n", unit, "a killed program comes back")
        if shutil.which("systemd-analyze"):
            p = subprocess.run(["systemd-analyze", "verify", self.units + "/QvxSrv.service",
                                self.units + "/vendrel-proxy.service"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual((p.returncode, p.stdout), (0, ""))
        # A gateway's proxy reaches no other service of its own machine.
        self.assertIn("local_destinations = deny\n", read(self.root + "/etc/vendrel-proxy/proxy.conf"))
        webfilters = read(self.root + "/etc/vendrel-proxy/webfilters")
        self.assertIn(GUID + "\t1\thigh\t%s/VedraPlg.so" % self.product, webfilters)
        uid = int(subprocess.check_output(["id", "-u", ACCOUNT]))
        self.assertIn("S-1-22-1-%d\tSeServiceLogonRight\t%s\n" % (uid, ACCOUNT),
                      read(self.root + "/etc/vendrel/rights"))

        # Nothing world-writable; the registry, the proxy's configuration and the scanning folder
        # only for root, the account and the group.
        writable = []
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                if not stat.S_ISLNK(st.st_mode) and st.st_mode & stat.S_IWOTH:
                    writable.append(path)
        self.assertEqual(writable, [])
        group = int(subprocess.check_output(["getent", "group", ACCOUNT]).split(b":")[2])
        private = [self.root + "/etc/vendrel", self.root + "/etc/vendrel-proxy", self.product + "/Proc",
                   self.root + "/var/log/vendrel-proxy", self.root + "/var/lib/vendrel"]
        for top in private:
            for path in [top] + glob.glob(top + "/**", recursive=True):
                st = os.lstat(path)
                self.assertEqual(st.st_mode & 0o007, 0, path)
                self.assertEqual(st.st_gid, group, path)
                self.assertIn(acl_other(path), (["other::---"], []), path)
        self.assertEqual(os.stat(self.product + "/Proc").st_uid, uid)
        self.assertEqual(os.stat(self.product + "/debuglogs").st_uid, uid)
        self.assertEqual(os.stat(self.root + "/var/lib/vendrel").st_uid, uid, "the lock files' folder")

    def test_install_again_upgrade_uninstall(self):
        out = run("install", env=self.env).stdout
        self.assertIn("Vendrel is installed in %s." % self.product, out)
        self.assertIn("systemd does not manage this root", out)
        self.check_installed()

        out = run("install", env=self.env).stdout
        self.assertIn("Nothing changed: Vendrel is installed in %s and up to date." % self.product, out)

        # An upgrade keeps the administrator's settings.
        with open(self.product + "/VedraCfg.txt", "a") as f:
            f.write("; kept by the administrator\n")
        reg = [self.product + "/vendrel-reg"]
        subprocess.check_call(reg + ["set", "SOFTWARE\\Orlenz\\Vendrel", "debug", "REG_DWORD", "1"],
                              env=self.env)
        run("install", env=self.env)
        self.assertIn("; kept by the administrator\n", read(self.product + "/VedraCfg.txt"))
        self.assertEqual(subprocess.check_output(reg + ["get", "SOFTWARE\\Orlenz\\Vendrel", "debug"],
                                                 env=self.env, text=True).strip(), "1")

        # The key updates are signed with, from vendrel-pack keygen; once set, a run with it
        # changes nothing, and a file that is no such key stops the install.
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        subprocess.check_call([os.path.join(ARGS.build, "bin", "vendrel-pack"),
                               "keygen", keys + "/update.key", keys + "/update.pub"], env=self.env)
        out = run("install", "--update-key", keys + "/update.pub", env=self.env).stdout
        self.assertIn("UpdatePublicKey (set)", out)
        with open(keys + "/update.pub") as f:
            self.assertIn(f.read().strip(), subprocess.check_output(
                reg + ["get", "SOFTWARE\\Orlenz\\Vendrel", "UpdatePublicKey"], env=self.env, text=True))
        self.assertIn("Nothing changed", run("install", "--update-key", keys + "/update.pub", env=self.env).stdout)
        self.assertNotEqual(run("install", "--update-key", keys + "/update.key", env=self.env,
                                check=False).returncode, 0)

        self.check_shared_memory()

        out = run("uninstall", env=self.env).stdout
        self.assertIn("settings, logs and signature sets are kept", out)
        for gone in [self.units + "/QvxSrv.service", self.units + "/vendrel-proxy.service",
                     self.product + "/QvxSrv", self.product + "/VedraPlg.so", self.product + "/AvK1/kavssdi.so"]:
            self.assertFalse(os.path.exists(gone), gone)
        for kept in [self.product + "/VedraCfg.txt", self.product + "/debuglogs",
                     self.product + "/AvK1/kasperskyss.txt", self.root + "/etc/vendrel/registry"]:
            self.assertTrue(os.path.exists(kept), kept)
        self.assertNotIn(GUID, read(self.root + "/etc/vendrel-proxy/webfilters"))
        self.assertNotIn("SeServiceLogonRight\t" + ACCOUNT, read(self.root + "/etc/vendrel/rights"))
        self.assertIn("Nothing to remove", run("uninstall", env=self.env).stdout)

        # Installed again over the kept settings, then purged.
        run("install", env=self.env)
        self.assertIn("; kept by the administrator\n", read(self.product + "/VedraCfg.txt"))
        run("uninstall", "--purge", env=self.env)
        for gone in [self.product, self.root + "/etc/vendrel", self.root + "/etc/vendrel-proxy",
                     self.root + "/var/lib/vendrel"]:
            self.assertFalse(os.path.exists(gone), gone)

    def check_shared_memory(self):
        """The installed proxy, run as the account, makes its objects for the product only; a
        second one on the same root refuses to start."""
        ns = "installtest%d-" % os.getpid()
        env = dict(self.env, VENDREL_NAMESPACE=ns)
        as_account = ["setpriv", "--reuid=" + ACCOUNT, "--regid=" + ACCOUNT, "--init-groups",
                      self.product + "/vendrel-proxy", "--listen", "127.0.0.1:0"]
        proxy = subprocess.Popen(as_account, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        try:
            seen = ""
            while "listening on" not in seen:
                line = proxy.stdout.readline()
                self.assertTrue(line, "the proxy ended before listening:\n" + seen)
                seen += line
            second = subprocess.run(as_account, env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual((second.returncode, second.stderr),
                             (1, "vendrel-proxy: already running (pid %d)\n" % proxy.pid))
            objects = glob.glob("/dev/shm/vendrel" + ns + "*")
            self.assertTrue(objects, "the plug-in made its objects")
            for path in objects:
                st = os.stat(path)
                self.assertEqual(st.st_mode & 0o007, 0, path)
                self.assertIn(acl_other(path), (["other::---"], []), path)
        finally:
            proxy.send_signal(signal.SIGTERM)
            try:
                proxy.communicate(timeout=60)  # also closes its output
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.communicate()
        self.assertEqual(proxy.returncode, 0)
        self.assertEqual(glob.glob("/dev/shm/vendrel" + ns + "*"), [])

    def test_logrotate_rotates_and_every_program_reopens_its_logs(self):
        """logrotate -f with the installed configuration, while the installed proxy and service
        (with its workers) run as the account: each log is renamed and its program goes on in a
        new file of the old name."""
        if not shutil.which("logrotate"):
            self.skipTest("logrotate is not installed (scripts/setup installs it)")
        run("install", env=self.env)
        subprocess.check_call([self.product + "/vendrel-reg", "set", "SOFTWARE\\Orlenz\\Vendrel", "debug",
                               "REG_DWORD", "1"], env=self.env)
        env = dict(self.env, VENDREL_NAMESPACE="rotatetest%d-" % os.getpid())
        as_account = ["setpriv", "--reuid=" + ACCOUNT, "--regid=" + ACCOUNT, "--init-groups"]
        out = open(self.root + "/programs.out", "w")
        service = subprocess.Popen(as_account + [self.product + "/QvxSrv", "-debug"], env=env,
                                   stdout=out, stderr=subprocess.STDOUT)
        proxy = None
        logs = self.product + "/debuglogs/"
        access = self.root + "/var/log/vendrel-proxy/access.log"
        try:
            # The service makes the channel the plug-in opens: it comes first, as in run.sh.
            deadline = time.monotonic() + 90
            while "started successfully" not in read(self.root + "/programs.out"):
                self.assertIsNone(service.poll(), read(self.root + "/programs.out"))
                self.assertLess(time.monotonic(), deadline, read(self.root + "/programs.out"))
                time.sleep(0.1)
            proxy = subprocess.Popen(as_account + [self.product + "/vendrel-proxy", "--listen", "127.0.0.1:0"],
                                     env=env, stdout=subprocess.PIPE, stderr=out, text=True)
            port = None
            while port is None:
                line = proxy.stdout.readline()
                self.assertTrue(line, "the proxy ended before listening:\n" + read(self.root + "/programs.out"))
                if line.startswith("listening on"):
                    port = int(line.rsplit(":", 1)[1])

            def ask(name):  # a name under .invalid: answered by the proxy itself, logged
                subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30", "--noproxy", "",
                                "--proxy", "http://127.0.0.1:%d" % port, "http://%s.invalid/" % name],
                               timeout=60)

            def wait_for(condition, what):
                deadline = time.monotonic() + 90
                while not condition():
                    self.assertLess(time.monotonic(), deadline, what + "\n" + read(self.root + "/programs.out"))
                    time.sleep(0.1)

            def holds(path, text):
                return os.path.exists(path) and text in read(path)

            ask("before-rotation")
            wait_for(lambda: holds(access, "before-rotation"), "no access log line")
            names = ["VedraPlgLog.txt", "VedraSrvLog.txt", "Av1KScan.txt", "Av2KScan.txt"]
            wait_for(lambda: all(os.path.exists(logs + name) for name in names), "a debug log is missing")

            p = subprocess.run(["logrotate", "-f", "-s", self.root + "/logrotate.state",
                                self.root + "/etc/logrotate.d/vendrel"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual((p.returncode, p.stdout), (0, ""))
            self.assertTrue(holds(access + ".1", "before-rotation"))
            wait_for(lambda: os.path.exists(access), "the proxy did not reopen its access log")
            ask("after-rotation")
            wait_for(lambda: holds(access, "after-rotation"), "no line in the new access log")
            self.assertNotIn("before-rotation", read(access))
            self.assertNotIn("after-rotation", read(access + ".1"))
            # The plug-in reopens its trace file; the service and each worker write a line there.
            wait_for(lambda: os.path.exists(logs + "VedraPlgLog.txt"), "the plug-in did not reopen its log")
            for name in names[1:]:
                with self.subTest(name):
                    wait_for(lambda: holds(logs + name, "Log file reopened."), name + " was not reopened")
                    self.assertIn("Started", read(logs + name + ".1"))
            self.assertIsNone(proxy.poll())
            self.assertIsNone(service.poll())
        finally:
            for program in (proxy, service):
                if program is None:
                    continue
                program.send_signal(signal.SIGTERM)
                try:
                    program.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    program.kill()
                    program.wait()
            if proxy:
                proxy.stdout.close()
            out.close()
            # What is left of the installation's workers.
            for exe in glob.glob("/proc/[0-9]*/exe"):
                try:
                    if os.readlink(exe).startswith(self.product + "/"):
                        os.kill(int(exe.split("/")[2]), signal.SIGKILL)
                except OSError:
                    pass

    def test_mail_settings_are_tried_and_kept(self):
        folder = tempfile.mkdtemp(prefix="vendrel-install-smtp-")
        smtp = subprocess.Popen(["/usr/bin/python3", ARGS.repo + "/platform/mail/smtp_test_server.py", folder],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = smtp.stdout.readline().split()[1]
            run("install", "--mail", "127.0.0.1", port, "gateway@vendrel.test", "admin@vendrel.test", env=self.env)
            config = read(self.product + "/VedraCfg.txt")
            section = config[config.index("[Notifications]"):].split("\n[")[0].splitlines()
            for line in ["SMTPServer=127.0.0.1", "SMTPPort=" + port, "MailFromAddress=gateway@vendrel.test",
                         "AdminEmailAddress=admin@vendrel.test"]:
                self.assertIn(line, section)
            self.assertTrue(os.path.exists(folder + "/1.env"), "the test message arrived")
            # Settings that do not work are refused and change nothing.
            p = run("install", "--mail", "127.0.0.1", port, "gateway@vendrel.test", "rejected@vendrel.test",
                    env=self.env, check=False)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("the mail settings do not work", p.stdout)
            self.assertIn("AdminEmailAddress=admin@vendrel.test\n", read(self.product + "/VedraCfg.txt"))
        finally:
            smtp.stdin.close()
            smtp.terminate()
            smtp.wait(timeout=30)
            smtp.stdout.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: scripts/install needs root")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
