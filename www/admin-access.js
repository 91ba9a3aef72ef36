// Whether the logged-in user is an administrator: asked of ORVA.Admin
// once per login. Its refusal (2101) is the answer no; the page then shows
// nothing of the Administration view.
import {ADMIN_API, call} from './api.js';
import {state} from './state.js';

export async function isAdministrator() {
  if (state.admin === null) {
    try {
      await call('shares', {}, ADMIN_API);
      state.admin = true;
    } catch (failure) {
      // Anything else (a server that cannot answer now) is asked again at
      // the next view; the session's end is the router's.
      if (failure.code === 1910) throw failure;
      if (failure.code !== 2101) return false;
      state.admin = false;
    }
  }
  return state.admin;
}
