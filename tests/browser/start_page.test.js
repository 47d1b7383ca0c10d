// The start page in a real browser against a ./run.sh installation, from the moment it says
// "ready": both engines serving with their signatures (date, count, source), the last 24 hours
// as charts of 24 hourly bars drawn in the page, and an EICAR refusal listed with its reference.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let gw, origin, browser;
const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
const START = 'http://vendrel.invalid/';

before(async () => {
  gw = await h.startGateway('start-page');
  origin = await h.startOrigin({
    '/eicar.com': { body: EICAR, type: 'application/octet-stream' },
    '/page.html': { body: '<html><head><link rel="icon" href="data:,"></head><body>a page</body></html>', type: 'text/html' },
  });
  browser = await h.launchBrowser(gw);
});

after(() => h.stopAll({ browser, origin, gw }));

// The values of a chart's bars, oldest hour first.
async function barValues(page, chart) {
  return page.$$eval(`#${chart} svg rect.bar`, (bars) => bars.map((b) => Number(b.dataset.value)));
}

test('at "ready" the start page shows both engines serving and a day of hourly bars', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const answer = await page.goto(START);
  assert.equal(answer.status(), 200);
  for (const name of ['Kaspersky', 'BitDefender']) {
    const engine = page.locator('.engine', { hasText: name });
    assert.equal(await engine.getAttribute('data-state'), 'serving', name);
    assert.match(await engine.locator('.signatureDate').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
    assert.equal(await engine.locator('.signatureSource').textContent(), 'test signatures only');
    assert.ok(Number(await engine.locator('.signatureCount').textContent()) > 0, `${name}: its signatures are loaded`);
  }
  assert.ok(await page.isVisible('#testSignatures'), 'the test-set notice stays');
  for (const chart of ['requests', 'bytes', 'refusals']) {
    assert.equal((await barValues(page, chart)).length, 24, chart);
    // Drawn in the page: the chart is an SVG of the page itself, with a size on screen.
    const box = await page.locator(`#${chart} svg`).boundingBox();
    assert.ok(box && box.width > 200 && box.height > 40, `${chart} ${JSON.stringify(box)}`);
  }
  await page.close();
});

test('an EICAR refusal is counted in the current hour and listed with its reference', async () => {
  const visit = await browser.newPage();
  await visit.goto(origin.url('/page.html'));
  await visit.close();
  const refused = await h.curl(gw, origin.url('/eicar.com'));
  assert.equal(refused.status, 403, refused.error);
  const reference = /Reference: ([0-9A-F]+-\d+)/.exec(refused.body.toString('latin1'))[1];

  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(START);
  const row = page.locator('#lastRefusals tr.refusal', { hasText: origin.url('/eicar.com') });
  await row.first().waitFor({ timeout: 10000 });
  assert.equal(await row.first().locator('td.reference').textContent(), reference);
  assert.match(await row.first().textContent(), /Infected/);
  // Counted in the hour now (the last bar); the origin's page was a request of this hour too.
  const refusals = await barValues(page, 'refusals');
  assert.ok(refusals[23] >= 1, JSON.stringify(refusals));
  assert.ok((await barValues(page, 'requests'))[23] >= 1);
  const tallest = await page.$eval('#refusals rect.bar.now', (b) => Number(b.getAttribute('height')));
  assert.ok(tallest > 0, 'the hour with the refusal has a bar');
  // The page stays within the window's width.
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 1280, `page width ${width}`);
  await h.screenshot(page, 'start-page');
  await page.close();
});
