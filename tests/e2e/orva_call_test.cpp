// The `orva` binary end to end, with the real module, on a real btrfs
// volume: snapshots taken with `orva snapshot create`, then the three
// methods through `orva call`, each answer compared with what stat(2) of
// the snapshot copies, run as the asking user, and the stored attributes
// say. The child runs in a fixed time zone, so that "mtime" is known text.
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btrfs_volume.h"
#include "files_fixture.h"
#include "run_orva.h"
#include "scratch.h"

extern char** environ;

using orva::testing::Compact;
using orva::testing::ParseJson;
using orva::testing::ReadAll;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kApi[] = "ORVA.Quillbay.Snapshot";

// The child's time zone, a POSIX rule that needs no zone files: local time
// is UTC + 3 hours.
constexpr char kTimeZone[] = "TZ=XST-3";
constexpr time_t kZoneOffset = 3 * 3600;

// 2021-03-04 05:06:07 UTC; each version of a file is a day later.
constexpr time_t kFirstMtime = 1614834367;
constexpr time_t kDay = 86400;

struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
};
constexpr User kAlice{"alice", 5001, 5001};
constexpr User kBob{"bob", 5002, 5002};
constexpr User kCarol{"carol", 5003, 5003};  // access "none"

struct Snapshot {
    std::string name;
    std::string desc;
    bool hide;
};

// A description longer than any the module reads, so that its answer must
// be the first 255 bytes: ASCII, so that the cut is at a character.
std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// In name order; a.txt changes before each of them but the last.
const std::vector<Snapshot>& Plan() {
    static const std::vector<Snapshot> plan = {
        {"s1-empty", "", false},
        {"s2-one", "1", false},
        {"s3-hidden", "f\u00fcr sp\u00e4ter", true},  // UTF-8 comes back as UTF-8
        {"s4-255", Text(255), false},
        {"s5-300", Text(300), false},
    };
    return plan;
}

std::string Shown(const std::string& desc) { return desc.substr(0, 255); }

// Whether `text` is UTF-8, as the C library's converter judges it: a check
// that owes nothing to the host's own.
bool IsUtf8(const std::string& text) {
    const iconv_t converter = iconv_open("UTF-8", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::string out(text.size(), '\0');
    char* from = in.data();
    char* to = out.data();
    size_t left = in.size();
    size_t room = out.size();
    const bool valid = iconv(converter, &from, &left, &to, &room) != static_cast<size_t>(-1);
    iconv_close(converter);
    return valid && left == 0;
}

// `orva` with the fixed time zone.
orva::testing::CommandResult RunOrva(const std::vector<std::string>& args,
                                     const std::string& input = "") {
    return orva::testing::RunOrva(args, input, {kTimeZone});
}

// What ctime(3) says of `t` in the child's time zone.
std::string CtimeInZone(time_t t) {
    const time_t local = t + kZoneOffset;
    struct tm parts;
    gmtime_r(&local, &parts);
    char text[32];
    return asctime_r(&parts, text);
}

Json::Value Params(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    return params;
}

bool SetMtime(const std::string& path, time_t mtime) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

class OrvaCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        const std::string root = volume_->root();
        share_ = root + "/photos";
        config_ = root + "/orva.json";
        std::string error;
        ASSERT_TRUE(orva::testing::BtrfsVolume::CreateSubvolume(share_, error)) << error;
        ASSERT_EQ(chmod(share_.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(WriteConfig(root + "/state"));
        ASSERT_NO_FATAL_FAILURE(MakeTreeAndSnapshots(root));
    }

    void WriteConfig(const std::string& stateDir) {
        ASSERT_TRUE(orva::testing::WriteFile(
            config_, Compact(orva::testing::PhotosConfig(stateDir, share_))));
    }

    // Owned by alice: a.txt, changed before every snapshot but the last;
    // gone.txt, deleted after the first; new.txt, made after the first;
    // private/secret.txt in a folder bob may not enter. Two links lead out
    // of the share: a relative one and an absolute one.
    void MakeTreeAndSnapshots(const std::string& root) {
        ASSERT_TRUE(orva::testing::WriteFile(root + "/outside.txt", "not shared\n"));
        ASSERT_EQ(mkdir((share_ + "/private").c_str(), 0700), 0);
        ASSERT_TRUE(AliceFile("/gone.txt", "old\n", kFirstMtime, 0644));
        ASSERT_TRUE(AliceFile("/private/secret.txt", "mine\n", kFirstMtime, 0600));
        ASSERT_EQ(chown((share_ + "/private").c_str(), kAlice.uid, kAlice.gid), 0);
        ASSERT_EQ(symlink("../outside.txt", (share_ + "/escape").c_str()), 0);
        ASSERT_EQ(symlink((root + "/outside.txt").c_str(), (share_ + "/absolute").c_str()), 0);
        for (size_t i = 0; i < Plan().size(); ++i) {
            const Snapshot& snapshot = Plan()[i];
            if (i + 1 < Plan().size()) {
                ASSERT_TRUE(AliceFile("/a.txt", "version " + std::to_string(i) + "\n",
                                      kFirstMtime + static_cast<time_t>(i) * kDay, 0644));
            }
            if (i == 1) {
                ASSERT_EQ(unlink((share_ + "/gone.txt").c_str()), 0);
                ASSERT_TRUE(AliceFile("/new.txt", "new\n", kFirstMtime + 7 * kDay, 0644));
            }
            std::vector<std::string> args = {"snapshot",    "create", "photos",
                                             "--config",    config_,  "--name",
                                             snapshot.name, "--desc", snapshot.desc};
            if (snapshot.hide) args.push_back("--hide");
            const orva::testing::CommandResult created = RunOrva(args);
            ASSERT_EQ(created.status, 0) << created.err;
            ASSERT_EQ(created.out, snapshot.name + "\n");
            ASSERT_EQ(created.err, "");
        }
    }

    bool AliceFile(const std::string& relative, const std::string& content, time_t mtime,
                   mode_t mode) {
        const std::string path = share_ + relative;
        return orva::testing::WriteFile(path, content) &&
               chown(path.c_str(), kAlice.uid, kAlice.gid) == 0 && chmod(path.c_str(), mode) == 0 &&
               SetMtime(path, mtime);
    }

    orva::testing::CommandResult Call(const User& user, int version, const std::string& method,
                                      const Json::Value& params) {
        return RunOrva({"call", "--config", config_, "--user", user.name, kApi,
                        std::to_string(version), method, Compact(params)});
    }

    // The answer `orva call` printed; fails the test unless it printed
    // exactly one line and exited 0.
    Json::Value Answer(const orva::testing::CommandResult& result) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(!result.out.empty() && result.out.find('\n') == result.out.size() - 1)
            << result.out;
        return ParseJson(result.out);
    }

    // The history `user` may see of `relative` (below the share root), as
    // stat(2) run with the user's own ids finds it: nothing when the live
    // item cannot be reached, else one entry per visible snapshot whose copy
    // can. Computed in a child that becomes the user for good.
    Json::Value ExpectedHistory(const User& user, const std::string& relative) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return Json::Value("pipe failed");
        const pid_t child = fork();
        if (child == 0) {
            close(pipefd[0]);
            const gid_t groups[] = {user.gid};
            if (setgroups(1, groups) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0) {
                _exit(1);
            }
            Json::Value history;
            struct stat st;
            if (stat((share_ + relative).c_str(), &st) == 0) {
                for (const Snapshot& snapshot : Plan()) {
                    const std::string copy = share_ + "/#snapshot/" + snapshot.name + relative;
                    if (snapshot.hide || stat(copy.c_str(), &st) != 0) continue;
                    Json::Value item;
                    item["mtime"] = CtimeInZone(st.st_mtime);
                    item["stime"] = snapshot.name;
                    history["items"].append(item);
                }
            }
            const std::string text = Compact(history);
            const bool written =
                write(pipefd[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(written ? 0 : 1);
        }
        close(pipefd[1]);
        const std::string text = ReadAll(pipefd[0]);
        close(pipefd[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Json::Value("child failed");
        return ParseJson(text);
    }

    std::unique_ptr<orva::testing::BtrfsVolume> volume_;
    std::string share_;
    std::string config_;
};

TEST_F(OrvaCallTest, HistoryHoldsWhatTheUsersOwnStatFindsInEachVisibleSnapshot) {
    struct Case {
        const User& user;
        std::string path;
        std::string relative;  // what stat(2) is asked about
        size_t entries;        // how many snapshots hold it for the user
    };
    const Case cases[] = {
        {kAlice, "/photos/a.txt", "/a.txt", 4},  // every visible snapshot
        {kAlice, "/photos//a.txt", "/a.txt", 4},
        {kAlice, "/photos/new.txt", "/new.txt", 3},    // made after the first
        {kAlice, "/photos/gone.txt", "/gone.txt", 0},  // no live item: null
        {kAlice, "/photos", "", 4},                    // the share root itself
        {kAlice, "/photos/private/secret.txt", "/private/secret.txt", 4},
        {kBob, "/photos/private/secret.txt", "/private/secret.txt", 0},
        {kBob, "/photos/a.txt", "/a.txt", 4},
    };
    for (const Case& c : cases) {
        const Json::Value expected = ExpectedHistory(c.user, c.relative);
        ASSERT_EQ(expected["items"].size(), c.entries) << c.path << ": " << Compact(expected);
        for (const int version : {1, 2}) {
            SCOPED_TRACE(std::string(c.user.name) + " " + c.path + " v" + std::to_string(version));
            const Json::Value answer = Answer(Call(c.user, version, "history", Params(c.path)));
            EXPECT_EQ(answer["code"], 0);
            EXPECT_EQ(answer["data"], expected) << Compact(answer);
        }
    }
    // The copies really differ: a.txt has one mtime per version.
    const Json::Value history = ExpectedHistory(kAlice, "/a.txt");
    EXPECT_EQ(history["items"][0]["mtime"], CtimeInZone(kFirstMtime));
    EXPECT_EQ(history["items"][2]["mtime"], CtimeInZone(kFirstMtime + 3 * kDay));
    EXPECT_EQ(history["items"][3]["mtime"], CtimeInZone(kFirstMtime + 3 * kDay));
}

TEST_F(OrvaCallTest, ListAndDescAnswerTheStoredAttributes) {
    // What the store holds, as `orva snapshot list --all --json` shows it:
    // every description whole, the hidden flag as given.
    const orva::testing::CommandResult stored =
        RunOrva({"snapshot", "list", "photos", "--all", "--json", "--config", config_});
    ASSERT_EQ(stored.status, 0) << stored.err;
    const Json::Value all = ParseJson(stored.out);
    ASSERT_EQ(all.size(), Plan().size()) << stored.out;
    Json::Value visible(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
        const Snapshot& snapshot = Plan()[i];
        EXPECT_EQ(all[i]["name"], snapshot.name);
        EXPECT_EQ(all[i]["desc"], snapshot.desc);
        EXPECT_EQ(all[i]["hide"], snapshot.hide);
        EXPECT_EQ(all[i]["created"].asString().size(), 20u) << all[i]["created"];
        if (snapshot.hide) continue;
        Json::Value item;
        item["time"] = snapshot.name;
        item["desc"] = Shown(snapshot.desc);
        visible.append(item);
    }
    // Without --all the table leaves the hidden snapshot out.
    const orva::testing::CommandResult table =
        RunOrva({"snapshot", "list", "photos", "--config", config_});
    EXPECT_EQ(table.status, 0);
    EXPECT_THAT(table.out, StartsWith("NAME "));
    EXPECT_THAT(table.out, HasSubstr("s2-one "));
    EXPECT_THAT(table.out, Not(HasSubstr("s3-hidden")));

    Json::Value list;
    list["items"] = visible;
    Json::Value listParams = Params("/photos");
    listParams["real_path"] = share_;
    for (const User& user : {kAlice, kBob}) {
        for (const int version : {1, 2}) {
            SCOPED_TRACE(std::string(user.name) + " v" + std::to_string(version));
            const Json::Value answer = Answer(Call(user, version, "list", listParams));
            EXPECT_EQ(answer["code"], 0);
            EXPECT_EQ(answer["data"], list) << Compact(answer);

            // "desc" names one snapshot, hidden or not; the line is compact
            // JSON with UTF-8 unescaped.
            for (const Snapshot& snapshot : Plan()) {
                Json::Value expected;
                expected["code"] = 0;
                expected["data"]["desc"] = Shown(snapshot.desc);
                const orva::testing::CommandResult desc =
                    Call(user, version, "desc", Params("/photos/#snapshot/" + snapshot.name));
                EXPECT_EQ(desc.out, Compact(expected) + "\n") << snapshot.name;
                EXPECT_EQ(desc.status, 0) << desc.err;
            }
        }
    }
}

// Requests that must not reach a file: refused, or answered with nothing.
TEST_F(OrvaCallTest, RefusesUsersAndPathsThatMayNotReachFiles) {
    Json::Value listParams = Params("/photos");
    listParams["real_path"] = share_;
    Json::Value unknownShareList = Params("/elsewhere");
    unknownShareList["real_path"] = share_;
    Json::Value typed(Json::objectValue);
    typed["path"] = 5;
    const auto refusal = [](const char* name, const char* reason) {
        Json::Value data;
        data["name"] = name;
        data["reason"] = reason;
        return data;
    };
    struct Case {
        const User& user;
        std::string method;
        Json::Value params;
        int code;
        Json::Value data;
    };
    const Case cases[] = {
        // A user with access "none" may list nothing.
        {kCarol, "list", listParams, 407, Json::Value()},
        {kCarol, "history", Params("/photos/a.txt"), 407, Json::Value()},
        {kCarol, "desc", Params("/photos/#snapshot/s2-one"), 407, Json::Value()},
        // The privilege check reads the path first: "..", an unknown share.
        {kAlice, "history", Params("/photos/../photos/a.txt"), 407, Json::Value()},
        {kAlice, "desc", Params("/photos/#snapshot/../#snapshot/s2-one"), 407, Json::Value()},
        {kAlice, "history", Params("/elsewhere/a.txt"), 407, Json::Value()},
        {kAlice, "list", unknownShareList, 407, Json::Value()},
        // A snapshot's copy has no history of its own.
        {kAlice, "history", Params("/photos/#snapshot/s2-one/a.txt"), 400, Json::Value()},
        // Links out of the share count as absent.
        {kAlice, "history", Params("/photos/escape"), 0, Json::Value()},
        {kAlice, "history", Params("/photos/absolute"), 0, Json::Value()},
        // "desc" wants a snapshot.
        {kAlice, "desc", Params("/photos/#snapshot/s9-none"), 400, Json::Value()},
        {kAlice, "desc", Params("/photos/a.txt"), 400, Json::Value()},
        // Parameters of the wrong type or missing: the check's refusal.
        {kAlice, "history", typed, 120, refusal("path", "type")},
        {kAlice, "desc", Json::Value(Json::objectValue), 120, refusal("path", "required")},
        {kAlice, "list", Params("/photos"), 120, refusal("real_path", "required")},
    };
    for (const Case& c : cases) {
        for (const int version : {1, 2}) {
            SCOPED_TRACE(std::string(c.user.name) + " " + c.method + " " + Compact(c.params) +
                         " v" + std::to_string(version));
            Json::Value expected;
            expected["code"] = c.code;
            expected["data"] = c.data;
            const orva::testing::CommandResult result = Call(c.user, version, c.method, c.params);
            EXPECT_EQ(result.out, Compact(expected) + "\n") << result.err;
            EXPECT_EQ(result.status, 0);
        }
    }
    // The module's log lines reach stderr.
    EXPECT_THAT(Call(kCarol, 1, "history", Params("/photos/a.txt")).err,
                HasSubstr(" No privilege to list path /photos/a.txt\n"));
}

// What no table row serves, and arguments `orva call` cannot use: exit 2,
// nothing on stdout, one line on stderr that says what is wrong.
TEST_F(OrvaCallTest, ExitsTwoForWhatNoRowServes) {
    const std::string path = Compact(Params("/photos/a.txt"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--user", "alice", kApi, "1", "frobnicate", path},
         "orva: the API \"ORVA.Quillbay.Snapshot\" version 1 has no method \"frobnicate\"\n"},
        {{"--user", "alice", kApi, "3", "history", path},
         "orva: the API \"ORVA.Quillbay.Snapshot\" is not served in version 3\n"},
        {{"--user", "alice", "ORVA.Nothing", "1", "history", path},
         "orva: no loaded module serves the API \"ORVA.Nothing\"\n"},
        {{"--user", "alice", kApi, "one", "history", path},
         "orva: VERSION must be an integer, not \"one\"\n"},
        {{"--user", "alice", kApi, "1", "history", "[\"/photos\"]"},
         "orva: PARAMS_JSON must be a JSON object, like {\"path\":\"/share/file\"}\n"},
        {{"--user", "dave", kApi, "1", "history", path},
         "orva: " + config_ + ": no user \"dave\"\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"call", "--config", config_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const orva::testing::CommandResult result = RunOrva(args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
    }
}

// Whatever bytes a description or a snapshot's name holds, every answer
// is UTF-8: a cut falls between characters, and bytes that are not UTF-8
// read as U+FFFD.
TEST_F(OrvaCallTest, AnswersAreUtf8WhateverBytesAreStored) {
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // 400 bytes of "é"
    const std::string latin1 = "caf\xE9";
    const std::string mended = "caf\xEF\xBF\xBD";
    for (const auto& [name, desc] : {std::pair{std::string("u-accents"), accents},
                                     std::pair{latin1, std::string("\xFF ok")}}) {
        const orva::testing::CommandResult created = RunOrva(
            {"snapshot", "create", "photos", "--config", config_, "--name", name, "--desc", desc});
        ASSERT_EQ(created.status, 0) << created.err;
    }
    const std::string kept = accents.substr(0, 254);  // 127 whole characters

    Json::Value listParams = Params("/photos");
    listParams["real_path"] = share_;
    const orva::testing::CommandResult list = Call(kAlice, 1, "list", listParams);
    EXPECT_TRUE(IsUtf8(list.out)) << list.out;
    std::map<std::string, std::string> descs;
    const Json::Value listed = Answer(list);
    for (const Json::Value& item : listed["data"]["items"]) {
        descs[item["time"].asString()] = item["desc"].asString();
    }
    EXPECT_EQ(descs["u-accents"], kept);
    EXPECT_EQ(descs[mended], "\xEF\xBF\xBD ok");

    for (const auto& [name, shown] : {std::pair{std::string("u-accents"), kept},
                                      std::pair{latin1, std::string("\xEF\xBF\xBD ok")}}) {
        const orva::testing::CommandResult desc =
            Call(kAlice, 2, "desc", Params("/photos/#snapshot/" + name));
        EXPECT_TRUE(IsUtf8(desc.out)) << desc.out;
        EXPECT_EQ(Answer(desc)["data"]["desc"], shown);
    }

    const orva::testing::CommandResult history =
        Call(kAlice, 1, "history", Params("/photos/a.txt"));
    EXPECT_TRUE(IsUtf8(history.out)) << history.out;
    std::vector<std::string> stimes;
    const Json::Value versions = Answer(history);
    for (const Json::Value& item : versions["data"]["items"]) {
        stimes.push_back(item["stime"].asString());
    }
    EXPECT_THAT(stimes, ::testing::Contains(mended));
}

// The administrator's changes show in the module's answers at once; every
// refused change is one line and a non-zero exit.
TEST_F(OrvaCallTest, SnapshotCommandsChangeWhatTheModuleAnswers) {
    struct Change {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Change changes[] = {
        {{"set", "photos", "s2-one", "--desc", "changed", "--hide"}, 0, ""},
        {{"set", "photos", "s3-hidden", "--show"}, 0, ""},
        {{"delete", "photos", "s4-255"}, 0, ""},
        {{"delete", "photos", "s4-255"}, 1, "orva: share photos has no snapshot \"s4-255\"\n"},
        {{"set", "elsewhere", "s2-one", "--show"},
         2,
         "orva: " + config_ + ": no share \"elsewhere\"\n"},
        {{"set", "photos", "s2-one", "--hide", "--show"},
         2,
         "orva: snapshot set: --hide and --show exclude each other\n"},
        {{"create", "photos", "--name", "s1-empty"},
         1,
         "orva: share photos already has a snapshot \"s1-empty\"\n"},
        {{"set", "photos", "s1-empty", "--keep"}, 0, ""},
        {{"set", "photos", "s5-300", "--keep"}, 0, ""},
        {{"set", "photos", "s5-300", "--no-keep"}, 0, ""},
        {{"set", "photos", "s5-300", "--keep", "--no-keep"},
         2,
         "orva: snapshot set: --keep and --no-keep exclude each other\n"},
    };
    for (const Change& change : changes) {
        std::vector<std::string> args = {"snapshot"};
        args.insert(args.end(), change.args.begin(), change.args.end());
        args.insert(args.end(), {"--config", config_});
        const orva::testing::CommandResult result = RunOrva(args);
        EXPECT_EQ(result.status, change.status) << change.args[0] << " " << change.args[2];
        EXPECT_EQ(result.err, change.err);
    }
    struct stat st;
    EXPECT_NE(lstat((share_ + "/#snapshot/s4-255").c_str(), &st), 0);
    const orva::testing::CommandResult listed =
        RunOrva({"snapshot", "list", "photos", "--all", "--json", "--config", config_});
    const Json::Value marks = ParseJson(listed.out);
    ASSERT_EQ(marks.size(), 4u) << listed.out;
    for (const Json::Value& item : marks) {
        EXPECT_EQ(item["keep"].asBool(), item["name"] == "s1-empty") << item["name"];
        EXPECT_FALSE(item["scheduled"].asBool()) << item["name"];  // all taken by hand
    }

    Json::Value listParams = Params("/photos");
    listParams["real_path"] = share_;
    Json::Value list;
    for (const char* name : {"s1-empty", "s3-hidden", "s5-300"}) {
        Json::Value item;
        item["time"] = name;
        for (const Snapshot& snapshot : Plan()) {
            if (snapshot.name == name) item["desc"] = Shown(snapshot.desc);
        }
        list["items"].append(item);
    }
    EXPECT_EQ(Answer(Call(kAlice, 1, "list", listParams))["data"], list);
    Json::Value desc;
    desc["desc"] = "changed";
    EXPECT_EQ(Answer(Call(kAlice, 1, "desc", Params("/photos/#snapshot/s2-one")))["data"], desc);
    const Json::Value history = Answer(Call(kAlice, 2, "history", Params("/photos/a.txt")));
    std::vector<std::string> stimes;
    for (const Json::Value& item : history["data"]["items"]) {
        stimes.push_back(item["stime"].asString());
    }
    EXPECT_EQ(stimes, (std::vector<std::string>{"s1-empty", "s3-hidden", "s5-300"}));
}

// `orva user passwd` needs no volume: a scratch directory holds the share.
TEST(OrvaUserTest, PasswdStoresAHashOfTheLineAndPrintsNoSecret) {
    const orva::testing::ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_EQ(mkdir((scratch / "photos").c_str(), 0755), 0);
    const std::string config = scratch / "orva.json";
    ASSERT_TRUE(orva::testing::WriteFile(
        config,
        "{\"users\": [{\"name\": \"alice\", \"uid\": 5001, \"gid\": 5001}],"
        " \"shares\": [{\"name\": \"photos\", \"path\": \"" +
            (scratch / "photos") + "\"}]}"));
    const auto storedHash = [&config] {
        return ParseJson(orva::testing::ReadFile(config))["users"][0]["password_hash"].asString();
    };

    const std::string password = "correct horse battery";
    const orva::testing::CommandResult stored =
        RunOrva({"user", "passwd", "alice", "--config", config},
                password + "\nthe next line is not read\n");
    ASSERT_EQ(stored.status, 0) << stored.err;
    const std::string hash = storedHash();
    EXPECT_THAT(hash, StartsWith("$y$"));
    crypt_data work{};
    const char* again = crypt_rn(password.c_str(), hash.c_str(), &work, sizeof work);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, hash);
    for (const std::string& secret : {password, hash}) {
        EXPECT_THAT(stored.out + stored.err, Not(HasSubstr(secret)));
    }

    struct Refusal {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    };
    const Refusal refusals[] = {
        {{"alice"}, "\n", 1, "orva: refusing an empty password\n"},
        {{"alice"}, "", 1, "orva: no password on stdin\n"},
        {{"bob"}, "secret\n", 2, "orva: " + config + ": no user \"bob\"\n"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> args = {"user", "passwd", "--config", config};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        const orva::testing::CommandResult result = RunOrva(args, refusal.input);
        EXPECT_EQ(result.status, refusal.status) << refusal.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refusal.err);
    }
    EXPECT_EQ(storedHash(), hash);
}

}  // namespace
