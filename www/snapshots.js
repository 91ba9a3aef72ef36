// A share's snapshots, as the snapshot module lists them and as a person
// knows them: loaded once per login, newest first.
import {SNAPSHOT_API, call} from './api.js';
import {formatTime} from './format.js';
import {encodeName} from './names.js';
import {state} from './state.js';

export async function snapshotsOf(share) {
  if (!state.snapshots.has(share.name)) {
    const data = await call('list', {path: '/' + share.name, real_path: share.real_path},
        SNAPSHOT_API, 1);
    const items = data && Array.isArray(data.items) ? data.items : [];
    const taken = await takenTimes(share);
    const list = items.map((item) => ({name: String(item.time), desc: String(item.desc || ''),
      created: taken.get(String(item.time))}));
    list.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
    state.snapshots.set(share.name, list);
  }
  return state.snapshots.get(share.name);
}

// When each snapshot was taken, by name: the share's own folder is in every
// snapshot, and its versions give each holder's time. Without them (an
// older server) the page names snapshots only.
async function takenTimes(share) {
  const taken = new Map();
  try {
    const data = await call('versions', {epath: '/' + encodeName(share.name)});
    for (const version of Array.isArray(data.versions) ? data.versions : []) {
      for (const snapshot of Array.isArray(version.snapshots) ? version.snapshots : []) {
        if (typeof snapshot.created === 'number') taken.set(snapshot.name, snapshot.created);
      }
    }
  } catch (failure) {
    if (failure.code === 1910) throw failure;
  }
  return taken;
}

// A snapshot as a person knows it: its description and when it was taken
// ("weekly, taken 4 Dec 2026, 13:00"), its name only where neither is known.
export function snapshotText(snapshot) {
  const said = [snapshot.desc, typeof snapshot.created === 'number' ?
    'taken ' + formatTime(snapshot.created) : ''].filter((part) => part).join(', ');
  return said || snapshot.name;
}

export function snapshotLabel(snapshot) {
  return snapshot.desc ? snapshot.desc + ' (' + snapshot.name + ')' : snapshot.name;
}

