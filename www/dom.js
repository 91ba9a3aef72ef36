// Making the page's elements. Names come from users' files and may hold
// any characters, markup included: every text goes into the page as a
// text node (textContent), never as HTML.
import {formatTime} from './format.js';

// An element with attributes and children; a string child is a text node.
export function el(tag, attributes, ...children) {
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

export function problem(text) {
  return el('p', {class: 'error', role: 'alert'}, text);
}

// A table cell, labelled for the narrow layout that shows cells as lines.
export function cell(label, ...content) {
  return el('td', {'data-label': label}, ...content);
}

export function timeElement(seconds) {
  return el('time', {datetime: new Date(seconds * 1000).toISOString()}, formatTime(seconds));
}
