// Rolling a folder back to a snapshot: a dialog that says how many entries
// will be restored and how many moved aside, lists the changes page by
// page, and names the folder what is moved aside goes to; then the roll
// back itself, with its progress and a Cancel. Nothing is deleted: what
// the snapshot has not is moved aside, never removed.
import {call, callStreaming} from './api.js';
import {KINDS, belowFolder, changePath, entries} from './changes.js';
import {openDialog} from './dialogs.js';
import {el, problem} from './dom.js';
import {counted} from './format.js';
import {endProgress, say, showProgress} from './frame.js';
import {Refused, describe} from './messages.js';
import {lastName, parts} from './names.js';
import {render} from './router.js';
import {snapshotLabel} from './snapshots.js';

const DIALOG_PAGE = 20;

// The folder the server moves entries aside into: beside the folder, or
// inside it for a share's root (the answer names where it went).
function asideOf(share, where, snapshot) {
  const root = parts(where.dir).length === 1;
  const name = (root ? share.name : lastName(where.dir)) + ' (moved aside by roll back to ' +
      snapshot.name + ')';
  return {name, place: root ? 'inside this shared folder' : 'beside this folder'};
}

export function rollbackButton(share, where, snapshot, data) {
  return el('button', {type: 'button', class: 'danger',
    onclick: (event) => openRollback(share, where, snapshot, data, event.currentTarget)},
  'Roll back this folder to this snapshot');
}

function openRollback(share, where, snapshot, data, opener) {
  const folderName = parts(where.dir).length === 1 ? share.name : lastName(where.dir);
  const totals = data.totals || {};
  const restored = (totals.removed || 0) + (totals.modified || 0) + (totals.type || 0);
  const movedAside = (totals.added || 0) + (totals.modified || 0) + (totals.type || 0);
  const aside = asideOf(share, where, snapshot);
  const word = new Map(KINDS.map(({kind, title}) => [kind, title.replace(/ since$/, '')]));
  const list = el('div', {class: 'rollback-list'});
  let offset = 0;

  // One page of the changes, asked for again: a different digest means the
  // folder changed while the dialog was open.
  async function showPage() {
    list.replaceChildren(el('p', {}, 'Loading the changes…'));
    try {
      const page = await call('changes', {epath: where.dir, from: snapshot.name, offset,
        limit: DIALOG_PAGE});
      const items = Array.isArray(page.entries) ? page.entries : [];
      const nav = el('div', {class: 'dialog-buttons'},
          offset > 0 ? el('button', {type: 'button', onclick: () => {
            offset = Math.max(0, offset - DIALOG_PAGE);
            showPage();
          }}, 'Previous changes') : null,
          offset + items.length < page.total ? el('button', {type: 'button', onclick: () => {
            offset += DIALOG_PAGE;
            showPage();
          }}, 'Next changes') : null);
      list.replaceChildren(...[
          page.digest !== data.digest ? problem(describe(2015)) : null,
          el('p', {class: 'meta'}, 'Changes ' + (offset + 1) + '–' + (offset + items.length) +
              ' of ' + page.total + ':'),
          el('ul', {class: 'holders'}, items.map((change) => el('li', {},
              el('span', {class: 'tag'}, word.get(change.kind) || change.kind), ' ',
              belowFolder(where.dir, changePath(change))))),
          nav].filter((part) => part));
    } catch (failure) {
      list.replaceChildren(problem(failure.message));
    }
  }

  const cancel = el('button', {type: 'button'}, 'Cancel');
  const confirm = el('button', {type: 'button', class: 'danger'}, 'Roll back');
  const dialog = openDialog('Roll back ' + folderName + ' to ' + snapshotLabel(snapshot) + '?',
      el('div', {},
          el('p', {}, 'The folder “' + folderName + '” will be made as it was in the snapshot ' +
              snapshotLabel(snapshot) + ':'),
          el('ul', {},
              el('li', {}, entries(restored) + ' will be restored from the snapshot.'),
              el('li', {}, entries(movedAside) + ' will be moved aside, not deleted, into the ' +
                  'folder “' + aside.name + '” ' + aside.place + '.')),
          list),
      opener, [confirm, cancel]);
  cancel.addEventListener('click', () => dialog.close());
  confirm.addEventListener('click', () => {
    dialog.close();
    run(where, snapshot, data.digest, folderName);
  });
  showPage();
  cancel.focus();
}

// The roll back as it goes: a line of progress and a Cancel that closes
// the connection, which stops it at its next step.
async function run(where, snapshot, digest, folderName) {
  const controller = new AbortController();
  const progress = el('span', {}, 'Rolling back ' + folderName + '…');
  const cancel = el('button', {type: 'button', onclick: () => controller.abort()}, 'Cancel');
  showProgress(progress, ' ', cancel);
  let done = null;
  try {
    done = await callStreaming('rollback', {epath: where.dir, to: snapshot.name,
      confirm: digest, progress: 1}, (counts) => {
      progress.textContent = 'Rolling back ' + folderName + ': ' + counted(counts.files, 'file') +
          ' written, ' + counts.done + ' of ' + entries(counts.total) + ' done…';
    }, controller.signal);
  } catch (failure) {
    const cancelled = controller.signal.aborted && !(failure instanceof Refused);
    if (cancelled || failure.code === 2014) {
      say('The roll back was cancelled. Each entry is as it was or as in the snapshot, and ' +
          'nothing was deleted: roll back again to finish it.', true);
    } else if (failure.code !== 1910) {
      say(failure.message, true);
    }
  } finally {
    endProgress();
  }
  await render();
  if (!done) return;
  const left = Array.isArray(done.left) ? done.left : [];
  const movedTo = done.aside ? ' to “' + String(done.aside).split('/').pop() + '”' : '';
  say('Rolled back ' + folderName + ' to ' + snapshotLabel(snapshot) + ': ' +
      entries(done.restored) + ' restored, ' + entries(done.moved_aside) + ' moved aside' +
      movedTo + '.' + (left.length > 0 ? ' ' + entries(left.length) + ' could not be ' +
      'changed and were left as they were.' : ''), left.length > 0);
  if (left.length > 0) {
    openDialog('Left as they were', el('div', {},
        el('p', {}, 'These entries were not rolled back; each is as it was before:'),
        el('ul', {class: 'holders'}, left.map((change) => el('li', {},
            belowFolder(where.dir, changePath(change)), ' — ', describe(change.code))))),
    null);
  }
}
