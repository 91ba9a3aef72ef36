// The API and method names this module serves. Inline variables: every row
// of both tables points to these same strings.
#pragma once

namespace Quillbay {

inline constexpr char kSnapshotApi[] = "ORVA.Quillbay.Snapshot";
inline constexpr char kMethodList[] = "list";
inline constexpr char kMethodHistory[] = "history";
inline constexpr char kMethodDesc[] = "desc";

}  // namespace Quillbay
