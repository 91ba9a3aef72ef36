// Names and paths as the server gives and takes them: a name is sent as
// its UTF-8 bytes percent-encoded ("encoded"), so that any name, one that
// is not UTF-8 included, goes to the server and back unchanged; a path
// ("epath") is its encoded components after a "/".

const UNRESERVED = /[A-Za-z0-9\-._~]/;

// A name's UTF-8 bytes percent-encoded: every byte but A-Z a-z 0-9 - . _ ~.
export function encodeName(name) {
  let out = '';
  for (const byte of new TextEncoder().encode(name)) {
    const c = String.fromCharCode(byte);
    out += UNRESERVED.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// An encoded name as text to show: its bytes read as UTF-8, each bad
// sequence one U+FFFD.
export function decodeName(encoded) {
  const bytes = [];
  for (let i = 0; i < encoded.length; i++) {
    if (encoded[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(encoded.substr(i + 1, 2))) {
      bytes.push(parseInt(encoded.substr(i + 1, 2), 16));
      i += 2;
    } else {
      for (const b of new TextEncoder().encode(encoded[i])) bytes.push(b);
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes));
}

// An entry's encoded name: "ename" where the server gave one (the name
// is not UTF-8), else "name" encoded.
export function entryName(entry) {
  return entry.ename !== undefined ? entry.ename : encodeName(entry.name);
}

// An encoded path ("/share/a%20b") as its encoded components.
export function parts(epath) {
  return epath.split('/').filter((part) => part !== '');
}

export const SNAPSHOT_DIR = encodeName('#snapshot');

// The copy of a live path inside a snapshot.
export function inSnapshot(epath, snapshot) {
  const [share, ...rest] = parts(epath);
  return '/' + [share, SNAPSHOT_DIR, encodeName(snapshot), ...rest].join('/');
}

export function parentOf(epath) {
  const list = parts(epath);
  return '/' + list.slice(0, Math.max(1, list.length - 1)).join('/');
}

export function lastName(epath) {
  const list = parts(epath);
  return decodeName(list[list.length - 1] || '');
}

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}
