// Log in, log out, and a session that ended: the login form stands in
// for every view until a login succeeds.
import {send} from './api.js';
import {closeDialogs} from './dialogs.js';
import {el, problem} from './dom.js';
import {clearStatus, logoutButton, setLoggedIn, showView} from './frame.js';
import {Refused, describe} from './messages.js';
import {render} from './router.js';
import {SESSION_KNOWN, state} from './state.js';

let loginShown = false;

export function isShown() {
  return loginShown;
}

export function sessionEnded() {
  if (loginShown) return;
  // Only a session this browser had can have ended.
  const hadOne = state.loggedIn || localStorage.getItem(SESSION_KNOWN) !== null;
  localStorage.removeItem(SESSION_KNOWN);
  state.shares = null;
  state.snapshots.clear();
  state.admin = null;
  setLoggedIn(false);
  show(hadOne ? 'Your session has ended. Log in again to go on where you were.' : null);
}

export function show(notice) {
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
  state.admin = null;
  sessionStorage.removeItem('orva.user');
  localStorage.removeItem(SESSION_KNOWN);
  show('You have logged out.');
});
