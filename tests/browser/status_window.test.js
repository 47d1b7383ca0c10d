// The download status window in a real browser, and the same downloads through curl, against a
// ./run.sh installation with real scans.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';

// An executable (typed from "MZ": the status window by the default table).
function executable(size, infected) {
  const body = crypto.randomBytes(size);
  body.write('MZ', 0, 'latin1');
  if (infected) body.write(EICAR, Math.floor(size / 2), 'latin1');
  return body;
}

const clean = executable(2 * 1024 * 1024, false);
const infected = executable(200 * 1024, true);
let gw, origin, browser;

before(async () => {
  gw = await h.startGateway('status-window');
  origin = await h.startOrigin({
    // Slow enough for the page to show progress for a few seconds.
    '/setup.exe': { body: clean, type: 'application/x-msdownload', chunk: 64 * 1024, delayMs: 120 },
    '/eicar.exe': { body: infected, type: 'application/x-msdownload' },
    // Some minutes at 64 KB/s: stopped long before its end.
    '/slow.exe': { body: executable(16 * 1024 * 1024, false), type: 'application/x-msdownload', chunk: 16384, delayMs: 250 },
  });
  browser = await h.launchBrowser(gw);
});

after(() => h.stopAll({ browser, origin, gw }));

test('a clean executable shows progress, then the clean verdict and a link that saves it whole', async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(origin.url('/setup.exe'), { waitUntil: 'commit' });
  // Progress while it is fetched: part of the file, not all of it.
  await page.waitForFunction(() => {
    const p = document.getElementById('percent');
    const n = p ? parseInt(p.textContent, 10) : NaN;
    return n > 0 && n < 100 && /Downloaded/.test(document.getElementById('progress').textContent);
  }, null, { timeout: 60000 });
  assert.equal(await page.textContent('#size'), '2.00 MB (2097152 bytes)');
  assert.equal(await page.textContent('#mime'), 'application/x-msdownload');
  await h.screenshot(page, 'status-window-progress');

  await page.waitForSelector('#verdict[data-result]', { timeout: 120000 });
  await h.screenshot(page, 'status-window-clean');
  // The page is read as sent: no framing bytes in front of its doctype.
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
  assert.doesNotMatch(await page.innerText('body'), /^\s*[0-9a-f]+\s/);
  assert.equal(await page.getAttribute('#verdict', 'data-result'), 'clean');
  assert.equal(await page.getAttribute('#kavState', 'data-state'), '2', 'the engine found it clean');
  const href = await page.getAttribute('#save', 'href');
  assert.match(href, /^http:\/\/192\.0\.2\.1\/.+\.txt\.binXMysM0dapplication\/x-msdownloadXsysM0d/);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vendrel-dl-')), 'setup.exe');
  await download.saveAs(saved);
  assert.equal(h.sha256(fs.readFileSync(saved)), h.sha256(clean), 'byte-identical to the origin');
  fs.rmSync(path.dirname(saved), { recursive: true, force: true });
  await context.close();
});

test('the EICAR executable shows the refused verdict with the finding and no link', async () => {
  const page = await browser.newPage();
  await page.goto(origin.url('/eicar.exe'), { waitUntil: 'commit' });
  await page.waitForSelector('#verdict[data-result]', { timeout: 120000 });
  await h.screenshot(page, 'status-window-refused');
  assert.equal(await page.getAttribute('#verdict', 'data-result'), 'refused');
  assert.match(await page.textContent('#verdictText'), /Eicar-Test-Signature/);
  // Recorded as any refusal: the page names the reference under which the blocked-request log
  // has it.
  const reference = /\(reference ([0-9A-F]+-\d+)\)/.exec(await page.textContent('#verdictText'));
  assert.ok(reference, 'a reference on the page');
  const logs = path.join(gw.product, 'debuglogs', 'Dadadu', 'logs');
  const blocked = fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'latin1')).join('');
  assert.match(blocked, new RegExp(`eicar\\.exe[\\s\\S]*Eicar-Test-Signature[^<]*\\(reference ${reference[1]}\\)`));
  // The proxy's access log books it as a refusal, with the page's status.
  let line;
  for (let i = 0; i < 100 && !line; ++i) {
    line = h.accessLog(gw).find((l) => l.split(' ')[4] === origin.url('/eicar.exe') && l.endsWith(' ' + reference[1]));
    if (!line) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(line || '', / 200 \d+ refused [0-9A-F]+-\d+$/);
  assert.equal(await page.isVisible('#save'), false, 'no link');
  assert.equal(await page.getAttribute('#kavState', 'data-state'), '3');
  await page.close();
});

test('a stop from Active Connections ends the user\'s window with the stop\'s text', async () => {
  const user = await browser.newPage();
  await user.goto(origin.url('/slow.exe'), { waitUntil: 'commit' });
  await user.waitForFunction(() => /time left/.test(document.getElementById('progress').textContent),
    null, { timeout: 60000 });
  // The administrator uses the link-back address; the stop leads back to it.
  const admin = await browser.newPage();
  const activeUrl = 'http://192.0.2.1/56058monitor.isaNOW';
  await admin.goto(activeUrl);
  const row = admin.locator('tr', { hasText: origin.url('/slow.exe') });
  await row.locator('.XButton').waitFor({ timeout: 30000 });
  admin.once('dialog', (d) => d.accept());
  await row.locator('.XButton').click();
  await admin.waitForURL(activeUrl, { timeout: 30000 });
  assert.match(await admin.textContent('body'), /Active Connections/);
  await h.screenshot(admin, 'active-connections-stopped-window');

  await user.waitForSelector('#verdict[data-result]', { timeout: 30000 });
  assert.equal(await user.getAttribute('#verdict', 'data-result'), 'refused');
  assert.equal(await user.textContent('#verdictText'), 'Canceled by admin request!');
  assert.equal(await user.textContent('#percent'), '', 'no percentage left standing');
  assert.doesNotMatch(await user.textContent('#progress'), /time left/);
  assert.equal(await user.isVisible('#save'), false, 'no link');
  // Nothing updates the window any more.
  const shown = async () => [await user.textContent('#done'), await user.textContent('#progress')];
  const then = await shown();
  await new Promise((r) => setTimeout(r, 3000));
  assert.deepEqual(await shown(), then);
  await h.screenshot(user, 'status-window-stopped');
  // The access log books it as stopped, with the page's status.
  let line;
  for (let i = 0; i < 100 && !line; ++i) {
    line = h.accessLog(gw).find((l) => l.split(' ')[4] === origin.url('/slow.exe'));
    if (!line) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(line || '', / 200 \d+ stopped [0-9A-F]+-\d+$/);
  await admin.close();
  await user.close();
});

test('curl gets the clean executable itself and a refusal for EICAR, never the page', async () => {
  const ok = await h.curl(gw, origin.url('/setup.exe'));
  assert.equal(ok.status, 200, ok.error);
  assert.equal(h.sha256(ok.body), h.sha256(clean));
  // A held download's header waits for the verdict: a refusal is the proxy's 403 page.
  const refused = await h.curl(gw, origin.url('/eicar.exe'));
  assert.equal(refused.status, 403, refused.error);
  assert.match(refused.body.toString('latin1'), /Reference: [0-9A-F]+-\d+/);
  assert.equal(refused.body.includes('EICAR-STANDARD'), false);
  assert.equal(refused.body.includes('DownloadFinished'), false);
});
