// Sizes, times and counts as the page words them.

export function formatSize(bytes) {
  if (typeof bytes !== 'number') return '';
  if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = -1;
  do {
    value /= 1024;
    unit++;
  } while (value >= 1024 && unit < units.length - 1);
  return value.toLocaleString(undefined, {maximumFractionDigits: value < 10 ? 1 : 0}) + ' ' +
      units[unit];
}

// Seconds since the epoch, in the browser's own time zone.
export function formatTime(seconds) {
  if (typeof seconds !== 'number') return '';
  return new Date(seconds * 1000).toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

// "1 file", "2 files".
export function counted(number, word) {
  return number + ' ' + word + (number === 1 ? '' : 's');
}

// What each kind of entry is called.
export const TYPE_NAMES = {file: 'File', folder: 'Folder', link: 'Link', other: 'Other'};
