// What every browser test needs: the daemon's address and the share that
// tests/browser/run made (or the demo that tests/newcomer/run started),
// Chromium, a login as a person does it, axe-core over the page as it is,
// and a screenshot for a person to look at.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {join} from 'node:path';
import {inflateRawSync} from 'node:zlib';

import {chromium} from 'playwright-core';

const require = createRequire(import.meta.url);

export const url = process.env.ORVA_URL;
export const shareDir = process.env.ORVA_SHARE;
const screenshots = process.env.ORVA_SCREENSHOTS;
assert.ok(url && shareDir && screenshots,
    'run these through tests/browser/run or tests/newcomer/run');

export const passwordOf = (user) => user + '-password';

export async function launch() {
  return chromium.launch({executablePath: '/usr/bin/chromium', headless: true});
}

// A fresh context (its own cookies) and page, failing the test on any
// script error or dialog (alert) the page raises.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({acceptDownloads: true, ...options});
  // A view that is not there in 15 s is not coming, even on a machine busy
  // with the other tests: the test fails then.
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('dialog', async (dialog) => {
    page.errors.push('a dialog opened: ' + dialog.message());
    await dialog.dismiss();
  });
  return page;
}

export async function logIn(page, user, password = passwordOf(user)) {
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', {name: 'Log in'}).click();
}

// The view's heading, once the page has shown it.
export async function expectView(page, title) {
  await page.getByRole('heading', {level: 2, name: title, exact: true}).waitFor();
}

// A fresh page (as openPage makes it) that went to `address`, was logged
// in as `user` and shows the view `title`.
export async function openLoggedIn(browser, user, address, title, options = {}) {
  const page = await openPage(browser, options);
  await page.goto(url + address);
  await logIn(page, user);
  await expectView(page, title);
  return page;
}

// The table row whose row header is exactly `name`.
export function rowOf(page, name) {
  return page.getByRole('row').filter({has: page.getByRole('rowheader', {name, exact: true})});
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// No serious or critical violation of WCAG 2 A/AA or axe's best practice,
// and nothing the page hides (the `hidden` attribute) shown all the same by
// a style. axe is evaluated through the debugging protocol, which the
// page's Content-Security-Policy does not govern.
export async function expectAccessible(page, what) {
  const shown = await page.evaluate(() => [...document.querySelectorAll('[hidden]')]
      .filter((node) => getComputedStyle(node).display !== 'none')
      .map((node) => node.outerHTML.slice(0, 80)));
  assert.deepEqual(shown, [], what + ': hidden elements stay hidden');
  const injected = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!injected) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']},
  }));
  const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious.map((v) => v.id + ': ' + v.help + ' at ' +
      v.nodes.map((n) => n.target.join(' ')).join(', ')), [], what);
}

// Every button and link of the view can be seen and clicked wherever the
// page is scrolled to: scrolled to the top or the bottom edge of the
// window, the point at its middle is its own (no bar lies over it).
export async function expectUncovered(page, what) {
  const covered = await page.evaluate(() => {
    const found = [];
    for (const control of document.querySelectorAll('main button, main a')) {
      for (const block of ['start', 'end']) {
        control.scrollIntoView({block});
        const box = control.getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        if (!control.contains(top)) {
          found.push(control.textContent + ' at the ' + block + ': ' + (top && top.outerHTML
              .slice(0, 60)));
        }
      }
    }
    return found;
  });
  assert.deepEqual(covered, [], what);
}

// Waits for `check` to hold (a server's work after its answer, on disk).
export async function eventually(check, what) {
  for (let i = 0; i < 300; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(what + ': not within 30 s');
}

export async function screenshot(page, name) {
  await page.screenshot({path: join(screenshots, name + '.png'), fullPage: true});
}

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

export function expectNoErrors(page) {
  assert.deepEqual(page.errors, []);
}

// A JSON call from the page itself, with its session: the oracle the page's
// views are checked against.
export async function api(page, method, params, api = 'ORVA.Files') {
  return page.evaluate(async ([api, method, params]) => {
    const response = await fetch('/api', {method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({api, version: 1, method, params})});
    return response.json();
  }, [api, method, params]);
}

// A zip's files by name, read from its central directory (a zip written as
// it is made gives the sizes only there).
export function unzip(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'a zip has an end of central directory');
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const files = new Map();
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, 'a central directory entry');
    const method = zip.readUInt16LE(at + 10);
    const compressed = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const extra = zip.readUInt16LE(at + 30);
    const comment = zip.readUInt16LE(at + 32);
    const local = zip.readUInt32LE(at + 42);
    const name = zip.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    const data = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    const stored = zip.subarray(data, data + compressed);
    files.set(name, method === 8 ? inflateRawSync(stored) : stored);
    at += 46 + nameLength + extra + comment;
  }
  return files;
}
