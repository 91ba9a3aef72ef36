// `orva samba SHARE` as an administrator runs it: the section it prints
// for a btrfs and a directory share (every shadow: setting, valid users
// and read list from the share's acl), the shares it refuses with the
// reason, the warnings for what the view cannot show, and a samba_dir
// holding files of its own, which loses none of them.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <json/json.h>

#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OrvaSambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        share_ = temp_ / "docs";
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        config_["state_dir"] = temp_ / "state";
        config_["samba_dir"] = temp_ / "samba";
        for (const char* name : {"alice", "bob"}) {
            Json::Value user;
            user["name"] = name;
            user["uid"] = name[0] == 'a' ? 5001 : 5002;
            user["gid"] = 5000;
            config_["users"].append(user);
        }
        Json::Value group;
        group["name"] = "team";
        group["gid"] = 5000;
        config_["groups"].append(group);
        Json::Value share;
        share["name"] = "docs";
        share["path"] = share_;
        share["snapshots"] = "directory";
        share["snapshot_browsing"] = true;
        const char* grants[][3] = {
            {"user", "alice", "rw"}, {"user", "bob", "ro"}, {"group", "team", "none"}};
        for (const auto& grant : grants) {
            Json::Value rule;
            rule[grant[0]] = grant[1];
            rule["access"] = grant[2];
            share["acl"].append(rule);
        }
        config_["shares"].append(share);
    }

    // Writes config_ and runs `orva ARGS` on it.
    CommandResult Orva(std::vector<std::string> args) {
        const std::string path = temp_ / "orva.json";
        EXPECT_TRUE(WriteFile(path, Compact(config_)));
        EXPECT_EQ(chmod(path.c_str(), 0600), 0);
        args.insert(args.end(), {"--config", path});
        return RunOrva(args);
    }

    CommandResult Samba() { return Orva({"samba", "docs"}); }

    CommandResult Snapshot(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"snapshot", "create", "docs"};
        all.insert(all.end(), args.begin(), args.end());
        return Orva(all);
    }

    ScratchDir temp_;
    std::string share_;
    Json::Value config_;
};

TEST_F(OrvaSambaTest, PrintsTheSectionWithEveryShadowSettingAndTheAclAsAStart) {
    const CommandResult result = Samba();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = {
        "[docs]\n",
        "   path = " + share_ + "\n",
        // "none" grants no one anything.
        "   valid users = alice bob\n",
        "   read only = no\n",
        "   read list = bob\n",
        // A directory share's snapshots are copies: no btrfs module.
        "   vfs objects = shadow_copy2\n",
        "   shadow:snapdir = " + (temp_ / "samba") + "/docs\n",
        "   shadow:mountpoint = " + share_ + "\n",
        "   shadow:format = %Y-%m-%d_%H.%M.%S\n",
        "   shadow:localtime = no\n",
        "   shadow:sort = desc\n",
        "   veto files = /#snapshot/\n",
        "Samba applies its own access rules, not\n# orva.json's",
    };
    for (const std::string& line : lines) EXPECT_THAT(result.out, HasSubstr(line));
    // The view is there at once, for the section to work once pasted.
    EXPECT_EQ(Entries(temp_ / "samba"), std::vector<std::string>{"docs"});

    config_["shares"][0]["snapshots"] = "btrfs";
    EXPECT_THAT(Samba().out, HasSubstr("   vfs objects = shadow_copy2 btrfs\n"));
}

TEST_F(OrvaSambaTest, RefusesWhatWindowsCouldNotBeOfferedAndSaysWhy) {
    struct Case {
        const char* name;
        const char* key;  // in the share, or the top level with "samba_dir"
        Json::Value value;
        const char* says;
    };
    Json::Value noAccess(Json::arrayValue);
    Json::Value rule;
    rule["user"] = "alice";
    rule["access"] = "none";
    noAccess.append(rule);
    const Case cases[] = {
        {"no samba_dir", "samba_dir", Json::Value(), "samba_dir is not set"},
        {"browsing off", "snapshot_browsing", false, "has snapshot_browsing off"},
        // An empty "valid users" would let every Samba user in.
        {"no one granted", "acl", noAccess, "grants no one access"},
        {"% in the path", "path", share_ + "/100%", "cannot stand in smb.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value saved = config_;
        Json::Value& where = std::string(c.key) == "samba_dir" ? config_ : config_["shares"][0];
        if (c.value.isNull()) {
            where.removeMember(c.key);
        } else {
            where[c.key] = c.value;
        }
        if (std::string(c.key) == "path") mkdir(c.value.asCString(), 0755);
        const CommandResult result = Samba();
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, HasSubstr(c.says));
        config_ = saved;
    }
}

TEST_F(OrvaSambaTest, WarnsOfWhatTheViewCannotShow) {
    // Two snapshots in one second, as the schedule takes one at the time
    // a hand-named one was taken: Samba tells versions by the second.
    config_["shares"][0]["schedule"]["every"] = "1h";
    config_["shares"][0]["schedule"]["keep"]["hourly"] = 1;
    ASSERT_EQ(Samba().status, 0);
    ASSERT_EQ(Snapshot({"--name", "by-hand"}).status, 0);
    const std::string created =
        ParseJson(Orva({"snapshot", "list", "docs", "--json"}).out)[0]["created"].asString();
    const CommandResult scheduled = Orva({"snapshot", "auto", "--now", created});
    ASSERT_EQ(scheduled.status, 0) << scheduled.err;
    ASSERT_NE(scheduled.out, "");
    CommandResult result = Samba();
    EXPECT_EQ(result.status, 0);
    const std::string name =
        ParseJson(Orva({"snapshot", "list", "docs", "--json"}).out)[0]["name"].asString();
    EXPECT_THAT(result.err, HasSubstr("orva: warning: share docs: snapshots " + name +
                                      " and by-hand were both taken at " + created +
                                      ": Samba, which tells versions by the second, is shown " +
                                      name + " only\n"));
    EXPECT_EQ(Entries(temp_ / "samba/docs").size(), 1u);

    // A share root others may write without the sticky bit: no version
    // at all, and which folder to mend.
    ASSERT_EQ(chmod(share_.c_str(), 0777), 0);
    result = Samba();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.err,
                HasSubstr("lets others than root rename " + share_ + "/#snapshot (chmod +t"));
    EXPECT_TRUE(Entries(temp_ / "samba/docs").empty());
    ASSERT_EQ(chmod(share_.c_str(), 01777), 0);
    EXPECT_THAT(Samba().err, Not(HasSubstr("lets others")));
}

// A link on the share's path that others may replace (it lies in a folder
// they write) is not on the way the view's links take.
TEST_F(OrvaSambaTest, TheViewsLinksTakeThePathWithoutTheLinksOnIt) {
    const std::string open = temp_ / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(symlink(share_.c_str(), (open + "/docs").c_str()), 0);
    config_["shares"][0]["path"] = open + "/docs";
    const CommandResult taken = Snapshot({"--name", "s1"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    const std::string view = temp_ / "samba/docs";
    const std::vector<std::string> names = Entries(view);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(LinkTarget(view + "/" + names[0]), share_ + "/#snapshot/s1");
}

// The view of a share taken out of the configuration goes at the next
// timer run; a folder there that is more than links stays, and is told.
TEST_F(OrvaSambaTest, AShareNoLongerConfiguredLeavesNoViewBehind) {
    const std::string samba = temp_ / "samba";
    ASSERT_EQ(Samba().status, 0);
    ASSERT_EQ(mkdir((samba + "/gone").c_str(), 0755), 0);
    ASSERT_EQ(
        symlink((share_ + "/#snapshot/s1").c_str(), (samba + "/gone/2026-01-10_10.00.00").c_str()),
        0);
    ASSERT_EQ(mkdir((samba + "/notes").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(samba + "/notes/todo.txt", "mine\n"));
    ASSERT_EQ(symlink("todo.txt", (samba + "/notes/latest").c_str()), 0);

    const CommandResult run = Orva({"snapshot", "auto"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("share notes, no longer configured: " + samba +
                                   "/notes is more than a folder of links to snapshots"));
    EXPECT_EQ(Entries(samba), (std::vector<std::string>{"docs", "notes"}));
    EXPECT_EQ(Entries(samba + "/notes"), (std::vector<std::string>{"latest", "todo.txt"}));
}

TEST_F(OrvaSambaTest, ASambaDirWithFilesOfItsOwnLosesNone) {
    const std::string own = temp_ / "samba";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((own + "/docs").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(own + "/docs/notes.txt", "mine\n"));
    ASSERT_EQ(Snapshot({"--name", "s1"}).status, 1);  // taken, but the view could not follow
    const CommandResult result = Samba();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("holds more than links to snapshots"));
    EXPECT_EQ(ReadFile(own + "/docs/notes.txt"), "mine\n");
}

}  // namespace
}  // namespace orva::testing
