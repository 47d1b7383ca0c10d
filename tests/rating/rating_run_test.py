#!/usr/bin/env python3
"""Site rating through ./run.sh: with rating on, pages of three local sites listed in different
categories are fetched through the proxy, the service's rating threads run the shipped
SiteJudge.js over the category lists, and each site's record in the site history and the URL
History page carry its rating; a site rated "7 [Malware]" is refused, goes to the proxy's
"Malware" destination set, is denied by the proxy's rule from then on and is listed in the
blocked-request log."""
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


def fetch_with_headers(proxy_port, url):
    """(status, headers, body) of a GET through the proxy, with the real curl."""
    out = subprocess.run(
        ["curl", "-s", "-S", "--max-time", "60", "-x", f"http://127.0.0.1:{proxy_port}",
         "-D", "-", "-o", "-", url], capture_output=True, check=False)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode(errors="replace"), body


class RatingInstallation(gateway_test.GatewayTest):
    def start_rating(self):
        """An installation with the sites' category lists and rating on, and their origins."""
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
        self.origins = {}
        for address in SITES:
            server = gateway_test.Origin((address, 0), functools.partial(Quiet, directory=self.site))
            gateway_test.threading.Thread(target=server.serve_forever, daemon=True).start()
            self.origins[address] = f"http://{address}:{server.server_address[1]}"
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
        with open(os.path.join(self.site, "index.html"), "w") as f:
            f.write("<html><body>a page</body></html>\n")
        inst.start()
        return inst


class Ratings(RatingInstallation):
    def test_sites_of_three_categories_are_rated(self):
        inst = self.start_rating()
        for address in ("127.0.0.2", "127.0.0.3"):
            status, _ = gateway_test.fetch(inst.port, self.origins[address] + "/index.html")
            self.assertEqual(status, 200, address)
        # The Malware site's first answer is already the block notice, a refusal.
        status, body = gateway_test.fetch(inst.port, self.origins["127.0.0.4"] + "/index.html")
        self.assertEqual(status, 403)
        self.assertIn(b"<title>Access Blocked</title>", body)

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

        # The URL History page of the web interface shows each site's rating.
        status, page = gateway_test.fetch(inst.port, "http://vendrel.invalid/56058monitor.isaURLS")
        self.assertEqual(status, 200, page[:300])
        page = page.decode(errors="replace")
        self.assertIn("Site Check:", page)
        for shown in ("OK. [5 [News]]", "OK. [5 [Sports]]",
                      "<font color=#ff0000> [Malware] blocked category"):
            self.assertIn(shown, page)


class Blocking(RatingInstallation):
    def test_a_malware_site_goes_to_its_set_and_is_denied(self):
        inst = self.start_rating()
        url = self.origins["127.0.0.4"] + "/index.html"
        status, head, body = fetch_with_headers(inst.port, url)
        self.assertEqual(status, 403, head)
        self.assertIn(b"<title>Access Blocked</title>", body)
        self.assertNotIn(b"a page", body)
        # It names the category and the request's reference.
        self.assertIn(b'<dd id="category">[Malware] blocked category', body)
        self.assertRegex(body, rb'<dd id="reference">[0-9A-F]+-[0-9]+</dd>')

        # The site went to the proxy's "Malware" set, whose shipped rule denies it.
        destsets = os.path.join(inst.root, "etc", "vendrel-proxy", "destsets")
        with open(destsets) as f:
            self.assertIn("Malware\t127.0.0.4\n", f.read())
        def denied():
            status, head, _ = fetch_with_headers(inst.port, url)
            return status == 403 and "X-Vendrel-Error: denied" in head
        self.assertTrue(gateway_test.wait_until(denied, 10), fetch_with_headers(inst.port, url))
        # Other sites still pass.
        status, _ = gateway_test.fetch(inst.port, self.origins["127.0.0.2"] + "/index.html")
        self.assertEqual(status, 200)

        # The refusal is in the day's blocked-request log that the BLOCKED page shows.
        logs = os.path.join(inst.root, "opt", "vendrel", "debuglogs", "Dadadu", "logs")
        days = [n for n in os.listdir(logs) if n.startswith("VEDRALOG")]
        self.assertEqual(len(days), 1, days)
        with open(os.path.join(logs, days[0]), "rb") as f:
            day = f.read()
        self.assertIn(url.encode(), day)
        self.assertIn(b"[Malware] blocked category", day)
        # And the BLOCKED page of the web interface lists it.
        status, page = gateway_test.fetch(inst.port,
                                          "http://vendrel.invalid/56058monitor.isaBLOCKED")
        self.assertEqual(status, 200, page[:300])
        self.assertIn(url.encode(), page)
        self.assertIn(b"[Malware] blocked category", page)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    gateway_test.ARGS = args
    unittest.main(argv=[sys.argv[0]] + rest)
