// The page as a person first meets it: a first visit, what the header
// shows logged out, previews, messages, comparisons, the folder trail and a
// narrow screen. Each test opens a page of its own; list.txt, journal.txt
// and notes/ are as tests/browser/run made them.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {
  api, expectAccessible, expectNoErrors, expectUncovered, expectView, launch, logIn, openLoggedIn,
  openPage, rowOf, screenshot, url,
} from './support.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

test('a first visit to a printed link gets a plain login, and loads nothing that fails',
    async () => {
      const page = await openPage(browser);
      const problems = [];
      page.on('console', (message) => {
        if (message.type() === 'error') problems.push('console: ' + message.text());
      });
      page.on('requestfailed', (request) => problems.push('failed: ' + request.url()));
      page.on('response', (response) => {
        if (response.status() >= 400) problems.push(response.status() + ': ' + response.url());
      });
      await page.goto(url + '/#share=docs&file=/docs/notes/todo.txt');
      await expectView(page, 'Log in');
      await page.waitForLoadState('networkidle');
      assert.equal(await page.getByText(/session has ended/i).count(), 0, 'no session ended');
      assert.equal(await page.getByRole('button', {name: 'Log out'}).count(), 0,
          'no Log out while logged out');
      // The page's icon is its own file, not a request the server refuses.
      const icon = await page.locator('link[rel="icon"]').getAttribute('href');
      const answer = await page.request.get(new URL(icon, url + '/').href);
      assert.equal(answer.status(), 200);
      assert.equal(answer.headers()['content-type'], 'image/svg+xml');
      assert.deepEqual(problems, []);
      await expectAccessible(page, 'a first visit');
      await screenshot(page, 'first-visit');

      await logIn(page, 'alice');
      await expectView(page, 'Versions of todo.txt');
      await page.getByRole('button', {name: 'Log out'}).waitFor();
      await page.getByRole('button', {name: 'Log out'}).click();
      await expectView(page, 'Log in');
      await page.getByText('You have logged out.').waitFor();
      assert.equal(await page.getByRole('button', {name: 'Log out'}).count(), 0);
      await expectAccessible(page, 'logged out');
      await screenshot(page, 'logged-out');
      expectNoErrors(page);
      await page.context().close();
    });

test('a preview says it shows only the beginning only when it does', async () => {
  const page = await openLoggedIn(browser, 'alice', '/#share=docs', 'docs');
  const cut = 'Only the beginning of the file is shown.';
  await rowOf(page, 'list.txt').getByRole('button', {name: 'Preview list.txt'}).click();
  const small = page.getByRole('dialog', {name: 'Preview of list.txt'});
  await small.getByText('+ fix the tap').waitFor();
  assert.equal(await small.getByText(cut).count(), 0, 'a whole small file is not cut');
  await page.keyboard.press('Escape');
  await small.waitFor({state: 'detached'});

  await rowOf(page, 'journal.txt').getByRole('button', {name: 'Preview journal.txt'}).click();
  const long = page.getByRole('dialog', {name: 'Preview of journal.txt'});
  await long.getByText(cut).waitFor();
  await expectAccessible(page, 'a cut preview');
  await page.keyboard.press('Escape');
  expectNoErrors(page);
  await page.context().close();
});

test('a message stays with its view, covers nothing, and goes at logout', async () => {
  const page = await openLoggedIn(browser, 'alice', '/#share=docs', 'docs');
  const status = page.getByRole('status');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    rowOf(page, 'list.txt').getByRole('button', {name: 'Download list.txt'}).click(),
  ]);
  await download.path();
  await status.getByText('Downloading list.txt.').waitFor();
  await expectUncovered(page, 'the folder with a message');
  await screenshot(page, 'message');

  await page.getByRole('link', {name: 'notes', exact: true}).click();
  await expectView(page, 'notes');
  assert.equal(await status.textContent(), '', 'another view, no old message');

  await page.getByRole('navigation', {name: 'Folder path'}).getByRole('link', {name: 'docs'})
      .click();
  await expectView(page, 'docs');
  await Promise.all([
    page.waitForEvent('download'),
    rowOf(page, 'list.txt').getByRole('button', {name: 'Download list.txt'}).click(),
  ]);
  await status.getByText('Downloading list.txt.').waitFor();
  await page.getByRole('button', {name: 'Log out'}).click();
  await expectView(page, 'Log in');
  assert.equal(await status.textContent(), '', 'logged out, no old message');
  expectNoErrors(page);
  await page.context().close();
});

test('a comparison marks removed and added lines apart from their text', async () => {
  const page = await openLoggedIn(browser, 'alice', '/#share=docs&file=/docs/list.txt', 'Versions of list.txt');
  await page.locator('table.versions tbody tr').first()
      .getByRole('button', {name: /^Compare/}).click();
  const compare = page.getByRole('dialog', {name: /^Changes since the version of/});
  // list.txt went from "- buy paint", "- call bob" to "- call bob", "+ fix the tap".
  const lines = compare.locator('.line');
  await lines.first().waitFor();
  const shown = await lines.evaluateAll((all) => all.map((line) => ({
    tag: line.tagName.toLowerCase(),
    mark: line.querySelector('.mark').textContent,
    text: line.querySelector('.text').textContent,
    // What a screen reader reads: all but the mark, which is hidden from it.
    read: [...line.childNodes].filter((node) => node.getAttribute('aria-hidden') !== 'true')
        .map((node) => node.textContent).join(''),
  })));
  assert.deepEqual(shown, [
    {tag: 'del', mark: '−', text: '- buy paint', read: 'Removed: - buy paint'},
    {tag: 'div', mark: '', text: '- call bob', read: '- call bob'},
    {tag: 'ins', mark: '+', text: '+ fix the tap', read: 'Added: + fix the tap'},
  ]);
  // The mark is a column of its own: the text of every line starts at one edge.
  const lefts = await compare.locator('.line .text').evaluateAll((all) =>
    all.map((text) => Math.round(text.getBoundingClientRect().left)));
  assert.equal(new Set(lefts).size, 1, lefts.join(', '));
  await expectAccessible(page, 'a comparison');
  await screenshot(page, 'compare-marks');
  expectNoErrors(page);
  await page.context().close();
});

test('the trail starts at the shared folders and the share, and names a folder once',
    async () => {
      const page = await openLoggedIn(browser, 'alice', '/#share=docs&dir=/docs/notes', 'notes');
      const trail = page.getByRole('navigation', {name: 'Folder path'});
      assert.deepEqual(await trail.getByRole('link').allTextContents(), ['Shared folders', 'docs']);
      assert.equal(await page.getByText('notes', {exact: true}).count(), 1, 'notes once');

      await rowOf(page, 'todo.txt').getByRole('link', {name: 'Versions of todo.txt'}).click();
      await expectView(page, 'Versions of todo.txt');
      assert.deepEqual(await trail.getByRole('link').allTextContents(),
          ['Shared folders', 'docs', 'notes']);
      await trail.getByRole('link', {name: 'Shared folders'}).click();
      await expectView(page, 'Shared folders');
      expectNoErrors(page);
      await page.context().close();
    });

test('at 360 px the snapshot picker fits and a folder shows no empty size', async () => {
  const page = await openLoggedIn(browser, 'alice', '/#share=docs', 'docs',
      {viewport: {width: 360, height: 740}});
  const snapshots = await api(page, 'list', {path: '/docs', real_path: (await api(page, 'shares',
      {})).data.shares[0].real_path}, 'ORVA.Quillbay.Snapshot');
  const longest = snapshots.data.items.map((s) => s.desc).sort((a, b) => b.length - a.length)[0];
  assert.ok(longest.length > 50, 'the fixture has a long description');
  const picker = page.getByLabel('Show this folder as it was');
  const label = (await picker.locator('option').allTextContents())
      .find((text) => text.startsWith(longest));
  await picker.selectOption({label});
  const box = await picker.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 360, JSON.stringify(box));
  const show = await page.getByRole('button', {name: 'Show', exact: true}).boundingBox();
  assert.ok(show.x + show.width <= 360, JSON.stringify(show));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  // Each row a card here, its cells labelled by the style (a row header's
  // name then starts "Name:"): rows are found by their link.
  const card = (name) => page.locator('tbody tr').filter({has: page.getByRole('link',
      {name, exact: true})});
  assert.equal(await card('notes').count(), 1);
  assert.equal(await card('notes').locator('td[data-label="Size"]').isVisible(), false,
      'a folder has no Size line');
  await card('list.txt').locator('td[data-label="Size"]').getByText('bytes').waitFor();
  await screenshot(page, 'picker-360px');
  expectNoErrors(page);
  await page.context().close();
});
