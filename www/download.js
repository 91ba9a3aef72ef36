// Downloads and previews of a file or folder, live or a snapshot's copy.
import {downloadUrl, refusalOf} from './api.js';
import {openDialog} from './dialogs.js';
import {el, problem} from './dom.js';
import {say} from './frame.js';
import {extensionOf} from './names.js';

const PREVIEW_BYTES = 256 * 1024;
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico'];

// A download starts once the server says it can be had: a refusal is then
// shown in words, not saved as a file.
export function downloadButton(epath, name, type, label) {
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

export function previewButton(epath, name) {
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

export async function preview(epath, name, opener) {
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
