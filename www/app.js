// Previous versions: the web application the daemon serves at "/".
//
// A logged-in user picks a shared folder, browses it as it is now or as a
// snapshot holds it, opens the previous versions of any file or folder,
// and downloads, previews, compares or restores one; finds a file by
// name across the snapshots; or sees what changed in a folder since a
// snapshot and rolls the folder back to it. An administrator also manages
// the shares' snapshots (the Administration view). Everything it shows
// comes through the daemon's API (api.js).
//
// Plain ES modules, no build step, one job each. A view is a module that
// exports matches(where, share) and show(share, where, ticket)
// (router.js); adding one is its module and its place in the list below,
// where the first view whose matches() is true is shown.
import {onSessionEnd} from './api.js';
import * as login from './login.js';
import {start} from './router.js';
import * as adminShare from './view-admin-share.js';
import * as admin from './view-admin.js';
import * as changes from './view-changes.js';
import * as find from './view-find.js';
import * as folder from './view-folder.js';
import * as shares from './view-shares.js';
import * as versions from './view-versions.js';

onSessionEnd(login.sessionEnded);
start(login, [adminShare, admin, shares, versions, find, changes, folder]);
