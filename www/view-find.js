// A search by name below a folder, now and in every snapshot: each hit
// with the snapshots that hold it, its versions, and a restore straight
// from the hit.
import {call} from './api.js';
import {openDialog} from './dialogs.js';
import {cell, el, problem, timeElement} from './dom.js';
import {formatSize} from './format.js';
import {showView} from './frame.js';
import {decodeName, encodeName, parentOf, parts} from './names.js';
import {PAGE_SIZE, breadcrumbs, pager, searchForm} from './navigation.js';
import {restoreButtons} from './restore.js';
import {isCurrent} from './router.js';
import {snapshotText, snapshotsOf} from './snapshots.js';
import {holderList, takenSpan} from './version.js';
import {link} from './where.js';

export function matches(where, share) {
  return share !== null && Boolean(where.find);
}

export async function show(share, where, ticket) {
  const data = await call('find', {epath: where.dir, name: where.find, offset: where.offset,
    limit: PAGE_SIZE});
  const known = share.snapshot_browsing ? await snapshotsOf(share) : [];
  if (!isCurrent(ticket)) return;
  const byName = new Map(known.map((snapshot) => [snapshot.name, snapshot]));
  const writable = share.access === 'rw';
  const hits = Array.isArray(data.hits) ? data.hits : [];
  const rows = hits.map((hit) => {
    const epath = hit.epath !== undefined ? hit.epath :
        '/' + String(hit.path).split('/').filter((p) => p !== '').map(encodeName).join('/');
    const folder = parentOf(epath);
    const snapshots = (Array.isArray(hit.snapshots) ? hit.snapshots : [])
        .map((name) => byName.get(name) || {name: String(name), desc: ''});
    const shownFolder = '/' + parts(folder).map(decodeName).join('/');
    const kept = hit.type === 'file' || hit.type === 'folder';
    const actions = el('div', {class: 'actions'},
        kept ? el('a', {class: 'button', href: link({share: share.name, dir: folder, file: epath,
          find: where.find}), 'aria-label': 'Versions of ' + hit.name}, 'Versions') : null,
        kept && writable && snapshots.length > 0 ?
            el('button', {type: 'button', 'aria-label': 'Restore ' + hit.name,
              onclick: (event) => chooseVersion(share, where, epath, hit.name,
                  event.currentTarget)}, 'Restore…') : null,
        hit.live ? el('a', {href: link({share: share.name, dir: folder}),
          'aria-label': 'Open folder holding ' + hit.name}, 'Open folder') : null);
    // The newest three, each with its description and when it was taken.
    const newest = snapshots.slice(-3).reverse();
    const seen = snapshots.length === 0 ? 'none' : el('ul', {class: 'holders'},
        newest.map((snapshot) => el('li', {}, snapshotText(snapshot))),
        snapshots.length > 3 ? el('li', {class: 'meta'}, 'and ' + (snapshots.length - 3) +
            ' older') : null);
    return el('tr', {},
        el('th', {scope: 'row', 'data-label': 'Name'}, hit.name),
        cell('Folder', shownFolder),
        cell('Now', hit.live ? 'still there' : el('strong', {}, 'deleted')),
        cell('In snapshots', seen),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'No file or folder whose name holds “' + where.find +
          '” was found, now or in any snapshot.') :
      el('table', {class: 'listing'},
          el('caption', {}, data.total + (data.total === 1 ? ' match' : ' matches')),
          el('thead', {}, el('tr', {},
              el('th', {scope: 'col'}, 'Name'), el('th', {scope: 'col'}, 'Folder'),
              el('th', {scope: 'col'}, 'Now'), el('th', {scope: 'col'}, 'In snapshots'),
              el('th', {scope: 'col'}, 'Actions'))),
          el('tbody', {}, rows));
  showView('Find “' + where.find + '”', breadcrumbs(share, where), searchForm(share, where),
      el('p', {}, el('a', {href: link({share: share.name, dir: where.dir})},
          'Back to the folder')),
      data.truncated ? el('p', {class: 'meta'}, 'The search stopped early: there are too many ' +
          'files. Search in a smaller folder to see them all.') : null,
      pager(where, data.total, hits.length), table);
}

// A search hit's Restore: its versions, newest first, each with the
// snapshots that hold it and the restores it offers.
async function chooseVersion(share, where, epath, name, opener) {
  const body = el('div', {class: 'choose'}, el('p', {}, 'Loading the versions…'));
  openDialog('Restore ' + name, body, opener);
  try {
    const data = await call('versions', {epath});
    const versions = (Array.isArray(data.versions) ? data.versions : []).slice().reverse();
    if (versions.length === 0) {
      body.replaceChildren(el('p', {class: 'empty'}, 'No snapshot holds a version of ' + name +
          '.'));
      return;
    }
    const live = data.live;
    const choices = el('ol', {class: 'choices'}, versions.map((version, index) => {
      const taken = takenSpan(version, timeElement);
      const what = version.type === 'folder' && taken.length > 0 ?
          ['Taken ', ...taken] : ['Modified ', timeElement(version.mtime),
            version.type === 'file' ? ', ' + formatSize(version.size) : ''];
      return el('li', {},
          el('p', {class: 'choice'}, ...what, index === 0 ?
              el('span', {class: 'tag'}, 'newest') : null),
          holderList(Array.isArray(version.snapshots) ? version.snapshots : []),
          el('div', {class: 'actions'}, restoreButtons(share, where, epath, name, version, live)));
    }));
    body.replaceChildren(el('p', {}, live ?
        name + ' is still there: a version is restored beside it as a copy, or replaces it ' +
            'once you confirm.' :
        name + ' was deleted: the version you choose is put back under its own name.'),
    choices);
    const first = body.querySelector('.actions button');
    if (first) first.focus();
  } catch (failure) {
    body.replaceChildren(problem(failure.message));
  }
}
