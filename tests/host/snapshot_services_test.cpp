// The share and snapshot services as a module calls them, on a real btrfs
// volume and on a `directory` share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <orva/share.h>
#include <orva/wfm.h>

#include "btrfs_volume.h"
#include "context/process_context.h"
#include "scratch.h"
#include "snapshots/attribute_cache.h"
#include "snapshots/attribute_store.h"
#include "snapshots/share_record.h"
#include "snapshots/snapshot_dir.h"
#include "snapshots/string_list.h"
#include "wfm/wfm_error.h"

namespace orva {
namespace {

using orva::testing::BtrfsVolume;
using orva::testing::ScratchDir;

// The three deleters let unique_ptr hand records, lists and selectors back through the C
// interface's own free functions. unique_ptr skips its deleter for null, so a handle left empty by
// a failed call is harmless.
struct ShareFree {
    void operator()(ORVAShare* share) const { ORVAShareFree(share); }
};
struct ListFree {
    void operator()(DRAVCSzList* list) const { DRAVCSzListFree(list); }
};
struct SelectorFree {
    void operator()(ORVAShareSnapSelector* selector) const { ORVAShareSnapEnumFree(selector); }
};
using ShareHandle = std::unique_ptr<ORVAShare, ShareFree>;
using ListHandle = std::unique_ptr<DRAVCSzList, ListFree>;
using SelectorHandle = std::unique_ptr<ORVAShareSnapSelector, SelectorFree>;

// A failed lookup is recorded but does not stop the test. Each call asks for a new record, which
// is how the tests below get the attribute store read anew.
ShareHandle GetShare(const char* name) {
    ORVAShare* share = nullptr;
    EXPECT_GE(ORVAShareGet(name, &share), 0) << name;
    return ShareHandle(share);
}

// Starts from a null selector, so the chain holds just this filter. A handle used as a temporary,
// as in List(share, MakeSelector(...).get()), lives until the full expression ends, which covers
// the listing.
SelectorHandle MakeSelector(const char* filter) {
    ORVAShareSnapSelector* selector = nullptr;
    EXPECT_GE(ORVAShareSnapSelectorAdd(&selector, ORVAShareSnapAttrSelector, filter), 0) << filter;
    return SelectorHandle(selector);
}

// Copies the strings, so the result stays valid after the list is freed.
std::vector<std::string> Items(const DRAVCSzList& list) {
    return std::vector<std::string>(list.items, list.items + list.count);
}

// The names ORVAShareSnapList gives; "<failed: code>" when it fails.
std::vector<std::string> List(const ORVAShare* share,
                              const ORVAShareSnapSelector* selector = nullptr) {
    // The list call takes the pointer's address and may change it, so the handle takes ownership
    // only after the call. On failure the list is still the caller's to free.
    DRAVCSzList* raw = DRAVCSzListAlloc(256);
    if (ORVAShareSnapList(share, &raw, selector) < 0) {
        DRAVCSzListFree(raw);
        return {"<failed: " + std::to_string(WfmLibGetErr()) + ">"};
    }
    const ListHandle list(raw);
    return Items(*list);
}

// The attribute as ORVAShareSnapAttrGet reads it; "<failed: code>" when it
// fails.
std::string Attr(const ORVAShare* share, const char* snapshot, const char* attr) {
    // 256 bytes with the terminator, so at most 255 bytes of a value come back. The expected
    // lengths in AttributeReadsAreCutBetweenCharacters are worked out from that.
    char buffer[256];
    if (ORVAShareSnapAttrGet(share, snapshot, attr, buffer, sizeof buffer) < 0) {
        return "<failed: " + std::to_string(WfmLibGetErr()) + ">";
    }
    return buffer;
}

// Builds the same text that List and Attr give on failure, so one comparison covers both the
// outcome and the error code.
std::string Failed(int code) { return "<failed: " + std::to_string(code) + ">"; }

enum class Backend { Btrfs, Directory };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Backend.
// Without it a parameter would be printed as a bare value.
void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::Btrfs ? "btrfs" : "directory");
}

// One share "photos" with snapshot browsing and one "plain" without, on a
// btrfs volume (the share a subvolume) or in a temporary directory.
class ShareFixture : public ::testing::Test {
protected:
    // A failed ASSERT in here returns from this method only, so SetUp must do nothing after
    // calling it. GoogleTest then leaves out the test's body but still runs TearDown.
    void MakeShares(Backend backend) {
        backend_ = backend;
        ASSERT_TRUE(temp_.ok());
        if (backend == Backend::Btrfs) {
            ORVA_MAKE_BTRFS_OR_SKIP(volume_);
            root_ = volume_->root() + "/photos";
            std::string error;
            ASSERT_TRUE(BtrfsVolume::CreateSubvolume(root_, error)) << error;
        } else {
            root_ = temp_.path() + "/photos";
            ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        }
        // "plain" lies in the temporary directory for both backends, even when "photos" is on the
        // btrfs volume. The tests only ask for its browsing status.
        ASSERT_EQ(mkdir((temp_.path() + "/plain").c_str(), 0755), 0);
        Config config;
        config.stateDir = temp_.path() + "/state";
        const SnapshotBackend snapshots =
            backend == Backend::Btrfs ? SnapshotBackend::Btrfs : SnapshotBackend::Directory;
        // The fourth value is the browsing flag, which ShareRecordsFollowTheConfig reads back as 1
        // for "photos" and 0 for "plain".
        config.shares.push_back({"photos", root_, snapshots, true, {}, {}});
        config.shares.push_back({"plain", temp_.path() + "/plain", snapshots, false, {}, {}});
        InstallConfig(config);
    }

    // The configuration outlives the fixture, so an empty one replaces it here. Otherwise the next
    // test could find shares whose folders have been removed.
    void TearDown() override { InstallConfig(Config()); }

    std::string SnapshotDir() const { return root_ + "/#snapshot"; }

    // A real snapshot for the backend: a btrfs subvolume, or a directory.
    void MakeSnapshot(const std::string& name) {
        // The result is ignored on purpose: from the second snapshot on, the folder already
        // exists. If it could not be made at all, creating the snapshot below fails and reports
        // it.
        mkdir(SnapshotDir().c_str(), 0755);
        const std::string path = SnapshotDir() + "/" + name;
        if (backend_ == Backend::Btrfs) {
            std::string error;
            ASSERT_TRUE(BtrfsVolume::CreateSubvolume(path, error)) << error;
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        }
    }

    // Loads, changes and saves the whole store, so entries of other snapshots are kept. It writes
    // past any share record already open, and it does not ask whether the snapshot exists; several
    // tests depend on both.
    void StoreAttributes(const std::string& snapshot, const SnapshotAttributes& attributes) {
        AttributeStore store;
        std::string error;
        ASSERT_TRUE(AttributeStore::Load(CurrentConfig().stateDir, "photos", store, error))
            << error;
        store.Set(snapshot, attributes);
        ASSERT_TRUE(store.Save(error)) << error;
    }

    // The file behind the store of "photos", for the test that damages it and then checks that it
    // was left alone.
    std::string StorePath() const { return CurrentConfig().stateDir + "/snapshots/photos.json"; }

    // Set by MakeShares and read by MakeSnapshot, so MakeShares has to run first.
    Backend backend_ = Backend::Directory;
    ScratchDir temp_;
    std::unique_ptr<BtrfsVolume> volume_;
    std::string root_;
};

// Each TEST_P of this class runs once per backend. Expectations that differ between the two ask
// GetParam().
class SnapshotServicesTest : public ShareFixture, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override { MakeShares(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Backends, SnapshotServicesTest,
                         ::testing::Values(Backend::Btrfs, Backend::Directory),
                         [](const ::testing::TestParamInfo<Backend>& backend) {
                             // The text becomes the end of the test's name, where GoogleTest
                             // allows only letters, digits and underscores.
                             return backend.param == Backend::Btrfs ? "btrfs" : "directory";
                         });

TEST_P(SnapshotServicesTest, ListIsSortedAndSelected) {
    // Made out of order, so a listing in creation order would fail. Only "b" gets stored
    // attributes; the other three have no entry and must count as not hidden, which is why
    // "hide==false" keeps them.
    for (const char* name : {"b", "a", "2024-01-01_00.00.00", "c"}) MakeSnapshot(name);
    StoreAttributes("b", {"hidden one", true, ""});
    const ShareHandle share = GetShare("photos");
    using Names = std::vector<std::string>;
    EXPECT_EQ(List(share.get()), (Names{"2024-01-01_00.00.00", "a", "b", "c"}));
    EXPECT_EQ(List(share.get(), MakeSelector("hide==false").get()),
              (Names{"2024-01-01_00.00.00", "a", "c"}));
    EXPECT_EQ(List(share.get(), MakeSelector("hide==true").get()), Names{"b"});
}

TEST_P(SnapshotServicesTest, OnlyRealSnapshotsAreListed) {
    MakeSnapshot("snap");
    // A plain folder is a snapshot under the directory rule but not on btrfs, so the expected list
    // depends on the backend.
    ASSERT_EQ(mkdir((SnapshotDir() + "/plain").c_str(), 0755), 0);
    // "link" points to a real snapshot and "outside" to the share's root, itself a subvolume on
    // btrfs. A listing that followed links would therefore show them.
    ASSERT_EQ(symlink("snap", (SnapshotDir() + "/link").c_str()), 0);
    ASSERT_EQ(symlink(root_.c_str(), (SnapshotDir() + "/outside").c_str()), 0);
    std::ofstream(SnapshotDir() + "/file") << "not a snapshot";
    const ShareHandle share = GetShare("photos");
    using Names = std::vector<std::string>;
    const Names expected = GetParam() == Backend::Btrfs ? Names{"snap"} : Names{"plain", "snap"};
    EXPECT_EQ(List(share.get()), expected);
    // Not known from the listing, and not a snapshot on disk either.
    const ShareHandle fresh = GetShare("photos");
    for (const char* name : {"link", "outside", "file"}) {
        EXPECT_EQ(Attr(fresh.get(), name, "desc"), Failed(kWfmUnknownSnapshot)) << name;
    }
    // For the directory backend "plain" is a snapshot with no stored entry, so its description
    // reads as empty and is no error.
    EXPECT_EQ(Attr(fresh.get(), "plain", "desc"),
              GetParam() == Backend::Btrfs ? Failed(kWfmUnknownSnapshot) : "");
}

TEST_P(SnapshotServicesTest, NoSnapshotDirectoryIsAnEmptyList) {
    const ShareHandle share = GetShare("photos");
    EXPECT_EQ(List(share.get()), std::vector<std::string>());
    // A "#snapshot" that is a link leads nowhere, even to real snapshots.
    const std::string elsewhere = (volume_ ? volume_->root() : temp_.path()) + "/elsewhere";
    // On btrfs this folder must be on the volume, since the subvolume "s" is made inside it. As
    // "s" is a real snapshot for either backend, only the link can be the reason for the empty
    // list.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::string error;
    if (volume_) {
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(elsewhere + "/s", error)) << error;
    } else {
        ASSERT_EQ(mkdir((elsewhere + "/s").c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink(elsewhere.c_str(), SnapshotDir().c_str()), 0);
    EXPECT_EQ(List(share.get()), std::vector<std::string>());
    EXPECT_EQ(Attr(share.get(), "s", "desc"), Failed(kWfmUnknownSnapshot));
}

// Whether `fd` is the folder at `path` now; false when either is missing.
bool SameFolder(int fd, const std::string& path) {
    struct stat held {}, there {};
    // Device and inode identify the folder itself, so the answer stays right after a rename, when
    // the path alone would mislead.
    return fd >= 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &there) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

TEST_P(SnapshotServicesTest, ListingLendsTheFolderItRead) {
    MakeSnapshot("snap");
    const ShareHandle share = GetShare("photos");
    EXPECT_LT(ORVAShareSnapDirFd(share.get()), 0) << "lent before any listing";
    ASSERT_EQ(List(share.get()), std::vector<std::string>{"snap"});
    const int lent = ORVAShareSnapDirFd(share.get());
    EXPECT_TRUE(SameFolder(lent, SnapshotDir()));
    // A folder put in its place is not what the listing read.
    const std::string listed = root_ + "/listed";
    // An open descriptor follows the folder and not its path. After the rename the lent one must
    // still be the old folder, now "listed", although a new and empty one has taken the name.
    ASSERT_EQ(rename(SnapshotDir().c_str(), listed.c_str()), 0);
    ASSERT_EQ(mkdir(SnapshotDir().c_str(), 0755), 0);
    EXPECT_EQ(ORVAShareSnapDirFd(share.get()), lent);
    EXPECT_TRUE(SameFolder(lent, listed));
    // The next listing lends the folder it read, and none when there is none.
    EXPECT_EQ(List(share.get()), std::vector<std::string>());
    EXPECT_TRUE(SameFolder(ORVAShareSnapDirFd(share.get()), SnapshotDir()));
    // rmdir works because this is the new, empty folder; "snap" moved away with the old one.
    // Listing a folder that is gone succeeds with no names and withdraws the descriptor.
    ASSERT_EQ(rmdir(SnapshotDir().c_str()), 0);
    EXPECT_EQ(List(share.get()), std::vector<std::string>());
    EXPECT_LT(ORVAShareSnapDirFd(share.get()), 0);
}

TEST_P(SnapshotServicesTest, AttributeReadsAreTruncatedAndTerminated) {
    MakeSnapshot("s");
    struct Case {
        size_t length;
        size_t size;
    };
    // The sizes lie on both sides of the bound. With length 300 and size 256, 255 bytes are kept,
    // the terminator is at index 255 and index 256 must be untouched. With size 1, only the
    // terminator fits.
    for (const Case c :
         {Case{0, 256}, Case{1, 256}, Case{255, 256}, Case{300, 256}, Case{300, 1}}) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " size " + std::to_string(c.size));
        std::string desc;
        for (size_t i = 0; i < c.length; ++i) desc += static_cast<char>('a' + i % 26);
        StoreAttributes("s", {desc, false, ""});
        const ShareHandle share = GetShare("photos");  // reads the store anew
        char buffer[300];
        // The descriptions use lowercase letters only, so a 'Z' can only be a byte that the call
        // did not write. The buffer is larger than the largest size passed, so index c.size is
        // still inside it.
        std::memset(buffer, 'Z', sizeof buffer);
        ASSERT_GE(ORVAShareSnapAttrGet(share.get(), "s", "desc", buffer, c.size), 0);
        const size_t kept = std::min(c.length, c.size - 1);
        EXPECT_EQ(std::string(buffer, kept), desc.substr(0, kept));
        EXPECT_EQ(buffer[kept], '\0');
        EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the buffer's size";
    }
}

// Descriptions of two-, three- and four-byte characters, after 0 to 3
// ASCII letters, of every length around the buffer's bound: the read ends
// at the last whole character that fits.
TEST_P(SnapshotServicesTest, AttributeReadsAreCutBetweenCharacters) {
    MakeSnapshot("s");
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        const size_t width = character.size();
        // Each pad shifts the characters by one byte, so the bound falls at each possible place
        // within a character.
        for (size_t pad = 0; pad < width; ++pad) {
            std::string desc(pad, 'a');
            while (desc.size() < 250) desc += character;
            for (; desc.size() <= 262; desc += character) {
                SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(desc.size()) +
                             " bytes");
                StoreAttributes("s", {desc, false, ""});
                const ShareHandle share = GetShare("photos");
                // 255 bytes fit beside the terminator. With width 3 and pad 1, a description of
                // 256 bytes gives 1 + 254 / 3 * 3 = 253, so two bytes stay unused. With width 4
                // and pad 3 it gives 3 + 252 = 255, an exact fit.
                const size_t whole =
                    desc.size() <= 255 ? desc.size() : pad + (255 - pad) / width * width;
                EXPECT_EQ(Attr(share.get(), "s", "desc"), desc.substr(0, whole));
            }
        }
    }
}

TEST_P(SnapshotServicesTest, UnknownSnapshotsAndAttributesAreRefused) {
    MakeSnapshot("s");
    // An entry in the store without a folder on disk does not make a snapshot, so "gone" is
    // refused just like "never".
    StoreAttributes("gone", {"its directory was removed", false, ""});
    StoreAttributes("s", {"", false, "2024-05-01T10:00:00Z"});
    const ShareHandle share = GetShare("photos");
    // A name must be one plain path component. "s/.." would otherwise lead to the #snapshot folder
    // itself, and ".." to the share's root.
    for (const char* name : {"gone", "never", "", ".", "..", "s/..", "../photos"}) {
        EXPECT_EQ(Attr(share.get(), name, "desc"), Failed(kWfmUnknownSnapshot)) << name;
    }
    // The snapshot exists but the attribute does not, and that has its own code, the one for a bad
    // filter.
    EXPECT_EQ(Attr(share.get(), "s", "size"), Failed(kWfmBadFilter));
    EXPECT_EQ(Attr(share.get(), "s", "hide"), "false");
    EXPECT_EQ(Attr(share.get(), "s", "created"), "2024-05-01T10:00:00Z");
    char buffer[8];
    // With size 0 there is no room even for the terminator, so the call must fail and not report
    // an empty value.
    EXPECT_LT(ORVAShareSnapAttrGet(share.get(), "s", "desc", buffer, 0), 0);
    EXPECT_LT(ORVAShareSnapAttrGet(share.get(), "s", "desc", nullptr, 8), 0);
    EXPECT_LT(ORVAShareSnapAttrGet(nullptr, "s", "desc", buffer, sizeof buffer), 0);
}

TEST_P(SnapshotServicesTest, StoreIsReadOncePerRecord) {
    MakeSnapshot("s");
    StoreAttributes("s", {"old", false, ""});
    const ShareHandle first = GetShare("photos");
    EXPECT_EQ(Attr(first.get(), "s", "desc"), "old");
    // The file changes after the first record has read it. That record keeps answering "old", and
    // only a record taken later sees "new".
    StoreAttributes("s", {"new", false, ""});
    EXPECT_EQ(Attr(first.get(), "s", "desc"), "old");
    EXPECT_EQ(Attr(GetShare("photos").get(), "s", "desc"), "new");
}

// A request reads the store as it was when it began; the next request, and
// any record taken outside a request, read it as it is now.
TEST_P(SnapshotServicesTest, RequestReadsTheStoreAsItWasWhenItBegan) {
    MakeSnapshot("s");
    StoreAttributes("s", {"old", false, ""});
    const RequestContext context{"alice", "session"};
    RecheckAttributeStores();
    BeginRequest(context);
    EXPECT_EQ(Attr(GetShare("photos").get(), "s", "desc"), "old");
    EndRequest();

    StoreAttributes("s", {"new", false, ""});
    // Comes after one request has ended and before the next begins. The second request is then
    // expected to see what was stored between them.
    RecheckAttributeStores();
    BeginRequest(context);
    EXPECT_EQ(Attr(GetShare("photos").get(), "s", "desc"), "new");
    // Written in the middle of the request. Even a new record must still read "new", so within a
    // request the view belongs to the request and not to the record. After EndRequest a new record
    // sees "newer" without a recheck.
    StoreAttributes("s", {"newer", false, ""});
    EXPECT_EQ(Attr(GetShare("photos").get(), "s", "desc"), "new");
    EndRequest();
    EXPECT_EQ(Attr(GetShare("photos").get(), "s", "desc"), "newer");
}

TEST_P(SnapshotServicesTest, CorruptStoreFailsWhatNeedsIt) {
    MakeSnapshot("s");
    StoreAttributes("s", {"d", false, ""});
    // Cut off in the middle of an object, so it cannot be parsed as JSON.
    std::ofstream(StorePath(), std::ios::trunc) << "{\"snapshots\": {";
    const ShareHandle share = GetShare("photos");
    // A listing without a selector never needs the store, so it still works. A filter on "hide"
    // and a read of "desc" do need it and report the store's error.
    EXPECT_EQ(List(share.get()), std::vector<std::string>{"s"});
    EXPECT_EQ(List(share.get(), MakeSelector("hide==false").get()),
              std::vector<std::string>{Failed(kWfmStateStore)});
    EXPECT_EQ(Attr(share.get(), "s", "desc"), Failed(kWfmStateStore));
    // The failed reads must not replace the damaged file with an empty store, as that would lose
    // what could still be recovered from it.
    std::ifstream in(StorePath());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"snapshots\": {");
}

// Switches the effective uid for its lifetime, as a request does.
class AsUser {
public:
    explicit AsUser(uid_t uid) { ok_ = seteuid(uid) == 0; }
    // Goes back to uid 0 and not to the uid held before, so this may only be used by a process
    // that began as root; the test skips otherwise. After a failed switch there is nothing to
    // undo.
    ~AsUser() {
        if (ok_) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST_P(SnapshotServicesTest, DirectoryIsReadAsTheUserAndStoreAsTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    MakeSnapshot("s");
    StoreAttributes("s", {"root's secret desc", false, ""});
    // Only the owner may now open or search the folder, so the outcome below shows under which
    // user it is read.
    ASSERT_EQ(chmod(SnapshotDir().c_str(), 0700), 0);
    const ShareHandle listed = GetShare("photos");
    // Listed while still root, so this record already knows "s" as a snapshot. The second record
    // is never listed and has to look on disk.
    EXPECT_EQ(List(listed.get()), std::vector<std::string>{"s"});
    const ShareHandle unlisted = GetShare("photos");

    // Declared after the handles, so it is destroyed first. Root is then back before the records
    // are freed and the fixture removes its folders.
    const AsUser user(kNobody);
    ASSERT_TRUE(user.ok());
    // Listing reads the folder again as the user and is denied, even on a record that was listed
    // before. Reading the attribute of a name already listed needs no access to the folder, so it
    // succeeds.
    EXPECT_EQ(List(listed.get()), std::vector<std::string>{Failed(kWfmPermissionDenied)});
    EXPECT_EQ(Attr(listed.get(), "s", "desc"), "root's secret desc");
    EXPECT_EQ(Attr(unlisted.get(), "s", "desc"), Failed(kWfmPermissionDenied));
    // Reading the store must leave the caller's effective uid as it was; otherwise the rest of a
    // request would run as someone else.
    EXPECT_EQ(geteuid(), kNobody);
}

// Shares in a temporary directory, for what does not depend on the backend.
class DirectorySnapshotServicesTest : public ShareFixture {
protected:
    void SetUp() override { MakeShares(Backend::Directory); }
};

TEST_F(DirectorySnapshotServicesTest, ShareRecordsFollowTheConfig) {
    // Names match exactly: case, a trailing slash and a leading space all count. A failed lookup
    // must also leave the caller's pointer null.
    for (const char* name : {"Photos", "photos/", " photos", "", "photos/x"}) {
        ORVAShare* share = nullptr;
        EXPECT_LT(ORVAShareGet(name, &share), 0) << name;
        EXPECT_EQ(WfmLibGetErr(), kWfmUnknownShare) << name;
        EXPECT_EQ(share, nullptr);
    }
    ORVAShare* share = nullptr;
    EXPECT_LT(ORVAShareGet(nullptr, &share), 0);
    EXPECT_LT(ORVAShareGet("photos", nullptr), 0);

    // Starts at a value that is neither answer, so a call that succeeds without writing the status
    // is noticed.
    int status = -1;
    EXPECT_GE(DRAVShareSnapshotBrowsingStatusGet(GetShare("photos").get(), &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_GE(DRAVShareSnapshotBrowsingStatusGet(GetShare("plain").get(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_LT(DRAVShareSnapshotBrowsingStatusGet(nullptr, &status), 0);

    // A record keeps the configuration it was made from.
    MakeSnapshot("s");
    const ShareHandle kept = GetShare("photos");
    // The share no longer exists in the installed configuration, yet the record made before still
    // lists its snapshot.
    InstallConfig(Config());
    EXPECT_EQ(List(kept.get()), std::vector<std::string>{"s"});

    ORVAShareFree(nullptr);
    DRAVCSzListFree(nullptr);
    ORVAShareSnapEnumFree(nullptr);
}

TEST_F(DirectorySnapshotServicesTest, ListGrowsPastItsCapacityAndAppends) {
    std::vector<std::string> expected{"already there"};
    for (int i = 0; i < 300; ++i) {
        // "s000" to "s299" take four characters and the terminator. The zero padding makes the
        // order of creation the sorted order, so expected needs no sorting.
        char name[8];
        std::snprintf(name, sizeof name, "s%03d", i);
        MakeSnapshot(name);
        expected.push_back(name);
    }
    // One item added by hand and 300 snapshots make 301, more than the 256 asked for, so the list
    // has to grow during the call. It may then be a different list, which is why the handle takes
    // raw only afterwards.
    DRAVCSzList* raw = DRAVCSzListAlloc(256);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(AppendToList(*raw, "already there"));
    const ShareHandle share = GetShare("photos");
    ASSERT_GE(ORVAShareSnapList(share.get(), &raw, nullptr), 0);
    const ListHandle list(raw);
    EXPECT_EQ(Items(*list), expected);
    EXPECT_GE(list->capacity, list->count);
}

TEST_F(DirectorySnapshotServicesTest, FilterGrammar) {
    struct Case {
        const char* filter;
        bool accepted;
    };
    // The table shows the rules: a known attribute in exact case, "==" or "!=", then a value that
    // may be empty or hold spaces, with terms joined by "&&". Spaces around the attribute or
    // operator, empty terms and a second operator inside a value are refused.
    const Case cases[] = {
        {"hide==false", true},
        {"hide!=true", true},
        {"desc==", true},
        {"desc==two words", true},
        {"created==2024-05-01T10:00:00Z", true},
        {"hide==false&&desc!=x&&created==", true},
        {"", false},
        {"hide", false},
        {"hide=false", false},
        {"hide<>false", false},
        {"hide == false", false},
        {" hide==false", false},
        {"Hide==false", false},
        {"size==1", false},
        {"==false", false},
        {"hide==false&&", false},
        {"&&hide==false", false},
        {"hide==false&&&&desc==x", false},
        {"hide==false||desc==x", false},
        {"hide==false==true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        ORVAShareSnapSelector* selector = nullptr;
        const int result = ORVAShareSnapSelectorAdd(&selector, ORVAShareSnapAttrSelector, c.filter);
        // Owns the selector of an accepted filter, so each case starts from a fresh null pointer
        // and nothing leaks. For a refused filter the pointer must still be null.
        const SelectorHandle owned(selector);
        if (c.accepted) {
            EXPECT_GE(result, 0);
            EXPECT_NE(selector, nullptr);
        } else {
            EXPECT_LT(result, 0);
            EXPECT_EQ(WfmLibGetErr(), kWfmBadFilter);
            EXPECT_EQ(selector, nullptr);
        }
    }
    ORVAShareSnapSelector* selector = nullptr;
    EXPECT_LT(ORVAShareSnapSelectorAdd(&selector, nullptr, "hide==false"), 0);
    EXPECT_LT(ORVAShareSnapSelectorAdd(&selector, ORVAShareSnapAttrSelector, nullptr), 0);
    EXPECT_LT(ORVAShareSnapSelectorAdd(nullptr, ORVAShareSnapAttrSelector, "hide==false"), 0);
    EXPECT_EQ(selector, nullptr);
}

TEST_F(DirectorySnapshotServicesTest, FilterEvaluation) {
    // No snapshot folder is made: the selector function judges a name by its stored attributes
    // alone.
    StoreAttributes("s", {"x y", true, "2024-05-01T10:00:00Z"});
    const ShareHandle share = GetShare("photos");
    struct Case {
        const char* snapshot;
        const char* filter;
        int result;
    };
    // 1 lets the snapshot through, 0 leaves it out and -1 means the filter is malformed. Values
    // are compared whole, so "desc==x" does not match "x y". "none" has no entry and is judged
    // with empty texts and hide false.
    const Case cases[] = {
        {"s", "hide==true", 1},
        {"s", "hide==false", 0},
        {"s", "hide!=false", 1},
        {"s", "desc==x y", 1},
        {"s", "desc==x", 0},
        {"s", "desc!=x", 1},
        {"s", "hide==true&&desc==x y", 1},
        {"s", "hide==true&&desc==z", 0},
        {"s", "hide==false&&desc==x y", 0},
        {"s", "created==2024-05-01T10:00:00Z", 1},
        {"none", "desc==&&hide==false&&created==", 1},
        {"s", "hide=true", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ORVAShareSnapAttrSelector(share.get(), c.snapshot, c.filter), c.result)
            << c.snapshot << " " << c.filter;
    }
}

int PassNothing(const ORVAShare*, const char*, const char*) { return 0; }
// A negative answer is neither yes nor no, and it must make the whole listing fail rather than
// drop the snapshot quietly.
int CannotTell(const ORVAShare*, const char*, const char*) { return -1; }

TEST_F(DirectorySnapshotServicesTest, SelectorChainsItsFilters) {
    for (const char* name : {"s", "t", "u"}) MakeSnapshot(name);
    StoreAttributes("s", {"keep", true, ""});
    StoreAttributes("t", {"other", true, ""});
    const ShareHandle share = GetShare("photos");
    SelectorHandle selector = MakeSelector("hide==true");
    // A second pointer to the chain that the handle owns. Adding to a chain that is not empty must
    // keep its head, or the handle would be left with the wrong pointer; the comparison further
    // down checks this.
    ORVAShareSnapSelector* raw = selector.get();
    ASSERT_GE(ORVAShareSnapSelectorAdd(&raw, ORVAShareSnapAttrSelector, "desc!=other"), 0);
    // A refused filter leaves the chain as it was.
    EXPECT_LT(ORVAShareSnapSelectorAdd(&raw, ORVAShareSnapAttrSelector, "desc="), 0);
    EXPECT_EQ(raw, selector.get());
    // "s" passes both filters, "t" fails on its description, and "u" has no entry and so counts as
    // not hidden. A snapshot must pass every filter in the chain.
    EXPECT_EQ(List(share.get(), selector.get()), std::vector<std::string>{"s"});

    // Other functions' filters are theirs to judge.
    ASSERT_GE(ORVAShareSnapSelectorAdd(&raw, PassNothing, "any text at all"), 0);
    EXPECT_EQ(List(share.get(), selector.get()), std::vector<std::string>());
    const SelectorHandle undecided = [] {
        ORVAShareSnapSelector* made = nullptr;
        EXPECT_GE(ORVAShareSnapSelectorAdd(&made, CannotTell, ""), 0);
        return SelectorHandle(made);
    }();
    DRAVCSzList* list = DRAVCSzListAlloc(256);
    EXPECT_LT(ORVAShareSnapList(share.get(), &list, undecided.get()), 0);
    DRAVCSzListFree(list);
}

TEST_F(DirectorySnapshotServicesTest, SubvolumeTestIsTheDirectoryRule) {
    MakeSnapshot("s");
    ASSERT_EQ(mkdir((SnapshotDir() + "/s/inner").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("s", (SnapshotDir() + "/link").c_str()), 0);
    std::ofstream(SnapshotDir() + "/file") << "x";
    struct Case {
        std::string path;
        int result;
        int error;
    };
    // A path counts if it is a share's root or a real folder directly inside its #snapshot;
    // "s/inner" is one level too deep. Doubled and trailing slashes make no difference. Something
    // missing is an error, while something present but unfit is a plain 0.
    const Case cases[] = {
        {root_, 1, 0},
        {root_ + "/", 1, 0},
        {root_ + "//#snapshot//s/", 1, 0},
        {SnapshotDir() + "/s", 1, 0},
        {SnapshotDir(), 0, 0},
        {SnapshotDir() + "/s/inner", 0, 0},
        {SnapshotDir() + "/link", 0, 0},
        {SnapshotDir() + "/file", 0, 0},
        {root_ + "/dir", 0, 0},
        {temp_.path(), 0, 0},
        {SnapshotDir() + "/missing", -1, kWfmNoSuchFile},
        {root_ + "/missing", -1, kWfmNoSuchFile},
        {"", -1, kWfmBadPath},
    };
    for (const Case& c : cases) {
        // Cleared before each case, because the code from an earlier failure would otherwise
        // remain. This also proves that answers of 1 and 0 set no error.
        SetWfmError(kWfmOk);
        EXPECT_EQ(ORVABtrfsIsSubVol(c.path.c_str()), c.result) << c.path;
        EXPECT_EQ(WfmLibGetErr(), c.error) << c.path;
    }
}

class BtrfsSnapshotServicesTest : public ShareFixture {
protected:
    void SetUp() override { MakeShares(Backend::Btrfs); }
};

TEST_F(BtrfsSnapshotServicesTest, SubvolumeTest) {
    MakeSnapshot("s");
    ASSERT_EQ(mkdir((SnapshotDir() + "/plain").c_str(), 0755), 0);
    ASSERT_EQ(symlink(root_.c_str(), (volume_->root() + "/link").c_str()), 0);
    std::ofstream(root_ + "/file") << "x";
    struct Case {
        std::string path;
        int result;
    };
    // Unlike the directory rule, this follows a link to a subvolume. Keep the missing path as the
    // last row, since the error code checked after the loop is the one it leaves.
    const Case cases[] = {
        {volume_->root(), 1},
        {root_, 1},
        {SnapshotDir() + "/s", 1},
        {SnapshotDir() + "/plain", 0},
        {SnapshotDir(), 0},
        {root_ + "/file", 0},
        {volume_->root() + "/link", 1},  // as the user's stat sees it
        {temp_.path(), 0},
        {root_ + "/missing", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ORVABtrfsIsSubVol(c.path.c_str()), c.result) << c.path;
    }
    EXPECT_EQ(WfmLibGetErr(), kWfmNoSuchFile);
}

// The re-test of a listed entry answers what the full test answers, for
// every kind of entry, mount points too (another btrfs subvolume mounted
// there, and a tmpfs), which it hands to the full test.
TEST_F(BtrfsSnapshotServicesTest, ListedSnapshotTestIsTheFullTest) {
    MakeSnapshot("s");
    MakeSnapshot("bound");
    MakeSnapshot("tmp");
    ASSERT_EQ(mkdir((SnapshotDir() + "/plain").c_str(), 0755), 0);
    ASSERT_EQ(symlink("s", (SnapshotDir() + "/link").c_str()), 0);
    std::ofstream(SnapshotDir() + "/file") << "x";
    // Undoes the mounts even when an ASSERT leaves the test early, and does so before the fixture
    // removes the volume. MNT_DETACH lets that work on a mount still in use.
    struct Unmount {
        std::vector<std::string> points;
        ~Unmount() {
            for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
        }
    } unmount;
    const std::string bound = SnapshotDir() + "/bound";
    // The bind mount shows the root of subvolume "s" at "bound", so the entry is still a snapshot,
    // though now on a mount of its own.
    ASSERT_EQ(mount((SnapshotDir() + "/s").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Noted only once the mount has succeeded, so the cleanup never touches a path that was not
    // mounted.
    unmount.points.push_back(bound);
    const std::string tmp = SnapshotDir() + "/tmp";
    // Covers a real snapshot with a file system that is not btrfs. What is visible at the name
    // decides, so "tmp" must be refused.
    ASSERT_EQ(mount("orva-test", tmp.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
    unmount.points.push_back(tmp);

    std::vector<std::string> names;
    UniqueFd dir;
    ASSERT_EQ(ReadSnapshotNames(CurrentConfig().shares[0], names, dir), 0);
    ASSERT_TRUE(dir.valid());
    // The mount of the #snapshot folder itself, taken once and given to each re-test, so that
    // entries on another mount can be told apart.
    const uint64_t dirMount = MountIdOf(dir.get());
    EXPECT_NE(dirMount, 0u);
    struct Case {
        const char* name;
        bool snapshot;
    };
    const Case cases[] = {{"s", true},     {"bound", true}, {"tmp", false},    {"plain", false},
                          {"link", false}, {"file", false}, {"missing", false}};
    for (const Case& c : cases) {
        // Both start at the opposite of the expected answer, so a call that returns 0 without
        // setting its result fails the test. A missing name also returns 0, with false as the
        // answer.
        bool full = !c.snapshot;
        bool listed = !c.snapshot;
        EXPECT_EQ(IsSnapshotAt(SnapshotBackend::Btrfs, dir.get(), c.name, full), 0) << c.name;
        EXPECT_EQ(IsListedSnapshotAt(SnapshotBackend::Btrfs, dir.get(), dirMount, c.name, listed), 0)
            << c.name;
        EXPECT_EQ(full, c.snapshot) << c.name;
        EXPECT_EQ(listed, c.snapshot) << c.name;
    }
}

}  // namespace
}  // namespace orva
