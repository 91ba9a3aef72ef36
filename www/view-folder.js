// A share's folder, as it is now or as a snapshot holds it: its entries,
// each with its versions, download, preview and (from a snapshot) restore;
// the snapshot picker, what changed since a snapshot, and the search box.
import {call} from './api.js';
import {cell, el, timeElement} from './dom.js';
import {downloadButton, previewButton} from './download.js';
import {TYPE_NAMES, counted, formatSize, formatTime} from './format.js';
import {showView} from './frame.js';
import {Refused, describe} from './messages.js';
import {entryName, inSnapshot, lastName, parts} from './names.js';
import {PAGE_SIZE, breadcrumbs, pager, searchForm} from './navigation.js';
import {restore} from './restore.js';
import {go, isCurrent} from './router.js';
import {snapshotLabel, snapshotsOf} from './snapshots.js';
import {changesForm} from './view-changes.js';
import {link} from './where.js';

// Every address in a share that no other view takes.
export function matches(where, share) {
  return share !== null;
}

export async function show(share, where, ticket) {
  const snapshots = share.snapshot_browsing ? await snapshotsOf(share) : [];
  const snapshot = where.snap ? snapshots.find((s) => s.name === where.snap) : null;
  if (where.snap && !snapshot) throw new Refused(2005, describe(2005));
  const listed = snapshot ? inSnapshot(where.dir, snapshot.name) : where.dir;
  const data = await call('list', {epath: listed, offset: where.offset, limit: PAGE_SIZE});
  if (!isCurrent(ticket)) return;
  const entries = Array.isArray(data.entries) ? data.entries : [];
  const folderName = parts(where.dir).length === 1 ? share.name : lastName(where.dir);
  const writable = share.access === 'rw';

  const rows = entries.map((entry) => {
    const name = entryName(entry);
    const live = where.dir + '/' + name;
    const here = snapshot ? inSnapshot(live, snapshot.name) : live;
    // A folder's name opens it; a file's, its versions (what the page is for).
    const nameCell = entry.type === 'folder' ?
        el('a', {href: link({share: share.name, dir: live, snap: where.snap})}, entry.name) :
        entry.type === 'file' ?
            el('a', {href: link({share: share.name, dir: where.dir, snap: where.snap,
              file: live})}, entry.name) :
            el('span', {}, entry.name);
    const actions = el('div', {class: 'actions'});
    if (entry.type === 'file' || entry.type === 'folder') {
      actions.append(el('a', {class: 'button', href: link({share: share.name, dir: where.dir,
        snap: where.snap, file: live}), 'aria-label': 'Versions of ' + entry.name}, 'Versions'));
      actions.append(downloadButton(here, entry.name, entry.type));
    }
    if (entry.type === 'file') actions.append(previewButton(here, entry.name));
    // As the share was, what is seen can be had back: as a copy beside the
    // current item, or under its own name where that is gone.
    if (snapshot && writable && (entry.type === 'file' || entry.type === 'folder')) {
      actions.append(el('button', {type: 'button', 'aria-label': 'Restore ' + entry.name +
        ' from this snapshot', onclick: (event) => restore(share, where, here, entry.name,
          {type: entry.type, size: entry.size, mtime: entry.mtime, snapshots: [snapshot]}, null,
          'copy', event.currentTarget)}, 'Restore'));
    }
    return el('tr', {},
        el('th', {scope: 'row', 'data-label': 'Name'}, nameCell),
        cell('Type', TYPE_NAMES[entry.type] || entry.type),
        cell('Size', entry.type === 'file' ? formatSize(entry.size) : null),
        cell('Modified', timeElement(entry.mtime)),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'This folder is empty.') :
      el('table', {class: 'listing'},
          el('caption', {}, counted(data.total, 'item')),
          el('thead', {}, el('tr', {},
              el('th', {scope: 'col'}, 'Name'), el('th', {scope: 'col'}, 'Type'),
              el('th', {scope: 'col'}, 'Size'), el('th', {scope: 'col'}, 'Modified'),
              el('th', {scope: 'col'}, 'Actions'))),
          el('tbody', {}, rows));

  const tools = el('div', {class: 'tools'});
  if (share.snapshot_browsing && snapshots.length > 0) {
    tools.append(snapshotPicker(share, where, snapshots));
    tools.append(changesForm(share, where, snapshots, 'changes-select'));
  } else if (share.snapshot_browsing) {
    tools.append(el('p', {class: 'meta'}, 'This shared folder has no snapshots yet.'));
  }
  tools.append(searchForm(share, where));
  const banner = snapshot ?
      el('p', {class: 'banner'}, 'You are looking at the snapshot ' + snapshotLabel(snapshot) +
          (typeof snapshot.created === 'number' ? ', taken ' + formatTime(snapshot.created) : '') +
          '. ' + (writable ? 'Restore puts an item back beside the current one, or in its ' +
          'place where it is gone. ' : ''),
      el('a', {href: link({share: share.name, dir: where.dir})}, 'Show the current files')) :
      null;
  showView(snapshot ? folderName + ' — snapshot ' + snapshot.name : folderName,
      breadcrumbs(share, where), banner, tools, pager(where, data.total, entries.length), table,
      pager(where, data.total, entries.length));
}

function snapshotPicker(share, where, snapshots) {
  const select = el('select', {id: 'snapshot-select'});
  select.append(el('option', {value: ''}, 'Now (the current files)'));
  for (const snapshot of snapshots) {
    const option = el('option', {value: snapshot.name}, snapshotLabel(snapshot));
    if (snapshot.name === where.snap) option.selected = true;
    select.append(option);
  }
  const form = el('form', {class: 'inline', 'aria-label': 'Snapshot'},
      el('label', {for: 'snapshot-select'}, 'Show this folder as it was'), select,
      el('button', {type: 'submit'}, 'Show'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go({share: share.name, dir: where.dir, snap: select.value || undefined});
  });
  return form;
}
