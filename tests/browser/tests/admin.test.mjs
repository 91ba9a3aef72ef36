// The Administration view: dana, the administrator, manages the snapshots
// of docs (btrfs) and archive (a `directory` share whose schedule ran
// once) from the page; alice, who is not one, is shown nothing of it.
// Every change is checked against the server (ORVA.Admin's own list, the
// volume), the space against `btrfs qgroup show`.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {existsSync, readFileSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {
  api, expectAccessible, expectNoErrors, expectUncovered, expectView, launch, openLoggedIn,
  screenshot, shareDir, url,
} from './support.mjs';

const ADMIN = 'ORVA.Admin';
let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// A snapshot's row: its row header holds the name and then its tags
// (hidden, kept), so the name is matched as a part of it.
function rowOf(page, name) {
  return page.getByRole('row').filter({has: page.getByRole('rowheader', {name})});
}

async function snapshotOf(page, share, name) {
  const answer = await api(page, 'list', {share}, ADMIN);
  assert.equal(answer.code, 0);
  return answer.data.snapshots.find((s) => s.name === name);
}

function btrfs(...args) {
  return execFileSync('/usr/bin/btrfs', args, {encoding: 'utf8'});
}

test('an administrator reaches the Administration view and sees every share', async () => {
  const page = await openLoggedIn(browser, 'dana', '/', 'Shared folders');
  // dana may open no share, and manages them all.
  await page.getByText('There is no shared folder you may open.').waitFor();
  await page.getByRole('link', {name: 'Administration'}).click();
  await expectView(page, 'Administration');
  await page.getByRole('link', {name: 'docs'}).waitFor();
  await page.getByText(/archive; snapshots are copies; a snapshot every hour, keeping 2 hourly, 3 daily/)
      .waitFor();
  await expectAccessible(page, 'the Administration view');
  await screenshot(page, 'admin-overview');
  await page.getByRole('link', {name: 'docs'}).click();
  await expectView(page, 'Snapshots of docs');
  for (const name of ['first', 'second', 'third']) {
    await rowOf(page, name).getByText('at the server').waitFor();
  }
  await page.getByText('This shared folder has no schedule: snapshots are taken by hand only.')
      .waitFor();
  // Quotas are off on this volume: the page says so, and how to turn them on.
  await page.getByText(/btrfs quotas are off/).waitFor();
  await page.locator('code.command').getByText('btrfs quota enable ' + shareDir).waitFor();
  assert.equal(await rowOf(page, 'first').getByRole('cell', {name: 'not counted'}).count(), 1);
  await expectAccessible(page, 'a share\'s snapshots, quotas off');
  await expectUncovered(page, 'a share\'s snapshots');
  await screenshot(page, 'admin-share-quotas-off');
  expectNoErrors(page);
  await page.context().close();
});

test('each action asks first, naming the snapshot, and is done on the server', async () => {
  const page = await openLoggedIn(browser, 'dana', '/#admin=1&manage=docs', 'Snapshots of docs');
  await page.getByRole('button', {name: 'Take a snapshot now'}).click();
  const take = page.getByRole('dialog', {name: 'Take a snapshot of docs now?'});
  await take.getByLabel('Description').fill('before the move');
  await expectAccessible(page, 'the dialog that takes a snapshot');
  await screenshot(page, 'admin-take-dialog');
  await take.getByRole('button', {name: 'Take the snapshot'}).click();
  const taken = await page.getByText(/^Snapshot .* of docs taken\.$/).textContent();
  const name = taken.replace(/^Snapshot (.*) of docs taken\.$/, '$1');
  try {
    await actOn(page, name);
  } finally {
    // The other tests meet docs as tests/browser/run made it.
    await api(page, 'delete', {share: 'docs', name, confirm: name}, ADMIN);
  }
  expectNoErrors(page);
  await page.context().close();
});

async function actOn(page, name) {
  await expectView(page, 'Snapshots of docs');
  const made = await snapshotOf(page, 'docs', name);
  assert.equal(made.desc, 'before the move');
  assert.equal(made.by, 'dana');
  assert.ok(existsSync(shareDir + '/#snapshot/' + name));
  await rowOf(page, name).getByRole('cell', {name: 'dana', exact: true}).waitFor();

  await rowOf(page, name).getByRole('button', {name: 'Describe ' + name}).click();
  const describe = page.getByRole('dialog', {name: 'Describe the snapshot ' + name});
  await describe.getByLabel('Description').fill('moved, all well');
  await describe.getByRole('button', {name: 'Save the description of ' + name}).click();
  await page.getByText('The description of ' + name + ' is saved.').waitFor();
  assert.equal((await snapshotOf(page, 'docs', name)).desc, 'moved, all well');

  // Each action's own words are awaited: the line still shows the one
  // before until the answer comes.
  for (const [button, confirm, member, value, said] of [
    ['Hide ' + name, 'Hide ' + name, 'hide', true, 'is hidden.'],
    ['Show ' + name, 'Show ' + name, 'hide', false, 'is shown.'],
    ['Keep ' + name, 'Keep ' + name, 'keep', true, 'is kept.'],
    ['Stop keeping ' + name, 'Stop keeping ' + name, 'keep', false, 'is no longer kept.'],
  ]) {
    await rowOf(page, name).getByRole('button', {name: button, exact: true}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(name + '?').waitFor();
    await dialog.getByRole('button', {name: confirm, exact: true}).click();
    await page.getByText('The snapshot ' + name + ' ' + said, {exact: true}).waitFor();
    assert.equal((await snapshotOf(page, 'docs', name))[member], value, button);
    if (value) {
      await rowOf(page, name).getByText(member === 'hide' ? 'hidden' : 'kept', {exact: true})
          .waitFor();
    }
  }

  // Delete, by keyboard: the dialog names the snapshot and starts on
  // Cancel, which changes nothing.
  await rowOf(page, name).getByRole('button', {name: 'Delete ' + name}).focus();
  await page.keyboard.press('Enter');
  const remove = page.getByRole('dialog', {name: 'Delete the snapshot ' + name + '?'});
  await remove.waitFor();
  await screenshot(page, 'admin-delete-dialog');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Enter');
  await remove.waitFor({state: 'detached'});
  assert.ok(await snapshotOf(page, 'docs', name), 'Cancel deletes nothing');
  await rowOf(page, name).getByRole('button', {name: 'Delete ' + name}).focus();
  await page.keyboard.press('Enter');
  await remove.waitFor();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete ' + name);
  await page.keyboard.press('Enter');
  await page.getByText('The snapshot ' + name + ' is deleted.').waitFor();
  assert.equal(await snapshotOf(page, 'docs', name), undefined);
  assert.ok(!existsSync(shareDir + '/#snapshot/' + name));
  await expectAccessible(page, 'after a delete');
}

test('with quotas on, each snapshot\'s space is what btrfs counts, and sorts the table',
    async () => {
      btrfs('quota', 'enable', shareDir);
      try {
        btrfs('quota', 'rescan', '-w', shareDir);
        btrfs('filesystem', 'sync', shareDir);
        const page = await openLoggedIn(browser, 'dana', '/#admin=1&manage=docs', 'Snapshots of docs');
        await page.getByText(/The snapshots hold .* that only they have/).waitFor();
        const space = await api(page, 'space', {share: 'docs'}, ADMIN);
        assert.equal(space.data.quotas, true);
        // Each figure as btrfs-progs shows it for the snapshot's subvolume.
        const shown = new Map(btrfs('qgroup', 'show', '--raw', shareDir).split('\n')
            .map((line) => line.trim().split(/\s+/)).filter((f) => /^0\/\d+$/.test(f[0]))
            .map((f) => [f[0], {referenced: Number(f[1]), exclusive: Number(f[2])}]));
        for (const snapshot of space.data.snapshots) {
          const id = btrfs('inspect-internal', 'rootid', shareDir + '/#snapshot/' +
              snapshot.name).trim();
          assert.deepEqual(snapshot.space, shown.get('0/' + id), snapshot.name);
        }
        // The most held alone comes first when asked; the oldest when asked.
        await page.getByLabel('Order').selectOption({label: 'Most space held alone first'});
        const most = [...space.data.snapshots].sort((a, b) =>
          b.space.exclusive - a.space.exclusive)[0].name;
        const first = page.locator('tbody tr').first().getByRole('rowheader');
        assert.equal(await first.textContent(), most);
        await page.getByLabel('Order').selectOption({label: 'Oldest first'});
        assert.equal(await first.textContent(), 'first');
        await expectAccessible(page, 'a share\'s snapshots, quotas on');
        await screenshot(page, 'admin-share-quotas-on');
        expectNoErrors(page);
        await page.context().close();
      } finally {
        btrfs('quota', 'disable', shareDir);
      }
    });

test('a directory share: the schedule\'s last and next runs, and a copy taken now', async () => {
  const page = await openLoggedIn(browser, 'dana', '/#admin=1&manage=archive', 'Snapshots of archive');
  const schedule = await api(page, 'schedule', {share: 'archive'}, ADMIN);
  assert.equal(schedule.data.last.ok, true);
  const took = schedule.data.last.took[0];
  await page.getByText(new RegExp('^Last run .*: took ' + took + ', removed nothing\\.$')).waitFor();
  await page.getByText(/^Next run .*: would take/).waitFor();
  await rowOf(page, took).getByRole('cell', {name: 'the schedule', exact: true}).waitFor();
  await page.getByText('The shared folder keeps its snapshots as plain directories', {exact: false})
      .waitFor();
  await expectAccessible(page, 'a directory share');
  await screenshot(page, 'admin-archive');
  await page.getByRole('button', {name: 'Take a snapshot now'}).click();
  const take = page.getByRole('dialog', {name: 'Take a snapshot of archive now?'});
  await take.getByText('The whole shared folder is copied; that may take a while.').waitFor();
  await take.getByRole('button', {name: 'Take the snapshot'}).click();
  const taken = await page.getByText(/^Snapshot .* of archive taken\.$/).textContent();
  const name = taken.replace(/^Snapshot (.*) of archive taken\.$/, '$1');
  assert.ok(existsSync(process.env.ORVA_ARCHIVE + '/#snapshot/' + name + '/2024/record-300.txt'));
  expectNoErrors(page);
  await page.context().close();
});

test('while a run of the schedule is under way the page says so and does not wait', async () => {
  // A run holds the schedule's lock for as long as it copies; flock(1)
  // holds it here until it is killed.
  const {state_dir: stateDir} = JSON.parse(readFileSync(process.env.ORVA_CONFIG, 'utf8'));
  const holder = spawn('/usr/bin/flock',
      [stateDir + '/snapshot-schedule.lock', '-c', 'echo held; exec cat'],
      {stdio: ['pipe', 'pipe', 'inherit']});
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', () => reject(new Error('flock ended before it held the lock')));
    });
    const page = await openLoggedIn(browser, 'dana', '/#admin=1&manage=archive',
        'Snapshots of archive');
    await page.getByText('A run is under way now: what the next one would do shows once it ends.')
        .waitFor();
    await page.getByText(/^Last run .*: took /).waitFor();
    assert.equal(await page.getByText(/^Next run /).count(), 0);
    expectNoErrors(page);
    await page.context().close();
  } finally {
    holder.kill();
  }
});

test('the Administration view fits a 360 px screen', async () => {
  const page = await openLoggedIn(browser, 'dana', '/#admin=1&manage=docs', 'Snapshots of docs',
      {viewport: {width: 360, height: 740}});
  await page.getByText(/btrfs quotas are off/).waitFor();
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 360, 'no sideways scrolling: ' + wide);
  await expectUncovered(page, 'narrow Administration');
  await expectAccessible(page, 'narrow Administration');
  await screenshot(page, 'admin-narrow');
  await page.getByRole('button', {name: 'Delete first'}).click();
  await page.getByRole('dialog', {name: 'Delete the snapshot first?'}).waitFor();
  await screenshot(page, 'admin-narrow-dialog');
  await page.keyboard.press('Escape');
  expectNoErrors(page);
  await page.context().close();
});

test('a user who is not an administrator is shown nothing of it', async () => {
  const page = await openLoggedIn(browser, 'alice', '/', 'Shared folders');
  await page.getByRole('link', {name: 'docs'}).waitFor();
  assert.equal(await page.getByRole('link', {name: 'Administration'}).count(), 0);
  for (const address of ['/#admin=1', '/#admin=1&manage=docs']) {
    await page.goto(url + address);
    await page.getByText('Only an administrator of this server may do this.').waitFor();
    assert.equal(await page.getByRole('table').count(), 0, address);
    assert.equal(await page.getByRole('link', {name: 'docs'}).count(), 0, address);
  }
  await expectAccessible(page, 'the Administration view refused');
  await screenshot(page, 'admin-refused');
  const answer = await api(page, 'list', {share: 'docs'}, ADMIN);
  assert.equal(answer.code, 2101);
  expectNoErrors(page);
  await page.context().close();
});
