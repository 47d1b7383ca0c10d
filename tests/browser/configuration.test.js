// The configuration and scanning pages in a real browser against a ./run.sh installation: each
// change is saved and still there after the proxy and service start again.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let gw, browser, page;

before(async () => {
  gw = await h.startGateway('configuration');
  browser = await h.launchBrowser(gw);
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (gw) await gw.stop();
});

async function open(word) {
  await page.goto(gw.interfaceUrl + word);
}

test('access list, site rating and the action table are changed, saved and kept', async () => {
  // An address joins the access list.
  await open('ALLOWED');
  await page.fill('#addip', '10.9.8.7');
  await page.click('text=Add');
  await Promise.all([page.waitForURL(/isaALLOWED$/), page.click('#apply')]);
  assert.deepEqual(await page.$$eval('#list1 option', (o) => o.map((x) => x.value)), ['127.0.0.1', '::1', '10.9.8.7']);
  await h.screenshot(page, 'access-permissions');

  // Site rating on.
  await open('CONFIG');
  assert.equal(await page.textContent('#siteRatingState'), 'Off');
  await Promise.all([page.waitForURL(/isaCONFIG$/), page.click('#siteRating')]);
  assert.equal(await page.textContent('#siteRatingState'), 'On');
  assert.equal(await page.textContent('#saved'), 'Saved', 'the change is confirmed');
  await h.screenshot(page, 'settings');
  await page.reload();
  assert.equal(await page.locator('#saved').count(), 0, 'once');

  // A real-type row's action and a new content-type rule.
  await open('SCANNER');
  await page.selectOption('#row8', '3');
  await page.fill('#newType', 'video/');
  await page.selectOption('#newAction', '1');
  await page.click('#addRule');
  await Promise.all([page.waitForURL(/isaSCANNER$/), page.click('#saveActions')]);
  assert.equal(await page.inputValue('#row8'), '3');
  assert.deepEqual(await page.$$eval('#ruleTable .ruleType', (c) => c.map((x) => x.textContent)), ['video/']);
  await h.screenshot(page, 'scanning');

  const config = fs.readFileSync(path.join(gw.product, 'VedraCfg.txt'), 'latin1');
  assert.match(config, /10\.9\.8\.7/);
  assert.match(config, /video\//);

  await gw.restart();
  await open('ALLOWED');
  assert.ok((await page.$$eval('#list1 option', (o) => o.map((x) => x.value))).includes('10.9.8.7'));
  await open('CONFIG');
  assert.equal(await page.textContent('#siteRatingState'), 'On', 'site rating kept');
  await open('SCANNER');
  assert.equal(await page.inputValue('#row8'), '3', 'the row kept its action');
  assert.deepEqual(await page.$$eval('#ruleTable .ruleType', (c) => c.map((x) => x.textContent)), ['video/']);
});

test('the version page', async () => {
  await open('VERSION');
  assert.equal(await page.textContent('#version'), '3.41');
  await h.screenshot(page, 'version');
});
