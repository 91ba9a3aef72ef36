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
}

function problem(text) {
  return el('p', {class: 'error', role: 'alert'}, text);
}

function showView(title, ...content) {
  main.textContent = '';
  const heading = el('h2', {tabindex: '-1', id: 'view-title'}, title);
  main.append(heading, ...content.filter((part) => part));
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
  state.shares = null;
  state.snapshots.clear();
  setLoggedIn(false);
  showLogin('Your session has ended. Log in again to go on where you were.');
}

function showLogin(notice) {
  loginShown = true;
  closeDialogs();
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
    const list = items.map((item) => ({name: String(item.time), desc: String(item.desc || '')}));
    list.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
    state.snapshots.set(share.name, list);
  }
  return state.snapshots.get(share.name);
}

function snapshotLabel(snapshot) {
  return snapshot.desc ? snapshot.desc + ' (' + snapshot.name + ')' : snapshot.name;
}

function breadcrumbs(share, where) {
  const list = el('ol', {});
  const names = parts(where.dir);
  names.forEach((name, i) => {
    const dir = '/' + names.slice(0, i + 1).join('/');
    const text = i === 0 ? share.name : decodeName(name);
    const current = i === names.length - 1 && !where.file && !where.find;
    list.append(el('li', {}, current ?
        el('a', {href: link({share: share.name, dir, snap: where.snap}), 'aria-current': 'page'},
            text) :
        el('a', {href: link({share: share.name, dir, snap: where.snap})}, text)));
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
    return el('tr', {},
        el('th', {scope: 'row', 'data-label': 'Name'}, nameCell),
        cell('Type', TYPE_NAMES[entry.type] || entry.type),
        cell('Size', entry.type === 'file' ? formatSize(entry.size) : ''),
        cell('Modified', timeElement(entry.mtime)),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'This folder is empty.') :
      el('table', {class: 'listing'},
          el('caption', {}, 'Contents of ' + folderName + (snapshot ?
              ', as the snapshot ' + snapshotLabel(snapshot) + ' holds it' : '')),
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
          '. ', el('a', {href: link({share: share.name, dir: where.dir})}, 'Show the current files')) :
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
    if (response.status === 206) {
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

  const rows = versions.slice().reverse().map((version, index) => {
    const holders = Array.isArray(version.snapshots) ? version.snapshots : [];
    // Every snapshot of a version holds the same copy; the newest one is read.
    const newest = holders[holders.length - 1];
    const copy = inSnapshot(where.file, newest.name);
    const list = el('ul', {class: 'holders'}, holders.slice().reverse().map((snapshot) =>
      el('li', {}, el('span', {class: 'snapshot-name'}, snapshot.name),
          snapshot.desc ? ' — ' + snapshot.desc : '',
          typeof snapshot.created === 'number' ?
              el('span', {class: 'meta'}, ' (taken ', timeElement(snapshot.created), ')') : null)));
    const actions = el('div', {class: 'actions'});
    const label = 'version of ' + formatTime(version.mtime);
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
    if (writable) {
      if (!live) {
        actions.append(el('button', {type: 'button', 'aria-label': 'Restore the ' + label,
          onclick: (event) => restore(share, where, copy, name, version, null, 'copy',
              event.currentTarget)}, 'Restore'));
      } else {
        actions.append(el('button', {type: 'button', 'aria-label': 'Restore as a copy: ' +
          label, onclick: (event) => restore(share, where, copy, name, version, live,
            'copy', event.currentTarget)}, 'Restore as a copy'));
        actions.append(el('button', {type: 'button', 'aria-label': 'Replace current with the ' +
          label, onclick: (event) => confirmOverwrite(share, where, copy,
            name, version, live, newest, event.currentTarget)}, 'Replace current'));
      }
    }
    return el('tr', {class: version.same_as_live ? 'same' : ''},
        el('th', {scope: 'row', 'data-label': 'Version'}, timeElement(version.mtime),
            version.same_as_live ? el('span', {class: 'tag'}, 'same as current') : null,
            index === 0 ? el('span', {class: 'tag'}, 'newest') : null),
        cell('Size', version.type === 'file' ? formatSize(version.size) :
            TYPE_NAMES[version.type] || ''),
        cell('In snapshots', list),
        cell('Actions', actions));
  });
  const table = rows.length === 0 ?
      el('p', {class: 'empty'}, 'No snapshot holds a version of ' + name + '.') :
      el('table', {class: 'versions'},
          el('caption', {}, versions.length === 1 ? '1 version, newest first' :
              versions.length + ' versions, newest first'),
          el('thead', {}, el('tr', {},
              el('th', {scope: 'col'}, 'Version (modified)'), el('th', {scope: 'col'}, 'Size'),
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
    const shown = el('pre', {class: 'diff', tabindex: '0', 'aria-label': 'Changes'});
    // The two lines naming the files come before the first hunk; after it,
    // a line "---..." is a removed line that began with "--".
    let inHunks = false;
    for (const line of lines) {
      let node;
      if (line.startsWith('@@')) inHunks = true;
      if (!inHunks && (line.startsWith('+++') || line.startsWith('---'))) {
        node = el('span', {class: 'file-line'}, line);
      } else if (line.startsWith('+')) {
        node = el('ins', {}, line);
      } else if (line.startsWith('-')) {
        node = el('del', {}, line);
      } else if (line.startsWith('@@')) {
        node = el('span', {class: 'hunk'}, line);
      } else {
        node = el('span', {}, line);
      }
      shown.append(node, '\n');
    }
    body.replaceChildren(el('p', {class: 'meta'},
        'Lines starting with − were removed since this version; lines starting with + were ' +
        'added.'), shown);
  } catch (failure) {
    body.replaceChildren(problem(failure.message));
  }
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
          progress.textContent = 'Restoring ' + name + ': ' + item.progress.files + ' files, ' +
              item.progress.folders + ' folders so far…';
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
  }
}

async function restore(share, where, copy, name, version, live, mode, opener) {
  if (opener) opener.disabled = true;
  say('Restoring ' + name + '…');
  try {
    const params = {epath: copy, mode};
    if (mode === 'overwrite') params.confirm = {size: live.size, mtime: live.mtime};
    const data = version.type === 'folder' ? await restoreFolder(params, name) :
        await call('restore', params);
    const written = String(data.written || '').split('/').pop();
    const count = data.files > 1 || data.folders > 0 ?
        ' (' + data.files + ' files, ' + data.folders + ' folders)' : '';
    say(data.replaced ? 'The current ' + name + ' was replaced by the version of ' +
        formatTime(version.mtime) + count + '.' :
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
  if (ticket !== renderCount) return;
  const hits = Array.isArray(data.hits) ? data.hits : [];
  const rows = hits.map((hit) => {
    const epath = hit.epath !== undefined ? hit.epath :
        '/' + String(hit.path).split('/').filter((p) => p !== '').map(encodeName).join('/');
    const folder = parentOf(epath);
    const snapshots = Array.isArray(hit.snapshots) ? hit.snapshots : [];
    const shownFolder = '/' + parts(folder).map(decodeName).join('/');
    const actions = el('div', {class: 'actions'},
        hit.type === 'file' || hit.type === 'folder' ?
            el('a', {class: 'button', href: link({share: share.name, dir: folder, file: epath,
              find: where.find}), 'aria-label': 'Versions of ' + hit.name}, 'Versions') : null,
        hit.live ? el('a', {href: link({share: share.name, dir: folder}),
          'aria-label': 'Open the folder of ' + hit.name}, 'Open folder') : null);
    return el('tr', {},
        el('th', {scope: 'row', 'data-label': 'Name'}, hit.name),
        cell('Folder', shownFolder),
        cell('Now', hit.live ? 'still there' : el('strong', {}, 'deleted')),
        cell('In snapshots', snapshots.length === 0 ? 'none' :
            snapshots.length + ': ' + snapshots.slice(-3).reverse().join(', ') +
            (snapshots.length > 3 ? ', …' : '')),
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

// ---- Start ------------------------------------------------------------------

render();
