// Every list page at 1280 px with a long URL in the records, in a real browser against a
// ./run.sh installation: the tables fit, who asked stays readable, long texts are shortened with
// the whole text on hover, refusals are marked; the pages around the lists carry the menu; the
// bare interface addresses lead to the start page; "Update now" without an update server says so.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const WIDTH = 1280;
const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
// About 290 characters with the origin's address, as the one that made the table 1918 px wide.
const LONG = '/downloads/' + 'release-candidate-'.repeat(14) + 'build.html';
const LONG_EICAR = LONG.replace('.html', '.com');
const LONG_SLOW = LONG.replace('.html', '.txt');

let gw, origin, browser, page;
const routes = {
  [LONG]: { body: '<html><head><link rel="icon" href="data:,"></head><body>long</body></html>', type: 'text/html' },
  [LONG_EICAR]: { body: EICAR, type: 'application/octet-stream' },
  // Slow enough to be seen among the active connections.
  [LONG_SLOW]: { body: 'x'.repeat(40 * 16384), type: 'text/plain', chunk: 16384, delayMs: 2500 },
};

before(async () => {
  gw = await h.startGateway('list-pages');
  origin = await h.startOrigin(routes);
  browser = await h.launchBrowser(gw);
  page = await browser.newPage({ viewport: { width: WIDTH, height: 900 } });
});

after(() => h.stopAll({ browser, origin, gw }));

// The page fits the window, and no cell of a user or an address is squeezed onto several lines.
async function assertReadableAt1280(name) {
  const m = await page.evaluate(() => {
    const table = document.querySelector('table.report');
    const who = Array.from(document.querySelectorAll('table.report td.who'));
    const line = who.length ? parseFloat(getComputedStyle(who[0]).lineHeight) || 19 : 19;
    return {
      scroll: document.documentElement.scrollWidth,
      table: table ? table.getBoundingClientRect().width : 0,
      squeezed: who.filter((c) => c.getBoundingClientRect().height > 2 * line + 14 || c.scrollWidth > c.clientWidth + 1)
        .map((c) => c.textContent),
    };
  });
  await h.screenshot(page, `list-${name}-1280`);
  assert.ok(m.scroll <= WIDTH, `${name}: the page is ${m.scroll} px wide`);
  assert.ok(m.table <= WIDTH, `${name}: the table is ${m.table} px wide`);
  assert.deepEqual(m.squeezed, [], `${name}: user and address cells on one line each`);
}

test('every list page keeps readable columns at 1280 px with a long URL in the records', async () => {
  await page.goto(origin.url(LONG));
  const refused = await h.curl(gw, origin.url(LONG_EICAR));
  assert.equal(refused.status, 403, refused.error);
  const download = await browser.newPage();
  await download.goto(origin.url(LONG_SLOW), { waitUntil: 'commit' });

  await page.goto(gw.interfaceUrl + 'NOW');
  await page.locator('td.url', { hasText: '127.0.0.1' }).first().waitFor({ timeout: 30000 });
  await assertReadableAt1280('active-connections');
  await download.close();

  await page.goto(gw.interfaceUrl + '_LAST');
  const long = page.locator('td.url[title="' + origin.url(LONG) + '"]').first();
  await long.waitFor({ timeout: 10000 });
  assert.match(await long.textContent(), /\.\.\.$/, 'shortened, the whole URL on hover');
  assert.ok(origin.url(LONG).startsWith((await long.textContent()).slice(0, -3)));
  await assertReadableAt1280('last-web-access');
  const refusedRow = page.locator('tr', { has: page.locator('td.url[title="' + origin.url(LONG_EICAR) + '"]') });
  assert.equal(await refusedRow.locator('.refusedMark').textContent(), 'Refused');
  assert.equal(await refusedRow.getAttribute('class'), 'rs3');
  const passedRow = page.locator('tr', { has: page.locator('td.url[title="' + origin.url(LONG) + '"]') }).first();
  assert.equal(await passedRow.locator('.refusedMark').count(), 0, 'a passed page is not marked');
  assert.match(await page.textContent('.pageTitle'), /accessed through the proxy\./);
  assert.match(await passedRow.locator('td').nth(3).textContent(), /^\d\d:\d\d:\d\d$/, 'a padded time');

  for (const [word, name] of [['URLS', 'url-history'], ['USERS', 'users-history'], ['BLOCKED', 'blocked']]) {
    await page.goto(gw.interfaceUrl + word);
    await page.waitForSelector('table.report');
    await assertReadableAt1280(name);
  }
  // The refusal on the blocked list wraps instead of widening the table.
  assert.match(await page.textContent('table.report'), /release-candidate/);
  assert.match(await page.textContent('body'), /BitDefender: [^;]*; Kaspersky: |Scanned with/);

  await page.goto(gw.interfaceUrl + 'USERS');
  assert.match(await page.textContent('.period'), /Data collected from: \d{4}-\d\d-\d\d \d\d:\d\d/);
});

test('the details pages, Version and Unsafe sites are under the menu; the details lead back', async () => {
  await page.goto(gw.interfaceUrl + 'URLS');
  await page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }).first().click();
  await page.waitForSelector('.TiLBg');
  assert.ok(await page.isVisible('#menu'), 'the menu');
  assert.deepEqual(await page.$$eval('.TiLH span', (s) => s.map((x) => x.textContent)),
    ['00', '03', '06', '09', '12', '15', '18', '21', '24'], 'hours under the timeline');
  assert.match(await page.textContent('#addtodsform'), /Add site to a vendrel-proxy destination set/);
  await h.screenshot(page, 'site-details-1280');
  await Promise.all([page.waitForURL(/56058monitor\.isaURLS$/), page.click('.back a')]);

  await page.goto(gw.interfaceUrl + 'USERS');
  await page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }).first().click();
  await page.waitForSelector('.TiLH');
  assert.ok(await page.isVisible('#menu'));
  assert.equal(await page.textContent('.back a'), '\u2190 Users History');
  await h.screenshot(page, 'user-details-1280');

  await page.goto(gw.interfaceUrl + 'VERSION');
  assert.ok(await page.isVisible('#menu'));
  assert.equal(await page.textContent('#version'), '3.41');

  await page.goto(gw.interfaceUrl + 'MALWAREDS');
  assert.ok(await page.isVisible('#menu'));
  const unsafe = await page.textContent('.content');
  assert.doesNotMatch(unsafe, /turned off/);
  assert.equal(await page.locator('[data-go*="DBupdateNOW"]').count(), 0, 'no update that is turned off');
  assert.match(unsafe, new RegExp(`vendrel-proxy at 127\\.0\\.0\\.1:${gw.port}\\b`), 'the proxy\'s real port');
  await h.screenshot(page, 'unsafe-sites-1280');
});

test('the interface address with and without the slash leads to the start page', async () => {
  for (const address of [gw.interfaceUrl, gw.interfaceUrl + '/']) {
    const answer = await page.goto(address);
    assert.equal(answer.status(), 200, address);
    assert.equal(page.url(), 'http://vendrel.invalid/', address);
    assert.doesNotMatch(await page.textContent('body'), /Wrong or expired request/);
  }
});

test('"Update now" without an update server says so', async () => {
  await page.goto(gw.interfaceUrl + 'AVKASPERSKY');
  await Promise.all([page.waitForURL(/isaAVKASPERSKY$/), page.click('#updateNow')]);
  let text = '';
  for (let i = 0; i < 60 && !/No update server is set/.test(text); ++i) {
    await new Promise((r) => setTimeout(r, 1000));
    await page.reload();
    text = await page.textContent('.content');
  }
  await h.screenshot(page, 'update-without-server');
  assert.match(text, /Last update check failed\. No update server is set\./);
  assert.doesNotMatch(text, /HTTP 502/);
});
