// Writing a snapshot's item into the live tree as a restore does: a
// name shows the whole item or nothing, at every moment of the copy (as
// seen from its progress calls) and after a crash, and a cancelled copy
// leaves nothing.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "btrfs_volume.h"
#include "files/copy_item.h"
#include "scratch.h"

namespace orva {
namespace {

using testing::BtrfsVolume;
using testing::Entries;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

constexpr time_t kVersionTime = 1700000000;

void SetTime(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Whether `got` is `want` whole: the same names below it, each of the same
// type, mode and modification time, files with the same bytes. Says where
// it differs.
std::string Differs(const std::string& got, const std::string& want) {
    struct stat a {};
    struct stat b {};
    if (lstat(got.c_str(), &a) != 0) return got + " is missing";
    if (lstat(want.c_str(), &b) != 0) return want + " is missing";
    if (a.st_mode != b.st_mode) return got + ": another type or mode";
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec) {
        return got + ": another modification time";
    }
    if (S_ISREG(b.st_mode) && ReadFile(got) != ReadFile(want)) return got + ": other bytes";
    if (!S_ISDIR(b.st_mode)) return "";
    if (Entries(got) != Entries(want)) return got + ": other entries";
    for (const std::string& name : Entries(want)) {
        const std::string below = Differs(got + "/" + name, want + "/" + name);
        if (!below.empty()) return below;
    }
    return "";
}

class CopyItemTest : public ::testing::Test {
protected:
    // The version: album/ with one.txt, a link, and sub/ with two files.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        version_ = scratch_ / "version";
        live_ = scratch_ / "live";
        const std::string album = version_ + "/album";
        for (const std::string& folder : {version_, live_, album, album + "/sub"}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        }
        ASSERT_TRUE(WriteFile(album + "/one.txt", "one\n"));
        ASSERT_TRUE(WriteFile(album + "/sub/two.txt", "two\n"));
        ASSERT_TRUE(WriteFile(album + "/sub/three.txt", "three\n"));
        ASSERT_EQ(chmod((album + "/sub/three.txt").c_str(), 0600), 0);
        ASSERT_EQ(symlink("one.txt", (album + "/inside").c_str()), 0);
        for (const char* item : {"/one.txt", "/sub/two.txt", "/sub/three.txt", "/inside",
                                 "/sub", ""}) {
            SetTime(album + item, kVersionTime);
        }
        ASSERT_EQ(chmod((album + "/sub").c_str(), 0750), 0);
        from_.reset(open(version_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        to_.reset(open(live_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(from_.valid() && to_.valid());
    }

    ScratchDir scratch_;
    std::string version_;
    std::string live_;
    UniqueFd from_;
    UniqueFd to_;
};

// The live side of each case: nothing, or an album/ of its own.
void MakeLive(const std::string& live, bool album) {
    ASSERT_EQ(system(("rm -rf '" + live + "' && mkdir '" + live + "'").c_str()), 0);
    if (!album) return;
    ASSERT_EQ(mkdir((live + "/album").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(live + "/album/one.txt", "one as it is now\n"));
    ASSERT_TRUE(WriteFile(live + "/album/mine.txt", "mine\n"));
}

// No temporary of a copy is left in `folder`.
void ExpectNoTemporaries(const std::string& folder) {
    for (const std::string& name : Entries(folder)) {
        EXPECT_EQ(name.rfind(".orva-restore-", 0), std::string::npos) << folder << "/" << name;
    }
}

struct Shown {
    std::string live;     // below the live folder
    std::string version;  // below the version's album/
};

struct Case {
    const char* what;
    files::Taken taken;
    const char* toName;
    bool liveAlbum;
    // Each may show under its name only as the version's whole item.
    std::vector<Shown> whole;
};

const Case kCases[] = {
    {"a copy beside the live item", files::Taken::Refuse, "album (restored)", false,
     {{"album (restored)", ""}}},
    {"a merge that makes a folder", files::Taken::Merge, "album", true,
     {{"album/sub", "/sub"}, {"album/inside", "/inside"}}},
};

TEST_F(CopyItemTest, ANameShowsTheWholeItemOrNothingWhileTheCopyRuns) {
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.what);
        MakeLive(live_, each.liveAlbum);
        to_.reset(open(live_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        int calls = 0;
        const files::CopyProgress progress = [&](const files::CopyTally&) {
            ++calls;
            for (const Shown& item : each.whole) {
                const std::string path = live_ + "/" + item.live;
                if (access(path.c_str(), F_OK) != 0) continue;  // not yet
                EXPECT_EQ(Differs(path, version_ + "/album" + item.version), "")
                    << "after file " << calls;
            }
            return true;
        };
        files::CopyTally tally;
        files::CopyFailure failure;
        ASSERT_TRUE(files::CopyItem(from_.get(), "album", to_.get(), files::LiveFolder{live_, {}},
                                    each.toName, each.taken, tally, failure, progress))
            << failure.errnum;
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(tally.files, 4u);
        for (const Shown& item : each.whole) {
            EXPECT_EQ(Differs(live_ + "/" + item.live, version_ + "/album" + item.version), "");
        }
        if (each.liveAlbum) {
            EXPECT_EQ(ReadFile(live_ + "/album/one.txt"), "one\n");
            EXPECT_EQ(ReadFile(live_ + "/album/mine.txt"), "mine\n");
        }
        ExpectNoTemporaries(live_);
        ExpectNoTemporaries(live_ + "/album");
    }
}

// Cancelled at its second file: what it wrote goes with every temporary,
// and the live album keeps what was there.
TEST_F(CopyItemTest, ACancelledCopyLeavesNoTraceButWhatItHadPutInPlace) {
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.what);
        MakeLive(live_, each.liveAlbum);
        to_.reset(open(live_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        int calls = 0;
        const files::CopyProgress progress = [&](const files::CopyTally&) {
            return ++calls < 2;
        };
        files::CopyTally tally;
        files::CopyFailure failure;
        EXPECT_FALSE(files::CopyItem(from_.get(), "album", to_.get(), files::LiveFolder{live_, {}},
                                     each.toName, each.taken, tally, failure, progress));
        EXPECT_EQ(failure.errnum, ECANCELED);
        if (each.liveAlbum) {
            EXPECT_EQ(Entries(live_ + "/album"),
                      (std::vector<std::string>{"mine.txt", "one.txt"}));
            EXPECT_EQ(ReadFile(live_ + "/album/mine.txt"), "mine\n");
            ExpectNoTemporaries(live_ + "/album");
        } else {
            EXPECT_EQ(Entries(live_), std::vector<std::string>{});
        }
    }
}

// A crash just after a restore, on btrfs: the volume as its device holds
// it once btrfs has committed what the restore did (a commit of its own
// accord, which writes no file's data), its log replayed. A file cloned
// whole is there whole without a sync; one the clone was refused for
// (the snapshot's is nodatacow, the live folder's are not: its bytes are
// copied) is whole only because it was synced before its rename, as a
// name that shows an empty file here would say.
class CopyItemCrashTest : public ::testing::Test {
protected:
    void SetUp() override { ORVA_MAKE_BTRFS_OR_SKIP(volume_); }

    std::unique_ptr<BtrfsVolume> volume_;
};

std::string SomeBytes(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return bytes;
}

struct CrashCase {
    const char* what;
    bool folder;  // the album as one item, else its files into a live folder
};

const CrashCase kCrashCases[] = {
    {"the files of a batch", false},
    {"a folder made under a temporary name", true},
};

TEST_F(CopyItemCrashTest, AfterACrashEachNameShowsTheWholeFileWhetherClonedOrCopied) {
    const std::string version = volume_->root() + "/version";
    const std::string album = version + "/album";
    const std::string live = volume_->root() + "/live";
    for (const std::string& folder : {version, album, live}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    }
    {
        // Files made in a nodatacow folder are nodatacow.
        const UniqueFd fd(open(album.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        ASSERT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_NOCOW_FL;
        ASSERT_EQ(ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    }
    // Larger than btrfs keeps inline in its tree.
    const std::string copied = SomeBytes(256 * 1024, 'c');
    ASSERT_TRUE(WriteFile(album + "/copied.bin", copied));
    const std::string cloned = SomeBytes(256 * 1024, 'k');
    ASSERT_TRUE(WriteFile(version + "/cloned.bin", cloned));
    ASSERT_EQ(rename((version + "/cloned.bin").c_str(), (album + "/cloned.bin").c_str()), 0);
    const UniqueFd root(open(volume_->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(syncfs(root.get()), 0);  // on disk, as a snapshot's files are

    for (const CrashCase& each : kCrashCases) {
        SCOPED_TRACE(each.what);
        const std::string into = live + "/" + (each.folder ? "made" : "batch");
        ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
        const UniqueFd to(open(into.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        files::CopyTally tally;
        files::CopyFailure failure;
        if (each.folder) {
            const UniqueFd from(open(version.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(files::CopyItem(from.get(), "album", to.get(), files::LiveFolder{into, {}},
                                        "album", files::Taken::Refuse, tally, failure))
                << failure.errnum;
        } else {
            const UniqueFd from(open(album.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(files::CopyItems(from.get(), {"cloned.bin", "copied.bin"}, to.get(),
                                         files::LiveFolder{into, {}}, files::Taken::Refuse, tally,
                                         failure))
                << failure.errnum;
        }
    }
    // The commit btrfs makes of its own accord, now: no file's data with it.
    uint64_t transaction = 0;
    ASSERT_EQ(ioctl(root.get(), BTRFS_IOC_START_SYNC, &transaction), 0) << strerror(errno);
    ASSERT_EQ(ioctl(root.get(), BTRFS_IOC_WAIT_SYNC, &transaction), 0) << strerror(errno);

    std::string reason;
    const std::unique_ptr<BtrfsVolume> after = volume_->CrashCopy(reason);
    ASSERT_NE(after, nullptr) << reason;
    for (const char* folder : {"/live/batch", "/live/made/album"}) {
        for (const auto& [name, bytes] :
             {std::pair<std::string, std::string>{"cloned.bin", cloned}, {"copied.bin", copied}}) {
            const std::string path = after->root() + folder + "/" + name;
            // The commit came after the renames: the names are there.
            ASSERT_EQ(access(path.c_str(), F_OK), 0) << folder << "/" << name;
            EXPECT_TRUE(ReadFile(path) == bytes) << folder << "/" << name << " is not whole";
        }
        ExpectNoTemporaries(after->root() + folder);
    }
}

}  // namespace
}  // namespace orva
