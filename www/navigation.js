// The ways about a share a view offers: the trail of folders, the search
// box, and the pages of a long folder or search.
import {el} from './dom.js';
import {decodeName, parts} from './names.js';
import {go} from './router.js';
import {link} from './where.js';

export const PAGE_SIZE = 100;

// The way to where the view is, from the list of shared folders through
// the share's name: a folder view's own name is its heading, so the trail
// ends at its parent; the versions and the search views end at their folder.
export function breadcrumbs(share, where) {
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

export function searchForm(share, where) {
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

export function pager(where, total, shown) {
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
