"""Processes and clients for the proxy's end-to-end tests: the local origins, vendrel-proxy in a
temporary root, curl, raw sockets, and the contract filter's notification log.

Every process started here is stopped by the object that started it (stop() or the test's
cleanup). Only loopback addresses and ".invalid" names are ever used."""
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import origin  # noqa: E402

BIN_DIR = None  # set by the test program from its --bin argument
WAIT = 30.0  # generous bound for anything the tests wait for


def bin_path(name):
    return os.path.join(BIN_DIR, name)


def free_port():
    """A loopback port nobody listens on, for a program started later to listen on. It lies below
    the kernel's range for outgoing connections' own ports: a port from that range can be taken
    by any connection of a test running beside this one before the program binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low > 11000:
        for _ in range(200):
            port = random.randrange(10000, low)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process exited with %s before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def stop_process(proc, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Origin:
    """The plain HTTP origin of origin.py, in its own process."""

    def __init__(self, tls=None):
        """tls: (certificate file, key file) to serve over TLS instead."""
        self.scheme = "https" if tls else "http"
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "origin.py")] +
                                     (["--tls", tls[0], tls[1]] if tls else []),
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            stop_process(self.proc)
            raise RuntimeError("origin did not start: %r" % line)
        self.port = int(line.split()[1])

    def url(self, path, host="127.0.0.1"):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


class TlsOrigin:
    """openssl s_server with a throw-away self-signed certificate, serving files of its folder."""

    FILE_NAME = "tunnel.txt"
    FILE_BODY = b"bytes that crossed the tunnel\n" * 100

    def __init__(self, folder, accept="127.0.0.1:0"):
        self.folder = os.path.join(folder, "tls")
        os.makedirs(self.folder, exist_ok=True)
        key = os.path.join(self.folder, "key.pem")
        cert = os.path.join(self.folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=WAIT)
        with open(os.path.join(self.folder, self.FILE_NAME), "wb") as f:
            f.write(self.FILE_BODY)
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", accept, "-cert", cert,
                                      "-key", key, "-WWW"],
                                     cwd=self.folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.port = None
        started = threading.Event()

        def drain():  # reads the port from "ACCEPT 127.0.0.1:<port>", then keeps the pipe empty
            for line in self.proc.stdout:
                if self.port is None and line.startswith("ACCEPT"):
                    # A port that was asked for is not repeated ("ACCEPT" alone).
                    self.port = int((line.strip() if ":" in line else accept).rsplit(":", 1)[1])
                    started.set()
            started.set()

        threading.Thread(target=drain, daemon=True).start()
        started.wait(WAIT)
        if self.port is None:
            self.stop()
            raise RuntimeError("openssl s_server did not start")

    def stop(self):
        stop_process(self.proc)


FILTER_GUID = "{5C0A7E11-6C1D-4E55-9B1E-0C0DE7E57F11}"


class Proxy:
    """vendrel-proxy in a temporary VENDREL_ROOT with its own configuration folder.

    settings: proxy.conf keys (None keeps a key's built-in default); files: further configuration files (name -> text); users: name ->
    password, added with "vendrel-proxy adduser"; filter_mode: the contract filter's mode (None:
    no filter loaded); plugin: load the real VedraPlg.so as well, with its product folder under
    the root (default settings; plugin_debug: the registry value "debug"; plugin_config: a
    function that changes the text of its VedraCfg.txt; plugin_registry: further registry values
    of the product key, name -> (kind, data))."""

    def __init__(self, settings=None, files=None, users=None, filter_mode="record", plugin=False,
                 plugin_debug=0, plugin_config=None, plugin_registry=None):
        self.root = tempfile.mkdtemp(prefix="vendrel-proxytest-")
        self.namespace = "proxytest-%d-%s" % (os.getpid(), os.path.basename(self.root))
        self.conf_dir = os.path.join(self.root, "etc", "vendrel-proxy")
        self.filter_dir = os.path.join(self.root, "var", "lib", "contract-filter")
        os.makedirs(self.conf_dir)
        os.makedirs(self.filter_dir)
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env["VENDREL_ROOT"] = self.root
        self.env["VENDREL_NAMESPACE"] = self.namespace
        # The origins are on loopback, TLS ones on ports of their own.
        conf = {"access_log": "access.log", "local_destinations": "allow",
                "connect_ports": "443, 1024-65535"}
        conf.update(settings or {})
        conf = {key: value for key, value in conf.items() if value is not None}  # None: the default
        all_files = {"proxy.conf": "".join("%s = %s\n" % kv for kv in conf.items())}
        if filter_mode:
            all_files["webfilters"] = "%s\t1\thigh\t%s\tContract filter\n" % (
                FILTER_GUID, bin_path("ContractFilter.so"))
            self.set_mode(filter_mode)
        all_files.update(files or {})
        for name, text in all_files.items():
            with open(os.path.join(self.conf_dir, name), "w") as f:
                f.write(text)
        for name, password in (users or {}).items():
            subprocess.run([bin_path("vendrel-proxy"), "adduser", "--config", self.conf_dir, name],
                           input=(password + "\n").encode(), env=self.env, check=True,
                           capture_output=True, timeout=WAIT)
        self.log_path = os.path.join(self.root, "proxy.out")
        self.out = open(self.log_path, "wb")
        command = [bin_path("vendrel-proxy"), "--listen", "127.0.0.1:0"]
        if plugin:
            self.install_plugin(plugin_debug, plugin_config, plugin_registry)
            command += ["--filter", bin_path("VedraPlg.so")]
        self.proc = subprocess.Popen(command,
                                     env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.monotonic() + WAIT
        while self.port is None and time.monotonic() < deadline and self.alive():
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.output())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            text = self.output()
            self.cleanup()
            raise RuntimeError("vendrel-proxy did not start:\n" + text)

    PRODUCT_KEY = "SOFTWARE\\Orlenz\\Vendrel"

    def install_plugin(self, debug, change_config=None, registry=None):
        """The plug-in's product folder and registry values, as scripts/install-root lays them."""
        self.product = os.path.join(self.root, "opt", "vendrel")
        for sub in ("debuglogs", "Proc"):
            os.makedirs(os.path.join(self.product, sub), exist_ok=True)
        with open(os.path.join(HERE, "..", "..", "dist", "VedraCfg.txt")) as f:
            config = f.read()  # scanning on, as shipped
        with open(os.path.join(self.product, "VedraCfg.txt"), "w") as f:
            f.write(change_config(config) if change_config else config)
        values = [("Path", "REG_SZ", self.product), ("debug", "REG_DWORD", str(debug)),
                  ("ScanningDirectory", "REG_SZ", os.path.join(self.product, "Proc"))]
        values += [(name, kind, data) for name, (kind, data) in (registry or {}).items()]
        for name, kind, data in values:
            subprocess.run([bin_path("vendrel-reg"), "set", self.PRODUCT_KEY, name, kind, data],
                           env=self.env, check=True, capture_output=True, timeout=WAIT)

    def set_mode(self, mode):
        """Selects the contract filter's mode for connections opened from now on."""
        with open(os.path.join(self.filter_dir, "control"), "w") as f:
            f.write("mode=%s\n" % mode)

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def access_log(self):
        return read_file(os.path.join(self.conf_dir, "access.log")).decode("utf-8", "replace")

    def stop(self):
        stop_process(self.proc)
        self.out.close()
        return self.proc.returncode

    def cleanup(self):
        if not self.out.closed:
            self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # The contract filter's records.
    def notifications(self):
        path = os.path.join(self.filter_dir, "notifications.log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # a line still being written
                fields = {}
                for part in line.rstrip("\n").split("\t"):
                    key, _, value = part.partition("=")
                    fields[key] = value
                out.append(fields)
        return out

    def connection_records(self, conn):
        return [n for n in self.notifications() if n.get("conn") == str(conn)]

    def saved(self, conn, direction):
        return read_file(os.path.join(self.filter_dir, "conn-%s.%s" % (conn, direction)))

    def conn_by_read(self, part, timeout=WAIT):
        """The connection whose saved client bytes hold part."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for name in os.listdir(self.filter_dir):
                if name.endswith(".read") and part in read_file(os.path.join(self.filter_dir, name)):
                    return name[len("conn-"):-len(".read")]
            time.sleep(0.05)
        return None

    def wait_notifications(self, predicate, timeout=WAIT):
        """Waits until predicate(records) is true; returns the records either way."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.notifications()
            if predicate(records) or time.monotonic() > deadline:
                return records
            time.sleep(0.05)


def curl(proxy, url, *args, timeout=WAIT * 4):
    """Runs the real curl through the proxy; returns (status code, headers text, body bytes)."""
    tmp = tempfile.mkdtemp(prefix="vendrel-curl-")
    try:
        head = os.path.join(tmp, "head")
        body = os.path.join(tmp, "body")
        cmd = ["curl", "-sS", "--proxy", "http://127.0.0.1:%d" % proxy.port, "--noproxy", "",
               "-D", head, "-o", body, "-w", "%{http_code}", "--max-time", str(int(timeout))]
        cmd += list(args) + [url]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        done = subprocess.run(cmd, capture_output=True, timeout=timeout + 10, env=env)
        code = int(done.stdout.decode().strip() or "0")
        return code, read_file(head).decode("latin-1"), read_file(body)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def read_file(path):
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def connect(proxy, timeout=WAIT):
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)


def read_until_closed(sock, limit=64 * 1024 * 1024):
    """Everything the peer sends until it closes; a peer that never closes fails the test."""
    data = bytearray()
    while len(data) < limit:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError("the proxy did not close the connection; received %r" % bytes(data[:300]))
        if not piece:
            break
        data += piece
    return bytes(data)


class Response:
    def __init__(self, status, reason, headers, body, raw_header):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (lower-case name, value)
        self.body = body
        self.raw_header = raw_header

    def header(self, name):
        for k, v in self.headers:
            if k == name.lower():
                return v
        return None


class Reader:
    """Reads HTTP/1.1 responses from one socket, one after the other."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.closed = False

    def _fill(self):
        if self.closed:
            return False
        piece = self.sock.recv(65536)
        if not piece:
            self.closed = True
            return False
        self.buf += piece
        return True

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._fill():
                raise EOFError("connection closed in a header")
        i = self.buf.index(b"\r\n")
        line = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise EOFError("connection closed after %d of %d body bytes" % (len(self.buf), n))
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def response(self, head_request=False):
        while True:
            raw = bytearray()
            status_line = self._line()
            raw += status_line + b"\r\n"
            headers = []
            while True:
                line = self._line()
                raw += line + b"\r\n"
                if not line:
                    break
                name, _, value = line.decode("latin-1").partition(":")
                headers.append((name.strip().lower(), value.strip()))
            parts = status_line.decode("latin-1").split(" ", 2)
            status = int(parts[1])
            if 100 <= status < 200 and status != 101:
                continue  # interim response
            break
        resp = Response(status, parts[2] if len(parts) > 2 else "", headers, b"", bytes(raw))
        if head_request or status in (204, 304):
            return resp
        te = (resp.header("transfer-encoding") or "").lower()
        if "chunked" in te:
            body = bytearray()
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size)
                self._line()
            resp.body = bytes(body)
        elif resp.header("content-length") is not None:
            resp.body = self._exact(int(resp.header("content-length")))
        else:
            while self._fill():
                pass
            resp.body = bytes(self.buf)
            self.buf.clear()
        return resp


def request(method, url, headers=(), body=b""):
    """An absolute-form request as a client of a forward proxy writes it."""
    host = url.split("/")[2]
    lines = ["%s %s HTTP/1.1" % (method, url), "Host: %s" % host]
    lines += ["%s: %s" % h for h in headers]
    if body and not any(h[0].lower() in ("content-length", "transfer-encoding") for h in headers):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def wait_closed(sock, timeout=WAIT):
    """True when the peer closes the connection within timeout (data before the close is read)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if ready:
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
    return False


def main():
    """Runs the calling script's tests: --bin BUILD/bin, then unittest's own arguments."""
    import argparse
    import unittest
    global BIN_DIR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN_DIR = os.path.abspath(args.bin)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
