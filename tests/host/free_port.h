// A port on 127.0.0.1 for a server a test starts on a listen of its own
// (smbd, nginx, a second front): shared by the tests that need one.
#pragma once

namespace orva::testing {

// A port nothing listens on now: bound to 0, told, and let go; 0 when the
// kernel gave none.
int FreePort();

}  // namespace orva::testing
