// Every way a person has something back: from a search hit, from the share
// as a snapshot shows it, a folder's version told apart by when it was
// taken, and a long folder restore followed and cancelled. chores.txt was
// deleted before the snapshot third; bulk/ holds 40000 files.
import assert from 'node:assert/strict';
import {existsSync, readFileSync, readdirSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {
  api, eventually, expectAccessible, expectNoErrors, expectView, launch, openLoggedIn, rowOf,
  screenshot, shareDir, url,
} from './support.mjs';

let browser;
let page;

before(async () => {
  browser = await launch();
  page = await openLoggedIn(browser, 'alice', '/#share=docs', 'docs');
});

after(async () => {
  await browser?.close();
});

const live = (name) => readFileSync(shareDir + '/' + name);
const inSnapshot = (snapshot, name) => readFileSync(shareDir + '/#snapshot/' + snapshot + '/' +
    name);

test('a deleted file found by name is restored from its hit', async () => {
  const versions = await api(page, 'versions', {path: '/docs/chores.txt'});
  const holders = versions.data.versions.flatMap((v) => v.snapshots);
  assert.deepEqual(holders.map((s) => s.name), ['first', 'second']);
  assert.equal(existsSync(shareDir + '/chores.txt'), false);

  await page.getByLabel('Find a file by name, also one deleted').fill('chores');
  await page.getByRole('button', {name: 'Find', exact: true}).click();
  await expectView(page, 'Find “chores”');
  const results = page.getByRole('table');
  const hit = rowOf(page, 'chores.txt');
  await hit.getByText('deleted').waitFor();
  // Each snapshot that holds it, with its description and when it was taken.
  for (const snapshot of holders) {
    await hit.getByText(snapshot.desc + ', taken ').waitFor();
  }
  await hit.getByRole('link', {name: /^Versions/}).waitFor();
  await expectAccessible(page, 'a search with its restores');
  await screenshot(page, 'find-hit');

  // What a person does: the hit's Restore, then the newest version's.
  await results.getByRole('row').filter({hasText: 'chores.txt'})
      .getByRole('button', {name: /^Restore/}).first().click();
  const dialog = page.getByRole('dialog', {name: 'Restore chores.txt'});
  await dialog.getByText('chores.txt was deleted').waitFor();
  await dialog.getByText('After the review').waitFor();
  await expectAccessible(page, 'the choice of a version');
  await screenshot(page, 'find-restore');
  await dialog.getByRole('button', {name: /^Restore/}).first().click();
  await page.getByRole('status').getByText('Restored as “chores.txt”.').waitFor();
  assert.deepEqual(live('chores.txt'), inSnapshot('second', 'chores.txt'));
  await hit.getByText('still there').waitFor();
  expectNoErrors(page);
});

test('the share as a snapshot holds it offers a Restore for what it shows', async () => {
  await page.goto(url + '/#share=docs&dir=/docs/notes&snap=first');
  await expectView(page, 'notes — snapshot first');
  await page.getByText(/Restore puts an item back/).waitFor();
  await rowOf(page, 'todo.txt').getByRole('button', {name: /^Restore/}).click();
  await page.getByRole('status').getByText('Restored as “todo (restored from first).txt”.')
      .waitFor();
  assert.deepEqual(live('notes/todo (restored from first).txt'),
      inSnapshot('first', 'notes/todo.txt'));
  await expectAccessible(page, 'snapshot mode with restores');
  await screenshot(page, 'snapshot-restore');
  expectNoErrors(page);
});

test('a folder\'s versions lead with when their snapshots were taken', async () => {
  await page.goto(url + '/#share=docs&dir=/docs&file=/docs/notes');
  await expectView(page, 'Versions of notes');
  const answer = await api(page, 'versions', {path: '/docs/notes'});
  const versions = answer.data.versions.slice().reverse();
  assert.ok(versions.length >= 2, 'notes changed between snapshots');
  const iso = (seconds) => new Date(seconds * 1000).toISOString();
  const headers = page.locator('table.versions tbody th');
  assert.equal(await headers.count(), versions.length);
  for (const [i, version] of versions.entries()) {
    const header = headers.nth(i);
    assert.match(await header.textContent(), /^Taken /);
    const times = await header.locator('.taken time').evaluateAll((all) =>
      all.map((time) => time.getAttribute('datetime')));
    const created = version.snapshots.map((s) => iso(s.created));
    assert.deepEqual([...new Set(times)], [...new Set([created[0], created.at(-1)])]);
  }
  await expectAccessible(page, 'a folder\'s versions');
  await screenshot(page, 'folder-versions');
  expectNoErrors(page);
});

test('a folder restore shows its progress as it goes, and Cancel stops it', async () => {
  await page.goto(url + '/#share=docs&dir=/docs&file=/docs/bulk');
  await expectView(page, 'Versions of bulk');
  const answer = await api(page, 'versions', {path: '/docs/bulk'});
  const newest = answer.data.versions.at(-1).snapshots.at(-1).name;
  const copy = shareDir + '/bulk (restored from ' + newest + ')';
  const status = page.getByRole('status');
  const restore = page.locator('table.versions tbody tr').first()
      .getByRole('button', {name: /^Restore as a copy/});

  // A progress line shown is one that came before the answer, which
  // replaces it.
  await restore.click();
  await status.getByText(/^Restoring bulk: \d+ files?, \d+ folders? so far…/).waitFor();
  // Filled under a hidden temporary name, and under its own once whole.
  const temporaries = () => readdirSync(shareDir).filter((n) => n.startsWith('.orva-restore-'));
  assert.equal(temporaries().length, 1, 'the copy is under way');
  assert.ok(!existsSync(copy), 'no half copy under the version\'s name');
  await screenshot(page, 'restore-progress');
  await status.getByRole('button', {name: 'Cancel'}).click();
  await status.getByText('The restore was cancelled. The part it had copied was removed.')
      .waitFor();
  await eventually(() => temporaries().length === 0 && !existsSync(copy),
      'the part copied is removed');

  await restore.click();
  await status.getByText(/so far…/).waitFor();
  await status.getByText(/^Restored as “bulk \(restored from \w+\)” \(40000 files/).waitFor();
  assert.equal(readdirSync(copy).length, 40000);
  expectNoErrors(page);
});
