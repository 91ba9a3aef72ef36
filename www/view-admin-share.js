// A share in the Administration view: its snapshots as a table (hidden
// ones too), sortable by the time each was taken and by the space it holds
// alone, with who took it and when the schedule removes it, and the
// actions of admin-actions.js; the schedule's last run and its next; the
// space. The schedule (whose dry run answers at once while a run is under
// way, saying so) and the space are each asked for in a call of their own
// once the table shows, so that the table never waits for them.
import {
  deleteSnapshot, describeSnapshot, failureText, hideSnapshot, keepSnapshot, takeSnapshot,
} from './admin-actions.js';
import {ADMIN_API, call} from './api.js';
import {cell, el, timeElement} from './dom.js';
import {counted, formatSize} from './format.js';
import {showView} from './frame.js';
import {Refused, describe} from './messages.js';
import {isCurrent} from './router.js';
import {adminTrail, scheduleText} from './view-admin.js';

export function matches(where) {
  return Boolean(where.manage);
}

// The server's times are UTC text, "2024-05-01T12:00:00Z".
function seconds(text) {
  const parsed = typeof text === 'string' ? Date.parse(text) : NaN;
  return Number.isNaN(parsed) ? null : parsed / 1000;
}

function when(text) {
  const at = seconds(text);
  return at === null ? el('span', {class: 'meta'}, 'unknown') : timeElement(at);
}

function names(list) {
  return Array.isArray(list) && list.length ? list.join(', ') : 'nothing';
}

function scheduleParts(schedule) {
  if (!schedule.enabled) {
    return [el('p', {}, 'This shared folder has no schedule: snapshots are taken by hand only.')];
  }
  const parts = [];
  const last = schedule.last;
  parts.push(last ? el('p', {class: last.ok ? null : 'error'}, 'Last run ', when(last.ran),
      last.ok ? ': took ' + names(last.took) + ', removed ' + names(last.removed) + '.' :
          ': failed. ' + last.failures.join(' ')) :
      el('p', {}, 'The schedule has not run yet.'));
  // The server does not wait for a run under way to tell the next one.
  if (schedule.under_way) {
    parts.push(el('p', {}, 'A run is under way now: what the next one would do shows once it ends.'));
    return parts;
  }
  const next = schedule.next;
  parts.push(el('p', {}, 'Next run ', when(next.at), ': would take ' +
      names(next.would_take) + ', would remove ' + names(next.would_remove) + '.'));
  for (const text of [...next.failures, ...next.warnings]) {
    parts.push(el('p', {class: 'error'}, text));
  }
  return parts;
}

async function showSchedule(share, section, ticket) {
  try {
    const schedule = await call('schedule', {share: share.name}, ADMIN_API);
    if (isCurrent(ticket)) section.replaceChildren(...scheduleParts(schedule));
  } catch (failure) {
    if (isCurrent(ticket) && failure.code !== 1910) {
      section.replaceChildren(el('p', {class: 'error'}, failureText(failure)));
    }
  }
}

function spaceText(space) {
  return space ? formatSize(space.exclusive) + ' alone, ' + formatSize(space.referenced) +
      ' in all' : 'not counted';
}

const SORTS = {
  newest: ['Newest first', (a, b) => (seconds(b.created) || 0) - (seconds(a.created) || 0)],
  oldest: ['Oldest first', (a, b) => (seconds(a.created) || 0) - (seconds(b.created) || 0)],
  space: ['Most space held alone first',
    (a, b) => ((b.space && b.space.exclusive) || 0) - ((a.space && a.space.exclusive) || 0)],
  name: ['By name', (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)],
};
let sortBy = 'newest';

export async function show(none, where, ticket) {
  const shareName = where.manage;
  const [shares, listed] = await Promise.all([
    call('shares', {}, ADMIN_API), call('list', {share: shareName}, ADMIN_API)]);
  if (!isCurrent(ticket)) return;
  const share = shares.shares.find((s) => s.name === shareName);
  if (!share) throw new Refused(2103, describe(2103));
  const snapshots = listed.snapshots;

  const take = el('button', {type: 'button', onclick: (event) => takeSnapshot(share,
      event.currentTarget)}, 'Take a snapshot now');
  const spaceLine = el('p', {id: 'space-line'}, 'Counting the space the snapshots hold…');
  const scheduleLines = el('div', {}, el('p', {}, 'Reading the schedule…'));
  const sort = el('select', {id: 'snapshot-sort'});
  for (const [key, [label]] of Object.entries(SORTS)) {
    sort.append(el('option', {value: key, selected: key === sortBy}, label));
  }
  const body = el('tbody', {});
  const draw = () => {
    body.replaceChildren(...[...snapshots].sort(SORTS[sortBy][1])
        .map((snapshot) => row(share, snapshot)));
  };
  sort.addEventListener('change', () => {
    sortBy = sort.value;
    draw();
  });
  draw();
  const table = snapshots.length === 0 ?
      el('p', {class: 'empty'}, 'This shared folder has no snapshots yet.') :
      el('table', {class: 'listing admin'},
          el('caption', {}, counted(snapshots.length, 'snapshot')),
          el('thead', {}, el('tr', {}, ...['Name', 'Description', 'Taken', 'Taken by',
            'Schedule removes it', 'Space', 'Actions'].map((title) =>
            el('th', {scope: 'col'}, title)))),
          body);
  showView('Snapshots of ' + share.name, adminTrail(share),
      el('p', {class: 'meta'}, share.path + '; ' + (share.snapshots === 'directory' ?
          'snapshots are copies' : 'btrfs snapshots') + '; ' + scheduleText(share.schedule)),
      el('div', {class: 'tools'}, take,
          snapshots.length > 1 ? el('form', {class: 'inline', 'aria-label': 'Sort the snapshots'},
              el('label', {for: 'snapshot-sort'}, 'Order'), sort) : null),
      table, el('section', {'aria-labelledby': 'schedule-title'},
          el('h3', {id: 'schedule-title'}, 'Schedule'), scheduleLines),
      el('section', {'aria-labelledby': 'space-title'},
          el('h3', {id: 'space-title'}, 'Space'), spaceLine));
  showSchedule(share, scheduleLines, ticket);
  showSpace(share, snapshots, spaceLine, draw, ticket);
}

// The space column and line, filled once its own call answers.
async function showSpace(share, snapshots, line, draw, ticket) {
  try {
    const space = await call('space', {share: share.name}, ADMIN_API);
    if (!isCurrent(ticket)) return;
    if (!space.quotas) {
      // Where quotas would count it, the command that turns them on, to copy.
      line.replaceChildren(...(space.enable ? ['btrfs quotas are off on this shared folder\'s ' +
          'file system, so the space each snapshot holds is not counted. To count it, run as ' +
          'root:', el('code', {class: 'command'}, space.enable), 'The first count takes a ' +
          'while on a large volume, and quotas cost some speed when snapshots are removed.'] :
          [space.message]));
      for (const snapshot of snapshots) snapshot.space = null;
      draw();
      return;
    }
    const held = new Map(space.snapshots.map((s) => [s.name, s.space]));
    for (const snapshot of snapshots) snapshot.space = held.get(snapshot.name) || null;
    const alone = space.snapshots.reduce((sum, s) => sum + ((s.space && s.space.exclusive) || 0),
        0);
    line.replaceChildren('The snapshots hold ' + formatSize(alone) + ' that only they have ' +
        '(what deleting them all would free); the shared folder itself ' +
        spaceText(space.live) + '.' + (space.inconsistent || space.rescanning ?
        ' The counts are being redone by btrfs and may be wrong until it is done.' : ''));
    draw();
  } catch (failure) {
    if (isCurrent(ticket) && failure.code !== 1910) line.replaceChildren(failureText(failure));
  }
}

function row(share, snapshot) {
  const tags = [snapshot.hide ? 'hidden' : null, snapshot.keep ? 'kept' : null]
      .filter((tag) => tag).map((tag) => el('span', {class: 'tag'}, tag));
  const removes = snapshot.keep ? 'never (kept)' : !snapshot.scheduled ? 'never (taken by hand)' :
      snapshot.removed_at ? when(snapshot.removed_at) : 'not within a year';
  const by = snapshot.scheduled ? 'the schedule' : snapshot.by || 'at the server';
  const space = snapshot.space === undefined ? '…' : spaceText(snapshot.space);
  const button = (label, text, act) => el('button', {type: 'button', 'aria-label': label,
    onclick: (event) => act(share, snapshot, event.currentTarget)}, text);
  return el('tr', {},
      el('th', {scope: 'row', 'data-label': 'Name'},
          el('span', {class: 'snapshot-name'}, snapshot.name), ...tags),
      cell('Description', snapshot.desc || el('span', {class: 'meta'}, 'none')),
      cell('Taken', when(snapshot.created)),
      cell('Taken by', by),
      cell('Schedule removes it', removes),
      cell('Space', space),
      cell('Actions', el('div', {class: 'actions'},
          button('Describe ' + snapshot.name, 'Describe', describeSnapshot),
          button((snapshot.hide ? 'Show ' : 'Hide ') + snapshot.name,
              snapshot.hide ? 'Show' : 'Hide', hideSnapshot),
          button((snapshot.keep ? 'Stop keeping ' : 'Keep ') + snapshot.name,
              snapshot.keep ? 'Stop keeping' : 'Keep', keepSnapshot),
          button('Delete ' + snapshot.name, 'Delete', deleteSnapshot))));
}
