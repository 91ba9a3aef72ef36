// ORVA.Admin through the whole daemon: the same path as every other
// module's methods (front, worker, check row, entry), with the worker
// keeping root for an administrator's request alone. One worker serves
// every request here, so that a request served with root's rights and the
// requests of other users after it meet in the same process.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "open_gate.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr char kAdmin[] = "ORVA.Admin";
constexpr int kNotAdministrator = 2101;
constexpr int kChangeByGet = 1925;

std::vector<std::string> AdminLines(const Daemon& daemon) {
    std::vector<std::string> lines;
    std::string log = ReadFile(daemon.log);
    size_t at = 0;
    while ((at = log.find("orva: admin ", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end;
    }
    return lines;
}

class AdminDaemonTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // A `directory` share beside the fixture's btrfs one.
        ASSERT_TRUE(temp_.ok());
        char real[PATH_MAX];
        ASSERT_NE(realpath(share().c_str(), real), nullptr);
        plain_ = std::string(real).substr(0, std::string(real).rfind('/')) + "/plain";
        ASSERT_EQ(mkdir(plain_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((plain_ + "/docs").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(plain_ + "/docs/a.txt", "first\n"));
        ASSERT_TRUE(WriteFile(plain_ + "/docs/b.txt", "second\n"));
        Json::Value settings(Json::objectValue);
        WriteDaemonConfig(temp_ / "base.json", settings);
        settings["shares"] = ParseJson(ReadFile(temp_ / "base.json"))["shares"];
        Json::Value plain;
        plain["name"] = "plain";
        plain["path"] = plain_;
        plain["snapshots"] = "directory";
        settings["shares"].append(plain);
        settings["workers"] = 1;
        settings["job_timeout_seconds"] = 1;
        settings["administrators"][0]["user"] = Alice().name;
        daemon_ = StartDaemon(settings);
        ASSERT_NE(daemon_, nullptr);
    }

    Json::Value Params(const std::string& name = "") const {
        Json::Value params(Json::objectValue);
        params["share"] = kShare;
        if (!name.empty()) params["name"] = name;
        return params;
    }

    ScratchDir temp_;
    std::string plain_;
    Daemon* daemon_ = nullptr;
};

// Bob may read the share and is logged in: every method, the changes with
// parameters that would work for alice (and one that names alice), is
// refused 2101; the snapshots and their store are as they were, and no
// change's line names him. Then the worker that refused him serves alice
// as root and bob again as himself.
TEST_F(AdminDaemonTest, NonAdministratorIsRefusedAndTheWorkerStaysHimself) {
    HttpClient client(daemon_->port, true);
    const std::string bob = client.Login(Bob());
    const std::string alice = client.Login(Alice());
    ASSERT_FALSE(bob.empty());
    ASSERT_FALSE(alice.empty());
    const std::string snapshots = share() + "/#snapshot";
    const std::vector<std::string> before = Entries(snapshots);
    // The attributes as the administrator sees them, hidden ones included.
    const std::string listedBefore = client.Call(alice, kAdmin, 1, "list", Params()).body;

    Json::Value create = Params("bobs");
    create["desc"] = "mine";
    Json::Value set = Params("s1");
    set["hide"] = true;
    set["user"] = Alice().name;
    Json::Value remove = Params("s1");
    remove["confirm"] = "s1";
    const struct {
        const char* method;
        Json::Value params;
    } cases[] = {{"shares", Json::Value(Json::objectValue)}, {"list", Params()},
                 {"create", create},  {"set", set},
                 {"delete", remove},  {"schedule", Params()},
                 {"space", Params()}};
    for (const auto& [method, params] : cases) {
        SCOPED_TRACE(method);
        const HttpReply reply = client.Call(bob, kAdmin, 1, method, params);
        ASSERT_TRUE(reply.answered) << reply.error;
        EXPECT_EQ(reply.json["code"].asInt(), kNotAdministrator) << reply.body;
    }
    EXPECT_EQ(Entries(snapshots), before);
    EXPECT_EQ(client.Call(alice, kAdmin, 1, "list", Params()).body, listedBefore);
    EXPECT_TRUE(AdminLines(*daemon_).empty());

    // Alice's request runs as root in the same worker...
    Json::Value made = Params("by-alice");
    made["desc"] = "before the move";
    const HttpReply created = client.Call(alice, kAdmin, 1, "create", made);
    ASSERT_EQ(created.json["code"].asInt(), 0) << created.body;
    struct stat st {};
    ASSERT_EQ(lstat((snapshots + "/by-alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 256u);  // a btrfs subvolume's root
    // ... and bob's next request, in it too, is served as bob: he may not
    // enter alice's private folder.
    Json::Value path(Json::objectValue);
    const std::string& secret = Alice().privateFile;
    path["path"] = "/" + std::string(kShare) + secret.substr(0, secret.rfind('/'));
    const HttpReply listed = client.Call(bob, "ORVA.Files", 1, "list", path);
    EXPECT_EQ(listed.json["code"].asInt(), 2007) << listed.body;
    EXPECT_EQ(client.Call(bob, kAdmin, 1, "list", Params()).json["code"].asInt(),
              kNotAdministrator);
}

// A change never comes by the GET form (a link on another site would send
// the administrator's cookie with it); by POST it is done, and both the
// access line and the change's line name the administrator.
TEST_F(AdminDaemonTest, ChangesComeByPostAndNameTheAdministrator) {
    HttpClient client(daemon_->port, true);
    const std::string alice = client.Login(Alice());
    ASSERT_FALSE(alice.empty());
    const std::string s1 = share() + "/#snapshot/s1";
    const HttpReply byGet = client.CallForm(alice, kAdmin, 1, "delete",
                                            {{"share", kShare}, {"name", "s1"}, {"confirm", "s1"}});
    EXPECT_EQ(byGet.json["code"].asInt(), kChangeByGet) << byGet.body;
    struct stat st {};
    EXPECT_EQ(lstat(s1.c_str(), &st), 0);

    // A listing does come by GET.
    const HttpReply listed = client.CallForm(alice, kAdmin, 1, "list", {{"share", kShare}});
    ASSERT_EQ(listed.json["code"].asInt(), 0) << listed.body;
    EXPECT_EQ(listed.json["data"]["snapshots"].size(), Snapshots().size());

    Json::Value remove = Params("s1");
    remove["confirm"] = "s1";
    const HttpReply removed = client.Call(alice, kAdmin, 1, "delete", remove);
    ASSERT_EQ(removed.json["code"].asInt(), 0) << removed.body;
    EXPECT_NE(lstat(s1.c_str(), &st), 0);

    ASSERT_TRUE(WaitUntil([&] { return !AdminLines(*daemon_).empty(); }, 10));
    const std::vector<std::string> lines = AdminLines(*daemon_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(user="alice" action=delete share="photos" snapshot="s1" code=0)"),
              std::string::npos)
        << lines[0];
    bool accessLine = false;
    for (const std::string& line : AccessLines(*daemon_)) {
        accessLine = accessLine || (line.find(R"(user="alice")") != std::string::npos &&
                                    line.find(R"(api="ORVA.Admin" method="delete")") !=
                                        std::string::npos &&
                                    line.find(" code=0 ") != std::string::npos);
    }
    EXPECT_TRUE(accessLine);
}

// A `directory` share's copy answers with progress and, once its answer is
// on its way, is not bound by the job time limit: held inside the copy for
// twice that limit, the worker is not killed and the copy ends whole.
TEST_F(AdminDaemonTest, ADirectoryCopyWithProgressOutlastsTheJobTimeLimit) {
    HttpClient client(daemon_->port);
    const std::string alice = client.Login(Alice());
    ASSERT_FALSE(alice.empty());
    OpenGate gate(plain_, [this](const std::string& path) { return path == plain_ + "/docs/b.txt"; });
    ASSERT_TRUE(gate.ok());
    Json::Value call;
    call["api"] = kAdmin;
    call["version"] = 1;
    call["method"] = "create";
    call["params"]["share"] = "plain";
    call["params"]["name"] = "copied";
    call["params"]["progress"] = 1;
    HttpReply streamed;
    std::thread asking([&] { streamed = client.Post("/api", Compact(call), alice); });
    ASSERT_TRUE(WaitUntil([&] { return gate.Held() != 0; }, 30));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    gate.Release();
    asking.join();
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.Header("content-type"), "application/x-ndjson");
    const std::vector<Json::Value> read = StreamLines(streamed.body);
    ASSERT_GE(read.size(), 2u) << streamed.body;
    EXPECT_TRUE(read.front()["progress"]["files"].isUInt64()) << streamed.body;
    EXPECT_EQ(Compact(read.back()), R"({"code":0,"data":{"name":"copied"}})");
    EXPECT_EQ(ReadFile(plain_ + "/#snapshot/copied/docs/b.txt"), "second\n");
    EXPECT_TRUE(WaitUntil([&] { return !AdminLines(*daemon_).empty(); }, 10));
    EXPECT_NE(AdminLines(*daemon_).front().find(
                  R"(user="alice" action=create share="plain" snapshot="copied" desc="" code=0)"),
              std::string::npos)
        << AdminLines(*daemon_).front();
}

}  // namespace
}  // namespace orva::testing
