// The Administration view, for administrators: every configured share,
// how it keeps its snapshots and its schedule, each leading to its
// snapshots (view-admin-share.js). Anyone else is refused by the server
// (2101) and shown nothing of it.
import {ADMIN_API, call} from './api.js';
import {el} from './dom.js';
import {showView} from './frame.js';
import {isCurrent} from './router.js';
import {link} from './where.js';

export function matches(where) {
  return where.admin === '1' && !where.manage;
}

const UNITS = [[7 * 86400, 'week'], [86400, 'day'], [3600, 'hour'], [60, 'minute'], [1, 'second']];

// "every 2 hours", "every day".
export function every(seconds) {
  const [size, unit] = UNITS.find(([size]) => seconds % size === 0);
  const count = seconds / size;
  return 'every ' + (count === 1 ? unit : count + ' ' + unit + 's');
}

export function scheduleText(schedule) {
  if (!schedule) return 'snapshots by hand only';
  const keep = ['hourly', 'daily', 'weekly', 'monthly', 'yearly']
      .filter((period) => schedule.keep[period] > 0)
      .map((period) => schedule.keep[period] + ' ' + period);
  return 'a snapshot ' + every(schedule.every_seconds) +
      (keep.length ? ', keeping ' + keep.join(', ') : '');
}

export function adminTrail(share) {
  const list = el('ol', {}, el('li', {}, el('a', {href: '#'}, 'Shared folders')));
  if (share) list.append(el('li', {}, el('a', {href: link({admin: '1'})}, 'Administration')));
  return el('nav', {class: 'breadcrumbs', 'aria-label': 'Where you are'}, list);
}

export async function show(none, where, ticket) {
  const data = await call('shares', {}, ADMIN_API);
  if (!isCurrent(ticket)) return;
  const shares = Array.isArray(data.shares) ? data.shares : [];
  const list = el('ul', {class: 'shares'});
  for (const share of shares) {
    list.append(el('li', {},
        el('a', {href: link({admin: '1', manage: share.name})}, share.name),
        el('span', {class: 'meta'}, ' — ' + share.path + '; ' +
            (share.snapshots === 'directory' ? 'snapshots are copies' : 'btrfs snapshots') +
            '; ' + scheduleText(share.schedule))));
  }
  if (shares.length === 0) list.append(el('li', {}, 'No shared folder is configured.'));
  showView('Administration', adminTrail(null),
      el('p', {}, 'Choose a shared folder to see and manage its snapshots, its schedule and ' +
          'the space its snapshots hold.'), list);
}
