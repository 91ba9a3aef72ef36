// The previous versions of a file or folder: each distinct version once,
// newest first, with the snapshots that hold it, and what can be done
// with it (download, preview, compare with the current file, restore).
import {call} from './api.js';
import {cell, el, timeElement} from './dom.js';
import {compare} from './compare.js';
import {downloadButton, preview} from './download.js';
import {TYPE_NAMES, formatSize} from './format.js';
import {showView} from './frame.js';
import {describe} from './messages.js';
import {encodeName, inSnapshot, lastName} from './names.js';
import {breadcrumbs} from './navigation.js';
import {restoreButtons} from './restore.js';
import {isCurrent} from './router.js';
import {describeVersion, holderList, takenSpan, versionLabel} from './version.js';
import {link} from './where.js';

// An item of the share, not the share itself.
export function matches(where, share) {
  if (share === null || !where.file) return false;
  const home = '/' + encodeName(share.name);
  return where.file !== home && where.file.startsWith(home + '/');
}

export async function show(share, where, ticket) {
  const data = await call('versions', {epath: where.file});
  if (!isCurrent(ticket)) return;
  const name = lastName(where.file);
  const live = data.live;
  const versions = Array.isArray(data.versions) ? data.versions : [];
  const writable = share.access === 'rw';
  const back = el('p', {}, el('a', {href: link({share: share.name, dir: where.dir,
    snap: where.snap, find: where.find})}, where.find ? 'Back to the search' : 'Back to the folder'));

  const current = live ?
      el('p', {class: 'current'}, 'Current version: ' + describeVersion(live) + '. ',
          live.type === 'file' || live.type === 'folder' ?
              downloadButton(where.file, name, live.type, live.type === 'folder' ?
                  'Download the current folder as zip' : 'Download the current version') : null) :
      el('p', {class: 'current'}, 'There is no current version: it was deleted or moved. ' +
          (writable ? 'Restore a version below to put it back.' : ''));

  const folder = (live || versions[0] || {}).type === 'folder';
  const rows = versions.slice().reverse().map((version, index) => {
    const holders = Array.isArray(version.snapshots) ? version.snapshots : [];
    const copy = inSnapshot(where.file, holders[holders.length - 1].name);
    const actions = el('div', {class: 'actions'});
    const label = versionLabel(version);
    if (version.type === 'file' || version.type === 'folder') {
      actions.append(downloadButton(copy, name + ', ' + label, version.type));
    }
    if (version.type === 'file') {
      actions.append(el('button', {type: 'button', 'aria-label': 'Preview the ' + label,
        onclick: (event) => preview(copy, name, event.currentTarget)}, 'Preview'));
      if (live && live.type === 'file') {
        actions.append(el('button', {type: 'button', 'aria-label': 'Compare with current: ' +
          label,
        onclick: (event) => compare(copy, name, version, event.currentTarget)},
        'Compare with current'));
      }
    }
    if (writable) actions.append(...restoreButtons(share, where, where.file, name, version, live));
    const taken = takenSpan(version, timeElement);
    const when = version.type === 'folder' && taken.length > 0 ?
        [el('span', {class: 'taken'}, 'Taken ', ...taken),
          el('span', {class: 'meta'}, ' (folder modified ', timeElement(version.mtime), ')')] :
        [timeElement(version.mtime)];
    return el('tr', {class: version.same_as_live ? 'same' : ''},
        el('th', {scope: 'row', 'data-label': 'Version'}, ...when,
            version.same_as_live ? el('span', {class: 'tag'}, 'same as current') : null,
            index === 0 ? el('span', {class: 'tag'}, 'newest') : null),
        cell('Size', version.type === 'file' ? formatSize(version.size) :
            TYPE_NAMES[version.type] || ''),
        cell('In snapshots', holderList(holders)),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'No snapshot holds a version of ' + name + '.') :
      el('table', {class: 'versions'},
          el('caption', {}, versions.length === 1 ? '1 version, newest first' :
              versions.length + ' versions, newest first'),
          el('thead', {}, el('tr', {},
              el('th', {scope: 'col'}, folder ? 'Version (when its snapshots were taken)' :
                  'Version (modified)'), el('th', {scope: 'col'}, 'Size'),
              el('th', {scope: 'col'}, 'In snapshots'), el('th', {scope: 'col'}, 'Actions'))),
          el('tbody', {}, rows));
  showView('Versions of ' + name, breadcrumbs(share, where), back, current,
      writable ? null : el('p', {class: 'meta'}, describe(2003)), table);
}
