// A file's version beside the current file: the lines removed and added.
import {call} from './api.js';
import {openDialog} from './dialogs.js';
import {el, problem} from './dom.js';
import {formatTime} from './format.js';

export async function compare(copy, name, version, opener) {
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
