// A page's script that fetch()es an infected executable behind any status gets none of it (a page
// can save what fetch() returns as a download), and a clean one byte for byte: a ./run.sh
// installation with real scans, in chromium.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const zlib = require('node:zlib');
const h = require('./harness');

const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
const STATUSES = [200, 201, 203, 206, 301, 302, 303, 307, 308, 400, 401, 403, 404, 407, 410, 500, 502, 503];

function executable(infected) {
  const body = crypto.randomBytes(64 * 1024);
  body.write('MZ', 0, 'latin1');
  if (infected) body.write(EICAR, 30000, 'latin1');
  return body;
}

const clean = executable(false);
const CODINGS = {
  gzip: (b) => zlib.gzipSync(b),
  deflate: (b) => zlib.deflateSync(b),
  'raw-deflate': (b) => zlib.deflateRawSync(b),
  br: (b) => zlib.brotliCompressSync(b),
  'gzip-br': (b) => zlib.brotliCompressSync(zlib.gzipSync(b)),
};
const CODING_FIELDS = { gzip: 'gzip', deflate: 'deflate', 'raw-deflate': 'deflate', br: 'br', 'gzip-br': 'gzip, br' };
let gw, origin, browser;

// What a page's fetch() of each path got: its status, length, whether it holds the EICAR text or
// starts like the executable, its SHA-256; or the error of a cut download.
async function fetchFromPage(paths) {
  const page = await browser.newPage();
  await page.goto(origin.url('/page.html'));
  return page.evaluate(async (list) => {
    const out = {};
    for (const path of list) {
      try {
        const r = await fetch(path, { cache: 'no-store' });
        const bytes = new Uint8Array(await r.arrayBuffer());
        let text = '';
        for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        out[path] = {
          status: r.status, length: bytes.length, eicar: text.includes('EICAR-STANDARD'), mz: text.startsWith('MZ'),
          sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
        };
      } catch (e) {
        out[path] = { error: String(e) };
      }
    }
    return out;
  }, paths);
}

before(async () => {
  gw = await h.startGateway('fetched-payloads');
  const routes = {
    '/page.html': { body: '<!doctype html><title>fetcher</title><p>fetching</p>', type: 'text/html' },
  };
  for (const status of STATUSES) {
    // A redirect without a Location: the browser hands its body to the page.
    routes[`/x${status}.bin`] = { body: executable(true), status };
    routes[`/c${status}.bin`] = { body: clean, status };
  }
  // The same executable in each content coding chromium unpacks by itself.
  for (const [name, encode] of Object.entries(CODINGS)) {
    routes[`/xc-${name}.bin`] = { body: encode(executable(true)), headers: { 'Content-Encoding': CODING_FIELDS[name] } };
    routes[`/cc-${name}.bin`] = { body: encode(clean), headers: { 'Content-Encoding': CODING_FIELDS[name] } };
  }
  origin = await h.startOrigin(routes);
  browser = await h.launchBrowser(gw);
});

after(() => h.stopAll({ browser, origin, gw }));

test('fetch() of an infected body gets no byte of it, whatever the status; a clean one arrives whole', async () => {
  const results = await fetchFromPage(STATUSES.flatMap((status) => [`/x${status}.bin`, `/c${status}.bin`]));
  for (const status of STATUSES) {
    const x = results[`/x${status}.bin`];
    assert.ok(x.error || !x.eicar, `the payload behind ${status} reached the page`);
    assert.ok(x.error || !x.mz || x.length <= 1, `bytes of the file behind ${status}`);
    // A part is refused when the whole file was asked for; the browser answers a 407 itself.
    if (status === 206 || status === 407) continue;
    const c = results[`/c${status}.bin`];
    assert.equal(c.status, status, JSON.stringify(c));
    assert.equal(c.sha256, h.sha256(clean), `the clean file behind ${status} arrives whole`);
  }
});

test('fetch() of an infected body in any content coding gets none of it; a clean one arrives unpacked whole', async () => {
  const results = await fetchFromPage(Object.keys(CODINGS).flatMap((name) => [`/xc-${name}.bin`, `/cc-${name}.bin`]));
  for (const name of Object.keys(CODINGS)) {
    const x = results[`/xc-${name}.bin`];
    assert.ok(x.error || (!x.eicar && (!x.mz || x.length <= 1)), `the payload in ${name} reached the page: ${JSON.stringify(x)}`);
    assert.equal(results[`/cc-${name}.bin`].sha256, h.sha256(clean), `the clean file in ${name} arrives whole`);
  }
});
