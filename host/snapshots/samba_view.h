// The view of a share's snapshots that Samba's vfs_shadow_copy2 offers as
// Windows' "Previous Versions": <samba_dir>/<share>/ ("shadow:snapdir"),
// one symbolic link per snapshot that the web page shows
// (shown_snapshots.h), named by the UTC second it was taken in
// ("%Y-%m-%d_%H.%M.%S", Samba's "shadow:format" with "shadow:localtime =
// no") and leading to <path>/#snapshot/<name>, <path> without links. The time is the stored
// "created", or where none is stored (a snapshot made outside `orva`) the
// snapshot's own: its btrfs otime, a directory's birth time. A share with
// "snapshot_browsing" off has an empty view.
//
// Why links, and when they are safe. Samba follows a version's link, and
// every name on its way, each time it opens the version; a user who may
// rename the share's "#snapshot" (or a folder above it) can put a link to
// /etc in its place, and Samba would then serve /etc as a version. So a
// share's view holds its links only while nobody but root can rename or
// replace any name on that way: every folder from "/" to the share is
// root's and either writable by root alone or sticky with the next name
// root's, and "#snapshot" is root's and writable by root alone (so that
// the snapshots in it are root's to rename too). Where that does not hold
// the view is empty and ViewProblems says which folder to mend; a share
// root its users write is mended with `chmod +t`, which leaves them their
// own files. (A read-only bind mount per snapshot would need no such
// rule, but the daemon and the timer's runs each live in a mount
// namespace of their own, ProtectSystem= in their units, whose mounts
// Samba would never see.) Everything here runs as root.
//
// Every `orva` command and run that takes, hides, shows or removes a
// snapshot, and the daemon's start and each reload, brings the views up
// to date through UpdateSambaView(s); two updates of one view never
// interleave (an exclusive flock(2) on its folder).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace orva {

// The strftime(3) format of the view's names, as "shadow:format" gives it.
constexpr const char kSambaViewFormat[] = "%Y-%m-%d_%H.%M.%S";

// <samba_dir>/<share>; empty when "samba_dir" is not set.
std::string SambaViewPath(const Config& config, const ShareEntry& share);

// What the share's view is to hold and why it holds less.
struct SambaViewPlan {
    std::map<std::string, std::string> links;  // name in the view -> snapshot
    std::string snapshotDir;                   // where they lead: <path>/#snapshot, no link on it
    // One line each: the way to "#snapshot" others may change (the view is
    // then empty), snapshots taken in the same second (the first by name
    // is shown), a snapshot with no time to show it under.
    std::vector<std::string> problems;
};

// What the view should hold now; false with `error` set when the
// snapshots or their attributes cannot be read.
bool PlanSambaView(const Config& config, const ShareEntry& share, SambaViewPlan& plan,
                   std::string& error);

// Makes the share's view hold what PlanSambaView says, making its folders
// (0755) where missing. True, with nothing done, when "samba_dir" is not
// set. False with `error` set when it could not; the view is then left
// as it was or nearer to the plan, never holding a link the plan lacks
// but one it had before.
bool UpdateSambaView(const Config& config, const ShareEntry& share, std::string& error);

// UpdateSambaView for every share, and removes the views of shares the
// configuration no longer has. One line per failure, "share NAME: WHAT".
std::vector<std::string> UpdateSambaViews(const Config& config);

}  // namespace orva
