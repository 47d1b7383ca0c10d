#!/usr/bin/env python3
"""Fresh random downloads through a ./run.sh installation (vendrel-proxy with the plug-in, the
service and its workers), one at a time and 7 at once, with each engine alone and with both:
how long a held download takes against fetching it straight from the origin. Uses the
installation helper of tests/gateway. Run by hand, never a test:
    bench/kaspersky/proxy_bench.py [--build build] [--mib 20] [--rounds 3] [--kav-scanners N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "gateway"))
import gateway_test as gw  # noqa: E402

AT_ONCE = 7
ENGINES = {  # [AvSCANNER] ScanOn, [AvKSCANNER] ScanOn
    "kaspersky": (0, 1),
    "bitdefender": (1, 0),
    "both": (1, 1),
}


class Checks:
    """What the installation helper asks of a test case."""

    def assertTrue(self, ok, message=""):
        if not ok:
            raise RuntimeError(message)


def fresh_files(folder, count, mib, tag):
    names = []
    for i in range(count):
        name = f"{tag}-{i}.exe"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"MZ" + os.urandom(mib * 1024 * 1024 - 2))
        names.append(name)
    return names


def curl(url, proxy_port=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "600"]
    if proxy_port:
        args += ["-x", f"http://127.0.0.1:{proxy_port}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=False)
    if out.stdout != "200":
        raise RuntimeError(f"{url}: {out.stdout} {out.stderr}")


def timed(urls, proxy_port, parallel):
    """Seconds for fetching every URL, parallel at a time."""
    start = time.monotonic()
    if parallel == 1:
        for url in urls:
            curl(url, proxy_port)
    else:
        threads = [threading.Thread(target=curl, args=(u, proxy_port)) for u in urls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--mib", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kav-scanners", type=int, default=0,
                        help="KaParallelScanners to set (0: what the installation ships)")
    args = parser.parse_args()
    gw.ARGS = argparse.Namespace(repo=REPO, build=os.path.abspath(args.build))
    site = tempfile.mkdtemp(prefix="vendrel-bench-site-")
    origin = gw.serve_folder(site)
    base = f"http://127.0.0.1:{origin.server_address[1]}"
    results = {}
    try:
        for label, (bd, kav) in ENGINES.items():
            inst = gw.Installation(Checks())
            try:
                # Logs off, as shipped; only the engines asked for.
                subprocess.run([os.path.join(gw.ARGS.build, "bin", "vendrel-reg"), "set",
                                "SOFTWARE\\Orlenz\\Vendrel", "debug", "REG_DWORD", "0"],
                               env=inst.env, check=True)
                if args.kav_scanners:
                    subprocess.run([os.path.join(gw.ARGS.build, "bin", "vendrel-reg"), "set",
                                    "SOFTWARE\\Orlenz\\Vendrel", "KaParallelScanners",
                                    "REG_DWORD", str(args.kav_scanners)], env=inst.env, check=True)
                product = os.path.join(inst.root, "opt", "vendrel")
                os.makedirs(product, exist_ok=True)
                with open(os.path.join(REPO, "dist", "VedraCfg.txt")) as f:
                    config = f.read()
                config = config.replace("[AvSCANNER]\n", "[AvSCANNER]\nScanOn=%d\n" % bd, 1)
                config = config.replace("[AvKSCANNER]\n", "[AvKSCANNER]\nScanOn=%d\n" % kav, 1)
                with open(os.path.join(product, "VedraCfg.txt"), "w") as f:
                    f.write(config)
                inst.start()
                rows = results.setdefault(label, {"direct1": [], "proxy1": [], "direct7": [],
                                                  "proxy7": []})
                for r in range(args.rounds):
                    for parallel, key in ((1, "1"), (AT_ONCE, "7")):
                        names = fresh_files(site, AT_ONCE, args.mib, f"{label}{r}x{key}")
                        urls = [f"{base}/{n}" for n in names]
                        rows["direct" + key].append(timed(urls, None, parallel))
                        # Fresh bytes for the proxy too: nothing is scanned twice.
                        names = fresh_files(site, AT_ONCE, args.mib, f"{label}{r}y{key}")
                        urls = [f"{base}/{n}" for n in names]
                        rows["proxy" + key].append(timed(urls, inst.port, parallel))
                        for n in os.listdir(site):
                            os.unlink(os.path.join(site, n))
            finally:
                inst.close()
    finally:
        origin.shutdown()
        shutil.rmtree(site, ignore_errors=True)

    total = AT_ONCE * args.mib
    print(f"{AT_ONCE} fresh downloads of {args.mib} MiB per mode and round, {args.rounds} rounds; "
          "best round")
    print(f"{'engines':<12} {'direct 1 s':>11} {'proxy 1 s':>10} {'held 1 s':>9} "
          f"{'direct 7 MiB/s':>15} {'proxy 7 MiB/s':>14}")
    for label, rows in results.items():
        d1 = min(rows["direct1"]) / AT_ONCE
        p1 = min(rows["proxy1"]) / AT_ONCE
        d7 = total / min(rows["direct7"])
        p7 = total / min(rows["proxy7"])
        print(f"{label:<12} {d1:>11.3f} {p1:>10.3f} {p1 - d1:>9.3f} {d7:>15.1f} {p7:>14.1f}")
    print("held: what one download takes through the proxy beyond fetching it straight "
          "(buffering, the temp file, the scan wait)")


if __name__ == "__main__":
    main()
