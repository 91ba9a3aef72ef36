// ORVA.Files' restore through the whole daemon, where one request alone
// cannot show the fault: two overwrites of one file, confirmed against the
// same live file and sent at once, each served by its own worker process;
// a worker, or the whole daemon, killed in the middle of a restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "open_gate.h"
#include "scratch.h"

namespace orva::testing {
namespace {

constexpr char kTemporary[] = ".orva-restore-";

// Whether `path` names an entry of `folder` whose name starts with `prefix`.
bool InFolder(const std::string& path, const std::string& folder, const std::string& prefix) {
    const size_t slash = path.rfind('/');
    return slash != std::string::npos && path.substr(0, slash) == folder &&
           path.compare(slash + 1, prefix.size(), prefix) == 0;
}

// `bytes` bytes of a pattern that `seed` tells from others.
std::string Pattern(size_t bytes, char seed) {
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(seed + i % 61);
    return text;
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
    const std::vector<std::string> before = Entries(share());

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
        EXPECT_EQ(Entries(share()), before);
    }
    StopDaemon(*daemon);
}

// A restore whose worker is killed in the middle (past the time limit, by
// an operator, with the whole daemon) leaves nothing half done behind: no
// temporary in the live folder, no folder under the version's name with
// part of it, and every file as it was. A user's own file named like a
// temporary stays.
class CutRestoreTest : public DaemonTest {
protected:
    // A size that takes a while to clone and sync, and still fits the
    // test's small volume beside its snapshot.
    static constexpr size_t kBig = 8 << 20;

    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        daemon_ = StartDaemon(Json::Value(Json::objectValue));
        ASSERT_NE(daemon_, nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(share().c_str(), real), nullptr);
        realShare_ = real;
        // Alice may write in the share's root, where each restore goes.
        ASSERT_EQ(chown(share().c_str(), Alice().uid, Alice().gid), 0);
        ASSERT_NO_FATAL_FAILURE(Own("/big.bin", Pattern(kBig, 'a')));
        ASSERT_EQ(mkdir((share() + "/album").c_str(), 0755), 0);
        ASSERT_EQ(chown((share() + "/album").c_str(), Alice().uid, Alice().gid), 0);
        for (const char* name : {"1.bin", "2.bin", "3.bin"}) {
            ASSERT_NO_FATAL_FAILURE(Own(std::string("/album/") + name, Pattern(kBig, name[0])));
        }
        const CommandResult taken =
            RunOrva({"snapshot", "create", kShare, "--config", daemon_->config, "--name", "s9"});
        ASSERT_EQ(taken.status, 0) << taken.err;
        // The live file now differs from the version that replaces it.
        ASSERT_NO_FATAL_FAILURE(Own("/big.bin", Pattern(kBig, 'b')));
        ASSERT_NO_FATAL_FAILURE(Own(std::string("/") + kTemporary + "x", "mine\n"));
        before_ = Entries(share());
        session_ = HttpClient(daemon_->port).Login(Alice());
        RememberSecret(session_);
        ASSERT_FALSE(session_.empty());
    }

    void Own(const std::string& relative, const std::string& content) {
        const std::string path = share() + relative;
        ASSERT_TRUE(WriteFile(path, content)) << path;
        ASSERT_EQ(chown(path.c_str(), Alice().uid, Alice().gid), 0) << path;
    }

    Json::Value OverwriteOfBig() const {
        struct stat shown {};
        EXPECT_EQ(stat((share() + "/big.bin").c_str(), &shown), 0);
        Json::Value params;
        params["path"] = "/photos/#snapshot/s9/big.bin";
        params["mode"] = "overwrite";
        params["confirm"]["size"] = static_cast<Json::Int64>(shown.st_size);
        params["confirm"]["mtime"] = static_cast<Json::Int64>(shown.st_mtim.tv_sec);
        return params;
    }

    static Json::Value CopyOfAlbum() {
        Json::Value params;
        params["path"] = "/photos/#snapshot/s9/album";
        params["mode"] = "copy";
        return params;
    }

    // Sends the restore, waits for `gate` to hold its worker, and kills
    // `victim` (the worker itself when 0) there. The restore's answer;
    // `held` says whether the gate held it.
    HttpReply CutRestore(OpenGate& gate, const Json::Value& params, pid_t victim, bool& held) {
        HttpReply reply;
        std::thread call([&] {
            reply = HttpClient(daemon_->port).Call(session_, "ORVA.Files", 1, "restore", params);
        });
        held = WaitUntil([&] { return gate.Held() != 0; }, kHoldSeconds);
        if (held) {
            // What the worker made so far is there while it is held.
            made_ = Entries(share());
            kill(victim != 0 ? victim : gate.Held(), SIGKILL);
        }
        gate.Release();
        call.join();
        return reply;
    }

    // The share's root as it was, bar what the check allows a moment for
    // (the master removes what a killed worker left once it reaped it).
    void ExpectRootAsBefore() {
        EXPECT_TRUE(WaitUntil([&] { return Entries(share()) == before_; }, kHoldSeconds));
        std::string left;
        for (const std::string& name : Entries(share())) {
            if (!std::binary_search(before_.begin(), before_.end(), name)) {
                left += " \"" + name + "\"";
            }
        }
        EXPECT_EQ(left, "") << "left in the share's root";
        EXPECT_EQ(ReadFile(share() + "/" + kTemporary + "x"), "mine\n");
        EXPECT_EQ(ReadFile(share() + "/big.bin"), Pattern(kBig, 'b'));
    }

    static constexpr double kHoldSeconds = 30;
    Daemon* daemon_ = nullptr;
    std::string realShare_;
    std::vector<std::string> before_;
    std::vector<std::string> made_;
    std::string session_;
};

// Held in the open that makes the temporary, a moment before it fills.
TEST_F(CutRestoreTest, AnOverwriteWhoseWorkerIsKilledLeavesNoTemporary) {
    OpenGate gate(share(), [this](const std::string& path) {
        return InFolder(path, realShare_, kTemporary) &&
               path != realShare_ + "/" + kTemporary + "x";
    });
    ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
    bool held = false;
    const HttpReply reply = CutRestore(gate, OverwriteOfBig(), 0, held);
    ASSERT_TRUE(held) << "the restore made no temporary";
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(reply.json["code"], 1917) << reply.body;
    EXPECT_NE(made_, before_) << "the worker was killed before it made its temporary";
    ExpectRootAsBefore();
}

// Held as it opens the folder's second file: the first is written.
TEST_F(CutRestoreTest, AFolderCopyWhoseWorkerIsKilledLeavesNoFolder) {
    OpenGate gate(share(), [this](const std::string& path) {
        return path == realShare_ + "/#snapshot/s9/album/2.bin";
    });
    ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
    bool held = false;
    const HttpReply reply = CutRestore(gate, CopyOfAlbum(), 0, held);
    ASSERT_TRUE(held) << "the restore never opened the folder's second file";
    EXPECT_EQ(reply.status, 502) << reply.body;
    ExpectRootAsBefore();
}

// The master and the worker killed at once, as by a crash or the service
// manager's last resort: the record in state_dir outlives them, and the
// next start removes what it names.
TEST_F(CutRestoreTest, TheNextStartRemovesWhatAKilledDaemonLeft) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder's copy" : "a file's overwrite");
        OpenGate gate(share(), [this, folder](const std::string& path) {
            return folder ? path == realShare_ + "/#snapshot/s9/album/2.bin"
                          : InFolder(path, realShare_, kTemporary) &&
                                path != realShare_ + "/" + kTemporary + "x";
        });
        ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
        bool held = false;
        CutRestore(gate, folder ? CopyOfAlbum() : OverwriteOfBig(), -daemon_->pid, held);
        ASSERT_TRUE(held);
        while (waitpid(-daemon_->pid, nullptr, 0) > 0) {
        }
        daemon_->stopped = true;
        close(daemon_->stdoutFd);
        daemon_->stdoutFd = -1;
        // Nobody was left to remove it.
        const std::vector<std::string> left = Entries(share());
        EXPECT_NE(left, before_);
        daemon_ = StartDaemon(Json::Value(Json::objectValue));
        ASSERT_NE(daemon_, nullptr);
        // Removed before the daemon said it listens.
        EXPECT_EQ(Entries(share()), before_);
        ExpectRootAsBefore();
        session_ = HttpClient(daemon_->port).Login(Alice());
        RememberSecret(session_);
    }
}

}  // namespace
}  // namespace orva::testing
