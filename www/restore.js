// Restoring a version: as a copy beside the current item, in its place
// (after a dialog that names what will be replaced), or back under its
// own name where it is gone; a folder's with its progress and a Cancel.
import {call, callStreaming} from './api.js';
import {closeDialogs, openDialog} from './dialogs.js';
import {el} from './dom.js';
import {endProgress, say, showProgress} from './frame.js';
import {counted} from './format.js';
import {Refused, describe} from './messages.js';
import {inSnapshot} from './names.js';
import {render} from './router.js';
import {describeVersion, versionLabel} from './version.js';

// The restores a version offers: where the item is gone, back under its
// own name; else as a copy beside it, or (after asking) in its place.
export function restoreButtons(share, where, file, name, version, live) {
  const holders = Array.isArray(version.snapshots) ? version.snapshots : [];
  // Every snapshot of a version holds the same copy; the newest one is read.
  const newest = holders[holders.length - 1];
  const copy = inSnapshot(file, newest.name);
  const label = versionLabel(version);
  if (!live) {
    return [el('button', {type: 'button', 'aria-label': 'Restore the ' + label,
      onclick: (event) => restore(share, where, copy, name, version, null, 'copy',
          event.currentTarget)}, 'Restore')];
  }
  return [
    el('button', {type: 'button', 'aria-label': 'Restore as a copy: ' + label,
      onclick: (event) => restore(share, where, copy, name, version, live, 'copy',
          event.currentTarget)}, 'Restore as a copy'),
    el('button', {type: 'button', 'aria-label': 'Replace current with the ' + label,
      onclick: (event) => confirmOverwrite(share, where, copy, name, version, live, newest,
          event.currentTarget)}, 'Replace current'),
  ];
}

function confirmOverwrite(share, where, copy, name, version, live, snapshot, opener) {
  const what = live.type === 'folder' ?
      'The files of the current folder “' + name + '” that this version also has will be ' +
        'replaced by the version’s; files only in the current folder stay.' :
      'The current “' + name + '” (' + describeVersion(live) + ') will be replaced by the ' +
        'version of ' + describeVersion(version) + ' from the snapshot ' + snapshot.name +
        (snapshot.desc ? ' (' + snapshot.desc + ')' : '') + '.';
  const cancel = el('button', {type: 'button'}, 'Cancel');
  const replace = el('button', {type: 'button', class: 'danger'}, 'Replace');
  const dialog = openDialog('Replace the current version of ' + name + '?',
      el('div', {}, el('p', {}, what),
          el('p', {}, 'The current version is lost unless a snapshot holds it.')),
      opener, [replace, cancel]);
  cancel.addEventListener('click', () => dialog.close());
  replace.addEventListener('click', () => {
    dialog.close();
    restore(share, where, copy, name, version, live, 'overwrite', opener);
  });
  cancel.focus();
}

// A folder's restore as it goes: the server sends a line of progress now
// and then and the answer last (one JSON value a line); closing the

// A folder's restore as it goes: a line of progress, and a Cancel button
// that closes the connection, which cancels it at the next file.
async function restoreFolder(params, name) {
  const controller = new AbortController();
  const progress = el('span', {}, 'Restoring ' + name + '…');
  const cancel = el('button', {type: 'button', onclick: () => controller.abort()}, 'Cancel');
  showProgress(progress, ' ', cancel);
  try {
    return await callStreaming('restore', {...params, progress: 1}, (done) => {
      progress.textContent = 'Restoring ' + name + ': ' + counted(done.files, 'file') + ', ' +
          counted(done.folders, 'folder') + ' so far…';
    }, controller.signal);
  } catch (failure) {
    if (failure instanceof Refused || !controller.signal.aborted) throw failure;
    throw new Refused(2014, describe(2014) + (params.mode === 'overwrite' ?
        ' What it had already written stays.' : ' The part it had copied was removed.'));
  } finally {
    endProgress();
  }
}

export async function restore(share, where, copy, name, version, live, mode, opener) {
  // A restore chosen in a dialog (a search hit's) goes on in the view.
  closeDialogs();
  if (opener) opener.disabled = true;
  say('Restoring ' + name + '…');
  try {
    const params = {epath: copy, mode};
    if (mode === 'overwrite') params.confirm = {size: live.size, mtime: live.mtime};
    const data = version.type === 'folder' ? await restoreFolder(params, name) :
        await call('restore', params);
    const written = String(data.written || '').split('/').pop();
    const count = data.files > 1 || data.folders > 0 ?
        ' (' + counted(data.files, 'file') + ', ' + counted(data.folders, 'folder') + ')' : '';
    say(data.replaced ? 'The current ' + name + ' was replaced by the ' +
        versionLabel(version) + count + '.' :
        'Restored as “' + written + '”' + count + '.');
    render();
  } catch (failure) {
    if (failure.code !== 1910) say(failure.message, true);
    if (failure.code === 2010) render();
  } finally {
    if (opener && opener.isConnected) opener.disabled = false;
  }
}
