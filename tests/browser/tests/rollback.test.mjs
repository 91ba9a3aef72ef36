// What changed in a folder since a snapshot, and the folder rolled back to
// it from the page: projects/ had a bad day after the snapshot third
// (tests/browser/run: its files rewritten as NAME.locked, a note in each
// folder, contacts.txt deleted); bulk/'s 40,000 files, deleted here, make
// a roll back long enough to follow and cancel.
import assert from 'node:assert/strict';
import {existsSync, readFileSync, readdirSync, unlinkSync, writeFileSync, chownSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {
  api, eventually, expectAccessible, expectNoErrors, expectUncovered, launch, openLoggedIn,
  screenshot, shareDir, url,
} from './support.mjs';

let browser;
let page;

const aside = shareDir + '/projects (moved aside by roll back to third)';
const inThird = (name) => shareDir + '/#snapshot/third/' + name;

before(async () => {
  browser = await launch();
  page = await openLoggedIn(browser, 'alice', '/#share=docs&dir=/docs/projects', 'projects');
});

after(async () => {
  await browser?.close();
});

const changesHeading = (folder) =>
  page.getByRole('heading', {level: 2, name: new RegExp('^What changed in ' + folder + ' since ')});

function region(title) {
  return page.getByRole('region', {name: new RegExp('^' + title)});
}

async function rowNames(locator) {
  return (await locator.locator('tbody th').allTextContents()).sort();
}

test('what changed since a snapshot, grouped by kind, each with its versions and restore',
    async () => {
      await page.getByLabel('What changed since').selectOption('third');
      await page.getByRole('button', {name: 'Show changes'}).click();
      await changesHeading('projects').waitFor();
      const answer = await api(page, 'changes', {path: '/docs/projects', from: 'third'});
      assert.equal(answer.code, 0);
      const below = (change) => change.path.slice('/docs/projects/'.length);
      const ofKind = (kind) => answer.data.entries.filter((c) => c.kind === kind).map(below).sort();
      assert.deepEqual(ofKind('removed'),
          ['contacts.txt', 'plan/garden.txt', 'plan/kitchen.txt', 'report.txt']);
      const removed = region('Deleted or renamed since the snapshot \\(4 entries\\)');
      const added = region('New since the snapshot \\(5 entries\\)');
      assert.deepEqual(await rowNames(removed), ofKind('removed'));
      assert.deepEqual(await rowNames(added), ofKind('added'));
      await page.getByText('9 entries changed: 4 entries deleted or renamed, 5 entries new.')
          .waitFor();
      await expectAccessible(page, 'the changes of a folder');
      await expectUncovered(page, 'the changes of a folder');
      await screenshot(page, 'changes');

      // A deleted file's Restore puts it back under its own name, and it is
      // no change any more.
      await removed.getByRole('button', {name: 'Restore contacts.txt from third'}).click();
      await page.getByRole('status').getByText('Restored as “contacts.txt”.').waitFor();
      assert.deepEqual(readFileSync(shareDir + '/projects/contacts.txt'),
          readFileSync(inThird('projects/contacts.txt')));
      const left = region('Deleted or renamed since the snapshot \\(3 entries\\)');
      const versions = left.getByRole('link', {name: 'Versions of report.txt'});
      assert.match(await versions.getAttribute('href'), /file=%2Fdocs%2Fprojects%2Freport\.txt/);
      expectNoErrors(page);
    });

test('the roll back says what it will do, is refused once the folder changed, and loses nothing',
    async () => {
      const status = page.getByRole('status');
      await page.getByRole('button', {name: 'Roll back this folder to this snapshot'}).click();
      let dialog = page.getByRole('dialog', {name: /^Roll back projects to /});
      await dialog.getByText('3 entries will be restored from the snapshot.').waitFor();
      await dialog.getByText('5 entries will be moved aside, not deleted, into the folder ' +
          '“projects (moved aside by roll back to third)” beside this folder.').waitFor();
      await dialog.getByText('Changes 1–8 of 8:').waitFor();
      await expectAccessible(page, 'the roll back dialog');
      await screenshot(page, 'rollback-dialog');

      // Written while the dialog was open: the changes shown are not all.
      const late = shareDir + '/projects/plan/late.txt';
      writeFileSync(late, 'written after the changes were shown\n');
      chownSync(late, 5401, 5450);
      await dialog.getByRole('button', {name: 'Roll back', exact: true}).click();
      await status.getByText('The folder changed after its changes were shown.', {exact: false})
          .waitFor();
      assert.equal(existsSync(aside), false);
      assert.ok(existsSync(shareDir + '/projects/report.txt.locked'));

      await region('New since the snapshot \\(6 entries\\)').waitFor();
      const before = new Map([...readdirSync(shareDir + '/projects', {recursive: true})]
          .map((name) => [name, shareDir + '/projects/' + name]));
      await page.getByRole('button', {name: 'Roll back this folder to this snapshot'}).click();
      dialog = page.getByRole('dialog', {name: /^Roll back projects to /});
      await dialog.getByText('6 entries will be moved aside', {exact: false}).waitFor();
      await dialog.getByRole('button', {name: 'Roll back', exact: true}).click();
      await status.getByText('Rolled back projects to ', {exact: false}).waitFor();
      await status.getByText(': 3 entries restored, 6 entries moved aside to “projects (moved ' +
          'aside by roll back to third)”.', {exact: false}).waitFor();
      await page.getByText('Nothing changed in this folder since the snapshot.').waitFor();

      // The snapshot's files are back, byte for byte; what the day made is
      // aside with its path, and every file that was there is somewhere.
      for (const name of ['report.txt', 'contacts.txt', 'plan/garden.txt', 'plan/kitchen.txt']) {
        assert.deepEqual(readFileSync(shareDir + '/projects/' + name),
            readFileSync(inThird('projects/' + name)), name);
      }
      for (const name of ['report.txt.locked', 'plan/garden.txt.locked', 'HOW-TO-RECOVER.txt',
        'plan/HOW-TO-RECOVER.txt', 'plan/late.txt']) {
        assert.ok(existsSync(aside + '/' + name), name + ' is moved aside');
      }
      for (const [name] of before) {
        assert.ok(existsSync(shareDir + '/projects/' + name) || existsSync(aside + '/' + name),
            name + ' is lost');
      }
      await expectAccessible(page, 'a folder rolled back');
      await screenshot(page, 'rolled-back');
      expectNoErrors(page);
    });

test('a long roll back shows its progress, and Cancel stops it with each file whole or gone',
    async () => {
      const bulk = shareDir + '/bulk';
      for (const name of readdirSync(bulk)) unlinkSync(bulk + '/' + name);
      await page.goto(url + '/#share=docs&dir=/docs/bulk&changes=third');
      await changesHeading('bulk').waitFor();
      await page.getByRole('button', {name: 'Roll back this folder to this snapshot'}).click();
      const dialog = page.getByRole('dialog', {name: /^Roll back bulk to /});
      await dialog.getByText('40000 entries will be restored from the snapshot.').waitFor();
      await dialog.getByRole('button', {name: 'Roll back', exact: true}).click();
      const status = page.getByRole('status');
      await status.getByText(/^Rolling back bulk: \d+ files? written, \d+ of 40000 entries done…/)
          .waitFor();
      await expectAccessible(page, 'a roll back under way');
      await screenshot(page, 'rollback-progress');
      await status.getByRole('button', {name: 'Cancel'}).click();
      await status.getByText('The roll back was cancelled.', {exact: false}).waitFor();
      // The worker stops at its next step, what it had written under
      // temporary names then goes, and the folder stays as it is.
      await eventually(async () => {
        const now = readdirSync(bulk);
        await new Promise((resolve) => setTimeout(resolve, 500));
        return !now.some((n) => n.startsWith('.orva-restore-')) &&
            readdirSync(bulk).length === now.length;
      }, 'the roll back stopped and the temporaries of the batch under way are removed');
      const back = readdirSync(bulk);
      assert.ok(back.length < 40000, 'cancelled, it did not go on to the end');
      for (const name of back) {
        assert.deepEqual(readFileSync(bulk + '/' + name), readFileSync(inThird('bulk/' + name)),
            name);
      }
      expectNoErrors(page);
    });
