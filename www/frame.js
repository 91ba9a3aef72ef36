// The page's frame: the header (who is logged in, Log out), the status
// line above the view, and the main region each view fills.
import {el} from './dom.js';
import {state} from './state.js';

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
const whoLine = document.getElementById('who');
export const logoutButton = document.getElementById('logout');

export function say(text, isError) {
  statusLine.textContent = '';
  statusLine.className = isError ? 'status error' : 'status';
  // A fresh node, so that the same words said again are announced again.
  statusLine.append(el('p', {}, text));
  // The line sits above the view, in its flow: a refusal the user must read
  // is brought into sight.
  if (isError) statusLine.scrollIntoView({block: 'nearest'});
}

// A message belongs to the view it was said in; a folder restore's line
// stays while it runs, for its Cancel button.
let restoring = 0;

export function clearStatus() {
  if (restoring > 0) return;
  statusLine.textContent = '';
  statusLine.className = 'status';
}

// A folder restore's line: its progress and its Cancel button, kept while
// it runs (clearStatus leaves it) until endProgress.
export function showProgress(...content) {
  statusLine.className = 'status';
  statusLine.replaceChildren(el('p', {}, ...content));
  restoring++;
}

export function endProgress() {
  restoring--;
}

// A view: its heading, and below it its content; a trail of folders
// (breadcrumbs()) given first goes above the heading, which names where the
// trail leads.
export function showView(title, ...content) {
  main.textContent = '';
  const heading = el('h2', {tabindex: '-1', id: 'view-title'}, title);
  const shown = content.filter((part) => part);
  const trail = shown[0] && shown[0].classList.contains('breadcrumbs') ? shown.shift() : null;
  main.append(...(trail ? [trail] : []), heading, ...shown);
  document.title = title + ' — Previous versions';
  heading.focus();
}

export function setLoggedIn(loggedIn) {
  state.loggedIn = loggedIn;
  logoutButton.hidden = !loggedIn;
  whoLine.textContent = loggedIn && state.user ? 'Logged in as ' + state.user : '';
}
