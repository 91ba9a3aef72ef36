// A version of a file or folder as the page words it: by its time and
// size, or by when the snapshots that hold it were taken.
import {el, timeElement} from './dom.js';
import {TYPE_NAMES, formatSize, formatTime} from './format.js';

export function describeVersion(version) {
  return formatTime(version.mtime) + ', ' +
      (version.type === 'file' ? formatSize(version.size) : TYPE_NAMES[version.type] || '');
}

// When a version's snapshots were taken, oldest to newest: what tells a
// folder's versions apart (a folder's own time changes only when an entry
// of its own comes or goes). Text, or (with `timeElement`) nodes.
export function takenSpan(version, make) {
  const holders = (Array.isArray(version.snapshots) ? version.snapshots : [])
      .filter((snapshot) => typeof snapshot.created === 'number');
  if (holders.length === 0) return [];
  const first = holders[0].created;
  const last = holders[holders.length - 1].created;
  return first === last ? [make(first)] : [make(first), ' – ', make(last)];
}

// A version as its buttons and messages name it: a file's by its time, a
// folder's by when its snapshots were taken.
export function versionLabel(version) {
  const taken = takenSpan(version, formatTime);
  if (version.type === 'folder' && taken.length > 0) return 'version taken ' + taken.join('');
  return 'version of ' + formatTime(version.mtime);
}


// Which snapshots hold a version, newest first, each with its description
// and when it was taken.
export function holderList(holders) {
  return el('ul', {class: 'holders'}, holders.slice().reverse().map((snapshot) =>
    el('li', {}, el('span', {class: 'snapshot-name'}, snapshot.name),
        snapshot.desc ? ' — ' + snapshot.desc : '',
        typeof snapshot.created === 'number' ?
            el('span', {class: 'meta'}, ' (taken ', timeElement(snapshot.created), ')') : null)));
}
