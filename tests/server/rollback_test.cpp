// ORVA.Files' roll back through the whole daemon: its progress streamed
// as a folder restore's is, its access line naming the user, the folder
// and the snapshot, refused through the GET form, and cancelled by a
// client that goes away, after which a second roll back finishes it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "open_gate.h"
#include "scratch.h"

namespace orva::testing {
namespace {

// alice's folder desk/ of many small files in the snapshot zz-before,
// every one of them deleted since and a note put there.
class RollbackDaemonTest : public DaemonTest {
protected:
    static constexpr int kFiles = 8000;

    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        daemon_ = StartDaemon(Json::Value(Json::objectValue));
        ASSERT_NE(daemon_, nullptr);
        ASSERT_EQ(chown(share().c_str(), Alice().uid, Alice().gid), 0);
        ASSERT_EQ(mkdir(desk().c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(Own(desk()));
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_TRUE(WriteFile(desk() + "/f" + std::to_string(i), std::to_string(i)));
            ASSERT_NO_FATAL_FAILURE(Own(desk() + "/f" + std::to_string(i)));
        }
        const CommandResult taken = RunOrva(
            {"snapshot", "create", kShare, "--config", daemon_->config, "--name", "zz-before"});
        ASSERT_EQ(taken.status, 0) << taken.err;
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_EQ(unlink((desk() + "/f" + std::to_string(i)).c_str()), 0);
        }
        ASSERT_TRUE(WriteFile(desk() + "/note.txt", "pay us\n"));
        ASSERT_NO_FATAL_FAILURE(Own(desk() + "/note.txt"));
        client_ = std::make_unique<HttpClient>(daemon_->port, true);
        session_ = client_->Login(Alice());
        ASSERT_FALSE(session_.empty());
        RememberSecret(session_);
    }

    std::string desk() const { return share() + "/desk"; }
    std::string aside() const { return share() + "/desk (moved aside by roll back to zz-before)"; }

    static void Own(const std::string& path) {
        ASSERT_EQ(chown(path.c_str(), Alice().uid, Alice().gid), 0) << path;
    }

    std::string Digest() {
        Json::Value params;
        params["path"] = "/photos/desk";
        params["from"] = "zz-before";
        params["limit"] = 1;
        const HttpReply reply = client_->Call(session_, "ORVA.Files", 1, "changes", params);
        EXPECT_EQ(reply.json["code"], 0) << reply.body;
        return reply.json["data"]["digest"].asString();
    }

    std::string Body(const std::string& digest) const {
        Json::Value call;
        call["api"] = "ORVA.Files";
        call["version"] = 1;
        call["method"] = "rollback";
        call["params"]["path"] = "/photos/desk";
        call["params"]["to"] = "zz-before";
        call["params"]["confirm"] = digest;
        call["params"]["progress"] = 1;
        return Compact(call);
    }

    // Each file is gone, as the day left it, or back as the snapshot has
    // it; the note is in place or moved aside.
    void ExpectEachAsItWasOrAsInTheSnapshot() {
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = desk() + "/f" + std::to_string(i);
            if (access(path.c_str(), F_OK) == 0) {
                EXPECT_EQ(ReadFile(path), std::to_string(i)) << path;
            }
        }
        const bool inPlace = ReadFile(desk() + "/note.txt") == "pay us\n";
        const bool movedAside = ReadFile(aside() + "/note.txt") == "pay us\n";
        EXPECT_TRUE(inPlace || movedAside) << "the note is lost";
    }

    Daemon* daemon_ = nullptr;
    std::unique_ptr<HttpClient> client_;
    std::string session_;
};

TEST_F(RollbackDaemonTest, StreamsItsProgressThenItsAnswerAndItsLineNamesTheFolderAndSnapshot) {
    // A method that changes the share is not served through the GET form.
    const HttpReply form =
        client_->CallForm(session_, "ORVA.Files", 1, "rollback",
                          {{"path", "/photos/desk"}, {"to", "zz-before"}, {"confirm", Digest()}});
    EXPECT_EQ(form.status, 405) << form.body;
    EXPECT_EQ(form.json["code"], 1925) << form.body;
    EXPECT_EQ(ReadFile(desk() + "/note.txt"), "pay us\n");

    const HttpReply streamed = client_->Post("/api", Body(Digest()), session_);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.Header("content-type"), "application/x-ndjson");
    const std::vector<Json::Value> read = StreamLines(streamed.body);
    ASSERT_FALSE(read.empty());
    uint64_t done = 0;
    for (size_t i = 0; i + 1 < read.size(); ++i) {
        const Json::Value& progress = read[i]["progress"];
        EXPECT_GE(progress["done"].asUInt64(), done) << Compact(read[i]);
        EXPECT_EQ(progress["total"], kFiles + 1) << Compact(read[i]);
        done = progress["done"].asUInt64();
    }
    const Json::Value& answer = read.back();
    ASSERT_EQ(answer["code"], 0) << Compact(answer);
    EXPECT_EQ(answer["data"]["restored"], kFiles);
    EXPECT_EQ(answer["data"]["moved_aside"], 1);
    EXPECT_EQ(answer["data"]["aside"], "/photos/desk (moved aside by roll back to zz-before)");
    EXPECT_EQ(ReadFile(desk() + "/f7999"), "7999");
    EXPECT_EQ(ReadFile(aside() + "/note.txt"), "pay us\n");
    EXPECT_TRUE(WaitForLog(*daemon_,
                           "user=\"alice\" api=\"ORVA.Files\" method=\"rollback\" version=1 "
                           "path=\"/photos/desk\" to=\"zz-before\" code=0",
                           10))
        << ReadFile(daemon_->log);
}

// However fast the roll back runs: the client goes away while the worker
// is held in the open of a snapshot's file (the 50th), the worker is held
// again at the next file until the front, writing its progress line to
// nobody, has cut it, and the line after that finds the pipe closed, with
// most of the files still to go.
TEST_F(RollbackDaemonTest, AClientThatGoesAwayCancelsItAndASecondRollBackFinishesIt) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(share().c_str(), real), nullptr);
    const std::string versionFiles = std::string(real) + "/#snapshot/zz-before/desk/f";
    // The 50th open of one, then the first of another: the open held first
    // is shown to a gate made while it waits too.
    std::string heldFirst;
    const auto isVersionFile = [versionFiles](const std::string& path) {
        return path.compare(0, versionFiles.size(), versionFiles) == 0;
    };
    OpenGate gate(share(), [&, seen = 0](const std::string& path) mutable {
        if (!isVersionFile(path) || ++seen < 50) return false;
        heldFirst = path;
        return true;
    });
    ASSERT_TRUE(gate.ok()) << "fanotify: " << strerror(errno);
    std::string in;
    const int fd = PostUntilProgress(daemon_->port, session_, Body(Digest()), &in);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([&] { return gate.Held() != 0; }, 30)) << "never held";
    // Gone at once (a reset), as a browser's closed tab: the front's first
    // write to it fails.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);
    ASSERT_NE(in.find("\"progress\""), std::string::npos) << in;
    ASSERT_EQ(in.find("\"code\""), std::string::npos) << "it ended before it could be cancelled";
    OpenGate gateAgain(
        share(), [&](const std::string& path) { return isVersionFile(path) && path != heldFirst; });
    ASSERT_TRUE(gateAgain.ok()) << "fanotify: " << strerror(errno);
    // Past the 200 ms between progress lines, so that the next is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.Release();
    // Its next progress line goes to a client that is gone.
    ASSERT_TRUE(WaitUntil([&] { return gateAgain.Held() != 0; }, 30)) << "never held again";
    EXPECT_TRUE(WaitUntil([&] { return !AccessLines(*daemon_, "rollback").empty(); }, 30));
    ASSERT_EQ(AccessLines(*daemon_, "rollback").size(), 1u);
    EXPECT_NE(AccessLines(*daemon_, "rollback")[0].find("cut=\"the client went away\""),
              std::string::npos)
        << AccessLines(*daemon_, "rollback")[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gateAgain.Release();
    // The worker stops at its next progress line, once the front has
    // closed its pipe: until then the changes still move.
    std::string digest = Digest();
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::string now = Digest();
            const bool still = now == digest;
            digest = now;
            return still;
        },
        30));
    ExpectEachAsItWasOrAsInTheSnapshot();
    int back = 0;
    for (int i = 0; i < kFiles; ++i)
        back += access((desk() + "/f" + std::to_string(i)).c_str(), F_OK) == 0;
    EXPECT_LT(back, kFiles) << "cancelled, it went on to the end";

    // Shown the changes that are left, and confirmed, a second one ends it.
    Json::Value params;
    params["path"] = "/photos/desk";
    params["to"] = "zz-before";
    params["confirm"] = digest;
    const HttpReply second = client_->Call(session_, "ORVA.Files", 1, "rollback", params);
    ASSERT_EQ(second.json["code"], 0) << second.body;
    EXPECT_EQ(second.json["data"]["left"], Json::Value(Json::arrayValue)) << second.body;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = desk() + "/f" + std::to_string(i);
        ASSERT_EQ(ReadFile(path), std::to_string(i)) << path;
    }
    EXPECT_EQ(ReadFile(aside() + "/note.txt"), "pay us\n");
    EXPECT_NE(access((desk() + "/note.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orva::testing
