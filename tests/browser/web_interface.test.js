// The web interface in a real browser against a ./run.sh installation: active connections and
// the stop button, the histories, a site's timeline, the reset, the blocked requests.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let gw, origin, browser;
const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
const routes = {
  '/eicar.com': { body: EICAR, type: 'application/octet-stream' },
  // Its icon is inline: the browser's own icon request to the origin could be booked after the
  // reset.
  '/page.html': {
    body: '<html><head><link rel="icon" href="data:,"></head><body><p>a page</p></body></html>',
    type: 'text/html',
  },
  // Slow enough that the stop arrives while it runs.
  '/slow.txt': { body: 'x'.repeat(40 * 16384), type: 'text/plain', chunk: 16384, delayMs: 2500 },
};

before(async () => {
  gw = await h.startGateway('web-interface');
  origin = await h.startOrigin(routes);
  browser = await h.launchBrowser(gw);
});

after(() => h.stopAll({ browser, origin, gw }));

test('a running download is listed and its stop button ends it', async () => {
  const download = await browser.newPage();
  await download.goto(origin.url('/slow.txt'), { waitUntil: 'commit' });
  const page = await browser.newPage();
  await page.goto(gw.interfaceUrl + 'NOW');
  const row = page.locator('tr', { hasText: origin.url('/slow.txt') });
  await row.locator('.XButton').waitFor({ timeout: 30000 });
  await h.screenshot(page, 'active-connections');
  page.once('dialog', (d) => d.accept());
  await row.locator('.XButton').click();
  // The answer sends the browser back to the page at the address it used.
  try {
    await page.waitForURL(gw.interfaceUrl + 'NOW', { timeout: 30000 });
  } catch (e) {
    console.log('# at', page.url(), (await page.content()).slice(0, 600));
    throw e;
  }
  const marked = await page.textContent('body');
  assert.match(marked, /Canceled by admin request!/);
  await h.screenshot(page, 'active-connections-stopped');
  // The download ends at its next chunk: the origin sees its client go.
  for (let i = 0; i < 100 && !routes['/slow.txt'].cut; ++i) await new Promise((r) => setTimeout(r, 100));
  assert.equal(routes['/slow.txt'].cut, 1, 'the download was cut');
  // The origin may see the cut before the proxy has ended the request: it is booked in the
  // histories once it is in the access log, and the next test's reset must come after that.
  const logged = () => h.accessLog(gw).some((l) => l.split(' ')[4] === origin.url('/slow.txt'));
  for (let i = 0; i < 100 && !logged(); ++i) await new Promise((r) => setTimeout(r, 100));
  assert.ok(logged(), 'the stopped download was logged');
  await download.close();
  await page.close();
});

test('histories list earlier requests; a site shows its timeline; reset empties the lists', async () => {
  const page = await browser.newPage();
  for (let i = 0; i < 3; ++i) await page.goto(origin.url('/page.html'));
  await page.goto(gw.interfaceUrl + 'URLS');
  const site = page.locator('tr', { has: page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }) });
  await site.waitFor();
  const hits = Number(await site.locator('td').nth(2).textContent());
  assert.ok(hits >= 3, `hits ${hits}`);
  await h.screenshot(page, 'url-history');

  await page.goto(gw.interfaceUrl + 'USERS');
  const user = page.locator('tr', { has: page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }) });
  await user.waitFor();
  assert.ok(Number(await user.locator('td').nth(2).textContent()) >= 3);
  assert.match(await user.textContent(), /127\.0\.0\.1\(\d+\)/);
  await h.screenshot(page, 'users-history');

  await page.goto(gw.interfaceUrl + 'URLS');
  await page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }).first().click();
  await page.waitForSelector('.TiLBg');
  assert.match(await page.textContent('body'), /URL Domain part: 127\.0\.0\.1/);
  assert.ok(await page.locator('.TiLBg .TiL').count() >= 1, 'a bar on the timeline');
  const picture = await page.evaluate(() => getComputedStyle(document.querySelector('.TiLBg')).backgroundImage);
  assert.match(picture, /56058timeline\.png/);
  await h.screenshot(page, 'site-details');

  await page.goto(gw.interfaceUrl + 'URLS');
  // The reset asks first.
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  await Promise.all([page.waitForURL(/8r8f898FLASH$/), page.click('text=Reset data')]);
  assert.match(question, /^Reset the data of the monitoring period\?/);
  await page.waitForURL(/56058monitor\.isaURLS$/);  // the answer goes back a page
  await page.reload();
  assert.equal(await page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }).count(), 0);
  await h.screenshot(page, 'url-history-after-reset');
  // The browser's own attempts may book its address again at once, but not the origin's site.
  await page.goto(gw.interfaceUrl + 'USERS');
  assert.doesNotMatch(await page.textContent('table.report'), / 127\.0\.0\.1\(\d+\)/);
  await page.close();
});

test('an antivirus refusal is listed on the blocked requests page, in its table only', async () => {
  const refused = await h.curl(gw, origin.url('/eicar.com'));
  assert.equal(refused.status, 403, refused.error);
  const reference = /Reference: ([0-9A-F]+-\d+)/.exec(refused.body.toString('latin1'))[1];
  const page = await browser.newPage();
  await page.goto(gw.interfaceUrl + 'BLOCKED');
  const row = page.locator('tr', { hasText: origin.url('/eicar.com') });
  await row.waitFor({ timeout: 10000 });
  assert.match(await row.textContent(), new RegExp(`Infected:.*\\(reference ${reference}\\)`));
  await h.screenshot(page, 'blocked-requests');
  // The record's text shows once, in the row: the island it comes from stays hidden.
  assert.equal(await page.isVisible('#BLOCKED'), false);
  const shown = await page.innerText('body');
  assert.equal(shown.split(`reference ${reference}`).length - 1, 1, shown);
  await page.close();
});
