// The page's client of the daemon: POST /api (ORVA.Files, the snapshot
// module and the administrators' ORVA.Admin), a method that streams its
// progress (a folder's restore, a snapshot copied), /api/download, logins and
// logouts. Every failure is thrown as a Refused with words for the user;
// an answer that says the session has ended (1910) is first told to the
// handler set with onSessionEnd.
import {Refused, describe} from './messages.js';

export const FILES_API = 'ORVA.Files';
export const SNAPSHOT_API = 'ORVA.Quillbay.Snapshot';
export const ADMIN_API = 'ORVA.Admin';

let sessionEnded = () => {};

// What the page does when the server says the session has ended: set once,
// as the page starts.
export function onSessionEnd(handler) {
  sessionEnded = handler;
}

export function downloadUrl(epath, inline) {
  return '/api/download?path=' + epath + (inline ? '&inline=1' : '');
}

export async function send(url, body) {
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

export async function call(method, params, api = FILES_API, version = 1) {
  const answer = await send('/api', {api, version, method, params: params || {}});
  if (answer.code === 1910) sessionEnded();
  if (answer.code !== 0) throw new Refused(answer.code, describe(answer.code), answer.data);
  return answer.data;
}

// A method that streams (a folder's restore, a snapshot of a `directory`
// share, with `progress`): the server
// sends a line of progress now and then and the answer last (one JSON
// value a line); each progress is given to `onProgress`. Aborting `signal`
// closes the connection, which cancels it at the next file; that abort is
// thrown as it came, for the caller to word.
export async function callStreaming(method, params, onProgress, signal, api = FILES_API) {
  let response;
  try {
    response = await fetch('/api', {method: 'POST', signal,
      headers: {'Content-Type': 'application/json'}, credentials: 'same-origin',
      body: JSON.stringify({api, version: 1, method, params})});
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
          onProgress(item.progress);
        } else {
          answer = item;
        }
      }
      if (done) break;
    }
    if (!answer || typeof answer.code !== 'number') throw new SyntaxError('no answer');
    if (answer.code === 1910) sessionEnded();
    if (answer.code !== 0) throw new Refused(answer.code, describe(answer.code), answer.data);
    return answer.data;
  } catch (failure) {
    if (failure instanceof Refused) throw failure;
    if (signal.aborted) throw failure;
    if (failure instanceof SyntaxError) {
      throw new Refused(0, 'The server gave an answer this page cannot read' +
          (response ? ' (HTTP ' + response.status + ').' : '.'));
    }
    throw new Refused(0, 'The server cannot be reached. Check the connection and try again.');
  }
}

// A refused download's words: its JSON body, or (for HEAD, which has
// none) what its status means.
export async function refusalOf(response) {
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
