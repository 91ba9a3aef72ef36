// Writing one item of a snapshot's copy into the live share, as the
// restore method does, with the rights of the process (the request's
// user): the kernel decides what may be written. Everything is opened
// relative to folders already held, with O_NOFOLLOW: a link is copied as
// a link, never followed, on either side.
//
// A file is written under a hidden temporary name in the target folder,
// cloned from the snapshot's (FICLONE: the blocks are shared, nothing is
// copied) or, where the file system cannot clone, copied
// (copy_file_range); it gets the snapshot's mode, ACLs and times, is
// synced where that is needed, and only then renamed to its name, so that
// the name never shows a partial file, not even after a crash, and a
// replaced file is replaced at once. On btrfs a file that takes a free
// name is written unnamed (O_TMPFILE) and linked under that name once it
// is whole: the same promise without a name to rename or to record. A
// folder is written entry by entry by the same rules; one this call makes
// is made under a temporary name, filled with its entries under their own
// names, synced once where needed and then renamed, and the files a
// merge writes into a folder that is there are synced together (syncfs;
// up to 1,000 at a time) before their renames: a sync and a rename per
// file cost more than the clone. The sync is needed where data was written (a copy) and on any
// file system but btrfs: there a clone of a whole file is metadata alone,
// which btrfs commits in order, so a crash keeps no rename without all
// that came before it (copy_item.cpp says why). Sockets, FIFOs and
// devices are left out. Each temporary is recorded while it exists
// (context/temporary_record.h), so that the daemon removes it should the
// process be killed before it is placed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orva::files {

// What to do where the target name is taken.
enum class Taken {
    Refuse,  // nothing is written (EEXIST); nothing is ever replaced
    Merge,   // a file or link replaces what is there; a folder is merged
             // into the folder there, whose own entries all stay
};

struct CopyTally {
    uint64_t files = 0;    // files and links written
    uint64_t folders = 0;  // folders made
};

// Called after each file or link written, with the tally so far; false
// stops the copy there (ECANCELED), as a merge stops on a failure.
using CopyProgress = std::function<bool(const CopyTally&)>;

// Called when the item itself is a file or a link, written under its
// temporary name, just before the rename that puts it in place: 0 lets it
// be placed; an errno keeps it out (the temporary is removed, and that is
// the failure). A replace looks at the live item one last time there.
using PlaceCheck = std::function<int()>;

struct CopyFailure {
    int errnum = 0;
    // A folder in the version where the live tree has something else, or
    // the other way round: a merge neither replaces nor merges those.
    bool wrongType = false;
    // The names below the item down to where it failed; empty: the item.
    std::vector<std::string> at;
};

// Where the live folder written in is, for the record of the temporaries
// made in it (context/temporary_record.h).
struct LiveFolder {
    std::string root;                // the share's folder
    std::vector<std::string> names;  // the folders below it
};

// Writes the entry `name` of the snapshot's folder `fromFolder` as
// `toName` in the live folder `toFolder` (both descriptors may be
// O_PATH), which is `to`. True when all of it was written; false with
// `failure` set, and then a folder this call made is removed again,
// never having shown under its name (a merge keeps what it had put in
// place). The entry must be a folder, a file or a link (EINVAL else).
bool CopyItem(int fromFolder, const std::string& name, int toFolder, const LiveFolder& to,
              const std::string& toName, Taken taken, CopyTally& tally, CopyFailure& failure,
              const CopyProgress& progress = CopyProgress(),
              const PlaceCheck& placeCheck = PlaceCheck());

// Writes the entries `names` of `fromFolder` under their own names into
// `toFolder`, each as CopyItem writes it, the files among them synced
// together in batches as a merge's are, in place of one sync each: what a
// roll back puts back into one folder. True when all were written; false
// with `failure` set, and then the entries placed before the failure stay
// (whole, each under its name) and the others are not written, which the
// caller tells apart by looking.
bool CopyItems(int fromFolder, const std::vector<std::string>& names, int toFolder,
               const LiveFolder& to, Taken taken, CopyTally& tally, CopyFailure& failure,
               const CopyProgress& progress = CopyProgress());

}  // namespace orva::files
