// The messages between the daemon's processes, over Unix stream sockets:
// each frame is a 4-byte length (network order) followed by that many bytes
// of compact JSON (common/json.h). Frames over kMaxFrame are refused: a peer that sends one
// is treated as broken and disconnected.
//
// front -> master, once, after the front has bound its socket:
//   {"type":"ready", "port": N}
// then (every message has a numeric "id", echoed in the reply):
//   {"type":"login", "id", "user", "password", "client"}
//   {"type":"logout","id", "session"}
//   {"type":"api",   "id", "session", "client", "api", "version", "method",
//                    "params": {...}}
// master -> front:
//   {"id", "status": HTTP status, "body": {"code": N, "data": V},
//    "session": id (login only, on success)}
// master -> worker:
//   {"id", "api", "version", "method", "params", "user", "session"}
// worker -> master:
//   {"id", "status": "served"|"unknown_api"|"unknown_version"|"unknown_method",
//    "code": N, "data": V, "restored": bool}
// A worker whose "restored" is false exits after sending the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

namespace orva {

constexpr size_t kMaxFrame = 16 * 1024 * 1024;

// Blocking: writes the whole frame (retrying on EINTR and short writes).
bool WriteFrame(int fd, const Json::Value& message);
// Appends the frame to `out`, for a peer that sends several at once; false
// (nothing appended) when it is over kMaxFrame.
bool AppendFrame(std::string& out, const Json::Value& message);
// Blocking: writes all of `bytes`, as WriteFrame does.
bool SendAll(int fd, const std::string& bytes);
// Blocking: reads one whole frame. False on end of file, error, a frame
// over kMaxFrame, or text that is not one JSON object.
bool ReadFrame(int fd, Json::Value& message);

// Collects frames from a non-blocking socket for a poll loop: Read() takes
// what is there; Next() hands out complete frames one by one, also those
// still buffered after Read() said Closed.
class FrameReader {
public:
    enum class Fill { Ok, Closed, Broken };
    Fill Read(int fd);
    // False when no complete frame is buffered. True with `broken` set when
    // the frame taken is not a JSON object or its length is over kMaxFrame.
    bool Next(Json::Value& message, bool& broken);
    // Blocking: the next whole frame, reading whatever has come at a time
    // (one read for several frames sent together). False on end of file,
    // an error, or a frame as Next calls broken.
    bool Await(int fd, Json::Value& message);

private:
    std::string buffer_;
};

}  // namespace orva
