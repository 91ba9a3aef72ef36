// What each refusal means, in the words a user of the page reads, and the
// error every failed request is thrown as.

const MESSAGES = {
  // The daemon's own.
  1910: 'Your session has ended. Please log in again.',
  1911: 'The user name or the password is wrong.',
  1912: 'The server could not understand the request this page sent.',
  1913: 'The server does not offer this service.',
  1914: 'The server does not offer this version of the service.',
  1915: 'The server does not offer this action.',
  1916: 'The server is busy. Please try again in a moment.',
  1917: 'The server stopped while working on this. Please try again.',
  1918: 'This took too long and was stopped. Please try again.',
  1919: 'The server is shutting down. Please try again later.',
  1920: 'Too many failed log-ins. Please wait a while before trying again.',
  1921: 'The request was too large for the server.',
  1922: 'The server could not do this just now. Please try again.',
  1923: 'The server refused a request that seemed to come from another site.',
  1924: 'There is no such page on this server.',
  1925: 'A change cannot be made by opening a link: use the page\'s own buttons.',
  1926: 'Only an administrator may see this.',
  // ORVA.Files.
  2001: 'Something this page asked for could not be used.',
  2002: 'This shared folder does not exist, or you may not open it.',
  2003: 'You may look at this shared folder, but not change anything in it.',
  2004: 'Snapshots cannot be browsed in this shared folder.',
  2005: 'That snapshot does not exist, or no longer does.',
  2006: 'That file or folder does not exist.',
  2007: 'You do not have permission to open or change this.',
  2008: 'This item points outside the shared folder, so it cannot be opened.',
  2009: 'A folder was found where a file was expected, or a file where a folder was.',
  2010: 'The current version changed after it was shown. Look at it again before replacing it.',
  2011: 'A file or folder with that name is already there.',
  2012: 'There is not enough free space (or your quota is used up).',
  2013: 'This cannot be compared: it is too large, or it is not text.',
  2014: 'The restore was cancelled.',
  2015: 'The folder changed after its changes were shown. Look at them again before rolling it back.',
  2016: 'Too much changed in this folder to roll it back at once: roll back its folders one by one.',
  2099: 'The server met an unexpected system error.',
  // ORVA.Admin.
  2101: 'Only an administrator of this server may do this.',
  2102: 'Something this page asked for could not be used.',
  2103: 'This shared folder does not exist.',
  2104: 'That snapshot does not exist, or no longer does.',
  2105: 'The snapshot to delete was not confirmed.',
  2106: 'The shared folder already has a snapshot of that name.',
  2107: 'Taking the snapshot was cancelled; nothing of it was kept.',
  2199: 'The server could not do this.',
  // The snapshot module, and the host's codes it passes on.
  101: 'The snapshot service does not offer this action.',
  120: 'The snapshot service was asked without something it needs.',
  400: 'Snapshots cannot be listed for this folder.',
  401: 'The server could not look at the snapshots on your behalf.',
  407: 'This shared folder does not exist, or you may not open it.',
  1001: 'The path is not usable.',
  1002: 'The path is not usable.',
  1003: 'This shared folder does not exist.',
  1004: 'Something this page asked for was missing.',
  1101: 'Your user account is not known to the server.',
  1102: 'This request does not belong to your session.',
  1103: 'The server could not act on your behalf.',
  1201: 'That file or folder does not exist.',
  1202: 'You do not have permission to open this.',
  1203: 'A name in the path is too long.',
  1204: 'A link leads somewhere that cannot be followed.',
  1205: 'This is read-only.',
  1206: 'There is not enough free space (or your quota is used up).',
  1207: 'Something with that name is already there.',
  1208: 'The server ran out of memory.',
  1299: 'The server met an unexpected system error.',
  1301: 'That snapshot does not exist.',
  1302: 'The snapshot was asked for in a way it cannot be found.',
  1303: 'The snapshots\' descriptions cannot be read.',
  1901: 'The service gave no answer.',
  1902: 'The service failed while answering.',
};

export function describe(code) {
  return MESSAGES[code] || 'The server refused this (its code ' + code + ').';
}

// `data`: what the server gave with its refusal, when it gave any.
export class Refused extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}
