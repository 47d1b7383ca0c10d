#!/usr/bin/env python3
"""Site rating through ./run.sh: with rating on, pages of three local sites listed in different
categories are fetched through the proxy, the service's rating threads run the shipped
SiteJudge.js over the category lists, and each site's record in the site history carries its
rating."""
import argparse
import functools
import http.server
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import gateway_test  # noqa: E402  (the ./run.sh installation and origin helpers)

# The site history store: a record count, then records of 1,724 bytes from position 0.
SITE_HISTORY_SIZE = 5298880
RECORD_SIZE = 1724
RATING_CODE_AT = 1581
RATING_TEXT_AT = 1582

SITES = {
    # address: (category list, expected code, expected text)
    "127.0.0.2": ("News", 5, "5 [News]"),
    "127.0.0.3": ("Sports", 5, "5 [Sports]"),
    "127.0.0.4": ("Malware", 7, "7 [Malware] blocked category"),
}


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def site_ratings(namespace):
    """host -> (code, text) from the site history section of the namespace."""
    ratings = {}
    for name in gateway_test.shm_objects(namespace):
        path = os.path.join("/dev/shm", name)
        if os.path.getsize(path) != 2 * SITE_HISTORY_SIZE:
            continue
        with open(path, "rb") as f:
            data = f.read(SITE_HISTORY_SIZE)
        count = min(struct.unpack_from("<I", data, 0)[0], 3071)
        for position in range(1, count + 1):
            record = data[4 + position * RECORD_SIZE:4 + (position + 1) * RECORD_SIZE]
            host = record[:129].split(b"\0", 1)[0].decode()
            text = record[RATING_TEXT_AT:RATING_TEXT_AT + 130].split(b"\0", 1)[0].decode()
            ratings[host] = (record[RATING_CODE_AT], text)
    return ratings


class Ratings(gateway_test.GatewayTest):
    def test_sites_of_three_categories_are_rated(self):
        inst = self.installation()
        product = os.path.join(inst.root, "opt", "vendrel")
        # The administrator's lists and rating switched on, before the first start.
        os.makedirs(os.path.join(product, "categories"))
        for address, (category, _, _) in SITES.items():
            with open(os.path.join(product, "categories", category + ".txt"), "w") as f:
                f.write(f"# {category}\n{address}\n")
        reg = os.path.join(gateway_test.ARGS.build, "bin", "vendrel-reg")
        subprocess.run([reg, "set", "SOFTWARE\\Orlenz\\Vendrel", "ActiveSiteChecking",
                        "REG_DWORD", "2"], env=inst.env, check=True)
        origins = []
        for address in SITES:
            server = gateway_test.Origin((address, 0), functools.partial(Quiet, directory=self.site))
            gateway_test.threading.Thread(target=server.serve_forever, daemon=True).start()
            origins.append(server)
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
        with open(os.path.join(self.site, "index.html"), "w") as f:
            f.write("<html><body>a page</body></html>\n")
        inst.start()

        for server in origins:
            address, port = server.server_address
            status, _ = gateway_test.fetch(inst.port, f"http://{address}:{port}/index.html")
            self.assertEqual(status, 200, address)

        def rated():
            got = site_ratings(inst.effective_namespace())
            return all(got.get(a, (0, ""))[0] not in (0, 1) for a in SITES)
        self.assertTrue(gateway_test.wait_until(rated, 60),
                        f"{site_ratings(inst.effective_namespace())}\n{inst.text()}")
        got = site_ratings(inst.effective_namespace())
        for address, (_, code, text) in SITES.items():
            self.assertEqual(got[address][0], code, address)
            self.assertTrue(got[address][1].startswith(text), f"{address}: {got[address][1]}")
        self.assertIn(b"SiteChecking site:127.0.0.4", inst.log("VedraSrvLog.txt"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    gateway_test.ARGS = args
    unittest.main(argv=[sys.argv[0]] + rest)
