// The web application as a person uses it, clicking and typing, against
// the share tests/browser/run made: report.txt has three versions in the
// snapshots first, second and third (second and third hold the same one)
// and a fourth live; old-plan.txt was deleted after first; scans/ holds
// 230 files; private/ is alice's alone.
import assert from 'node:assert/strict';
import {existsSync, readFileSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {
  api, expectAccessible, expectNoErrors, expectView, launch, logIn, openLoggedIn, openPage, rowOf,
  screenshot, sha256, shareDir, unzip, url,
} from './support.mjs';

let browser;
let page;  // alice's, kept from test to test as a person keeps a tab

before(async () => {
  browser = await launch();
  page = await openPage(browser);
});

after(async () => {
  await browser?.close();
});

const live = (name) => readFileSync(shareDir + '/' + name);
const inSnapshot = (snapshot, name) => readFileSync(shareDir + '/#snapshot/' + snapshot + '/' +
    name);

test('a wrong password is refused in words, the right one shows the shares', async () => {
  await page.goto(url + '/');
  await expectView(page, 'Log in');
  await expectAccessible(page, 'the login');
  await logIn(page, 'alice', 'not-her-password');
  await page.getByRole('alert').filter({hasText: 'The user name or the password is wrong.'})
      .waitFor();
  await screenshot(page, 'login-refused');
  await logIn(page, 'alice');
  await expectView(page, 'Shared folders');
  await page.getByText('Logged in as alice').waitFor();
  await expectAccessible(page, 'the shares');
  await screenshot(page, 'shares');
  expectNoErrors(page);
});

test('a folder shows its entries, sizes and dates, and markup in a name as text', async () => {
  await page.getByRole('link', {name: 'docs', exact: true}).click();
  await expectView(page, 'docs');
  const listed = await api(page, 'list', {path: '/docs'});
  assert.equal(listed.code, 0);
  const names = listed.data.entries.map((e) => e.name);
  for (const name of names) await rowOf(page, name).waitFor();
  assert.equal(await page.locator('tbody tr').count(), names.length);
  const report = listed.data.entries.find((e) => e.name === 'report.txt');
  await rowOf(page, 'report.txt').getByText(report.size + ' bytes').waitFor();
  const shown = await rowOf(page, 'report.txt').locator('time').getAttribute('datetime');
  assert.equal(shown, new Date(Date.parse('2025-03-20T09:00:00')).toISOString());

  const markup = '<img src=x onerror=alert(1)>.txt';
  await rowOf(page, markup).waitFor();
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await expectAccessible(page, 'a folder');
  await screenshot(page, 'folder');

  await page.getByRole('link', {name: 'notes', exact: true}).click();
  await expectView(page, 'notes');
  await rowOf(page, 'todo.txt').waitFor();
  const crumbs = page.getByRole('navigation', {name: 'Folder path'});
  await crumbs.getByRole('link', {name: 'docs'}).click();
  await expectView(page, 'docs');
  expectNoErrors(page);
});

test('a large folder comes in pages, and back and forward move between them', async () => {
  await page.getByRole('link', {name: 'scans', exact: true}).click();
  await expectView(page, 'scans');
  await page.getByText('Items 1–100 of 230').first().waitFor();
  await rowOf(page, 'scan-001.txt').waitFor();
  await page.getByRole('link', {name: 'Next page'}).first().click();
  await page.getByText('Items 101–200 of 230').first().waitFor();
  await rowOf(page, 'scan-101.txt').waitFor();
  assert.equal(await page.locator('tbody tr').count(), 100);
  await page.goBack();
  await page.getByText('Items 1–100 of 230').first().waitFor();
  await page.goForward();
  await page.getByText('Items 101–200 of 230').first().waitFor();
  await page.goBack();
  await page.goBack();
  await expectView(page, 'docs');
  expectNoErrors(page);
});

test('snapshot mode shows the share as a snapshot holds it', async () => {
  const snapshots = await api(page, 'list', {path: '/docs', real_path: shareDir},
      'ORVA.Quillbay.Snapshot');
  assert.deepEqual(snapshots.data.items.map((s) => s.time).sort(), ['first', 'second', 'third']);
  await page.getByLabel('Show this folder as it was').selectOption({label:
      'Before the review (first)'});
  await page.getByRole('button', {name: 'Show', exact: true}).click();
  await expectView(page, 'docs — snapshot first');
  await page.getByText(/^You are looking at the snapshot Before the review \(first\), taken /)
      .waitFor();
  await rowOf(page, 'old-plan.txt').waitFor();
  await expectAccessible(page, 'snapshot mode');
  await screenshot(page, 'snapshot-mode');
  await page.getByRole('link', {name: 'notes', exact: true}).click();
  await expectView(page, 'notes — snapshot first');
  await page.getByRole('link', {name: 'Show the current files'}).click();
  await expectView(page, 'notes');
  await page.getByRole('navigation', {name: 'Folder path'}).getByRole('link', {name: 'docs'})
      .click();
  await expectView(page, 'docs');
  assert.equal(await rowOf(page, 'old-plan.txt').count(), 0);
  expectNoErrors(page);
});

test('a file\'s versions: each distinct one once, with its snapshots', async () => {
  await rowOf(page, 'report.txt').getByRole('link', {name: 'Versions of report.txt'}).click();
  await expectView(page, 'Versions of report.txt');
  const answer = await api(page, 'versions', {path: '/docs/report.txt'});
  assert.equal(answer.code, 0);
  const versions = answer.data.versions;
  assert.deepEqual(versions.map((v) => v.snapshots.map((s) => s.name)),
      [['first'], ['second', 'third']]);
  await page.getByText(versions.length + ' versions, newest first').waitFor();
  const rows = page.locator('table.versions tbody tr');
  assert.equal(await rows.count(), versions.length);
  // Newest first: second and third hold one version, shown once.
  await rows.nth(0).getByText('After the review').waitFor();
  await rows.nth(0).getByText('Quiet week').waitFor();
  await rows.nth(1).getByText('Before the review').waitFor();
  await page.getByText('Current version: ').waitFor();
  await expectAccessible(page, 'versions');
  await screenshot(page, 'versions');
  expectNoErrors(page);
});

test('a version downloads with its bytes, previews and compares', async () => {
  const oldest = page.locator('table.versions tbody tr').nth(1);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    oldest.getByRole('button', {name: /^Download /}).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'report.txt');
  const saved = readFileSync(await download.path());
  assert.equal(sha256(saved), sha256(inSnapshot('first', 'report.txt')));

  await oldest.getByRole('button', {name: /^Preview/}).click();
  const preview = page.getByRole('dialog', {name: 'Preview of report.txt'});
  await preview.getByText('sales: 10').waitFor();
  await expectAccessible(page, 'a preview');
  await screenshot(page, 'preview');
  await page.keyboard.press('Escape');
  await preview.waitFor({state: 'detached'});

  await oldest.getByRole('button', {name: /^Compare/}).click();
  const compare = page.getByRole('dialog', {name: /^Changes since the version of/});
  const removed = (text) => compare.locator('del .text').filter({hasText: new RegExp('^' + text +
      '$')});
  const added = (text) => compare.locator('ins .text').filter({hasText: new RegExp('^' + text +
      '$')});
  await removed('sales: 10').waitFor();
  await removed('-- draft --').waitFor();
  await added('sales: 12').waitFor();
  await added('profit: 3').waitFor();
  await expectAccessible(page, 'a comparison');
  await screenshot(page, 'compare');
  await compare.getByRole('button', {name: 'Close'}).click();
  await compare.waitFor({state: 'detached'});
  expectNoErrors(page);
});

test('restore as a copy writes beside the file and keeps it', async () => {
  const before = live('report.txt');
  const oldest = page.locator('table.versions tbody tr').nth(1);
  await oldest.getByRole('button', {name: /^Restore as a copy/}).click();
  await page.getByRole('status').getByText('Restored as “report (restored from first).txt”.')
      .waitFor();
  assert.deepEqual(live('report (restored from first).txt'), inSnapshot('first', 'report.txt'));
  assert.deepEqual(live('report.txt'), before);
  expectNoErrors(page);
});

test('replacing the current file asks first, and only then changes it', async () => {
  const before = live('report.txt');
  const oldest = page.locator('table.versions tbody tr').nth(1);
  const replace = oldest.getByRole('button', {name: /^Replace current/});
  // By keyboard: the dialog takes the focus, keeps it, and gives it back.
  await replace.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', {name: 'Replace the current version of report.txt?'});
  await dialog.getByText(/The current “report.txt” \(.+\) will be replaced by the version of .+ from the snapshot first \(Before the review\)\./).waitFor();
  assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'focus stays');
  }
  await expectAccessible(page, 'the confirmation');
  await screenshot(page, 'confirm-replace');
  assert.deepEqual(live('report.txt'), before);
  await page.keyboard.press('Escape');
  await dialog.waitFor({state: 'detached'});
  assert.ok(await replace.evaluate((b) => b === document.activeElement), 'focus is given back');
  assert.deepEqual(live('report.txt'), before);

  await replace.click();
  await dialog.getByRole('button', {name: 'Replace', exact: true}).click();
  await page.getByRole('status').getByText(/^The current report.txt was replaced/).waitFor();
  assert.deepEqual(live('report.txt'), inSnapshot('first', 'report.txt'));
  // The view shows the new current version, the same as first's.
  await page.locator('table.versions tbody tr.same').getByText('Before the review').waitFor();
  expectNoErrors(page);
});

test('a deleted file is found by name and put back', async () => {
  await page.getByRole('navigation', {name: 'Folder path'}).getByRole('link', {name: 'docs'})
      .click();
  await expectView(page, 'docs');
  await page.getByLabel('Find a file by name, also one deleted').fill('PLAN');
  await page.getByRole('button', {name: 'Find', exact: true}).click();
  await expectView(page, 'Find “PLAN”');
  const hit = rowOf(page, 'old-plan.txt');
  await hit.getByText('deleted').waitFor();
  await expectAccessible(page, 'a search');
  await screenshot(page, 'find');
  await hit.getByRole('link', {name: 'Versions of old-plan.txt'}).click();
  await expectView(page, 'Versions of old-plan.txt');
  await page.getByText('There is no current version').waitFor();
  assert.equal(existsSync(shareDir + '/old-plan.txt'), false);
  await page.getByRole('button', {name: /^Restore the version/}).click();
  await page.getByRole('status').getByText('Restored as “old-plan.txt”.').waitFor();
  assert.deepEqual(live('old-plan.txt'), inSnapshot('first', 'old-plan.txt'));
  await page.getByText('Current version: ').waitFor();
  await page.getByRole('link', {name: 'Back to the search'}).click();
  await expectView(page, 'Find “PLAN”');
  await rowOf(page, 'old-plan.txt').getByText('still there').waitFor();
  expectNoErrors(page);
});

test('a folder restores as a copy, its progress shown as it goes', async () => {
  await page.getByRole('link', {name: 'Back to the folder'}).click();
  await expectView(page, 'docs');
  await rowOf(page, 'notes').getByRole('link', {name: 'Versions of notes'}).click();
  await expectView(page, 'Versions of notes');
  const answer = await api(page, 'versions', {path: '/docs/notes'});
  const newest = answer.data.versions.at(-1).snapshots.at(-1).name;
  await page.locator('table.versions tbody tr').first()
      .getByRole('button', {name: /^Restore as a copy/}).click();
  const copy = 'notes (restored from ' + newest + ')';
  await page.getByRole('status').getByText('Restored as “' + copy + '”').waitFor();
  assert.deepEqual(live(copy + '/todo.txt'), inSnapshot(newest, 'notes/todo.txt'));
  expectNoErrors(page);
});

test('a folder downloads as a zip, a picture previews', async () => {
  await page.getByRole('link', {name: 'Back to the folder'}).click();
  await expectView(page, 'docs');
  const markup = '<img src=x onerror=alert(1)>.txt';
  // A file's name, like its Versions link, opens its versions.
  await rowOf(page, markup).getByRole('link', {name: markup, exact: true}).click();
  await expectView(page, 'Versions of ' + markup);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await page.getByRole('link', {name: 'Back to the folder'}).click();
  await expectView(page, 'docs');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    rowOf(page, 'notes').getByRole('button', {name: 'Download as zip notes'}).click(),
  ]);
  const files = unzip(readFileSync(await download.path()));
  const todo = [...files.keys()].find((name) => name.endsWith('todo.txt'));
  assert.ok(todo, [...files.keys()].join(', '));
  assert.deepEqual(files.get(todo), live('notes/todo.txt'));

  await page.getByRole('link', {name: 'pictures', exact: true}).click();
  await rowOf(page, 'dot.png').getByRole('button', {name: 'Preview dot.png'}).click();
  const picture = page.getByRole('dialog', {name: 'Preview of dot.png'}).getByRole('img',
      {name: 'dot.png'});
  await picture.waitFor();
  assert.equal(await picture.evaluate((img) => img.complete && img.naturalWidth), 4);
  await page.keyboard.press('Escape');
  expectNoErrors(page);
});

test('an ended session returns to the login, then to where the user was', async () => {
  await page.getByRole('navigation', {name: 'Folder path'}).getByRole('link', {name: 'docs'})
      .click();
  await page.getByRole('link', {name: 'notes', exact: true}).click();
  await expectView(page, 'notes');
  // The same session logged out from elsewhere.
  const other = await browser.newContext();
  await other.addCookies(await page.context().cookies());
  const out = await other.request.post(url + '/api/logout', {data: {}});
  assert.equal(out.status(), 200);
  await other.close();

  await rowOf(page, 'todo.txt').getByRole('link', {name: 'Versions of todo.txt'}).click();
  await expectView(page, 'Log in');
  await page.getByText('Your session has ended. Log in again to go on where you were.').waitFor();
  await screenshot(page, 'session-ended');
  await logIn(page, 'alice');
  await expectView(page, 'Versions of todo.txt');
  expectNoErrors(page);
});

test('a link opened in a fresh browser leads there after the login', async () => {
  const fresh = await openPage(browser);
  await fresh.goto(url + '/#share=docs&dir=/docs/notes&snap=second');
  await expectView(fresh, 'Log in');
  await logIn(fresh, 'alice');
  await expectView(fresh, 'notes — snapshot second');
  await fresh.getByRole('rowheader', {name: 'todo.txt'}).waitFor();
  expectNoErrors(fresh);
  await fresh.context().close();
});

test('a user without access is told so in plain words', async () => {
  const bob = await openLoggedIn(browser, 'bob', '/#share=docs&dir=/docs/private',
      'Something went wrong');
  await bob.getByText('You do not have permission to open or change this.').waitFor();
  await expectAccessible(bob, 'a refusal');
  await screenshot(bob, 'refused');
  await bob.context().close();

  const carol = await openPage(browser);
  await carol.goto(url + '/#share=docs');
  await logIn(carol, 'carol');
  await carol.getByText('This shared folder does not exist, or you may not open it.').waitFor();
  await carol.getByRole('link', {name: 'Choose a shared folder'}).click();
  await carol.getByText('There is no shared folder you may open.').waitFor();
  expectNoErrors(carol);
  await carol.context().close();
});

test('the views fit a 360 px wide screen', async () => {
  const narrow = await openLoggedIn(browser, 'alice',
      '/#share=docs&dir=/docs&file=/docs/report.txt', 'Versions of report.txt',
      {viewport: {width: 360, height: 740}});
  const fits = () => narrow.evaluate(() => document.documentElement.scrollWidth <= 360);
  assert.ok(await fits(), 'versions fit');
  await expectAccessible(narrow, 'versions at 360 px');
  await screenshot(narrow, 'versions-360px');
  await narrow.goto(url + '/#share=docs&dir=/docs');
  await expectView(narrow, 'docs');
  assert.ok(await fits(), 'a folder fits');
  await expectAccessible(narrow, 'a folder at 360 px');
  await screenshot(narrow, 'folder-360px');
  expectNoErrors(narrow);
  await narrow.context().close();
});

test('logging out ends the session', async () => {
  await page.getByRole('button', {name: 'Log out'}).click();
  await expectView(page, 'Log in');
  await page.getByText('You have logged out.').waitFor();
  const answer = await api(page, 'shares', {});
  assert.equal(answer.code, 1910);
  expectNoErrors(page);
});

test('every refusal the documents list has words of its own', async () => {
  const root = new URL('../../../', import.meta.url);
  const codes = new Set();
  for (const readme of ['docs/api.md', 'docs/http.md', 'host/files/README.md',
    'host/admin/README.md']) {
    for (const line of readFileSync(new URL(readme, root), 'utf8').split('\n')) {
      const code = /^\| (\d{3,4}) \|/.exec(line);
      if (code) codes.add(Number(code[1]));
    }
  }
  assert.ok(codes.has(1910) && codes.has(2013) && codes.has(407) && codes.has(1201) &&
      codes.has(2105));
  const fresh = await openPage(browser);
  await fresh.goto(url + '/');
  await expectView(fresh, 'Log in');
  const words = await fresh.evaluate(async (list) => {
    const {describe} = await import('/messages.js');
    return list.map((code) => [code, describe(code)]);
  }, [...codes]);
  for (const [code, text] of words) {
    assert.ok(!text.includes(String(code)), code + ' has words of its own: ' + text);
  }
  await fresh.context().close();
});
