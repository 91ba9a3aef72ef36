// ORVA.Files' restore through the whole daemon, where one request alone
// cannot show the fault: two overwrites of one file, confirmed against the
// same live file and sent at once, each served by its own worker process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "scratch.h"

namespace orva::testing {
namespace {

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// Both restores were checked against the live file the user saw; at most
// one may replace it, and the other must find it changed (2010) without
// writing anything. Repeated: without one lock for the two, both replaced
// it in every round.
TEST_F(DaemonTest, OfTwoOverwritesConfirmedAgainstTheSameFileOnlyOneReplacesIt) {
    constexpr int kRounds = 8;
    Daemon* daemon = StartDaemon([] {
        Json::Value settings;
        settings["workers"] = 4;
        return settings;
    }());
    ASSERT_NE(daemon, nullptr);
    // Alice may write in the share's root, where a.txt and its temporaries are.
    ASSERT_EQ(chown(share().c_str(), Alice().uid, Alice().gid), 0);
    const std::string live = share() + "/a.txt";
    const std::vector<std::string> from = {"s1", "s2"};
    std::set<std::string> versions;
    for (const std::string& snapshot : from) {
        versions.insert(ReadFile(share() + "/#snapshot/" + snapshot + "/a.txt"));
    }
    ASSERT_EQ(versions.size(), 2u) << "the two snapshots must hold different versions";
    const std::set<std::string> before = Names(share());

    HttpClient login(daemon->port);
    const std::string session = login.Login(Alice());
    RememberSecret(session);
    ASSERT_FALSE(session.empty());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A live file unlike either version, as the user is shown it.
        ASSERT_TRUE(WriteFile(live, "live, round " + std::to_string(round) + "\n"));
        ASSERT_EQ(chown(live.c_str(), Alice().uid, Alice().gid), 0);
        const struct timespec times[2] = {{1700000000 + round, 0}, {1700000000 + round, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, live.c_str(), times, 0), 0);
        struct stat shown {};
        ASSERT_EQ(stat(live.c_str(), &shown), 0);
        std::vector<HttpReply> replies(from.size());
        std::atomic<size_t> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < from.size(); ++i) {
            threads.emplace_back([&, i] {
                HttpClient client(daemon->port);
                Json::Value params;
                params["path"] = "/photos/#snapshot/" + from[i] + "/a.txt";
                params["mode"] = "overwrite";
                params["confirm"]["size"] = static_cast<Json::Int64>(shown.st_size);
                params["confirm"]["mtime"] = static_cast<Json::Int64>(shown.st_mtim.tv_sec);
                // Both connections made before either request goes.
                client.Call(session, "ORVA.Files", 1, "shares", Json::Value(Json::objectValue));
                ++ready;
                while (ready.load() < from.size()) std::this_thread::yield();
                replies[i] = client.Call(session, "ORVA.Files", 1, "restore", params);
            });
        }
        for (std::thread& thread : threads) thread.join();
        int replaced = 0;
        for (const HttpReply& reply : replies) {
            ASSERT_EQ(reply.status, 200) << reply.body;
            const int code = reply.json["code"].asInt();
            EXPECT_TRUE(code == 0 || code == 2010) << reply.body;
            if (code == 0) {
                ++replaced;
                EXPECT_EQ(reply.json["data"]["replaced"], true) << reply.body;
            }
        }
        EXPECT_EQ(replaced, 1);
        // The file is one whole version, and no temporary is left beside it.
        EXPECT_EQ(versions.count(ReadFile(live)), 1u) << ReadFile(live);
        EXPECT_EQ(Names(share()), before);
    }
    StopDaemon(*daemon);
}

}  // namespace
}  // namespace orva::testing
