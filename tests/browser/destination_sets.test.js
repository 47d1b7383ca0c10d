// The destination-set form of a site's details page in a real browser against a ./run.sh
// installation: the administrator's script lists the proxy's sets, the chosen set gets the site,
// and the proxy's deny rule for that set refuses the site from then on.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let gw, origin, browser;

before(async () => {
  // Two declared, empty sets; only Malware has a rule, ahead of the test's allow rule.
  gw = await h.startGateway('destination-sets', { destsets: ['Malware', 'Phishing'], rules: ['deny\tMalware'] });
  origin = await h.startOrigin({ '/page.html': { body: '<html><body><p>a page</p></body></html>', type: 'text/html' } });
  browser = await h.launchBrowser(gw);
});

after(() => h.stopAll({ browser, origin, gw }));

test("a site's details page adds the site to the chosen set, whose rule then denies it", async () => {
  const page = await browser.newPage();
  const visited = await page.goto(origin.url('/page.html'));
  assert.equal(visited.status(), 200);

  await page.goto(gw.interfaceUrl + 'URLS');
  await page.locator('a.aUSERS', { hasText: /^127\.0\.0\.1$/ }).first().click();
  await page.waitForSelector('#addtodsform button');
  await page.click('text=Add site to a vendrel-proxy destination set...');

  // The form comes in a frame from the script; its own button submits it.
  const frame = page.frameLocator('#addtodsform iframe');
  const choice = frame.locator('select[name="ds"]');
  await choice.waitFor({ timeout: 20000 });
  const sets = await choice.locator('option').allTextContents();
  for (const name of ['Malware', 'Phishing']) assert.ok(sets.includes(name), sets.join(', '));
  assert.match(await frame.locator('form').textContent(), /Add 127\.0\.0\.1 to the destination set/);
  await choice.selectOption('Malware');
  await frame.locator('input[type="submit"]').click();

  // The command page reloads itself until the service's answer is there.
  const result = frame.locator('body', { hasText: 'Result:' });
  await result.waitFor({ timeout: 30000 });
  assert.match(await result.textContent(), /Result:Added to Malware\./);
  await h.screenshot(page, 'destination-set-added');

  const destsets = fs.readFileSync(path.join(gw.root, 'etc', 'vendrel-proxy', 'destsets'), 'latin1');
  assert.match(destsets, /^Malware\t127\.0\.0\.1$/m);
  assert.doesNotMatch(destsets, /^Phishing\t/m);

  // The proxy reads its sets again: the site is denied by the rule, the interface still answers.
  let denied;
  for (let i = 0; i < 50; ++i) {
    denied = await h.curl(gw, origin.url('/page.html'));
    if (denied.status === 403) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(denied.status, 403, denied.headers);
  assert.match(denied.headers, /^X-Vendrel-Error: denied\r?$/im);
  const refused = await page.goto(origin.url('/page.html'));
  assert.equal(refused.status(), 403);
  assert.match(await page.textContent('body'), /Access to this site is denied\./);
  await h.screenshot(page, 'destination-set-denied');
  const still = await h.curl(gw, gw.interfaceUrl + 'URLS');
  assert.equal(still.status, 200);
  await page.close();
});
