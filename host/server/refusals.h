// What the daemon answers when no module does: each refusal has its own
// code (in the body {"code": N, "data": ...}) and HTTP status. Documented in
// README.md; clients and tests rely on them.
#pragma once

namespace orva {

struct Refusal {
    int code;
    int httpStatus;
    const char* message;  // for the body's data: {"message": ...}
};

inline constexpr Refusal kNotLoggedIn{1910, 401, "not logged in, or the session has ended"};
inline constexpr Refusal kLoginFailed{1911, 401, "wrong user name or password"};
inline constexpr Refusal kMalformedRequest{1912, 400, "malformed request"};
inline constexpr Refusal kUnknownApi{1913, 404, "no module serves this API"};
inline constexpr Refusal kUnknownVersion{1914, 404, "the API is not served in this version"};
inline constexpr Refusal kUnknownMethod{1915, 404, "the API has no such method"};
inline constexpr Refusal kBusy{1916, 503, "too many requests waiting; try again"};
inline constexpr Refusal kWorkerDied{1917, 502, "the request's worker ended before answering"};
inline constexpr Refusal kTimeLimit{1918, 504, "the request ran past its time limit"};
inline constexpr Refusal kShuttingDown{1919, 503, "the server is shutting down"};
inline constexpr Refusal kTooManyFailures{1920, 429, "too many failed logins; wait and try again"};
inline constexpr Refusal kTooLarge{1921, 413, "request too large"};
inline constexpr Refusal kInternalError{1922, 500, "the server could not serve the request"};
inline constexpr Refusal kCrossSite{1923, 403, "a request from another site is refused"};
inline constexpr Refusal kNotFound{1924, 404, "no such page or file"};
inline constexpr Refusal kChangeByGet{1925, 405,
                                      "this method changes files: send it as a POST with a JSON body"};
inline constexpr Refusal kNotAdministrator{1926, 403, "this is for administrators only"};

}  // namespace orva
