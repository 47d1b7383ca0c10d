// Hostile texts in every field the pages show, in a real browser: URLs, user names through proxy
// authentication, an origin's Content-Type and Content-Disposition, a finding of a YARA rule,
// rating texts from a SiteJudge.js of the test's own, list entries of the settings. Every page of
// the interface and the status window is opened: no script of theirs runs (no dialog, no console
// message of it, no request the page did not make) and the raw HTML holds none of their markup.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const h = require('./harness');

// Each one calls home ("pwned") when it runs, and shows a dialog.
const HOSTILE = [
  '"><svg onload=fetch(\'/pwned1\')>',
  "']]><script>fetch('/pwned2');alert(2)</script>",
  '</script><script>fetch(\'/pwned3\');alert(3)</script>',
  'javascript:fetch(\'/pwned4\')',
  "' onmouseover='fetch(\"/pwned5\")' x='",
  '" autofocus onfocus="fetch(\'/pwned6\')" x="',
  'x'.repeat(2000) + '<img src=x onerror=fetch(\'/pwned7\')>',
];
// What a URL can carry beyond those: line ends, NUL and bytes that are not UTF-8.
const URL_ONLY = ['%0D%0A<svg onload=fetch(\'/pwned8\')>%00', '%C0%FF%FE<svg onload=fetch(\'/pwned9\')>'];
// Host names: what a URL may hold (quotes, parentheses, "=", "`" pass Chromium's URL parser, blanks
// and "<" do not). Under .invalid the proxy answers "host not found" without asking DNS. The URL
// pages show them whole; the site records keep the host up to its first quote.
const HOSTS = ['a"onclick="alert(13)".invalid', "b'onfocus='alert(14)'.invalid"];
// Users of the proxy (names are bytes without blanks, controls or ":": "/" separates attributes as
// a blank does).
const USERS = [
  ['admin', 'admin-pw'],
  ...HOSTILE.slice(0, 6).map((t) => t.replace(/ /g, '/')).filter((n) => !n.includes(':'))
    .map((name, i) => [name, `pw${i}`]),
  [Buffer.concat([Buffer.from([0xc0, 0xff]), Buffer.from('<svg/onload=fetch(\'/pwned10\')>')]), 'pw-bytes'],
];
// Markup of the hostile texts as it would stand unescaped in a page.
const MARKUP = /<svg|<img|<script>(fetch|alert)|["'][\s/]*(autofocus[\s/]+)?on\w+=|(href|src)=["']?javascript:|\]\]><script/i;

// A YARA rule of the test, in both BitDefender instance folders: the finding names the rule.
const RULE = 'rule Hostile_payload_x { strings: $a = "HOSTILE-PAYLOAD-9f3c1e" condition: $a }\n';
// Ratings: 127.0.0.1 is rated 5 and localhost 7, each with a hostile text.
const SITE_JUDGE = `function SiteJudge(site, a, b) {
  if (site == "localhost") return "7 [Gambling] " + ${JSON.stringify(HOSTILE[1])};
  return "5 " + ${JSON.stringify(HOSTILE[0])};
}
`;

function executable(size, marker) {
  const body = crypto.randomBytes(size);
  body.write('MZ', 0, 'latin1');
  if (marker) body.write(marker, 100, 'latin1');
  return body;
}

let gw, origin, browser;
const seen = { dialogs: [], console: [], requests: [] };

before(async () => {
  gw = await h.startGateway('hostile', {
    users: USERS,
    files: {
      'opt/vendrel/SiteJudge.js': SITE_JUDGE,
      'opt/vendrel/Av1/hostile.yar': RULE,
      'opt/vendrel/Av2/hostile.yar': RULE,
    },
  });
  // Header values go out as latin1: the bytes 0xC0 0xFF stand for text that is not UTF-8.
  const disposition = 'attachment; filename="\'><svg onload=fetch(\'/pwned11\')>\xC0\xFF.exe"';
  const type = 'application/x-msdownload"><script>fetch(\'/pwned12\')</script>\xC0';
  origin = await h.startOrigin({
    '/page.html': { body: '<p>hi</p>', type: 'text/html' },
    '/slow.bin': { body: Buffer.alloc(400000, 7), type: 'application/octet-stream', chunk: 4000, delayMs: 200 },
    '/clean.exe': { body: executable(30000), type, headers: { 'Content-Disposition': disposition } },
    '/hostile.exe': { body: executable(30000, 'HOSTILE-PAYLOAD-9f3c1e'), type,
                      headers: { 'Content-Disposition': disposition } },
  });
  browser = await h.launchBrowser(gw, { username: 'admin', password: 'admin-pw' });
});

after(() => h.stopAll({ browser, origin, gw }));

// A page that records what scripts in it would do.
async function watchedPage() {
  const page = await browser.newPage();
  page.on('dialog', (d) => { seen.dialogs.push(`${page.url()}: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('console', (m) => seen.console.push({ page: page.url(), text: `${m.type()} ${m.text()}` }));
  // Navigations of the test itself carry the texts in their URLs; anything else must not.
  page.on('request', (r) => {
    const own = r.isNavigationRequest() && r.frame() === page.mainFrame();
    if (!own && /pwned|javascript:/i.test(r.url())) seen.requests.push(r.url());
  });
  return page;
}

function assertNothingRan(where) {
  assert.deepEqual(seen.dialogs, [], `${where}: dialogs`);
  assert.deepEqual(seen.requests, [], `${where}: requests the pages did not make`);
  // What the texts' scripts, or the policy refusing them, would say (the pages' own addresses
  // hold the texts, so only the messages count).
  const ours = seen.console.filter((m) => /pwned|Content Security Policy|Uncaught/i.test(m.text));
  assert.deepEqual(ours, [], `${where}: console`);
}

// The raw answer: no markup of the hostile texts.
function assertNoMarkup(raw, where) {
  const m = raw.match(MARKUP);
  assert.equal(m, null, `${where}: unescaped markup ${m && JSON.stringify(raw.slice(Math.max(0, m.index - 80), m.index + 80))}`);
}

const CHANGE = { referer: h.INTERFACE_URL + 'CONFIG' };

test('hostile texts in every field stay text on every page and in the status window', async () => {
  const page = await watchedPage();
  // Settings first: site rating on, hostile list entries (the access list keeps this machine).
  await page.goto(h.INTERFACE_URL + 'CONFIG?asc=ON.&', CHANGE);
  const entries = HOSTILE.map((t) => encodeURIComponent(t.slice(0, 200))).join('+');
  for (const which of ['addexcludeduser', 'addexcludedURL'])
    await page.goto(h.INTERFACE_URL + `SCANNER?${which}=&allOptions=${entries}&apply=Apply`, CHANGE);
  await page.goto(h.INTERFACE_URL + `ALLOWED?addip=&allOptions=127.0.0.1+${entries}&apply=Apply`, CHANGE);

  // Traffic: hostile URLs from the browser, hostile users through curl, both sites rated.
  for (const t of [...HOSTILE, ...URL_ONLY]) {
    await page.goto(origin.url('/page.html?' + t), { waitUntil: 'commit' }).catch(() => {});
  }
  await page.goto(`http://localhost:${origin.port}/page.html?` + HOSTILE[2]).catch(() => {});
  for (const host of HOSTS) await page.goto(`http://${host}/`).catch(() => {});
  for (const [name, password] of USERS.slice(1)) {
    const auth = 'Basic ' + Buffer.concat([Buffer.from(name), Buffer.from(':' + password)]).toString('base64');
    const r = await h.curl(gw, origin.url('/page.html?' + encodeURIComponent(String(name))),
      ['--proxy-header', `Proxy-Authorization: ${auth}`]);
    assert.equal(r.status, 200, `user ${JSON.stringify(String(name))}: ${r.error}`);
  }
  // One download in flight for Active Connections, by a hostile user.
  const slowAuth = 'Basic ' + Buffer.from(`${USERS[1][0]}:${USERS[1][1]}`).toString('base64');
  const slow = h.curl(gw, origin.url('/slow.bin?' + encodeURIComponent(HOSTILE[0])),
    ['--proxy-header', `Proxy-Authorization: ${slowAuth}`]);

  // The status window of a clean and of a refused download with hostile header texts.
  for (const [file, result] of [['/clean.exe', 'clean'], ['/hostile.exe', 'refused']]) {
    const sw = await watchedPage();
    let raw = '', policy = '';
    sw.on('response', async (r) => {
      if (!r.url().includes(file)) return;
      policy = r.headers()['content-security-policy'] || '';
      raw = await r.text().catch(() => '');
    });
    await sw.goto(origin.url(file + '?' + HOSTILE[5]), { waitUntil: 'commit' });
    await sw.waitForSelector('#verdict[data-result]', { timeout: 120000 });
    assert.equal(await sw.getAttribute('#verdict', 'data-result'), result);
    if (result === 'refused') assert.match(await sw.textContent('#verdictText'), /Hostile_payload_x/);
    assert.match(await sw.textContent('#type'), /x-msdownload"/, 'the content type shows, as text');
    await sw.waitForTimeout(300);
    assertNoMarkup(raw, `status window ${file}`);
    assert.match(policy, /script-src-attr 'none'/, 'the status window runs no inline handler');
    await h.screenshot(sw, `hostile-status-window-${result}`);
    await sw.close();
  }

  // Ratings arrive from the service's threads; wait for both in the URL History.
  const deadline = Date.now() + 60000;
  for (;;) {
    await page.goto(h.INTERFACE_URL + 'URLS');
    const text = await page.textContent('body');
    if (text.includes('OK. [') && text.includes('[Gambling]')) break;
    assert.ok(Date.now() < deadline, 'no ratings in the URL History:\n' + text.slice(0, 2000));
    await page.waitForTimeout(1000);
  }

  const paths = ['NOW', '_LAST', 'URLS', 'USERS', 'BLOCKED', 'SiteBlocked', 'CONFIG', 'ALLOWED',
    'SITERATING', 'SCANNER', 'AVKASPERSKY', 'AVBITDEFENDER', 'MALWAREDS', 'VERSION']
    .map((p) => h.INTERFACE_URL + p);
  paths.push('http://vendrel.invalid/');  // the start page lists the last refusals
  for (let u = 1; u <= USERS.length + 2; u++) paths.push(`http://vendrel.invalid/8r8f898USER${u}`);
  for (const site of ['127.0.0.1', 'localhost']) {
    paths.push(`http://vendrel.invalid/8r8f898URLR${site}`, `http://vendrel.invalid/8r8f898URLS.${site}`);
  }
  let shown = 0;
  for (const url of paths) {
    const p = await watchedPage();
    const response = await p.goto(url);
    // The destination-set form is the shipped script's HTML, with its own handler.
    // The start page's charts are its own SVG elements.
    const raw = (await response.text()).replace(/<form name="dsform" onsubmit="[^"]*"/, '<form>')
      .replace(/<svg viewBox="0 0 480 \d+" role="img"/g, '<chart');
    assertNoMarkup(raw, url);
    assert.match(response.headers()['content-security-policy'] || '',
      url.includes('8r8f898URLS.') ? /'unsafe-inline'/ : /script-src 'self'( 'nonce-[0-9a-f]{32}')?; object-src 'none'/, url);
    if (/onload=fetch|pwned/.test(await p.textContent('body'))) shown++;
    // Hover and focus everything, as a user would.
    await p.evaluate(() => { for (const e of document.querySelectorAll('*')) { e.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })); if (e.focus) e.focus(); } });
    if (url.endsWith('BLOCKED')) {
      const cells = await p.$$eval('td', (tds) => tds.map((td) => td.textContent));
      assert.ok(cells.some((c) => c.includes('Hostile_payload_x')), 'the refusal is listed with its finding');
      assert.ok(cells.some((c) => /hostile\.exe\?.*onfocus/.test(c)), 'with its URL, as text');
      await h.screenshot(p, 'hostile-blocked');
    }
    if (url.endsWith('URLS')) await h.screenshot(p, 'hostile-url-history');
    if (url.endsWith('.invalid/')) {
      const urls = await p.$$eval('#lastRefusals td.url', (tds) => tds.map((td) => td.textContent));
      assert.ok(urls.some((c) => /hostile\.exe\?.*onfocus/.test(c)), 'the start page lists the refusal, as text');
      await h.screenshot(p, 'hostile-start-page');
    }
    await p.close();
  }
  assert.ok(shown >= 8, `the hostile texts are shown on the pages (${shown})`);
  await slow;
  await page.waitForTimeout(500);
  assertNothingRan('after every page');
});
