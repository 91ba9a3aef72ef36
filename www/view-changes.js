// What changed in a folder since a snapshot: every entry deleted (or
// renamed away), new, changed or replaced by another kind of item, grouped
// by kind, each with its versions and a restore of the snapshot's copy;
// and, from here, the roll back of the whole folder (rollback.js).
import {call} from './api.js';
import {KINDS, belowFolder, changePath, entries} from './changes.js';
import {cell, el, timeElement} from './dom.js';
import {TYPE_NAMES, formatSize} from './format.js';
import {showView} from './frame.js';
import {Refused, describe} from './messages.js';
import {inSnapshot, lastName, parentOf, parts} from './names.js';
import {PAGE_SIZE, breadcrumbs, pager} from './navigation.js';
import {restore} from './restore.js';
import {rollbackButton} from './rollback.js';
import {go, isCurrent} from './router.js';
import {snapshotLabel, snapshotsOf} from './snapshots.js';
import {link} from './where.js';

export function matches(where, share) {
  return share !== null && Boolean(where.changes);
}

function side(entry) {
  if (!entry) return el('span', {class: 'meta'}, 'not there');
  return el('span', {}, (TYPE_NAMES[entry.type] || entry.type) +
      (entry.type === 'file' ? ', ' + formatSize(entry.size) : '') + ', modified ',
  timeElement(entry.mtime));
}

export async function show(share, where, ticket) {
  const snapshots = share.snapshot_browsing ? await snapshotsOf(share) : [];
  const snapshot = snapshots.find((s) => s.name === where.changes);
  if (!snapshot) throw new Refused(2005, describe(2005));
  const data = await call('changes', {epath: where.dir, from: snapshot.name,
    offset: where.offset, limit: PAGE_SIZE});
  if (!isCurrent(ticket)) return;
  const changes = Array.isArray(data.entries) ? data.entries : [];
  const totals = data.totals || {};
  const folderName = parts(where.dir).length === 1 ? share.name : lastName(where.dir);
  const writable = share.access === 'rw';

  const groups = KINDS.map(({kind, title}) => {
    const rows = changes.filter((change) => change.kind === kind).map((change) => {
      const epath = changePath(change);
      const name = change.name;
      const kept = (change.from && (change.from.type === 'file' || change.from.type === 'folder')) ||
          (change.to && (change.to.type === 'file' || change.to.type === 'folder'));
      const actions = el('div', {class: 'actions'},
          kept ? el('a', {class: 'button', href: link({share: share.name, dir: parentOf(epath),
            file: epath}), 'aria-label': 'Versions of ' + name}, 'Versions') : null,
          writable && change.from && (change.from.type === 'file' ||
              change.from.type === 'folder') ?
            el('button', {type: 'button', 'aria-label': 'Restore ' + name + ' from ' +
              snapshot.name, onclick: (event) => restore(share, where,
                inSnapshot(epath, snapshot.name), name,
                {...change.from, snapshots: [snapshot]}, change.to, 'copy',
                event.currentTarget)}, 'Restore') : null);
      return el('tr', {},
          el('th', {scope: 'row', 'data-label': 'Name'}, belowFolder(where.dir, epath)),
          cell('Then', side(change.from)),
          cell('Now', side(change.to)),
          cell('Actions', actions));
    });
    if (rows.length === 0) return null;
    const id = 'changes-' + kind;
    return el('section', {'aria-labelledby': id},
        el('h3', {id}, title + ' the snapshot (' + entries(totals[kind] || 0) + ')'),
        el('table', {class: 'listing'},
            el('thead', {}, el('tr', {},
                el('th', {scope: 'col'}, 'Name'), el('th', {scope: 'col'}, 'In the snapshot'),
                el('th', {scope: 'col'}, 'Now'), el('th', {scope: 'col'}, 'Actions'))),
            el('tbody', {}, rows)));
  });

  const said = KINDS.filter(({kind}) => totals[kind] > 0)
      .map(({kind, title}) => entries(totals[kind]) + ' ' + title.replace(/ since$/, '')
          .toLowerCase());
  const summary = data.total === 0 ?
      el('p', {class: 'empty'}, 'Nothing changed in this folder since the snapshot.') :
      el('p', {}, entries(data.total) + ' changed: ' + said.join(', ') + '.');
  showView('What changed in ' + folderName + ' since ' + snapshotLabel(snapshot),
      breadcrumbs(share, {...where, find: undefined, file: where.dir}),
      el('div', {class: 'tools'}, changesForm(share, where, snapshots, 'changes-select'),
          writable && data.total > 0 && !data.truncated ?
            rollbackButton(share, where, snapshot, data) : null),
      summary,
      data.truncated ? el('p', {class: 'meta'}, 'More changed than can be shown or rolled ' +
          'back at once: look at a smaller folder.') : null,
      data.unreadable > 0 ? el('p', {class: 'meta'}, entries(data.unreadable) + ' could not ' +
          'be compared: you may not open them.') : null,
      el('p', {}, el('a', {href: link({share: share.name, dir: where.dir})},
          'Back to the folder')),
      pager(where, data.total, changes.length), ...groups,
      pager(where, data.total, changes.length));
}

// The snapshot a folder's changes are counted from: `where.changes`, else
// the one the folder is shown from, else the newest.
export function changesForm(share, where, snapshots, id) {
  const chosen = where.changes || where.snap || snapshots[0].name;
  const select = el('select', {id});
  for (const snapshot of snapshots) {
    const option = el('option', {value: snapshot.name}, snapshotLabel(snapshot));
    if (snapshot.name === chosen) option.selected = true;
    select.append(option);
  }
  const form = el('form', {class: 'inline', 'aria-label': 'What changed'},
      el('label', {for: id}, 'What changed since'), select,
      el('button', {type: 'submit'}, 'Show changes'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go({share: share.name, dir: where.dir, changes: select.value});
  });
  return form;
}
