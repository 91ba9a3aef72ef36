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
// temporaries first: a folder being filled, then a file in it). The record
// is a stack, and its text is kept with where each entry begins, so that a
// change writes only from the entry it changes to the end: a merge notes
// three changes per file, and building and writing the whole record each
// time was most of what a large merge cost in a worker.
struct Record {
    UniqueFd fd;
    std::string path;
    std::string text = "[";      // the entries' JSON, without the closing "]\n"
    std::vector<size_t> starts;  // where each entry begins in it, its "," included
    size_t onFile = 0;           // the bytes the file holds, an old text's tail included
};

Record& Own() {
    static Record record;
    return record;
}

// Writes the text from `from` on, and the closing "]\n": before `from` the
// file holds the text already. What the reader reads ends at the first
// line feed; a shorter text leaves the old one's tail after it, as does a
// process killed in the middle of a write or a write that failed, and the
// next write from an entry at or before it puts a whole text before the
// tail again. The file is cut to the text when the record is empty, and
// when the tail would be longer than the text: not at every change.
int Write(Record& record, size_t from) {
    if (record.onFile == 0) from = 0;  // a new file holds nothing yet
    const std::string tail = record.text.substr(from) + "]\n";
    const off_t at = static_cast<off_t>(from);
    if (pwrite(record.fd.get(), tail.data(), tail.size(), at) !=
        static_cast<ssize_t>(tail.size())) {
        return errno != 0 ? errno : EIO;
    }
    const size_t length = record.text.size() + 2;
    record.onFile = std::max(record.onFile, length);
    if (record.starts.empty() || record.onFile > 2 * length) {
        if (ftruncate(record.fd.get(), static_cast<off_t>(length)) != 0) return errno;
        record.onFile = length;
    }
    return 0;
}

// The entry `json` on top of the record.
int Push(Record& record, const std::string& json) {
    const size_t from = record.text.size();
    record.starts.push_back(from);
    if (record.starts.size() > 1) record.text += ',';
    record.text += json;
    return Write(record, from);
}

// The top entry gone, or (with `json`) replaced by it.
int Pop(Record& record, const std::string* json = nullptr) {
    const size_t from = record.starts.back();
    record.text.resize(from);
    record.starts.pop_back();
    if (json == nullptr) return Write(record, from);
    return Push(record, *json);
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
                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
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
    record.text = "[";
    record.starts.clear();
    record.onFile = 0;
    return true;
}

void CloseTemporaryRecord() {
    Record& record = Own();
    if (!record.fd.valid()) return;
    if (record.starts.empty()) unlink(record.path.c_str());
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
    failed_ = Push(record, CompactJson(EntryJson(place_)));
    if (failed_ != 0) {
        // Not in the record: the file may hold some of it past the text.
        record.text.resize(record.starts.back());
        record.starts.pop_back();
        return;
    }
    noted_ = true;
}

void TemporaryNote::Made(const struct stat& made) {
    Record& record = Own();
    if (!noted_ || record.starts.empty()) return;
    Json::Value entry = EntryJson(place_);
    entry["dev"] = Json::UInt64(made.st_dev);
    entry["ino"] = Json::UInt64(made.st_ino);
    const std::string json = CompactJson(entry);
    // Should this write fail, the entry has no identity: its temporary
    // then goes only while it is as it was made.
    Pop(record, &json);
}

TemporaryNote::~TemporaryNote() {
    Record& record = Own();
    if (!noted_ || record.starts.empty()) return;
    Pop(record);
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
