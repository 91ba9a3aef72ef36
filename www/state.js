// What the page knows of this login: the user, the shares and their
// snapshots (loaded once per login), and whether this browser has a
// session here.

// Whether this browser has logged in here and not logged out since: only
// then is there a session to ask about (or one that ended). A first visit
// gets the login at once, with no refused request.
export const SESSION_KNOWN = 'orva.session';

export const state = {
  user: sessionStorage.getItem('orva.user') || '',
  shares: null,        // from "shares", once per login
  snapshots: new Map(), // share name -> [{name, desc}]
  admin: null,          // whether the user is an administrator; null until asked
  loggedIn: false,
};

