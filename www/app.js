// Previous versions: the web application the daemon serves at "/".
//
// A logged-in user picks a shared folder, browses it as it is now or as a
// snapshot holds it, opens the previous versions of any file or folder,
// and downloads, previews, compares or restores one; or finds a file by
// name across the snapshots. Everything it shows comes through POST /api
// (ORVA.Files and the snapshot module) and /api/download.
//
// Names come from users' files and may hold any characters, markup
// included: every text goes into the page as a text node (textContent),
// never as HTML. Where the page is — share, folder, snapshot, file,
// search — lives in the address's fragment, so that a link opens the same
// view and the browser's back and forward buttons move between views.
'use strict';

const FILES_API = 'ORVA.Files';
const SNAPSHOT_API = 'ORVA.Quillbay.Snapshot';
const PAGE_SIZE = 100;
const PREVIEW_BYTES = 256 * 1024;
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico'];

// What each refusal means, in the words a user of the page reads.
const MESSAGES = {
  // The daemon's own.
  1910: 'Your session has ended. Please log in again.',
  1911: 'The user name or the password is wrong.',
  1912: 'The server could not understand the request this page sent.',
  1913: 'The server does not offer this service.',
  1914: 'The server does not offer this version of the service.',
  1915: 'The server does not offer this action.',
  1916: 'The server is busy. Please try again in a moment.',
  1917: 'The server stopped while working on this. Please try again.',
  1918: 'This took too long and was stopped. Please try again.',
  1919: 'The server is shutting down. Please try again later.',
  1920: 'Too many failed log-ins. Please wait a while before trying again.',
  1921: 'The request was too large for the server.',
  1922: 'The server could not do this just now. Please try again.',
  1923: 'The server refused a request that seemed to come from another site.',
  1924: 'There is no such page on this server.',
  1925: 'A change cannot be made by opening a link: use the page\'s own buttons.',
  // ORVA.Files.
  2001: 'Something this page asked for could not be used.',
  2002: 'This shared folder does not exist, or you may not open it.',
  2003: 'You may look at this shared folder, but not change anything in it.',
  2004: 'Snapshots cannot be browsed in this shared folder.',
  2005: 'That snapshot does not exist, or no longer does.',
  2006: 'That file or folder does not exist.',
  2007: 'You do not have permission to open or change this.',
  2008: 'This item points outside the shared folder, so it cannot be opened.',
  2009: 'A folder was found where a file was expected, or a file where a folder was.',
  2010: 'The current version changed after it was shown. Look at it again before replacing it.',
  2011: 'A file or folder with that name is already there.',
  2012: 'There is not enough free space (or your quota is used up).',
  2013: 'This cannot be compared: it is too large, or it is not text.',
  2014: 'The restore was cancelled.',
  2099: 'The server met an unexpected system error.',
  // The snapshot module, and the host's codes it passes on.
  101: 'The snapshot service does not offer this action.',
  120: 'The snapshot service was asked without something it needs.',
  400: 'Snapshots cannot be listed for this folder.',
  401: 'The server could not look at the snapshots on your behalf.',
  407: 'This shared folder does not exist, or you may not open it.',
  1001: 'The path is not usable.',
  1002: 'The path is not usable.',
  1003: 'This shared folder does not exist.',
  1004: 'Something this page asked for was missing.',
  1101: 'Your user account is not known to the server.',
  1102: 'This request does not belong to your session.',
  1103: 'The server could not act on your behalf.',
  1201: 'That file or folder does not exist.',
  1202: 'You do not have permission to open this.',
  1203: 'A name in the path is too long.',
  1204: 'A link leads somewhere that cannot be followed.',
  1205: 'This is read-only.',
  1206: 'There is not enough free space (or your quota is used up).',
  1207: 'Something with that name is already there.',
  1208: 'The server ran out of memory.',
  1299: 'The server met an unexpected system error.',
  1301: 'That snapshot does not exist.',
  1302: 'The snapshot was asked for in a way it cannot be found.',
  1303: 'The snapshots\' descriptions cannot be read.',
  1901: 'The service gave no answer.',
  1902: 'The service failed while answering.',
};

function describe(code) {
  return MESSAGES[code] || 'The server refused this (its code ' + code + ').';
}

class Refused extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// ---- Small helpers ------------------------------------------------------

// An element with attributes and children; a string child is a text node.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (name === 'text') node.textContent = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

const UNRESERVED = /[A-Za-z0-9\-._~]/;

// A name's UTF-8 bytes percent-encoded: every byte but A-Z a-z 0-9 - . _ ~.
function encodeName(name) {
  let out = '';
  for (const byte of new TextEncoder().encode(name)) {
    const c = String.fromCharCode(byte);
    out += UNRESERVED.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// An encoded name as text to show: its bytes read as UTF-8, each bad
// sequence one U+FFFD.
function decodeName(encoded) {
  const bytes = [];
  for (let i = 0; i < encoded.length; i++) {
    if (encoded[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(encoded.substr(i + 1, 2))) {
      bytes.push(parseInt(encoded.substr(i + 1, 2), 16));
      i += 2;
    } else {
      for (const b of new TextEncoder().encode(encoded[i])) bytes.push(b);
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes));
}

// An entry's encoded name: "ename" where the server gave one (the name
// is not UTF-8), else "name" encoded.
function entryName(entry) {
  return entry.ename !== undefined ? entry.ename : encodeName(entry.name);
}

// An encoded path ("/share/a%20b") as its encoded components.
function parts(epath) {
  return epath.split('/').filter((part) => part !== '');
}

const SNAPSHOT_DIR = encodeName('#snapshot');

// The copy of a live path inside a snapshot.
function inSnapshot(epath, snapshot) {
  const [share, ...rest] = parts(epath);
  return '/' + [share, SNAPSHOT_DIR, encodeName(snapshot), ...rest].join('/');
}

function parentOf(epath) {
  const list = parts(epath);
  return '/' + list.slice(0, Math.max(1, list.length - 1)).join('/');
}

function lastName(epath) {
  const list = parts(epath);
  return decodeName(list[list.length - 1] || '');
}

function formatSize(bytes) {
  if (typeof bytes !== 'number') return '';
  if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = -1;
  do {
    value /= 1024;
    unit++;
  } while (value >= 1024 && unit < units.length - 1);
  return value.toLocaleString(undefined, {maximumFractionDigits: value < 10 ? 1 : 0}) + ' ' +
      units[unit];
}

// Seconds since the epoch, in the browser's own time zone.
function formatTime(seconds) {
  if (typeof seconds !== 'number') return '';
  return new Date(seconds * 1000).toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

function timeElement(seconds) {
  return el('time', {datetime: new Date(seconds * 1000).toISOString()}, formatTime(seconds));
}

// "1 file", "2 files".
function counted(number, word) {
  return number + ' ' + word + (number === 1 ? '' : 's');
}

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function downloadUrl(epath, inline) {
  return '/api/download?path=' + epath + (inline ? '&inline=1' : '');
}

// ---- Talking to the server ----------------------------------------------

async function send(url, body) {
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch (failure) {
    throw new Refused(0, 'The server cannot be reached. Check the connection and try again.');
  }
  let answer;
  try {
    answer = await response.json();
  } catch (failure) {
    throw new Refused(0, 'The server gave an answer this page cannot read (HTTP ' +
        response.status + ').');
  }
  if (typeof answer !== 'object' || answer === null || typeof answer.code !== 'number') {
    throw new Refused(0, 'The server gave an answer this page cannot read.');
  }
  return answer;
}

async function call(method, params, api = FILES_API, version = 1) {
  const answer = await send('/api', {api, version, method, params: params || {}});
  if (answer.code === 1910) sessionEnded();
  if (answer.code !== 0) throw new Refused(answer.code, describe(answer.code));
  return answer.data;
}

// ---- The page's state ---------------------------------------------------

// Whether this browser has logged in here and not logged out since: only
// then is there a session to ask about (or one that ended). A first visit
// gets the login at once, with no refused request.
const SESSION_KNOWN = 'orva.session';

const state = {
  user: sessionStorage.getItem('orva.user') || '',
  shares: null,        // from "shares", once per login
  snapshots: new Map(), // share name -> [{name, desc}]
  loggedIn: false,
};

// Where the page is, from the address's fragment:
//   share   the share's name
//   dir     the folder shown, as an encoded live path ("/share/a%20b")
//   snap    the snapshot it is shown from, if any
//   file    the item whose versions are shown (encoded live path)
//   find    a name searched for below `dir`
//   offset  the first entry shown of a long folder or search
function readLocation() {
  const given = new URLSearchParams(location.hash.slice(1));
  const where = {};
  for (const key of ['share', 'dir', 'snap', 'file', 'find', 'offset']) {
    const value = given.get(key);
    if (value !== null && value !== '') where[key] = value;
  }
  // Also a share given as its path ("/demo"), as `orva demo` prints it.
  if (where.share) where.share = where.share.replace(/^\/+/, '');
  where.offset = Math.max(0, parseInt(where.offset || '0', 10) || 0);
  return where;
}

function link(where) {
  const given = new URLSearchParams();
  for (const key of ['share', 'dir', 'snap', 'file', 'find', 'offset']) {
    if (where[key]) given.set(key, where[key]);
  }
  return '#' + given.toString();
}

function go(where) {
  const target = link(where);
  if (location.hash === target) render();
  else location.hash = target;
}

// ---- Frame: header, main region, status line -----------------------------

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
const whoLine = document.getElementById('who');
const logoutButton = document.getElementById('logout');

function say(text, isError) {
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

function clearStatus() {
  if (restoring > 0) return;
  statusLine.textContent = '';
  statusLine.className = 'status';
}

function problem(text) {
  return el('p', {class: 'error', role: 'alert'}, text);
}

// A view: its heading, and below it its content; a trail of folders
// (breadcrumbs()) given first goes above the heading, which names where the
// trail leads.
function showView(title, ...content) {
  main.textContent = '';
  const heading = el('h2', {tabindex: '-1', id: 'view-title'}, title);
  const shown = content.filter((part) => part);
  const trail = shown[0] && shown[0].classList.contains('breadcrumbs') ? shown.shift() : null;
  main.append(...(trail ? [trail] : []), heading, ...shown);
  document.title = title + ' — Previous versions';
  heading.focus();
}

function setLoggedIn(loggedIn) {
  state.loggedIn = loggedIn;
  logoutButton.hidden = !loggedIn;
  whoLine.textContent = loggedIn && state.user ? 'Logged in as ' + state.user : '';
}

// ---- Log in, log out, a session that ended --------------------------------

let loginShown = false;

function sessionEnded() {
  if (loginShown) return;
  // Only a session this browser had can have ended.
  const hadOne = state.loggedIn || localStorage.getItem(SESSION_KNOWN) !== null;
  localStorage.removeItem(SESSION_KNOWN);
  state.shares = null;
  state.snapshots.clear();
  setLoggedIn(false);
  showLogin(hadOne ? 'Your session has ended. Log in again to go on where you were.' : null);
}

function showLogin(notice) {
  loginShown = true;
  closeDialogs();
  clearStatus();
  setLoggedIn(false);
  const message = el('div', {id: 'login-message'});
  if (notice) message.append(el('p', {class: 'notice'}, notice));
  const user = el('input', {id: 'login-user', name: 'user', type: 'text', autocomplete: 'username',
    required: true, autocapitalize: 'none', spellcheck: 'false'});
  user.value = state.user;
  const password = el('input', {id: 'login-password', name: 'password', type: 'password',
    autocomplete: 'current-password', required: true});
  const button = el('button', {type: 'submit'}, 'Log in');
  const form = el('form', {class: 'login', novalidate: true},
      el('div', {class: 'field'}, el('label', {for: 'login-user'}, 'User name'), user),
      el('div', {class: 'field'}, el('label', {for: 'login-password'}, 'Password'), password),
      button);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.textContent = '';
    if (!user.value || !password.value) {
      message.append(problem('Enter your user name and your password.'));
      (user.value ? password : user).focus();
      return;
    }
    button.disabled = true;
    try {
      const answer = await send('/api/login', {user: user.value, password: password.value});
      if (answer.code !== 0) throw new Refused(answer.code, describe(answer.code));
      state.user = user.value;
      sessionStorage.setItem('orva.user', state.user);
      localStorage.setItem(SESSION_KNOWN, '1');
      password.value = '';
      loginShown = false;
      setLoggedIn(true);
      render();
    } catch (failure) {
      message.append(problem(failure.message));
      password.select();
      password.focus();
    } finally {
      button.disabled = false;
    }
  });
  showView('Log in', message, form);
  (state.user ? password : user).focus();
}

logoutButton.addEventListener('click', async () => {
  try {
    await send('/api/logout', {});
  } catch (failure) {
    // The cookie is cleared by the answer; without one the session still
    // ends at its idle limit. Either way the page shows the login.
  }
  state.shares = null;
  state.snapshots.clear();
  sessionStorage.removeItem('orva.user');
  localStorage.removeItem(SESSION_KNOWN);
  showLogin('You have logged out.');
});

// ---- Rendering a view -----------------------------------------------------

let renderCount = 0;

async function render() {
  if (loginShown) return;
  const ticket = ++renderCount;
  const where = readLocation();
  try {
    if (state.shares === null) {
      if (localStorage.getItem(SESSION_KNOWN) === null) return showLogin(null);
      const data = await call('shares');
      state.shares = Array.isArray(data.shares) ? data.shares : [];
    }
    setLoggedIn(true);
    if (ticket !== renderCount) return;
    if (!where.share) return showShares();
    const share = state.shares.find((s) => s.name === where.share);
    if (!share) {
      return showView('Shared folder not found',
          problem(describe(2002)), el('p', {}, el('a', {href: '#'}, 'Choose a shared folder')));
    }
    const home = '/' + encodeName(share.name);
    if (!where.dir || (where.dir !== home && !where.dir.startsWith(home + '/'))) where.dir = home;
    if (where.file && where.file !== home && where.file.startsWith(home + '/')) {
      return await showVersions(share, where, ticket);
    }
    if (where.find) return await showFind(share, where, ticket);
    return await showFolder(share, where, ticket);
  } catch (failure) {
    if (ticket !== renderCount || loginShown) return;
    if (failure.code === 1910) return;
    showView('Something went wrong', problem(failure.message),
        where.snap ? el('p', {}, el('a', {href: link({share: where.share, dir: where.dir})},
            'Show the current files of this folder')) : null,
        el('p', {}, el('a', {href: '#'}, 'Back to the shared folders')));
  }
}

window.addEventListener('hashchange', () => {
  closeDialogs();
  clearStatus();
  render();
});

// ---- Shares ---------------------------------------------------------------

function showShares() {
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
      list);
}

// ---- Folder -------------------------------------------------------------

async function snapshotsOf(share) {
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
function snapshotText(snapshot) {
  const said = [snapshot.desc, typeof snapshot.created === 'number' ?
    'taken ' + formatTime(snapshot.created) : ''].filter((part) => part).join(', ');
  return said || snapshot.name;
}

function snapshotLabel(snapshot) {
  return snapshot.desc ? snapshot.desc + ' (' + snapshot.name + ')' : snapshot.name;
}

// The way to where the view is, from the list of shared folders through
// the share's name: a folder view's own name is its heading, so the trail
// ends at its parent; the versions and the search views end at their folder.
function breadcrumbs(share, where) {
  const list = el('ol', {}, el('li', {}, el('a', {href: '#'}, 'Shared folders')));
  const names = parts(where.dir);
  const shown = where.file || where.find ? names.length : names.length - 1;
  names.slice(0, shown).forEach((name, i) => {
    const dir = '/' + names.slice(0, i + 1).join('/');
    list.append(el('li', {}, el('a', {href: link({share: share.name, dir, snap: where.snap})},
        i === 0 ? share.name : decodeName(name))));
  });
  return el('nav', {class: 'breadcrumbs', 'aria-label': 'Folder path'}, list);
}

function snapshotPicker(share, where, snapshots) {
  const select = el('select', {id: 'snapshot-select'});
  select.append(el('option', {value: ''}, 'Now (the current files)'));
  for (const snapshot of snapshots) {
    const option = el('option', {value: snapshot.name}, snapshotLabel(snapshot));
    if (snapshot.name === where.snap) option.selected = true;
    select.append(option);
  }
  const form = el('form', {class: 'inline', 'aria-label': 'Snapshot'},
      el('label', {for: 'snapshot-select'}, 'Show this folder as it was'), select,
      el('button', {type: 'submit'}, 'Show'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go({share: share.name, dir: where.dir, snap: select.value || undefined});
  });
  return form;
}

function searchForm(share, where) {
  const input = el('input', {id: 'find-name', type: 'search', required: true, maxlength: 255,
    value: where.find || ''});
  const form = el('form', {class: 'inline', role: 'search', 'aria-label': 'Find a file'},
      el('label', {for: 'find-name'}, 'Find a file by name, also one deleted'), input,
      el('button', {type: 'submit'}, 'Find'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = input.value.trim();
    if (!name) return input.focus();
    go({share: share.name, dir: where.dir, find: name});
  });
  return form;
}

function pager(where, total, shown) {
  if (total <= PAGE_SIZE) return null;
  const first = where.offset + 1;
  const last = where.offset + shown;
  const nav = el('nav', {class: 'pager', 'aria-label': 'Pages'},
      el('span', {}, 'Items ' + first + '–' + last + ' of ' + total));
  if (where.offset > 0) {
    nav.append(el('a', {href: link({...where, offset: Math.max(0, where.offset - PAGE_SIZE)}),
      rel: 'prev'}, 'Previous page'));
  }
  if (last < total) {
    nav.append(el('a', {href: link({...where, offset: where.offset + PAGE_SIZE}), rel: 'next'},
        'Next page'));
  }
  return nav;
}

const TYPE_NAMES = {file: 'File', folder: 'Folder', link: 'Link', other: 'Other'};

function cell(label, ...content) {
  return el('td', {'data-label': label}, ...content);
}

async function showFolder(share, where, ticket) {
  const snapshots = share.snapshot_browsing ? await snapshotsOf(share) : [];
  const snapshot = where.snap ? snapshots.find((s) => s.name === where.snap) : null;
  if (where.snap && !snapshot) throw new Refused(2005, describe(2005));
  const listed = snapshot ? inSnapshot(where.dir, snapshot.name) : where.dir;
  const data = await call('list', {epath: listed, offset: where.offset, limit: PAGE_SIZE});
  if (ticket !== renderCount) return;
  const entries = Array.isArray(data.entries) ? data.entries : [];
  const folderName = parts(where.dir).length === 1 ? share.name : lastName(where.dir);
  const writable = share.access === 'rw';

  const rows = entries.map((entry) => {
    const name = entryName(entry);
    const live = where.dir + '/' + name;
    const here = snapshot ? inSnapshot(live, snapshot.name) : live;
    // A folder's name opens it; a file's, its versions (what the page is for).
    const nameCell = entry.type === 'folder' ?
        el('a', {href: link({share: share.name, dir: live, snap: where.snap})}, entry.name) :
        entry.type === 'file' ?
            el('a', {href: link({share: share.name, dir: where.dir, snap: where.snap,
              file: live})}, entry.name) :
            el('span', {}, entry.name);
    const actions = el('div', {class: 'actions'});
    if (entry.type === 'file' || entry.type === 'folder') {
      actions.append(el('a', {class: 'button', href: link({share: share.name, dir: where.dir,
        snap: where.snap, file: live}), 'aria-label': 'Versions of ' + entry.name}, 'Versions'));
      actions.append(downloadButton(here, entry.name, entry.type));
    }
    if (entry.type === 'file') actions.append(previewButton(here, entry.name));
    // As the share was, what is seen can be had back: as a copy beside the
    // current item, or under its own name where that is gone.
    if (snapshot && writable && (entry.type === 'file' || entry.type === 'folder')) {
      actions.append(el('button', {type: 'button', 'aria-label': 'Restore ' + entry.name +
        ' from this snapshot', onclick: (event) => restore(share, where, here, entry.name,
          {type: entry.type, size: entry.size, mtime: entry.mtime, snapshots: [snapshot]}, null,
          'copy', event.currentTarget)}, 'Restore'));
    }
    return el('tr', {},
        el('th', {scope: 'row', 'data-label': 'Name'}, nameCell),
        cell('Type', TYPE_NAMES[entry.type] || entry.type),
        cell('Size', entry.type === 'file' ? formatSize(entry.size) : null),
        cell('Modified', timeElement(entry.mtime)),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'This folder is empty.') :
      el('table', {class: 'listing'},
          el('caption', {}, counted(data.total, 'item')),
          el('thead', {}, el('tr', {},
              el('th', {scope: 'col'}, 'Name'), el('th', {scope: 'col'}, 'Type'),
              el('th', {scope: 'col'}, 'Size'), el('th', {scope: 'col'}, 'Modified'),
              el('th', {scope: 'col'}, 'Actions'))),
          el('tbody', {}, rows));

  const tools = el('div', {class: 'tools'});
  if (share.snapshot_browsing && snapshots.length > 0) {
    tools.append(snapshotPicker(share, where, snapshots));
  } else if (share.snapshot_browsing) {
    tools.append(el('p', {class: 'meta'}, 'This shared folder has no snapshots yet.'));
  }
  tools.append(searchForm(share, where));
  const banner = snapshot ?
      el('p', {class: 'banner'}, 'You are looking at the snapshot ' + snapshotLabel(snapshot) +
          (typeof snapshot.created === 'number' ? ', taken ' + formatTime(snapshot.created) : '') +
          '. ' + (writable ? 'Restore puts an item back beside the current one, or in its ' +
          'place where it is gone. ' : ''),
      el('a', {href: link({share: share.name, dir: where.dir})}, 'Show the current files')) :
      null;
  showView(snapshot ? folderName + ' — snapshot ' + snapshot.name : folderName,
      breadcrumbs(share, where), banner, tools, pager(where, data.total, entries.length), table,
      pager(where, data.total, entries.length));
}

// ---- Downloads and previews ----------------------------------------------

// A download starts once the server says it can be had: a refusal is then
// shown in words, not saved as a file.
function downloadButton(epath, name, type, label) {
  const text = label || (type === 'folder' ? 'Download as zip' : 'Download');
  return el('button', {type: 'button', 'aria-label': text + ' ' + name, onclick: async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      const response = await fetch(downloadUrl(epath, false), {method: 'HEAD'});
      if (!response.ok) throw await refusalOf(response);
      const anchor = el('a', {href: downloadUrl(epath, false), download: '', hidden: true});
      document.body.append(anchor);
      anchor.click();
      anchor.remove();
      say('Downloading ' + name + '.');
    } catch (failure) {
      if (failure.code !== 1910) say(failure.message, true);
    } finally {
      button.disabled = false;
    }
  }}, text);
}

// A refused download's words: its JSON body, or (for HEAD, which has
// none) what its status means.
async function refusalOf(response) {
  let code = 0;
  try {
    const answer = await response.clone().json();
    code = answer.code;
  } catch (failure) {
    code = {401: 1910, 403: 2007, 404: 2006, 409: 2009, 400: 2001, 429: 1920, 503: 1916,
      502: 1917, 504: 1918}[response.status] || 0;
  }
  if (code === 1910) sessionEnded();
  return new Refused(code, code ? describe(code) :
      'The server refused the download (HTTP ' + response.status + ').');
}

function previewButton(epath, name) {
  return el('button', {type: 'button', 'aria-label': 'Preview ' + name,
    onclick: (event) => preview(epath, name, event.currentTarget)}, 'Preview');
}

// Whether a ranged answer holds less than the whole file: its
// Content-Range ("bytes 0-41/42") gives the file's size; without one known
// ("/*"), a full range may have been cut.
function isCut(response, length) {
  if (response.status !== 206) return false;
  const range = /\/(\d+|\*)\s*$/.exec(response.headers.get('Content-Range') || '');
  if (!range || range[1] === '*') return length >= PREVIEW_BYTES;
  return Number(range[1]) > length;
}

async function preview(epath, name, opener) {
  const body = el('div', {class: 'preview'}, el('p', {}, 'Loading…'));
  openDialog('Preview of ' + name, body, opener);
  const url = downloadUrl(epath, true);
  try {
    if (IMAGE_EXTENSIONS.includes(extensionOf(name))) {
      const response = await fetch(url);
      if (!response.ok) throw await refusalOf(response);
      const picture = el('img', {alt: name, src: URL.createObjectURL(await response.blob())});
      picture.addEventListener('load', () => URL.revokeObjectURL(picture.src));
      body.replaceChildren(picture);
      return;
    }
    const response = await fetch(url, {headers: {Range: 'bytes=0-' + (PREVIEW_BYTES - 1)}});
    if (!response.ok) throw await refusalOf(response);
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.includes(0)) {
      body.replaceChildren(el('p', {}, 'This file is not text, so it cannot be shown here. ' +
          'Download it to open it.'));
      return;
    }
    const text = new TextDecoder('utf-8').decode(bytes);
    const shown = [el('pre', {class: 'text', tabindex: '0', 'aria-label': 'Content of ' + name},
        text)];
    if (isCut(response, bytes.length)) {
      shown.push(el('p', {class: 'meta'}, 'Only the beginning of the file is shown.'));
    }
    body.replaceChildren(...shown);
  } catch (failure) {
    body.replaceChildren(problem(failure.message));
  }
}

// ---- Dialogs --------------------------------------------------------------

// A modal dialog: the rest of the page cannot be reached while it is open
// (showModal makes it inert), Escape or Close ends it, and focus goes back
// to what opened it.
function openDialog(title, content, opener, buttons) {
  closeDialogs();
  const heading = el('h2', {id: 'dialog-title'}, title);
  const close = el('button', {type: 'button', class: 'close'}, 'Close');
  const dialog = el('dialog', {'aria-labelledby': 'dialog-title'},
      el('div', {class: 'dialog-head'}, heading, close), content,
      buttons ? el('div', {class: 'dialog-buttons'}, buttons) : null);
  close.addEventListener('click', () => dialog.close());
  // The page behind is inert, but Tab would still leave for the browser's
  // own controls: from the last control it comes round to the first.
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const controls = [...dialog.querySelectorAll(
        'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
        .filter((node) => !node.disabled && node.getClientRects().length > 0);
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
  dialog.addEventListener('close', () => {
    dialog.remove();
    if (opener && opener.isConnected) opener.focus();
  });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

function closeDialogs() {
  for (const dialog of document.querySelectorAll('dialog')) dialog.close();
}

// ---- Versions -------------------------------------------------------------

function describeVersion(version) {
  return formatTime(version.mtime) + ', ' +
      (version.type === 'file' ? formatSize(version.size) : TYPE_NAMES[version.type] || '');
}

// When a version's snapshots were taken, oldest to newest: what tells a
// folder's versions apart (a folder's own time changes only when an entry
// of its own comes or goes). Text, or (with `timeElement`) nodes.
function takenSpan(version, make) {
  const holders = (Array.isArray(version.snapshots) ? version.snapshots : [])
      .filter((snapshot) => typeof snapshot.created === 'number');
  if (holders.length === 0) return [];
  const first = holders[0].created;
  const last = holders[holders.length - 1].created;
  return first === last ? [make(first)] : [make(first), ' – ', make(last)];
}

// A version as its buttons and messages name it: a file's by its time, a
// folder's by when its snapshots were taken.
function versionLabel(version) {
  const taken = takenSpan(version, formatTime);
  if (version.type === 'folder' && taken.length > 0) return 'version taken ' + taken.join('');
  return 'version of ' + formatTime(version.mtime);
}

// The restores a version offers: where the item is gone, back under its
// own name; else as a copy beside it, or (after asking) in its place.
function restoreButtons(share, where, file, name, version, live) {
  const holders = Array.isArray(version.snapshots) ? version.snapshots : [];
  // Every snapshot of a version holds the same copy; the newest one is read.
  const newest = holders[holders.length - 1];
  const copy = inSnapshot(file, newest.name);
  const label = versionLabel(version);
  if (!live) {
    return [el('button', {type: 'button', 'aria-label': 'Restore the ' + label,
      onclick: (event) => restore(share, where, copy, name, version, null, 'copy',
          event.currentTarget)}, 'Restore')];
  }
  return [
    el('button', {type: 'button', 'aria-label': 'Restore as a copy: ' + label,
      onclick: (event) => restore(share, where, copy, name, version, live, 'copy',
          event.currentTarget)}, 'Restore as a copy'),
    el('button', {type: 'button', 'aria-label': 'Replace current with the ' + label,
      onclick: (event) => confirmOverwrite(share, where, copy, name, version, live, newest,
          event.currentTarget)}, 'Replace current'),
  ];
}

// Which snapshots hold a version, newest first, each with its description
// and when it was taken.
function holderList(holders) {
  return el('ul', {class: 'holders'}, holders.slice().reverse().map((snapshot) =>
    el('li', {}, el('span', {class: 'snapshot-name'}, snapshot.name),
        snapshot.desc ? ' — ' + snapshot.desc : '',
        typeof snapshot.created === 'number' ?
            el('span', {class: 'meta'}, ' (taken ', timeElement(snapshot.created), ')') : null)));
}

async function showVersions(share, where, ticket) {
  const data = await call('versions', {epath: where.file});
  if (ticket !== renderCount) return;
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

async function compare(copy, name, version, opener) {
  const body = el('div', {class: 'compare'}, el('p', {}, 'Comparing…'));
  openDialog('Changes since the version of ' + formatTime(version.mtime), body, opener);
  try {
    const data = await call('diff', {epath: copy});
    if (data.identical) {
      body.replaceChildren(el('p', {}, 'This version and the current ' + name +
          ' are the same.'));
      return;
    }
    const lines = String(data.diff).split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    const shown = el('div', {class: 'diff', role: 'region', tabindex: '0',
      'aria-label': 'Changes'});
    // The two lines naming the files come before the first hunk; after it,
    // a line "---..." is a removed line that began with "--".
    let inHunks = false;
    for (const line of lines) {
      if (line.startsWith('@@')) inHunks = true;
      if (!inHunks && (line.startsWith('+++') || line.startsWith('---'))) continue;
      if (line.startsWith('@@')) {
        shown.append(el('div', {class: 'hunk'}, hunkText(line)));
      } else if (line.startsWith('\\')) {
        // "\ No newline at end of file", of the line above.
        shown.append(el('div', {class: 'hunk'}, '(the line above ends the file without a ' +
            'line break)'));
      } else {
        shown.append(diffLine(line[0], line.slice(1)));
      }
    }
    body.replaceChildren(el('p', {class: 'meta'},
        'Removed lines are marked − in red, added ones + in green, in a column of their ' +
        'own: the text beside a mark is the line as it is in the file.'), shown);
  } catch (failure) {
    body.replaceChildren(problem(failure.message));
  }
}

// A line of the comparison: its mark (− removed, + added, none kept) in a
// column of its own, with words for those who cannot see it, and the line's
// text unchanged beside it, so that a line that itself begins with "-" or
// "+" cannot be read as a mark.
function diffLine(sign, text) {
  const kind = sign === '-' ? 'removed' : sign === '+' ? 'added' : 'kept';
  const tag = kind === 'removed' ? 'del' : kind === 'added' ? 'ins' : 'div';
  return el(tag, {class: 'line ' + kind},
      el('span', {class: 'mark', 'aria-hidden': 'true'},
          kind === 'removed' ? '−' : kind === 'added' ? '+' : ''),
      kind === 'kept' ? null :
          el('span', {class: 'visually-hidden'}, kind === 'removed' ? 'Removed: ' : 'Added: '),
      el('span', {class: 'text'}, text));
}

// "@@ -3,4 +3,5 @@" as words: where in the current file the lines below are.
function hunkText(line) {
  const found = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
  if (!found) return line;
  return found[1] === '0' ? 'The current file is empty:' :
      'From line ' + found[1] + ' of the current file:';
}

function confirmOverwrite(share, where, copy, name, version, live, snapshot, opener) {
  const what = live.type === 'folder' ?
      'The files of the current folder “' + name + '” that this version also has will be ' +
        'replaced by the version’s; files only in the current folder stay.' :
      'The current “' + name + '” (' + describeVersion(live) + ') will be replaced by the ' +
        'version of ' + describeVersion(version) + ' from the snapshot ' + snapshot.name +
        (snapshot.desc ? ' (' + snapshot.desc + ')' : '') + '.';
  const cancel = el('button', {type: 'button'}, 'Cancel');
  const replace = el('button', {type: 'button', class: 'danger'}, 'Replace');
  const dialog = openDialog('Replace the current version of ' + name + '?',
      el('div', {}, el('p', {}, what),
          el('p', {}, 'The current version is lost unless a snapshot holds it.')),
      opener, [replace, cancel]);
  cancel.addEventListener('click', () => dialog.close());
  replace.addEventListener('click', () => {
    dialog.close();
    restore(share, where, copy, name, version, live, 'overwrite', opener);
  });
  cancel.focus();
}

// A folder's restore as it goes: the server sends a line of progress now
// and then and the answer last (one JSON value a line); closing the
// connection (the Cancel button) cancels it at the next file.
async function restoreFolder(params, name) {
  const controller = new AbortController();
  const progress = el('span', {}, 'Restoring ' + name + '…');
  const cancel = el('button', {type: 'button', onclick: () => controller.abort()}, 'Cancel');
  statusLine.className = 'status';
  statusLine.replaceChildren(el('p', {}, progress, ' ', cancel));
  restoring++;
  let response;
  try {
    response = await fetch('/api', {method: 'POST', signal: controller.signal,
      headers: {'Content-Type': 'application/json'}, credentials: 'same-origin',
      body: JSON.stringify({api: FILES_API, version: 1, method: 'restore',
        params: {...params, progress: 1}})});
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    let answer = null;
    for (;;) {
      const {value, done} = await reader.read();
      pending += decoder.decode(value || new Uint8Array(), {stream: !done});
      const lines = pending.split('\n');
      pending = done ? '' : lines.pop();
      for (const line of lines) {
        if (line.trim() === '') continue;
        const item = JSON.parse(line);
        if (item.progress) {
          progress.textContent = 'Restoring ' + name + ': ' + counted(item.progress.files,
              'file') + ', ' + counted(item.progress.folders, 'folder') + ' so far…';
        } else {
          answer = item;
        }
      }
      if (done) break;
    }
    if (!answer || typeof answer.code !== 'number') throw new SyntaxError('no answer');
    if (answer.code === 1910) sessionEnded();
    if (answer.code !== 0) throw new Refused(answer.code, describe(answer.code));
    return answer.data;
  } catch (failure) {
    if (failure instanceof Refused) throw failure;
    if (controller.signal.aborted) {
      throw new Refused(2014, describe(2014) + (params.mode === 'overwrite' ?
          ' What it had already written stays.' : ' The part it had copied was removed.'));
    }
    if (failure instanceof SyntaxError) {
      throw new Refused(0, 'The server gave an answer this page cannot read' +
          (response ? ' (HTTP ' + response.status + ').' : '.'));
    }
    throw new Refused(0, 'The server cannot be reached. Check the connection and try again.');
  } finally {
    restoring--;
  }
}

async function restore(share, where, copy, name, version, live, mode, opener) {
  // A restore chosen in a dialog (a search hit's) goes on in the view.
  closeDialogs();
  if (opener) opener.disabled = true;
  say('Restoring ' + name + '…');
  try {
    const params = {epath: copy, mode};
    if (mode === 'overwrite') params.confirm = {size: live.size, mtime: live.mtime};
    const data = version.type === 'folder' ? await restoreFolder(params, name) :
        await call('restore', params);
    const written = String(data.written || '').split('/').pop();
    const count = data.files > 1 || data.folders > 0 ?
        ' (' + counted(data.files, 'file') + ', ' + counted(data.folders, 'folder') + ')' : '';
    say(data.replaced ? 'The current ' + name + ' was replaced by the ' +
        versionLabel(version) + count + '.' :
        'Restored as “' + written + '”' + count + '.');
    render();
  } catch (failure) {
    if (failure.code !== 1910) say(failure.message, true);
    if (failure.code === 2010) render();
  } finally {
    if (opener && opener.isConnected) opener.disabled = false;
  }
}

// ---- Find -------------------------------------------------------------------

async function showFind(share, where, ticket) {
  const data = await call('find', {epath: where.dir, name: where.find, offset: where.offset,
    limit: PAGE_SIZE});
  const known = share.snapshot_browsing ? await snapshotsOf(share) : [];
  if (ticket !== renderCount) return;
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
          'aria-label': 'Open the folder of ' + hit.name}, 'Open folder') : null);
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

// ---- Start ------------------------------------------------------------------

render();
