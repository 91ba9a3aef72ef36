// A file a method hands back in place of a JSON answer, for the daemon to
// stream to the client: opened by the method as the request's user, so
// that whoever streams it (the front, which may open nothing of a share)
// needs no right of its own. Either a regular file of known length, or the
// read end of a pipe that `produce` fills (a folder as a zip, made as it
// is read) once the answer is on its way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/unique_fd.h"

namespace orva {

struct Download {
    UniqueFd file;
    bool streamed = false;   // a pipe: its length is known only at its end
    uint64_t length = 0;     // of a regular file
    std::string type;        // the media type
    std::string name;        // the file's name as stored (bytes), for the client to save it as
    std::string tag;         // changes whenever the content may have: an ETag's value
    int64_t modified = 0;    // seconds since the epoch
    bool inlineShown = false;  // the client may show it in place (text, an image)
    // For a pipe: writes the whole content into the pipe and closes it.
    // Called once, as the request's user, after the answer was sent;
    // false when it stopped short (the client went away, or what it writes
    // could not be made whole), and the daemon then cuts the answer off so
    // that the client sees it failed.
    std::function<bool()> produce;
};

}  // namespace orva
