// The temporaries a restore makes in a live share (files/copy_item.h),
// recorded so that none outlives the process that made it. A worker that
// is killed in the middle of a restore (past the time limit, by an
// operator, with the whole daemon) cannot remove its own; the master does,
// from the worker's record, once the worker is gone and again at its own
// start.
//
// Each worker keeps one record file, <state_dir>/restoring/<pid>-<hex>,
// opened as root before its first job and held open (and flock'ed) for its
// whole life: the job that runs as its user cannot open anything in
// state_dir, but it writes through that descriptor. The record names every
// temporary of the job being served before it is made (the share's folder,
// the folders below it, the temporary's name), its device and inode once
// it is made, and loses it once the temporary is renamed into place or
// removed. A record whose file nobody holds locked belongs to a process
// that is gone.
//
// The master removes only what a record names, by name and identity: the
// folders below the share opened with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV), so that no link or folder a
// user swapped in leads elsewhere; the name must be a temporary's; and the
// entry there must have the recorded device and inode (a folder goes with
// all it holds). An entry made but killed before its identity was
// recorded (the instant between the two) goes only when it is as it was
// made: an empty file, an empty folder, or a link. A user's own file of
// such a name, or one put in the temporary's place, stays.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace orva {

// Where a temporary is: the share's folder as configured, the names of the
// folders below it down to the one that holds the temporary, its name there.
struct TemporaryPlace {
    std::string root;
    std::vector<std::string> folder;
    std::string name;
};

// Every temporary's name starts so (copy_item.cpp makes them).
constexpr char kTemporaryPrefix[] = ".orva-restore-";

// <state_dir>/restoring.
std::string TemporaryRecordFolder(const std::string& stateDir);

// In a worker, as root, before its first job: its own record in `folder`
// (made by the master). False, with `error` set, when it cannot be made.
bool OpenTemporaryRecord(const std::string& folder, std::string& error);
// At the worker's end: the record goes unless it still names a temporary.
void CloseTemporaryRecord();

// A temporary named in the record from before it is made until the note
// goes out of scope (after the rename or removal that ends it). Without an
// open record (`orva call`) it records nothing.
class TemporaryNote {
public:
    explicit TemporaryNote(TemporaryPlace place);
    ~TemporaryNote();
    TemporaryNote(const TemporaryNote&) = delete;
    TemporaryNote& operator=(const TemporaryNote&) = delete;

    // 0, or why the record could not be written: then the temporary must
    // not be made.
    int failed() const { return failed_; }
    // Whether the temporary is in the record (there is one open): only
    // then does Made need its identity.
    bool recorded() const { return noted_; }
    // The temporary was made and is `made` (fstat of it).
    void Made(const struct stat& made);

private:
    TemporaryPlace place_;
    int failed_ = 0;
    bool noted_ = false;
};

// In the master: removes what each record in `folder` that no live
// process holds names, then the record; `log` is told of each temporary
// removed and of each named one left (not the daemon's any more). Makes
// `folder` (0700) when it is missing.
void TidyTemporaries(const std::string& folder, const std::function<void(const std::string&)>& log);

}  // namespace orva
