// Windows' "Previous Versions" through Debian's smbd and vfs_shadow_copy2,
// set up from `orva samba`, on a real btrfs share: smbclient is offered
// exactly the snapshots that ORVA.Files shows, under the times they were
// taken, and follows every change of them; a copy made on the server from
// a version shares its blocks; and a user who writes the share's root
// cannot make a version lead out of the share.
#include <fcntl.h>
#include <grp.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "btrfs_volume.h"
#include "run_orva.h"
#include "samba_server.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr uid_t kNobody = 65534;

// "@GMT-YYYY.MM.DD-HH.MM.SS", as smbclient names the version of `when`.
std::string Gmt(time_t when) {
    char text[64];
    tm parts{};
    gmtime_r(&when, &parts);
    strftime(text, sizeof text, "@GMT-%Y.%m.%d-%H.%M.%S", &parts);
    return text;
}

// When the subvolume at `path` was made, as btrfs has it (its otime).
time_t Otime(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    btrfs_ioctl_get_subvol_info_args info{};
    const bool ok = fd >= 0 && ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) == 0;
    if (fd >= 0) close(fd);
    return ok ? static_cast<time_t>(info.otime.sec) : 0;
}

// The physical place of the file's first extent, and whether the file
// system says it is shared.
struct FirstExtent {
    unsigned long long physical = 0;
    bool shared = false;
};

FirstExtent FirstExtentOf(const std::string& path) {
    FirstExtent extent;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return extent;
    // The request and room for one extent after it, as the kernel reads it.
    alignas(fiemap) char buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* request = reinterpret_cast<fiemap*>(buffer);
    request->fm_length = FIEMAP_MAX_OFFSET;
    request->fm_flags = FIEMAP_FLAG_SYNC;
    request->fm_extent_count = 1;
    if (ioctl(fd, FS_IOC_FIEMAP, request) == 0 && request->fm_mapped_extents == 1) {
        extent.physical = request->fm_extents[0].fe_physical;
        extent.shared = (request->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    }
    close(fd);
    return extent;
}

class SambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVA_REQUIRE_SAMBA_OR_SKIP();
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        ASSERT_TRUE(temp_.ok());
        share_ = volume_->root() + "/docs";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(share_, error)) << error;
        // Its users write its root; the sticky bit keeps each entry there
        // its owner's to rename, "#snapshot" root's.
        ASSERT_EQ(chmod(share_.c_str(), 01777), 0);
        config_ = temp_ / "orva.json";
        Json::Value config;
        config["state_dir"] = temp_ / "state";
        config["modules_dir"] = MODULE_DIR;
        config["samba_dir"] = temp_ / "samba";
        Json::Value user;
        user["name"] = "nobody";
        user["uid"] = kNobody;
        user["gid"] = kNobody;
        config["users"].append(user);
        Json::Value share;
        share["name"] = "docs";
        share["path"] = share_;
        share["snapshot_browsing"] = true;
        Json::Value grant;
        grant["user"] = "nobody";
        grant["access"] = "rw";
        share["acl"].append(grant);
        share["schedule"]["every"] = "1h";
        share["schedule"]["keep"]["hourly"] = 1;
        config["shares"].append(share);
        ASSERT_TRUE(WriteFile(config_, Compact(config)));
        ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
    }

    void Orva(std::vector<std::string> args) {
        args.insert(args.end(), {"--config", config_});
        const CommandResult result = RunOrva(args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // The file a.txt of the share, nobody's, holding `content`.
    void Write(const std::string& content) {
        const std::string path = share_ + "/a.txt";
        ASSERT_TRUE(WriteFile(path, content));
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }

    // smbd serving the share as `orva samba` has it.
    void StartSamba() {
        const CommandResult section = RunOrva({"samba", "docs", "--config", config_});
        ASSERT_EQ(section.status, 0) << section.err;
        std::string reason;
        samba_ = SambaServer::Start(section.out + "   guest ok = yes\n", reason);
        ASSERT_TRUE(samba_) << reason;
    }

    // Each snapshot ORVA.Files names among the versions of a.txt, as nobody,
    // with the "@GMT-" name its time gives it.
    std::map<std::string, std::string> WebVersions() {
        const CommandResult result =
            RunOrva({"call", "--config", config_, "--user", "nobody", "ORVA.Files", "1", "versions",
                     R"({"path": "/docs/a.txt"})"});
        EXPECT_EQ(result.status, 0) << result.err;
        const Json::Value answer = ParseJson(result.out);
        std::map<std::string, std::string> named;
        for (const Json::Value& version : answer["data"]["versions"]) {
            for (const Json::Value& snapshot : version["snapshots"]) {
                const std::string name = snapshot["name"].asString();
                const time_t created = snapshot["created"].asInt64();
                named[created != 0 ? Gmt(created) : Gmt(Otime(Snapshot(name)))] = name;
            }
        }
        return named;
    }

    std::set<std::string> SambaVersions() {
        const std::vector<std::string> versions = samba_->Versions("docs", "a.txt");
        return {versions.begin(), versions.end()};
    }

    // What smbclient fetches of `path`; nullopt-like "" with `got` false
    // when it fetches nothing.
    std::string Fetch(const std::string& path, bool& got) {
        const std::string local = temp_ / "fetched";
        unlink(local.c_str());
        samba_->Client("docs", "get \"" + path + "\" \"" + local + "\"");
        got = access(local.c_str(), F_OK) == 0;
        return ReadFile(local);
    }

    std::string Snapshot(const std::string& name) const { return share_ + "/#snapshot/" + name; }

    // Waits for the clock's next second, so that two snapshots taken
    // around it are told apart by the second, as Samba tells them.
    static void NextSecond() {
        const time_t now = std::time(nullptr);
        while (std::time(nullptr) == now) usleep(10 * 1000);
    }

    ScratchDir temp_;
    std::unique_ptr<BtrfsVolume> volume_;
    std::unique_ptr<SambaServer> samba_;
    std::string share_;
    std::string config_;
};

TEST_F(SambaTest, OffersExactlyTheSnapshotsTheWebPageShowsUnderTheirTimes) {
    const std::vector<std::string> contents = {"scheduled\n", "hand-named\n", "hidden\n",
                                               "outside orva\n"};
    ASSERT_NO_FATAL_FAILURE(Write(contents[0]));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z"}));
    ASSERT_NO_FATAL_FAILURE(Write(contents[1]));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "create", "docs", "--name", "before-upgrade"}));
    ASSERT_NO_FATAL_FAILURE(Write(contents[2]));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "create", "docs", "--name", "secret", "--hide"}));
    NextSecond();
    // Taken outside orva: no stored time, shown under its own (btrfs
    // otime) from the timer's next run.
    ASSERT_NO_FATAL_FAILURE(Write(contents[3]));
    const CommandResult byHand = RunProgram(
        "/usr/bin/btrfs", {"-q", "subvolume", "snapshot", "-r", share_, Snapshot("by-hand")});
    ASSERT_EQ(byHand.status, 0) << byHand.err;
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:30:00Z"}));
    ASSERT_NO_FATAL_FAILURE(Write("live\n"));
    ASSERT_NO_FATAL_FAILURE(StartSamba());

    const std::map<std::string, std::string> web = WebVersions();
    std::set<std::string> expected;
    for (const auto& [gmt, name] : web) expected.insert(gmt);
    EXPECT_EQ(SambaVersions(), expected);
    std::set<std::string> names;
    for (const auto& [gmt, name] : web) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"2026-01-10_10.00.00", "before-upgrade", "by-hand"}));
    EXPECT_EQ(web.count(Gmt(1768039200)), 1u);  // 2026-01-10 10:00:00 UTC, whatever the zone

    // Each version reads the bytes its snapshot holds.
    const std::map<std::string, std::string> held = {{"2026-01-10_10.00.00", contents[0]},
                                                     {"before-upgrade", contents[1]},
                                                     {"by-hand", contents[3]}};
    for (const auto& [gmt, name] : web) {
        bool got = false;
        EXPECT_EQ(Fetch(gmt + "/a.txt", got), held.at(name)) << name;
        EXPECT_TRUE(got) << name;
    }
    // The snapshots' own folder is out of sight.
    const CommandResult listing = samba_->Client("docs", "ls");
    EXPECT_EQ(listing.out.find("#snapshot"), std::string::npos) << listing.out;
}

TEST_F(SambaTest, FollowsEveryShowHideAndRemoval) {
    ASSERT_NO_FATAL_FAILURE(Write("one\n"));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z"}));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "create", "docs", "--name", "secret", "--hide"}));
    ASSERT_NO_FATAL_FAILURE(StartSamba());
    const std::string ten = Gmt(1768039200);
    const std::string eleven = Gmt(1768039200 + 3600);
    EXPECT_EQ(SambaVersions(), std::set<std::string>{ten});

    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "set", "docs", "secret", "--show"}));
    const std::map<std::string, std::string> shown = WebVersions();
    ASSERT_EQ(shown.size(), 2u);
    std::set<std::string> both;
    for (const auto& [gmt, name] : shown) both.insert(gmt);
    EXPECT_EQ(SambaVersions(), both);

    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "set", "docs", "secret", "--hide"}));
    EXPECT_EQ(SambaVersions(), std::set<std::string>{ten});

    // The schedule's next slot takes 11:00 and removes 10:00 (keep 1 hourly).
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T11:00:00Z"}));
    EXPECT_EQ(SambaVersions(), std::set<std::string>{eleven});

    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "delete", "docs", "2026-01-10_11.00.00"}));
    EXPECT_TRUE(SambaVersions().empty());
}

TEST_F(SambaTest, ACopyMadeOnTheServerFromAVersionSharesItsBlocks) {
    ASSERT_NO_FATAL_FAILURE(Write(std::string(1 << 20, 'v')));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z"}));
    ASSERT_NO_FATAL_FAILURE(Write("changed since\n"));
    ASSERT_NO_FATAL_FAILURE(StartSamba());

    const CommandResult copied =
        samba_->Client("docs", "scopy \"" + Gmt(1768039200) + "/a.txt\" restored.txt");
    ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
    const std::string restored = share_ + "/restored.txt";
    EXPECT_EQ(ReadFile(restored), std::string(1 << 20, 'v'));
    const FirstExtent copy = FirstExtentOf(restored);
    const FirstExtent version = FirstExtentOf(Snapshot("2026-01-10_10.00.00") + "/a.txt");
    EXPECT_TRUE(copy.shared);
    EXPECT_NE(copy.physical, 0u);
    EXPECT_EQ(copy.physical, version.physical);
}

// The swap a user who writes the share's root would try: "#snapshot"
// renamed away and a folder of links to /etc put in its place. With the
// sticky bit the rename is refused; without it the share's view is empty,
// so that Samba follows nothing through the swap.
TEST_F(SambaTest, ASwappedSnapshotFolderServesNothingFromOutsideTheShare) {
    ASSERT_NO_FATAL_FAILURE(Write("one\n"));
    ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:00:00Z"}));
    ASSERT_NO_FATAL_FAILURE(StartSamba());
    const std::string version = Gmt(1768039200);
    const struct {
        mode_t root;
        bool swapped;       // the user's rename goes through
        bool versionShown;  // Samba still offers the version
    } cases[] = {{01777, false, true}, {0777, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        ASSERT_EQ(chmod(share_.c_str(), c.root), 0);
        ASSERT_NO_FATAL_FAILURE(Orva({"snapshot", "auto", "--now", "2026-01-10T10:30:00Z"}));
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                _exit(100);
            }
            const std::string dir = share_ + "/#snapshot";
            if (rename(dir.c_str(), (share_ + "/moved").c_str()) != 0)
                _exit(errno == EPERM ? 1 : 101);
            if (mkdir(dir.c_str(), 0755) != 0 ||
                symlink("/etc", (dir + "/2026-01-10_10.00.00").c_str()) != 0) {
                _exit(102);
            }
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.swapped ? 0 : 1);
        // Right after the swap, and after the timer's next run with it in place.
        for (const bool timerRan : {false, true}) {
            SCOPED_TRACE(timerRan ? "after the timer's run" : "right after the swap");
            if (timerRan) {
                RunOrva({"snapshot", "auto", "--now", "2026-01-10T10:40:00Z", "--config", config_});
            }
            for (const char* outside : {"passwd", "hostname"}) {
                bool got = true;
                Fetch(version + "/" + outside, got);
                EXPECT_FALSE(got) << outside;
            }
            bool got = false;
            const std::string held = Fetch(version + "/a.txt", got);
            EXPECT_EQ(got, c.versionShown);
            if (c.versionShown) {
                EXPECT_EQ(held, "one\n");
            }
            EXPECT_EQ(SambaVersions().empty(), !c.versionShown);
        }
    }
}

// A "directory" share (copies in place of btrfs snapshots, on any file
// system) is offered the same way.
TEST(SambaDirectoryShareTest, IsOfferedTheSameWay) {
    ORVA_REQUIRE_SAMBA_OR_SKIP();
    ScratchDir temp;
    ASSERT_TRUE(temp.ok());
    const std::string share = temp / "docs";
    ASSERT_EQ(mkdir(share.c_str(), 01777), 0);
    ASSERT_EQ(chmod(share.c_str(), 01777), 0);
    ASSERT_TRUE(WriteFile(share + "/a.txt", "first\n"));
    const std::string config = temp / "orva.json";
    ASSERT_TRUE(WriteFile(config, R"({"state_dir": ")" + (temp / "state") + R"(", "samba_dir": ")" +
                                      (temp / "samba") +
                                      R"(", "shares": [{"name": "docs", "path": ")" + share +
                                      R"(", "snapshots": "directory", "snapshot_browsing": true,
                                      "acl": [{"user": "nobody", "access": "ro"}]}],
                                      "users": [{"name": "nobody", "uid": 65534, "gid": 65534}]})"));
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    const CommandResult taken = RunOrva({"snapshot", "create", "docs", "--config", config});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_TRUE(WriteFile(share + "/a.txt", "second\n"));
    const CommandResult listed =
        RunOrva({"snapshot", "list", "docs", "--json", "--config", config});
    const Json::Value snapshots = ParseJson(listed.out);
    tm parts{};
    ASSERT_NE(strptime(snapshots[0]["created"].asCString(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
    const std::string version = Gmt(timegm(&parts));

    const CommandResult section = RunOrva({"samba", "docs", "--config", config});
    ASSERT_EQ(section.status, 0) << section.err;
    std::string reason;
    const std::unique_ptr<SambaServer> samba =
        SambaServer::Start(section.out + "   guest ok = yes\n", reason);
    ASSERT_TRUE(samba) << reason;
    EXPECT_EQ(samba->Versions("docs", "a.txt"), std::vector<std::string>{version});
    const std::string local = temp / "fetched";
    samba->Client("docs", "get \"" + version + "/a.txt\" \"" + local + "\"");
    EXPECT_EQ(ReadFile(local), "first\n");
}

}  // namespace
}  // namespace orva::testing
