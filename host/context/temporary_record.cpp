#include "context/temporary_record.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <json/value.h>

#include "base/beneath.h"
#include "base/unique_fd.h"
#include "common/fd_io.h"
#include "common/json.h"
#include "common/percent.h"
#include "common/random.h"
#include "common/text.h"
#include "common/tree.h"

namespace orva {

namespace {

// This process's record: its file, and what it names now (outer
// temporaries first: a folder being filled, then a file in it), each
// entry kept as its JSON text, so that a change, which rewrites the record
// whole, writes it again without building it again: a merge notes three
// changes per file, and building the whole record each time was most of
// what a large merge cost in a worker.
struct Record {
    UniqueFd fd;
    std::string path;
    std::vector<std::string> entries;
    size_t onFile = 0;  // the bytes the file holds, an old text's tail included
};

Record& Own() {
    static Record record;
    return record;
}

// The whole record at once, ended by a line feed: a process killed in
// the middle of a write, or a shorter text written over a longer one,
// leaves the old text's tail after the new one's end, which the reader
// does not read. The file is cut to the text when the record is empty,
// and when the tail would be longer than the text: not at every change.
int Write(Record& record) {
    std::string text = "[";
    for (size_t i = 0; i < record.entries.size(); ++i) {
        if (i > 0) text += ',';
        text += record.entries[i];
    }
    text += "]\n";
    if (pwrite(record.fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return errno != 0 ? errno : EIO;
    }
    record.onFile = std::max(record.onFile, text.size());
    if (record.entries.empty() || record.onFile > 2 * text.size()) {
        if (ftruncate(record.fd.get(), static_cast<off_t>(text.size())) != 0) return errno;
        record.onFile = text.size();
    }
    return 0;
}

// A record's entry as the master reads it; false for one it cannot use.
struct Entry {
    TemporaryPlace place;
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

bool Decoded(const Json::Value& field, std::string& bytes) {
    return field.isString() && PercentDecoded(field.asString(), bytes);
}

bool ReadEntry(const Json::Value& value, Entry& entry) {
    if (!value.isObject() || !Decoded(value["root"], entry.place.root) ||
        !Decoded(value["name"], entry.place.name) || !value["folder"].isArray()) {
        return false;
    }
    // Never any other name than a temporary's, whatever the record says.
    const std::string& name = entry.place.name;
    if (!IsPathComponent(name) || name.rfind(kTemporaryPrefix, 0) != 0 ||
        name.size() == sizeof kTemporaryPrefix - 1 || entry.place.root.empty() ||
        entry.place.root[0] != '/') {
        return false;
    }
    for (const Json::Value& part : value["folder"]) {
        std::string bytes;
        if (!Decoded(part, bytes) || !IsPathComponent(bytes)) return false;
        entry.place.folder.push_back(bytes);
    }
    entry.identified = value["dev"].isUInt64() && value["ino"].isUInt64();
    if (entry.identified) {
        entry.dev = static_cast<dev_t>(value["dev"].asUInt64());
        entry.ino = static_cast<ino_t>(value["ino"].asUInt64());
    }
    return true;
}

std::string Shown(const TemporaryPlace& place) {
    std::string path = PercentEncoded(place.root, true);
    for (const std::string& part : place.folder) path += "/" + PercentEncoded(part);
    return path + "/" + PercentEncoded(place.name);
}

// The folder that holds the temporary, below the share's folder and no
// link, mount point or ".." on the way; -1 and errno else.
int OpenFolder(const TemporaryPlace& place) {
    const UniqueFd root(open(place.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    std::string relative = ".";
    for (const std::string& part : place.folder) relative += "/" + part;
    return Openat2(root.get(), relative, O_PATH | O_DIRECTORY,
                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                       RESOLVE_NO_XDEV);
}

// Removes one temporary, if it is still there and still the one recorded.
void Remove(const Entry& entry, const std::function<void(const std::string&)>& log) {
    const std::string shown = Shown(entry.place);
    const UniqueFd folder(OpenFolder(entry.place));
    if (!folder.valid()) {
        if (errno == ELOOP || errno == EXDEV) {
            log("left " + shown + ": a link or mount point is on its way now");
        } else if (errno != ENOENT) {
            log(ErrnoText("cannot look for the temporary " + shown));
        }
        return;
    }
    const char* name = entry.place.name.c_str();
    struct stat found {};
    if (fstatat(folder.get(), name, &found, AT_SYMLINK_NOFOLLOW) != 0) return;  // placed, or gone
    int failed = 0;
    const auto notRecorded = [&log, &shown] {
        log("left " + shown + ": not the temporary a worker recorded there");
    };
    if (entry.identified && S_ISDIR(found.st_mode)) {
        // What it holds is removed through the folder opened and checked,
        // not through a name that another folder could take meanwhile.
        const UniqueFd opened(
            openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        if (!opened.valid() || fstat(opened.get(), &held) != 0 || held.st_dev != entry.dev ||
            held.st_ino != entry.ino) {
            return notRecorded();
        }
        std::vector<std::string> names;
        failed = ReadNames(opened.get(), names);
        for (const std::string& inside : names) {
            const int error = RemoveTree(opened.get(), inside.c_str());
            if (failed == 0) failed = error;
        }
        if (unlinkat(folder.get(), name, AT_REMOVEDIR) != 0 && failed == 0) failed = errno;
    } else if (entry.identified) {
        if (found.st_dev != entry.dev || found.st_ino != entry.ino) return notRecorded();
        failed = unlinkat(folder.get(), name, 0) == 0 ? 0 : errno;
    } else if (S_ISDIR(found.st_mode)) {
        // rmdir(2) removes only an empty folder: as it was made.
        if (unlinkat(folder.get(), name, AT_REMOVEDIR) != 0) failed = errno;
        if (failed == ENOTEMPTY || failed == EEXIST) {
            log("left " + shown + ": not as a worker made it");
            return;
        }
    } else if (S_ISLNK(found.st_mode) || (S_ISREG(found.st_mode) && found.st_size == 0)) {
        failed = unlinkat(folder.get(), name, 0) == 0 ? 0 : errno;
    } else {
        log("left " + shown + ": not as a worker made it");
        return;
    }
    if (failed != 0) {
        log(ErrnoText("cannot remove " + shown + ", a temporary a worker left", failed));
    } else {
        log("removed " + shown + ", a temporary a worker left");
    }
}

// One record's temporaries, innermost first.
void TidyRecord(int recordFd, const std::string& shown,
                const std::function<void(const std::string&)>& log) {
    std::string text;
    if (!ReadToEnd(recordFd, text)) return log(ErrnoText("cannot read " + shown));
    const size_t end = text.find('\n');
    if (end == std::string::npos) return;  // made, never written
    Json::Value entries;
    std::string error;
    if (!ParseJson(std::string_view(text).substr(0, end), entries, error) || !entries.isArray()) {
        return log(shown + " is not a record of temporaries: " + error);
    }
    for (Json::ArrayIndex i = entries.size(); i-- > 0;) {
        Entry entry;
        if (!ReadEntry(entries[i], entry)) {
            log("left what an entry of " + shown + " names: no temporary this daemon makes");
            continue;
        }
        Remove(entry, log);
    }
}

}  // namespace

std::string TemporaryRecordFolder(const std::string& stateDir) { return stateDir + "/restoring"; }

bool OpenTemporaryRecord(const std::string& folder, std::string& error) {
    Record& record = Own();
    std::string hex;
    if (!RandomHex(8, hex, error)) return false;
    const std::string name = std::to_string(getpid()) + "-" + hex;
    // Made under a hidden name, locked, then renamed: the master never
    // finds a record of a live process unlocked.
    const std::string hidden = folder + "/." + name;
    UniqueFd fd(open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        error = ErrnoText("cannot make " + hidden);
        return false;
    }
    const std::string path = folder + "/" + name;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || rename(hidden.c_str(), path.c_str()) != 0) {
        error = ErrnoText("cannot make " + path);
        unlink(hidden.c_str());
        return false;
    }
    record.fd = std::move(fd);
    record.path = path;
    record.entries.clear();
    record.onFile = 0;
    return true;
}

void CloseTemporaryRecord() {
    Record& record = Own();
    if (!record.fd.valid()) return;
    if (record.entries.empty()) unlink(record.path.c_str());
    record.fd.reset();
}

namespace {

// The JSON of one entry: the place (the identity is added once known).
Json::Value EntryJson(const TemporaryPlace& place) {
    Json::Value entry(Json::objectValue);
    entry["root"] = PercentEncoded(place.root, true);
    entry["folder"] = Json::Value(Json::arrayValue);
    for (const std::string& part : place.folder) entry["folder"].append(PercentEncoded(part));
    entry["name"] = PercentEncoded(place.name);
    return entry;
}

}  // namespace

TemporaryNote::TemporaryNote(TemporaryPlace place) : place_(std::move(place)) {
    Record& record = Own();
    if (!record.fd.valid()) return;
    record.entries.push_back(CompactJson(EntryJson(place_)));
    failed_ = Write(record);
    if (failed_ != 0) {
        record.entries.pop_back();
        return;
    }
    noted_ = true;
}

void TemporaryNote::Made(const struct stat& made) {
    Record& record = Own();
    if (!noted_ || record.entries.empty()) return;
    Json::Value entry = EntryJson(place_);
    entry["dev"] = Json::UInt64(made.st_dev);
    entry["ino"] = Json::UInt64(made.st_ino);
    record.entries.back() = CompactJson(entry);
    // Should this write fail, the entry has no identity: its temporary
    // then goes only while it is as it was made.
    Write(record);
}

TemporaryNote::~TemporaryNote() {
    Record& record = Own();
    if (!noted_ || record.entries.empty()) return;
    record.entries.pop_back();
    Write(record);
}

void TidyTemporaries(const std::string& folder,
                     const std::function<void(const std::string&)>& log) {
    // state_dir itself may not exist yet on a new installation.
    const std::string stateDir = folder.substr(0, folder.rfind('/'));
    if ((mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) ||
        (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return log(ErrnoText("cannot make " + folder));
    }
    const UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    const int failed = dir.valid() ? ReadNames(dir.get(), names) : errno;
    if (failed != 0) return log(ErrnoText("cannot read " + folder, failed));
    for (const std::string& name : names) {
        if (name[0] == '.') continue;  // a record being made
        const UniqueFd record(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // Locked: its process is alive and may still place what it names.
        if (!record.valid() || flock(record.get(), LOCK_EX | LOCK_NB) != 0) continue;
        TidyRecord(record.get(), folder + "/" + name, log);
        unlinkat(dir.get(), name.c_str(), 0);
    }
}

}  // namespace orva
