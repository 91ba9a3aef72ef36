// The tree the ORVA.Files tests run on: a real btrfs volume with one share
// ("photos") as a subvolume, three users (alice rw, bob ro, carol none),
// read-only snapshots taken with `orva snapshot create`, and `orva call`
// for the requests, each run as the asking user by the module itself.
//
// The share holds, owned by alice unless said: docs/a.txt (changed before
// each snapshot but the last), docs/gone.txt (deleted after the first),
// private/ (0700, alice's: bob may not enter), two links that lead out
// (escape -> ../outside.txt, absolute -> the same by its full path) and
// one that stays inside (inside -> docs/a.txt). Snapshots, in name order:
// s1, s2, s3-hidden (hidden), s4, each with the description "desc <name>".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "btrfs_volume.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {

struct FilesUser {
    const char* name;
    uid_t uid;
    gid_t gid;
};
inline constexpr FilesUser kFilesAlice{"alice", 5001, 5001};
inline constexpr FilesUser kFilesBob{"bob", 5002, 5002};
inline constexpr FilesUser kFilesCarol{"carol", 5003, 5003};

// 2021-03-04 05:06:07 UTC; each version of docs/a.txt is a day later.
inline constexpr time_t kFilesFirstMtime = 1614834367;
inline constexpr time_t kFilesDay = 86400;

inline const std::vector<std::string>& FilesSnapshots() {
    static const std::vector<std::string> names = {"s1", "s2", "s3-hidden", "s4"};
    return names;
}

// The configuration of the share "photos" at `share` for the three users:
// alice rw, bob ro, carol none. The tests of `orva call` use it too.
inline Json::Value PhotosConfig(const std::string& stateDir, const std::string& share) {
    Json::Value config;
    config["state_dir"] = stateDir;
    config["modules_dir"] = MODULE_DIR;
    for (const FilesUser& user : {kFilesAlice, kFilesBob, kFilesCarol}) {
        Json::Value entry;
        entry["name"] = user.name;
        entry["uid"] = user.uid;
        entry["gid"] = user.gid;
        config["users"].append(entry);
    }
    Json::Value entry;
    entry["name"] = "photos";
    entry["path"] = share;
    entry["snapshots"] = "btrfs";
    entry["snapshot_browsing"] = true;
    const char* access[][2] = {{"alice", "rw"}, {"bob", "ro"}, {"carol", "none"}};
    for (const auto& grant : access) {
        Json::Value rule;
        rule["user"] = grant[0];
        rule["access"] = grant[1];
        entry["acl"].append(rule);
    }
    config["shares"].append(entry);
    return config;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        root_ = volume_->root();
        share_ = root_ + "/photos";
        config_ = root_ + "/orva.json";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(share_, error)) << error;
        ASSERT_EQ(chmod(share_.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(WriteConfig());
        ASSERT_NO_FATAL_FAILURE(MakeTree());
        ASSERT_NO_FATAL_FAILURE(TakeSnapshots());
    }

    void WriteConfig() {
        ASSERT_TRUE(WriteFile(config_, Compact(PhotosConfig(root_ + "/state", share_))));
    }

    void MakeTree() {
        ASSERT_TRUE(WriteFile(root_ + "/outside.txt", "not shared\n"));
        ASSERT_EQ(mkdir((share_ + "/docs").c_str(), 0755), 0);
        ASSERT_EQ(chown((share_ + "/docs").c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
        ASSERT_EQ(mkdir((share_ + "/private").c_str(), 0700), 0);
        ASSERT_TRUE(AliceFile("/private/secret.txt", "mine\n", kFilesFirstMtime, 0600));
        ASSERT_EQ(chown((share_ + "/private").c_str(), kFilesAlice.uid, kFilesAlice.gid), 0);
        ASSERT_TRUE(AliceFile("/docs/gone.txt", "old\n", kFilesFirstMtime, 0644));
        ASSERT_EQ(symlink("../outside.txt", (share_ + "/escape").c_str()), 0);
        ASSERT_EQ(symlink((root_ + "/outside.txt").c_str(), (share_ + "/absolute").c_str()), 0);
        ASSERT_EQ(symlink("docs/a.txt", (share_ + "/inside").c_str()), 0);
    }

    void TakeSnapshots() {
        for (size_t i = 0; i < FilesSnapshots().size(); ++i) {
            const std::string& name = FilesSnapshots()[i];
            if (i + 1 < FilesSnapshots().size()) {
                ASSERT_TRUE(AliceFile("/docs/a.txt", "version " + std::to_string(i) + "\n",
                                      kFilesFirstMtime + static_cast<time_t>(i) * kFilesDay,
                                      0644));
            }
            if (i == 1) {
                ASSERT_EQ(unlink((share_ + "/docs/gone.txt").c_str()), 0);
            }
            std::vector<std::string> args = {"snapshot", "create", "photos", "--config", config_,
                                             "--name",   name,     "--desc", "desc " + name};
            if (name.find("hidden") != std::string::npos) args.push_back("--hide");
            const CommandResult created = RunOrva(args);
            ASSERT_EQ(created.status, 0) << created.err;
        }
    }

    bool AliceFile(const std::string& relative, const std::string& content, time_t mtime,
                   mode_t mode) {
        const std::string path = share_ + relative;
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        return WriteFile(path, content) && chown(path.c_str(), kFilesAlice.uid, kFilesAlice.gid) == 0 &&
               chmod(path.c_str(), mode) == 0 &&
               utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // One ORVA.Files request as `user`: the answer `orva call` printed,
    // which must be one line and exit 0.
    Json::Value Call(const FilesUser& user, const std::string& method,
                     const Json::Value& params = Json::Value(Json::objectValue)) {
        const CommandResult result = RunOrva({"call", "--config", config_, "--user", user.name,
                                              "ORVA.Files", "1", method, Compact(params)});
        EXPECT_EQ(result.status, 0) << result.err;
        return ParseJson(result.out);
    }

    static Json::Value Path(const std::string& path) {
        Json::Value params(Json::objectValue);
        params["path"] = path;
        return params;
    }

    Json::Value Rollback(const FilesUser& user, const std::string& folder, const std::string& to,
                         const Json::Value& confirm) {
        Json::Value params = Path(folder);
        params["to"] = to;
        if (!confirm.isNull()) params["confirm"] = confirm;
        return Call(user, "rollback", params);
    }

    // The digest of the changes as alice is shown them now.
    std::string Digest(const std::string& folder, const std::string& from) {
        Json::Value params = Path(folder);
        params["from"] = from;
        params["limit"] = 1;
        const Json::Value answer = Call(kFilesAlice, "changes", params);
        EXPECT_EQ(answer["code"], 0) << answer;
        return answer["data"]["digest"].asString();
    }

    std::unique_ptr<BtrfsVolume> volume_;
    std::string root_;
    std::string share_;
    std::string config_;
};

}  // namespace orva::testing
