// The view of the shared folders the user may open, and for an
// administrator the way to the Administration view.
import {isAdministrator} from './admin-access.js';
import {el} from './dom.js';
import {showView} from './frame.js';
import {isCurrent} from './router.js';
import {state} from './state.js';
import {link} from './where.js';

export function matches(where, share) {
  return share === null;
}

export async function show(none, where, ticket) {
  const admin = await isAdministrator();
  if (!isCurrent(ticket)) return;
  const list = el('ul', {class: 'shares'});
  for (const share of state.shares) {
    list.append(el('li', {},
        el('a', {href: link({share: share.name})}, share.name),
        el('span', {class: 'meta'},
            share.access === 'rw' ? ' — you may read and restore' : ' — read only',
            share.snapshot_browsing ? '' : '; snapshots cannot be browsed')));
  }
  if (state.shares.length === 0) {
    list.append(el('li', {}, 'There is no shared folder you may open.'));
  }
  showView('Shared folders', el('p', {}, 'Choose the shared folder whose files you want back.'),
      list, admin ? el('p', {}, el('a', {href: link({admin: '1'})}, 'Administration'),
          el('span', {class: 'meta'}, ' — snapshots, the schedule and the space they hold')) :
          null);
}
