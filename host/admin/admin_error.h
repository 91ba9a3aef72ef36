// The codes ORVA.Admin answers with besides 0, each in the body
// {"code": N, "data": {"message": ..., ...}}. Documented in README.md;
// the web application shows each in plain words.
#pragma once

namespace orva::admin {

enum AdminCode : int {
    kAdminNotAdministrator = 2101,  // the user is not an administrator: nothing else is told
    kAdminBadParameter = 2102,      // missing, of the wrong type, or not a usable value
    kAdminNoShare = 2103,           // no such share
    kAdminNoSnapshot = 2104,        // the share has no snapshot of that name
    kAdminNotConfirmed = 2105,      // delete: `confirm` does not name the snapshot
    kAdminExists = 2106,            // create: the share has a snapshot of that name
    kAdminCancelled = 2107,         // a copy cancelled by the client (it went away)
    kAdminFailed = 2199,            // the action failed; the message says why
};

}  // namespace orva::admin
