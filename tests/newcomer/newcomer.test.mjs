// The demo's page as its printed lines tell a newcomer to use it, against
// the `orva demo` that tests/newcomer/run started from a fresh clone: open
// the printed address, log in with the printed user and password, find the
// deleted todo.txt with the search box and restore it, then roll projects/
// back to the last snapshot after its bad day and download it as a zip,
// and last, as the share's administrator, take a snapshot in the
// Administration view and delete it.
// The file must then be back in the share with the content its snapshots
// hold, projects/ as the snapshot has it with what the day made moved
// aside, the snapshot taken there and then gone again, and the page must
// have logged no error on the way.
import assert from 'node:assert/strict';
import {existsSync, readdirSync, readFileSync, statSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {
  expectNoErrors, launch, logIn, openPage, screenshot, shareDir, unzip,
} from '../browser/tests/support.mjs';

const address = process.env.DEMO_ADDRESS;
const user = process.env.DEMO_USER;
const password = process.env.DEMO_PASSWORD;
const uid = Number(process.env.DEMO_UID);
assert.ok(address && user && password && uid, 'run this through tests/newcomer/run');

let browser;
let page;
let loggedIn = false;  // the second test goes on from where the first got
const consoleErrors = [];

before(async () => {
  browser = await launch();
  page = await openPage(browser);
  page.on('console', (message) => {
    if (message.type() === 'error') {
      consoleErrors.push(message.text() + ' at ' + message.location().url);
    }
  });
});

after(async () => {
  await browser?.close();
});

function row(name) {
  return page.getByRole('row').filter({has: page.getByRole('rowheader', {name, exact: true})});
}

// The view titled `title`, or a failure saying what the page says instead.
async function expectViewNotProblem(title) {
  const view = page.getByRole('heading', {level: 2, name: title, exact: true});
  const problem = page.getByRole('alert').filter({hasText: /\S/});
  await view.or(problem).first().waitFor();
  if (await problem.count() > 0) {
    const heading = await page.getByRole('heading', {level: 2}).first().textContent();
    await screenshot(page, 'problem');
    assert.fail('in place of “' + title + '” the page says: ' + heading + ': ' +
        (await problem.first().textContent()));
  }
}

// todo.txt as the snapshots that hold it keep it (one version: it was
// never changed before it was deleted).
function todoInSnapshots() {
  const snapshots = shareDir + '/#snapshot';
  const copies = readdirSync(snapshots)
      .map((name) => snapshots + '/' + name + '/todo.txt')
      .filter((path) => existsSync(path))
      .map((path) => readFileSync(path));
  assert.ok(copies.length > 0, 'a snapshot holds todo.txt');
  for (const copy of copies) assert.deepEqual(copy, copies[0]);
  return copies[0];
}

test('the printed address, user and password log in and open the versions of notes.txt',
    async () => {
      await page.goto(address);
      await page.getByLabel('User name').waitFor();
      await screenshot(page, 'first-visit');
      await logIn(page, user, password);
      await expectViewNotProblem('Versions of notes.txt');
      await page.getByText('Logged in as ' + user).waitFor();
      await screenshot(page, 'versions-of-notes');
      expectNoErrors(page);
      loggedIn = true;
    });

test('the deleted todo.txt is found with the search box and restored', async () => {
  assert.ok(loggedIn, 'the page did not get past the login: the test before says why');
  const old = todoInSnapshots();
  assert.equal(existsSync(shareDir + '/todo.txt'), false, 'todo.txt is deleted at first');
  await page.getByRole('link', {name: 'Back to the folder'}).click();
  await page.getByLabel('Find a file by name, also one deleted').fill('todo');
  await page.getByRole('button', {name: 'Find', exact: true}).click();
  await expectViewNotProblem('Find “todo”');
  const hit = row('todo.txt');
  await hit.getByText('deleted').waitFor();
  await screenshot(page, 'find');

  // The hit's own Restore, then the newest version in the dialog it opens.
  await hit.getByRole('button', {name: 'Restore todo.txt'}).click();
  const dialog = page.getByRole('dialog', {name: 'Restore todo.txt'});
  await dialog.waitFor();
  await screenshot(page, 'restore-dialog');
  await dialog.getByRole('button', {name: /^Restore/}).first().click();
  await page.getByRole('status').getByText(/Restored as “todo\.txt”/).waitFor();
  await screenshot(page, 'restored');
  assert.deepEqual(readFileSync(shareDir + '/todo.txt'), old);
  assert.equal(statSync(shareDir + '/todo.txt').uid, uid, 'the restored file is the user\'s');
  expectNoErrors(page);
});

// As the demo's lines say: projects/ had a bad day since the last
// snapshot; its changes since then are shown, and it is rolled back to it.
test('projects/ is rolled back to the last snapshot, nothing lost', async () => {
  assert.ok(loggedIn, 'the page did not get past the login: the test before says why');
  const last = readdirSync(shareDir + '/#snapshot').sort().at(-1);
  const before = shareDir + '/#snapshot/' + last + '/projects';
  const live = shareDir + '/projects';
  const locked = readdirSync(live, {recursive: true}).filter((n) => n.endsWith('.locked'));
  assert.ok(locked.length > 0, 'projects/ had its bad day');
  await page.getByRole('link', {name: 'Back to the folder'}).click();
  await page.getByRole('link', {name: 'projects', exact: true}).click();
  await expectViewNotProblem('projects');
  await page.getByRole('button', {name: 'Show changes'}).click();
  await page.getByRole('heading', {level: 2, name: /^What changed in projects since /})
      .waitFor();
  await screenshot(page, 'bad-day-changes');
  await page.getByRole('button', {name: 'Roll back this folder to this snapshot'}).click();
  const dialog = page.getByRole('dialog', {name: /^Roll back projects to /});
  await dialog.getByText(/will be moved aside, not deleted/).waitFor();
  await screenshot(page, 'bad-day-rollback');
  await dialog.getByRole('button', {name: 'Roll back', exact: true}).click();
  await page.getByRole('status').getByText(/^Rolled back projects to /).waitFor();
  await screenshot(page, 'bad-day-rolled-back');
  for (const name of readdirSync(before, {recursive: true})) {
    if (!statSync(before + '/' + name).isFile()) continue;
    assert.deepEqual(readFileSync(live + '/' + name), readFileSync(before + '/' + name), name);
  }
  const aside = shareDir + '/projects (moved aside by roll back to ' + last + ')';
  for (const name of locked) assert.ok(existsSync(aside + '/' + name), name + ' is moved aside');
  expectNoErrors(page);
});

// What a person may do next with the folder: take it home. A folder comes
// down as a zip, which the worker writes with the zip library it loads at
// its first zip from the newcomer's own build.
test('projects/ downloads as a zip of what it holds now', async () => {
  assert.ok(loggedIn, 'the page did not get past the login: the test before says why');
  await page.getByRole('navigation', {name: 'Folder path'})
      .getByRole('link', {name: 'demo', exact: true}).click();
  await expectViewNotProblem('demo');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row('projects').getByRole('button', {name: 'Download as zip projects'}).click(),
  ]);
  const files = unzip(readFileSync(await download.path()));
  const live = shareDir + '/projects';
  const names = readdirSync(live, {recursive: true})
      .filter((name) => statSync(live + '/' + name).isFile());
  assert.ok(names.length > 0, 'projects/ holds files');
  for (const name of names) {
    assert.deepEqual(files.get('projects/' + name), readFileSync(live + '/' + name), name);
  }
  expectNoErrors(page);
});

// As the demo's lines say last: its user is the share's administrator,
// and the Administration view takes a snapshot (a copy of the share, the
// user's own) and deletes it again, each as the page shows it.
test('in Administration, a snapshot is taken with a description, listed and deleted',
    async () => {
      assert.ok(loggedIn, 'the page did not get past the login: the test before says why');
      const snapshots = shareDir + '/#snapshot';
      const before = readdirSync(snapshots).sort();
      await page.getByRole('navigation', {name: 'Folder path'})
          .getByRole('link', {name: 'Shared folders'}).click();
      await expectViewNotProblem('Shared folders');
      await page.getByRole('link', {name: 'Administration', exact: true}).click();
      await expectViewNotProblem('Administration');
      await page.getByText(/snapshots are copies; a snapshot every day, keeping 7 daily/)
          .waitFor();
      await screenshot(page, 'admin');
      await page.getByRole('link', {name: 'demo', exact: true}).click();
      await expectViewNotProblem('Snapshots of demo');
      // No timer runs the schedule in the demo, and the view says so.
      await page.getByText('The schedule has not run yet.').waitFor();
      await page.getByText(/^Next run .*: would take /).waitFor();
      await page.getByRole('button', {name: 'Take a snapshot now'}).click();
      const take = page.getByRole('dialog', {name: 'Take a snapshot of demo now?'});
      await take.getByLabel('Description').fill('tried from the page');
      await screenshot(page, 'admin-take');
      await take.getByRole('button', {name: 'Take the snapshot'}).click();
      const taken = await page.getByText(/^Snapshot .* of demo taken\.$/).textContent();
      const name = taken.replace(/^Snapshot (.*) of demo taken\.$/, '$1');
      const made = row(name);
      await made.getByRole('cell', {name: 'tried from the page', exact: true}).waitFor();
      await made.getByRole('cell', {name: user, exact: true}).waitFor();
      await screenshot(page, 'admin-taken');
      assert.deepEqual(readFileSync(snapshots + '/' + name + '/notes.txt'),
          readFileSync(shareDir + '/notes.txt'));
      assert.equal(statSync(snapshots + '/' + name + '/notes.txt').uid, uid,
          'the copy is the user\'s, as the daemon runs as the user');

      await made.getByRole('button', {name: 'Delete ' + name}).click();
      const remove = page.getByRole('dialog', {name: 'Delete the snapshot ' + name + '?'});
      await remove.waitFor();
      await screenshot(page, 'admin-delete');
      await remove.getByRole('button', {name: 'Delete ' + name, exact: true}).click();
      await page.getByText('The snapshot ' + name + ' is deleted.').waitFor();
      assert.equal(await made.count(), 0);
      await screenshot(page, 'admin-deleted');
      assert.deepEqual(readdirSync(snapshots).sort(), before);
      expectNoErrors(page);
    });

test('the page logged no error', () => {
  assert.deepEqual(consoleErrors, []);
});
