#include "demo/demo_tree.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <json/value.h>

#include "base/unique_fd.h"
#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/json.h"
#include "common/password_hash.h"
#include "common/random.h"
#include "common/text.h"
#include "common/tree.h"
#include "config/config.h"
#include "identity/system_user.h"
#include "snapshots/attribute_store.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_dir.h"

namespace orva {

namespace {

constexpr time_t kDay = 24 * 60 * 60;
constexpr size_t kPasswordLength = 20;

// Letters and digits only, so that the password stands in a shell line and
// a JSON text as it is. A byte past the last whole multiple of the
// alphabet's size is drawn again, so that every character is as likely.
bool DrawPassword(std::string& password, std::string& error) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    password.clear();
    while (password.size() < kPasswordLength) {
        unsigned char bytes[32];
        if (!RandomBytes(bytes, sizeof bytes, error)) return false;
        for (const unsigned char byte : bytes) {
            if (byte < kLimit && password.size() < kPasswordLength) {
                password += kAlphabet[byte % kAlphabetSize];
            }
        }
    }
    return true;
}

// The folder for mkdtemp: $TMPDIR when it is an absolute path, else /tmp.
std::string TempBase() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

// Gives `when` to every folder below `dirFd` (itself included) that was
// changed since `since`, as the kernel marks a folder whose entries were
// added or removed. The share's "#snapshot" is no content of it.
int StampChangedFolders(int dirFd, time_t since, time_t when, bool top) {
    struct stat st;
    if (fstat(dirFd, &st) != 0) return errno;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    if (st.st_mtim.tv_sec >= since && futimens(dirFd, times) != 0) return errno;
    std::vector<std::string> names;
    if (const int error = ReadNames(dirFd, names)) return error;
    for (const std::string& name : names) {
        if (top && name == kSnapshotDirName) continue;
        const UniqueFd child(
            openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
            if (errno == ENOTDIR) continue;
            return errno;
        }
        if (const int error = StampChangedFolders(child.get(), since, when, false)) return error;
    }
    return 0;
}

// The share's content at each step. Files get their mtime from the step,
// so that a file's history shows when each version was written; so do the
// folders whose entries the step added or removed, so that a folder's
// versions tell when it changed, not when the demo was made.
class ShareWriter {
public:
    explicit ShareWriter(std::string root) : root_(std::move(root)) {}

    // After a step's changes: the folders they changed get its time.
    bool StampFolders(time_t since, time_t when, std::string& error) {
        const UniqueFd fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int failed = fd.valid() ? StampChangedFolders(fd.get(), since, when, true) : errno;
        if (failed != 0) {
            error = ErrnoText("cannot set the times of the folders in " + root_, failed);
            return false;
        }
        return true;
    }

    bool Folder(const std::string& name, std::string& error) {
        const std::string path = root_ + "/" + name;
        // The mode as given, whatever the caller's umask.
        if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) {
            error = ErrnoText("cannot make " + path, errno);
            return false;
        }
        return true;
    }

    bool Write(const std::string& name, const std::string& text, time_t mtime, std::string& error) {
        const std::string path = root_ + "/" + name;
        const UniqueFd fd(
            open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (!fd.valid() || !WriteAll(fd.get(), text) || fchmod(fd.get(), 0644) != 0 ||
            futimens(fd.get(), times) != 0) {
            error = ErrnoText("cannot write " + path, errno);
            return false;
        }
        return true;
    }

    bool Delete(const std::string& name, std::string& error) {
        const std::string path = root_ + "/" + name;
        if (unlink(path.c_str()) != 0) {
            error = ErrnoText("cannot remove " + path, errno);
            return false;
        }
        return true;
    }

private:
    std::string root_;
};

// One snapshot: what changed before it, and how it is described.
struct Step {
    time_t daysAgo;
    std::string desc;
    bool hide;
};

const std::vector<Step>& Steps() {
    static const std::vector<Step> steps = {
        {30, "first files", false},
        {21, "weekly", false},
        {14, "half-way through the clean-up", true},
        {7, "before the trip", false},
        {1, "after the trip", false},
    };
    return steps;
}

// A small picture (a sunset, 48 x 32), for the page's preview of images.
std::string Sunset() {
    static const char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x30\x00\x00\x00\x20"
    "\x08\x02\x00\x00\x00\xdb\xb6\x6c\x4b\x00\x00\x00\xdb\x49\x44\x41\x54\x78\xda\xed\xce\x31\x0b\x01"
    "\x71\x1c\xc6\xf1\xe7\x45\x78\x11\x5e\xd3\x95\x52\x4a\x29\xa5\x94\x12\xba\xd0\x85\x2e\x24\x24\x74"
    "\x49\x97\x0c\x06\x83\xc1\x60\x30\x18\x24\x83\xc1\x60\x30\x18\x0c\x06\x83\xc1\x60\xb0\x30\x58\x14"
    "\xe5\x9e\xff\x0d\x7e\xc3\xd5\x67\xfe\xf6\xc5\x3d\xa9\x89\x82\x5b\x2a\x20\x0a\xae\x99\xa0\x28\xb8"
    "\xe8\x21\x51\x70\xce\x86\x45\xc1\x29\x1f\x11\x05\x47\x23\x2a\x0a\x0e\x85\x98\x28\xd8\x97\xe2\xa2"
    "\x60\x67\x26\x44\xc1\xb6\x9c\x14\x05\x9b\x6a\x5a\x14\xac\x6b\xba\x28\x58\xd6\x73\x6e\x3c\x56\xfe"
    "\x4f\x6e\x82\x58\x34\x0d\x35\x5f\x57\xde\xa9\x65\x31\x6f\x15\x15\xfc\xbc\x79\x51\x28\x63\xd6\x36"
    "\x15\x38\x1c\x52\x28\x63\xda\xad\xb0\x1c\xde\xbc\xb0\x71\x4c\xac\x1a\x8b\x1a\x62\xe3\x18\xf7\x1a"
    "\x2c\x6a\x88\x8d\x63\xd4\x6f\xb1\xa8\x21\x36\x8e\xa1\xdd\x61\x51\x43\x6c\x1c\xf6\xc0\x62\x51\x43"
    "\x6c\x1c\x3e\xbf\x26\x8a\x37\xe4\x0d\x79\x43\xde\xd0\xbf\x3d\x01\x2c\x3d\xf5\xb8\xf2\x8c\x34\x73"
    "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    return std::string(kPng, sizeof kPng - 1);
}

// A folder of many small scans, more than one page of the folder view.
bool WriteScans(ShareWriter& share, time_t when, std::string& error) {
    if (!share.Folder("archive/scans", error)) return false;
    for (int i = 1; i <= 240; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "archive/scans/receipt-%03d.txt", i);
        if (!share.Write(name, "Receipt " + std::to_string(i) + "\n", when, error)) return false;
    }
    return true;
}

// The files of projects/, the folder that has a bad day after the last
// snapshot: its name and what it held.
const std::vector<std::pair<std::string, std::string>>& ProjectFiles() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"projects/report.md", "# Report\n\nThe garden and the kitchen, this spring.\n"},
        {"projects/contacts.txt", "Builder: 0123 456 789\nGardener: 0987 654 321\n"},
        {"projects/garden/plan.txt", "Beds along the south wall; the apple tree stays.\n"},
        {"projects/garden/costs.csv", "item,amount\nsoil,120\nplants,85\n"},
        {"projects/kitchen/quote.txt", "New worktop and tap: 1450, fitted.\n"},
        {"projects/kitchen/sketch.txt", "sink | hob | fridge\n"},
    };
    return files;
}

// What ransomware does, as a person would find it: each file rewritten as
// unreadable bytes under NAME.locked and the original gone, a note in every
// folder, one file simply deleted.
bool BadDay(ShareWriter& share, time_t when, std::string& error) {
    const std::string note = "Your files are locked. Pay to get them back.\n";
    for (const char* folder : {"projects", "projects/garden", "projects/kitchen"}) {
        if (!share.Write(std::string(folder) + "/" + kDemoBadDayNote, note, when, error)) {
            return false;
        }
    }
    for (const auto& [name, text] : ProjectFiles()) {
        if (name == "projects/contacts.txt") {
            if (!share.Delete(name, error)) return false;
            continue;
        }
        std::string locked;
        for (const char c : text) locked += static_cast<char>(c ^ 0x5a);
        if (!share.Write(name + ".locked", locked, when, error) || !share.Delete(name, error)) {
            return false;
        }
    }
    return true;
}

// The changes made before step `index`, written at `when`.
bool ChangeShare(ShareWriter& share, size_t index, time_t when, std::string& error) {
    switch (index) {
        case 0:
            return share.Folder("docs", error) && share.Folder("photos", error) &&
                   share.Write("photos/sunset.png", Sunset(), when, error) &&
                   // A name that looks like markup: shown as text, never as HTML.
                   share.Write("docs/<img src=x onerror=alert(1)> & \"quoted\".txt", "Names are text.\n", when,
                               error) &&
                   share.Write("notes.txt", "Notes\n- call the plumber\n", when, error) &&
                   share.Write("todo.txt", "- renew the passport\n- back up the laptop\n", when,
                               error) &&
                   share.Write("docs/plan.md", "# Plan\n\nMove the photos to the new disk.\n", when,
                               error) &&
                   share.Write("docs/budget.csv", "item,amount\nrent,900\n", when, error) &&
                   share.Write("photos/README.txt", "Holiday photos go here.\n", when, error);
        case 1:
            return share.Write("notes.txt", "Notes\n- call the plumber\n- buy paint\n", when,
                               error) &&
                   share.Write("docs/budget.csv", "item,amount\nrent,900\npaint,45\n", when,
                               error) &&
                   share.Write("docs/minutes.txt", "House meeting: paint the hall.\n", when, error);
        case 2:
            return share.Write("notes.txt",
                               "Notes\n- call the plumber\n- buy paint\n- book the train\n", when,
                               error) &&
                   share.Delete("todo.txt", error) &&
                   share.Write("photos/trip.txt", "Train at 9:40, platform 4.\n", when, error);
        case 3:
            if (!share.Folder("projects", error) || !share.Folder("projects/garden", error) ||
                !share.Folder("projects/kitchen", error)) {
                return false;
            }
            for (const auto& [name, text] : ProjectFiles()) {
                if (!share.Write(name, text, when, error)) return false;
            }
            return share.Folder("archive", error) && WriteScans(share, when, error) &&
                   share.Write("notes.txt", "Notes\n- buy paint\n- book the train\n- pack\n", when,
                               error) &&
                   share.Write("docs/plan.md",
                               "# Plan\n\nMove the photos to the new disk.\nKeep two copies.\n",
                               when, error) &&
                   share.Write("archive/2023.txt", "Last year's notes, kept.\n", when, error);
        case 4:
            return share.Write("notes.txt", "Notes\n- pack\n- water the plants\n", when, error) &&
                   share.Delete("docs/minutes.txt", error);
        default:
            // The live share after the last snapshot.
            return share.Write("notes.txt", "Notes\n- water the plants\n- write the report\n", when,
                               error) &&
                   BadDay(share, when, error);
    }
}

// Whom the demo user is: the caller, or, for a caller who is root (whom no
// web user may be), the unprivileged "nobody", with none of root's groups.
struct DemoIds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool DemoUserIds(DemoIds& ids, std::string& error) {
    if (geteuid() == 0) {
        SystemUser nobody;
        if (!LookUpSystemUser("nobody", nobody, error)) return false;
        ids = {nobody.uid, nobody.gid, {}};
        return true;
    }
    ids.uid = getuid();
    ids.gid = getgid();
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count) {
        for (const gid_t group : groups) {
            if (group != ids.gid) ids.groups.push_back(group);
        }
    }
    return true;
}

// Gives the share, its snapshots' copies included, to the demo user, as
// a share belongs to the people who use it. No link is followed.
int GiveTree(int dirFd, const char* name, const DemoIds& ids) {
    if (fchownat(dirFd, name, ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const UniqueFd fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    std::vector<std::string> names;
    if (const int error = ReadNames(fd.get(), names)) return error;
    for (const std::string& entry : names) {
        if (const int error = GiveTree(fd.get(), entry.c_str(), ids)) return error;
    }
    return 0;
}

std::string ConfigText(const std::string& root, const std::string& modulesDir,
                       const std::string& listen, const std::string& hash, const DemoIds& ids) {
    Json::Value config;
    config["state_dir"] = root + "/state";
    config["modules_dir"] = modulesDir;
    config["listen"] = listen;
    // One person clicking around: a few workers are plenty.
    config["workers"] = 2;
    Json::Value user;
    user["name"] = kDemoUser;
    user["uid"] = Json::UInt(ids.uid);
    user["gid"] = Json::UInt(ids.gid);
    user["groups"] = Json::Value(Json::arrayValue);
    for (const gid_t group : ids.groups) user["groups"].append(Json::UInt(group));
    user["password_hash"] = hash;
    config["users"].append(user);
    Json::Value share;
    share["name"] = kDemoShare;
    share["path"] = root + "/" + kDemoShare;
    share["snapshots"] = "directory";
    share["snapshot_browsing"] = true;
    Json::Value grant;
    grant["user"] = kDemoUser;
    grant["access"] = "rw";
    share["acl"].append(grant);
    // A schedule for the Administration view to show, with its next run's
    // dry run; no timer runs it here, so it says it has not run yet.
    Json::Value& schedule = share["schedule"];
    schedule["every"] = "1d";
    schedule["keep"]["daily"] = 7;
    schedule["keep"]["weekly"] = 4;
    schedule["keep"]["monthly"] = 12;
    config["shares"].append(share);
    // The demo's user manages the share's snapshots too (the Administration
    // view). The daemon then acts with the rights it runs with, the
    // caller's: the share and the state are theirs, so it can.
    Json::Value admin;
    admin["user"] = kDemoUser;
    config["administrators"].append(admin);
    return IndentedJson(config) + "\n";
}

// The snapshots were all taken just now; their stored creation times are
// set to the times they stand for, as `orva snapshot list` shows them.
bool BackdateSnapshots(const Config& config, const std::vector<std::string>& names,
                       const std::vector<time_t>& times, std::string& error) {
    AttributeStore store;
    if (!AttributeStore::Load(config.stateDir, kDemoShare, store, error)) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        SnapshotAttributes attributes = store.Get(names[i]);
        attributes.created = CreatedText(times[i]);
        store.Set(names[i], attributes);
    }
    return store.Save(error);
}

}  // namespace

DemoTree::~DemoTree() {
    if (root_.empty() || getpid() != builder_) return;
    RemoveTree(AT_FDCWD, root_.c_str());
}

bool DemoTree::Build(const std::string& modulesDir, const std::string& listen, std::string& error) {
    std::string pattern = TempBase() + "/orva-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = ErrnoText("cannot make a folder in " + TempBase(), errno);
        return false;
    }
    builder_ = getpid();
    root_ = pattern;
    // The configuration wants clean paths: no symbolic link in $TMPDIR.
    char real[PATH_MAX];
    if (realpath(pattern.c_str(), real) == nullptr) {
        error = ErrnoText("cannot resolve " + pattern, errno);
        return false;
    }
    root_ = real;
    configPath_ = root_ + "/orva.json";
    sharePath_ = root_ + "/" + kDemoShare;

    std::string hash;
    if (!DrawPassword(password_, error) || !HashPassword(password_, hash, error)) {
        return false;
    }
    // Whatever the kernel marks changed from here on was changed by this
    // build, and gets the time of the step that changed it. A minute early,
    // as the kernel's clock for file times may lag this one a little; every
    // step's time is an hour or more before it.
    const time_t started = std::time(nullptr) - 60;
    // "#snapshot" made with the share, not by the first snapshot: that
    // would mark the share's folder changed today in every copy.
    const std::string snapshotDir = sharePath_ + "/" + kSnapshotDirName;
    for (const std::string& folder : {sharePath_, snapshotDir}) {
        if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
            error = ErrnoText("cannot make " + folder, errno);
            return false;
        }
    }
    DemoIds ids;
    if (!DemoUserIds(ids, error)) return false;
    if (!ReplaceFile(configPath_, ConfigText(root_, modulesDir, listen, hash, ids), 0600, error)) {
        return false;
    }
    Config config;
    if (!LoadConfig(configPath_, config, error)) return false;
    const ShareEntry* share = config.FindShare(kDemoShare);

    // Whole hours, a little before each snapshot's time.
    const time_t now = std::time(nullptr) / 3600 * 3600;
    ShareWriter writer(sharePath_);
    std::vector<std::string> names;
    std::vector<time_t> times;
    for (size_t i = 0; i < Steps().size(); ++i) {
        const Step& step = Steps()[i];
        const time_t taken = now - step.daysAgo * kDay;
        const time_t changed = taken - 2 * 3600;
        if (!ChangeShare(writer, i, changed, error) ||
            !writer.StampFolders(started, changed, error)) {
            return false;
        }
        SnapshotAttributes attributes;
        attributes.desc = step.desc;
        attributes.hide = step.hide;
        std::string created;
        if (!CreateSnapshot(config, *share, DefaultSnapshotName(taken), attributes, created,
                            error)) {
            return false;
        }
        names.push_back(created);
        times.push_back(taken);
    }
    if (!ChangeShare(writer, Steps().size(), now - 3600, error) ||
        !writer.StampFolders(started, now - 3600, error) ||
        !BackdateSnapshots(config, names, times, error)) {
        return false;
    }
    if (geteuid() == 0) {
        // mkdtemp made the folder 0700; the demo user must pass through it
        // to the share (the state and the configuration stay root's).
        if (chmod(root_.c_str(), 0711) != 0) {
            error = ErrnoText("cannot open " + root_ + " to the demo user");
            return false;
        }
        if (const int failed = GiveTree(AT_FDCWD, sharePath_.c_str(), ids)) {
            error = ErrnoText("cannot give " + sharePath_ + " to the demo user", failed);
            return false;
        }
        // The folder of the copies stays root's, as root's `orva snapshot`
        // makes it on any share: the daemon, root here, takes and removes
        // snapshots in it from the Administration view, and a folder its
        // user could change under it is no place for that.
        if (chown(snapshotDir.c_str(), 0, 0) != 0) {
            error = ErrnoText("cannot give " + snapshotDir + " back to root", errno);
            return false;
        }
    }
    return true;
}

}  // namespace orva
