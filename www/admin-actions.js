// What an administrator does to snapshots from the Administration view,
// each behind a dialog that names the snapshot (or the share, for a new
// one): take one now, describe it, hide or show it, keep it from the
// schedule or not, delete it. Each goes to ORVA.Admin, says how it went,
// and redraws the view.
import {ADMIN_API, call, callStreaming} from './api.js';
import {openDialog} from './dialogs.js';
import {el} from './dom.js';
import {endProgress, say, showProgress} from './frame.js';
import {counted} from './format.js';
import {Refused, describe} from './messages.js';
import {render} from './router.js';
import {state} from './state.js';

// A refusal's words; where the server could not do it (2199), its own
// reason too, for an administrator can act on it.
export function failureText(failure) {
  const reason = failure.data && typeof failure.data.message === 'string' ?
      failure.data.message : '';
  return failure.code === 2199 && reason ? failure.message + ' ' + reason : failure.message;
}

async function change(work, done, opener) {
  if (opener) opener.disabled = true;
  try {
    const data = await work();
    // The users' views list snapshots afresh: one may be gone or hidden.
    state.snapshots.clear();
    say(done(data));
    render();
  } catch (failure) {
    if (failure.code !== 1910) say(failureText(failure), true);
  } finally {
    if (opener && opener.isConnected) opener.disabled = false;
  }
}

// A dialog asking for one action: `text` says what it does, `label` is its
// button's, which names the snapshot; Cancel is where focus starts.
function confirmAction(title, text, label, danger, opener, act, field) {
  const cancel = el('button', {type: 'button'}, 'Cancel');
  const yes = el('button', {type: 'submit', class: danger ? 'danger' : null}, label);
  const form = el('form', {class: 'confirm'}, el('p', {}, text), field || null,
      el('div', {class: 'dialog-buttons'}, yes, cancel));
  const dialog = openDialog(title, form, opener);
  cancel.addEventListener('click', () => dialog.close());
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    dialog.close();
    act();
  });
  (field ? field.querySelector('input') : cancel).focus();
}

function descriptionField(value) {
  const input = el('input', {id: 'snapshot-desc', type: 'text', maxlength: 1000});
  input.value = value || '';
  return el('div', {class: 'field'}, el('label', {for: 'snapshot-desc'}, 'Description'), input);
}

// A `directory` share is copied whole: its progress, and a Cancel that
// closes the connection, which stops the copy and leaves nothing of it.
async function copyWithProgress(share, params) {
  const controller = new AbortController();
  const progress = el('span', {}, 'Copying ' + share.name + '…');
  const cancel = el('button', {type: 'button', onclick: () => controller.abort()}, 'Cancel');
  showProgress(progress, ' ', cancel);
  try {
    return await callStreaming('create', {...params, progress: 1}, (done) => {
      progress.textContent = 'Copying ' + share.name + ': ' + counted(done.files, 'file') +
          ', ' + counted(done.folders, 'folder') + ' so far…';
    }, controller.signal, ADMIN_API);
  } catch (failure) {
    if (failure instanceof Refused || !controller.signal.aborted) throw failure;
    throw new Refused(2107, describe(2107));
  } finally {
    endProgress();
  }
}

export function takeSnapshot(share, opener) {
  const field = descriptionField('');
  confirmAction('Take a snapshot of ' + share.name + ' now?',
      share.snapshots === 'directory' ?
          'The whole shared folder is copied; that may take a while.' :
          'A read-only snapshot of the shared folder as it is now.',
      'Take the snapshot', false, opener, () => {
        const params = {share: share.name, desc: field.querySelector('input').value};
        change(() => share.snapshots === 'directory' ? copyWithProgress(share, params) :
            call('create', params, ADMIN_API),
        (data) => 'Snapshot ' + data.name + ' of ' + share.name + ' taken.', opener);
      }, field);
}

export function describeSnapshot(share, snapshot, opener) {
  const field = descriptionField(snapshot.desc);
  confirmAction('Describe the snapshot ' + snapshot.name, 'Users see the description beside ' +
      'the snapshot\'s name.', 'Save the description of ' + snapshot.name, false, opener, () =>
    change(() => call('set', {share: share.name, name: snapshot.name,
      desc: field.querySelector('input').value}, ADMIN_API),
    () => 'The description of ' + snapshot.name + ' is saved.', opener), field);
}

export function hideSnapshot(share, snapshot, opener) {
  const hide = !snapshot.hide;
  confirmAction((hide ? 'Hide' : 'Show') + ' the snapshot ' + snapshot.name + '?', hide ?
      'Users no longer see it, nor restore from it. It stays on the server.' :
      'Users see it again, and may restore from it.',
  (hide ? 'Hide ' : 'Show ') + snapshot.name, false, opener, () =>
    change(() => call('set', {share: share.name, name: snapshot.name, hide}, ADMIN_API),
        () => 'The snapshot ' + snapshot.name + (hide ? ' is hidden.' : ' is shown.'), opener));
}

export function keepSnapshot(share, snapshot, opener) {
  const keep = !snapshot.keep;
  confirmAction((keep ? 'Keep' : 'Stop keeping') + ' the snapshot ' + snapshot.name + '?', keep ?
      'The schedule never removes it; only an administrator does.' :
      'The schedule removes it once its rules no longer keep it (if the schedule took it).',
  (keep ? 'Keep ' : 'Stop keeping ') + snapshot.name, false, opener, () =>
    change(() => call('set', {share: share.name, name: snapshot.name, keep}, ADMIN_API),
        () => 'The snapshot ' + snapshot.name + (keep ? ' is kept.' : ' is no longer kept.'),
        opener));
}

export function deleteSnapshot(share, snapshot, opener) {
  confirmAction('Delete the snapshot ' + snapshot.name + '?', 'It is removed from ' + share.name +
      ' with everything it holds. This cannot be undone.', 'Delete ' + snapshot.name, true,
  opener, () => change(() => call('delete', {share: share.name, name: snapshot.name,
    confirm: snapshot.name}, ADMIN_API), () => 'The snapshot ' + snapshot.name + ' is deleted.',
  opener));
}
