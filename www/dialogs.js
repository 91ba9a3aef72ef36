// Dialogs over the page: a preview, a comparison, a confirmation, a
// search hit's versions. One at a time.
import {el} from './dom.js';

// A modal dialog: the rest of the page cannot be reached while it is open
// (showModal makes it inert), Escape or Close ends it, and focus goes back
// to what opened it.
export function openDialog(title, content, opener, buttons) {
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

export function closeDialogs() {
  for (const dialog of document.querySelectorAll('dialog')) dialog.close();
}
