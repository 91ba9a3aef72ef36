// Which view the address shows, and the redraw that every move and every
// change asks for. The page gives it, as it starts, the login (a module
// with isShown() and show(notice)) and its views: modules that each export
// matches(where, share), whether the address is theirs (`share` is the
// share the address names, found among the user's, or null when it names
// none), and show(share, where, ticket), which draws it. The first view
// whose matches() is true is shown. A view that waits for the server
// checks isCurrent(ticket) before it draws, so that a later move wins.
import {call} from './api.js';
import {closeDialogs} from './dialogs.js';
import {el, problem} from './dom.js';
import {clearStatus, setLoggedIn, showView} from './frame.js';
import {describe} from './messages.js';
import {encodeName} from './names.js';
import {SESSION_KNOWN, state} from './state.js';
import {link, readLocation} from './where.js';

let login = null;
let views = [];
let renderCount = 0;

export function start(loginModule, viewModules) {
  login = loginModule;
  views = viewModules;
  window.addEventListener('hashchange', () => {
    closeDialogs();
    clearStatus();
    render();
  });
  render();
}

export function isCurrent(ticket) {
  return ticket === renderCount;
}

export async function render() {
  if (login.isShown()) return;
  const ticket = ++renderCount;
  const where = readLocation();
  try {
    if (state.shares === null) {
      if (localStorage.getItem(SESSION_KNOWN) === null) return login.show(null);
      const data = await call('shares');
      state.shares = Array.isArray(data.shares) ? data.shares : [];
    }
    setLoggedIn(true);
    if (ticket !== renderCount) return;
    let share = null;
    if (where.share) {
      share = state.shares.find((s) => s.name === where.share);
      if (!share) {
        return showView('Shared folder not found',
            problem(describe(2002)), el('p', {}, el('a', {href: '#'}, 'Choose a shared folder')));
      }
      const home = '/' + encodeName(share.name);
      if (!where.dir || (where.dir !== home && !where.dir.startsWith(home + '/'))) where.dir = home;
    }
    return await views.find((view) => view.matches(where, share)).show(share, where, ticket);
  } catch (failure) {
    if (ticket !== renderCount || login.isShown()) return;
    if (failure.code === 1910) return;
    showView('Something went wrong', problem(failure.message),
        where.snap ? el('p', {}, el('a', {href: link({share: where.share, dir: where.dir})},
            'Show the current files of this folder')) : null,
        el('p', {}, el('a', {href: '#'}, 'Back to the shared folders')));
  }
}

export function go(where) {
  const target = link(where);
  if (location.hash === target) render();
  else location.hash = target;
}
