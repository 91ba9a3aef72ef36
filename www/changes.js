// A folder's changes since a snapshot as the page words them: the kinds in
// the order it shows them, counts of entries, and each change's path.
import {decodeName, encodeName, parts} from './names.js';

// Each kind of change as the page words it, in the order it shows them.
export const KINDS = [
  {kind: 'removed', title: 'Deleted or renamed since'},
  {kind: 'modified', title: 'Changed since'},
  {kind: 'type', title: 'Replaced by another kind of item'},
  {kind: 'added', title: 'New since'},
];

// "1 entry", "2 entries".
export function entries(number) {
  return number + (number === 1 ? ' entry' : ' entries');
}

// A change's live path, encoded as the server takes paths.
export function changePath(change) {
  return change.epath !== undefined ? change.epath :
      '/' + String(change.path).split('/').filter((p) => p !== '').map(encodeName).join('/');
}

// A change's path below the folder shown, as text.
export function belowFolder(dir, epath) {
  return parts(epath).slice(parts(dir).length).map(decodeName).join('/');
}
