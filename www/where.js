// Where the page is — share, folder, snapshot, file, search — lives in the
// address's fragment, so that a link opens the same view and the browser's
// back and forward buttons move between views. Its keys:
//   share   the share's name
//   dir     the folder shown, as an encoded live path ("/share/a%20b")
//   snap    the snapshot it is shown from, if any
//   file    the item whose versions are shown (encoded live path)
//   find    a name searched for below `dir`
//   changes the snapshot whose changes since are shown for `dir`
//   offset  the first entry shown of a long folder or search
//   admin   "1": the Administration view (administrators only)
//   manage  a share's snapshots in the Administration view
const KEYS = ['share', 'dir', 'snap', 'file', 'find', 'changes', 'offset', 'admin', 'manage'];

export function readLocation() {
  const given = new URLSearchParams(location.hash.slice(1));
  const where = {};
  for (const key of KEYS) {
    const value = given.get(key);
    if (value !== null && value !== '') where[key] = value;
  }
  // Also a share given as its path ("/demo"), as `orva demo` prints it.
  if (where.share) where.share = where.share.replace(/^\/+/, '');
  where.offset = Math.max(0, parseInt(where.offset || '0', 10) || 0);
  return where;
}

export function link(where) {
  const given = new URLSearchParams();
  for (const key of KEYS) {
    if (where[key]) given.set(key, where[key]);
  }
  return '#' + given.toString();
}
