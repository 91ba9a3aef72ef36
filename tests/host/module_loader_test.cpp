// The module loader and one request through ServeRequest, with the small
// test modules of test_modules/: which files load, how a request is routed
// to its check and entry rows, and that the process is the host's again
// after every request, whatever the module did.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "context/process_context.h"
#include "framework/host_request.h"
#include "framework/module_loader.h"
#include "framework/request_runner.h"
#include "identity/identity.h"
#include "scratch.h"

namespace orva {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// What dlopen itself says about `path`: the loader must pass it on.
std::string DlopenError(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        dlclose(handle);
        return "(it loads)";
    }
    // Without the file name in front: the loader's line names the file once.
    const std::string reason = dlerror();
    const std::string prefix = path + ": ";
    return reason.compare(0, prefix.size(), prefix) == 0 ? reason.substr(prefix.size()) : reason;
}

Json::Value ValueParams(const Json::Value& value) {
    Json::Value params(Json::objectValue);
    params["value"] = value;
    return params;
}

class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(symlink(ECHO_MODULE, (dir_ / "echo_module.so").c_str()), 0);
        ASSERT_EQ(symlink(NO_CHECK_TABLE_MODULE, (dir_ / "no_check_table.so").c_str()), 0);
        ASSERT_TRUE(
            WriteFile(dir_ / "not_a_module.so", std::string(200, '#') + "\nnot an ELF file\n"));
        ASSERT_TRUE(WriteFile(dir_ / "README.txt", "not looked at: no .so\n"));
        ASSERT_TRUE(modules_.LoadDirectory(dir_.path(), problems_));
        // Before a request the host is at umask 022 (the worker's state).
        savedUmask_ = umask(022);
        // A request is served only for a user with an account.
        Config config;
        config.users.push_back({"alice", 5001, 5001, {}, ""});
        InstallConfig(config);
    }
    void TearDown() override {
        umask(savedUmask_);
        InstallConfig(Config{});
    }

    ApiOutcome Serve(const std::string& method, const Json::Value& params, int version = 1) {
        ApiCall call;
        call.api = "Test.Echo";
        call.version = version;
        call.method = method;
        call.params = params;
        call.context = {"alice", "0123456789abcdef0123456789abcdef"};
        return ServeRequest(modules_, call);
    }

    ScratchDir dir_;
    ModuleRegistry modules_;
    std::vector<std::string> problems_;
    mode_t savedUmask_ = 022;
};

TEST_F(ModuleLoaderTest, ReportsEachModuleThatFailsAndLoadsTheOthers) {
    const std::vector<std::string> expected = {
        dir_ / "no_check_table.so" + ": not a web-API module: no GetAPICheckTable",
        dir_ / "not_a_module.so" + ": cannot load module: " + DlopenError(dir_ / "not_a_module.so"),
    };
    EXPECT_EQ(problems_, expected);
    EXPECT_EQ(modules_.size(), 1u);
    EXPECT_TRUE(modules_.Serves("Test.Echo"));
    EXPECT_FALSE(modules_.Serves("Test.NoChecks"));

    // The refused module serves nothing; the loaded one serves.
    HostRequest request("answer", Json::Value(Json::objectValue), {"alice", "s"});
    HostResponse response;
    EXPECT_EQ(modules_.Dispatch("Test.NoChecks", 1, "answer", request, response),
              DispatchStatus::UnknownApi);
    EXPECT_FALSE(response.IsSet());
    EXPECT_EQ(Serve("echo", ValueParams("x")).status, DispatchStatus::Served);
}

// Two modules that serve the same method: the second is refused, naming
// both files, and the first goes on serving.
TEST_F(ModuleLoaderTest, RefusesAModuleThatServesWhatAnotherAlreadyServes) {
    ScratchDir other;
    ASSERT_TRUE(other.ok());
    const std::string copy = other / "echo_copy.so";
    std::filesystem::copy_file(ECHO_MODULE, copy);
    std::string error;
    EXPECT_FALSE(modules_.Load(copy, error));
    EXPECT_EQ(error, copy + ": it serves Test.Echo version 1 method \"echo\", which " +
                         (dir_ / "echo_module.so") + " already serves; not loaded");
    EXPECT_EQ(modules_.size(), 1u);
    EXPECT_EQ(Serve("echo", ValueParams("x")).status, DispatchStatus::Served);
}

// Root loads only what no one else may change: a module another user owns
// or may write, or a folder others may write, is not even opened.
TEST_F(ModuleLoaderTest, RefusesModulesAndFoldersOthersMayChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    ScratchDir other;
    ASSERT_TRUE(other.ok());
    const std::string copy = other / "echo_copy.so";
    std::filesystem::copy_file(ECHO_MODULE, copy);
    ModuleRegistry modules;
    std::string error;
    ASSERT_EQ(chown(copy.c_str(), 5001, 5001), 0);
    EXPECT_FALSE(modules.Load(copy, error));
    EXPECT_EQ(error, copy + ": refused: it is owned by uid 5001, neither root nor the user "
                            "running this (chown root " + copy + "); not loaded");
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0757), 0);
    EXPECT_FALSE(modules.Load(copy, error));
    EXPECT_EQ(error, copy + ": refused: it is writable by its group or by others (chmod go-w " +
                         copy + "); not loaded");
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(chmod(other.path().c_str(), 01777), 0);
    std::vector<std::string> problems;
    EXPECT_FALSE(modules.LoadDirectory(other.path(), problems));
    EXPECT_EQ(problems, std::vector<std::string>{other.path() +
                                                 ": refused: it is writable by its group or by "
                                                 "others (chmod go-w " +
                                                 other.path() + "); no module loaded from it"});
    EXPECT_EQ(modules.size(), 0u);
}

TEST_F(ModuleLoaderTest, ReportsADirectoryItCannotRead) {
    ModuleRegistry modules;
    std::vector<std::string> problems;
    const std::string missing = dir_ / "missing";
    EXPECT_FALSE(modules.LoadDirectory(missing, problems));
    EXPECT_EQ(problems, std::vector<std::string>{missing + ": cannot read the modules directory: " +
                                                 std::strerror(ENOENT)});
}

// Only a row that matches API, version and method, and has a check row,
// is served, and one marked as changing something not to the GET form;
// every other request reaches no module code at all.
TEST_F(ModuleLoaderTest, RoutesARequestOnlyToAMatchingCheckedRow) {
    struct Case {
        const char* api;
        int version;
        const char* method;
        bool viaGet;
        DispatchStatus status;
    };
    const Case cases[] = {
        {"Test.Other", 1, "echo", false, DispatchStatus::UnknownApi},
        {"Test.Echo", 2, "echo", false, DispatchStatus::UnknownVersion},
        {"Test.Echo", 1, "nope", false, DispatchStatus::UnknownMethod},
        {"Test.Echo", 1, "unchecked", false, DispatchStatus::UnknownMethod},
        {"Test.Echo", 1, "echo", false, DispatchStatus::Served},
        {"Test.Echo", 1, "echo", true, DispatchStatus::Served},
        {"Test.Echo", 1, "write", false, DispatchStatus::Served},
        {"Test.Echo", 1, "write", true, DispatchStatus::ChangeByGet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " " + std::to_string(c.version) + " " + c.method +
                     (c.viaGet ? " by GET" : ""));
        HostRequest request(c.method, ValueParams("x"), {"alice", "s"});
        HostResponse response;
        EXPECT_EQ(modules_.Dispatch(c.api, c.version, c.method, request, response, c.viaGet),
                  c.status);
        EXPECT_EQ(response.IsSet(), c.status == DispatchStatus::Served);
    }
}

TEST_F(ModuleLoaderTest, RunsTheEntryOnlyWhenTheCheckLetsTheRequestThrough) {
    const ApiOutcome refused = Serve("echo", Json::Value(Json::objectValue));
    ASSERT_EQ(refused.status, DispatchStatus::Served);
    // The entry would have answered 0 over the check's error.
    EXPECT_EQ(refused.code, 120);
    Json::Value refusal;
    refusal["name"] = "value";
    EXPECT_EQ(refused.data, refusal);

    Json::Value value(Json::arrayValue);
    value.append(1);
    value.append("two");
    const ApiOutcome served = Serve("echo", ValueParams(value));
    ASSERT_EQ(served.status, DispatchStatus::Served);
    EXPECT_EQ(served.code, 0);
    Json::Value answer;
    answer["user"] = "alice";
    answer["value"] = value;
    EXPECT_EQ(served.data, answer);
}

// Whatever a module leaves behind, the next request starts from the host's
// identity and mask, and the request context is gone.
TEST_F(ModuleLoaderTest, PutsTheHostBackAfterEveryRequest) {
    struct Case {
        const char* method;
        int code;
        bool needsRoot;
    };
    const Case cases[] = {
        {"umask", 0, false},                  // mask 077 left behind
        {"switch", 0, true},                  // effective ids of uid 5001
        {"throw", kHostModuleFailed, false},  // mask changed, then an exception
        {"silent", kHostNoAnswer, false},     // no outcome set
    };
    const testing::RootIdentityGuard guard;
    const ProcessIdentity before = ReadProcessIdentity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        if (c.needsRoot && geteuid() != 0) continue;
        const ApiOutcome outcome = Serve(c.method, Json::Value(Json::objectValue));
        const ProcessIdentity after = ReadProcessIdentity();
        if (!(after == before)) guard.Restore();
        EXPECT_EQ(outcome.status, DispatchStatus::Served);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_TRUE(outcome.data.isNull());
        EXPECT_TRUE(outcome.hostRestored) << outcome.problem;
        EXPECT_EQ(Describe(after), Describe(before));
        EXPECT_EQ(CurrentRequest(), nullptr);
    }
    // Still usable after all of that.
    const ApiOutcome echo = Serve("echo", ValueParams("again"));
    EXPECT_EQ(echo.code, 0);
    EXPECT_EQ(echo.data["value"], "again");
}

// A module that gives up root for good leaves a process that must serve no
// further request; ServeRequest has to say so. Run in a child, which keeps
// the lost identity.
TEST_F(ModuleLoaderTest, ReportsAnIdentityItCannotRestore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give up root";
    const std::string host = Describe(ReadProcessIdentity());
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        const ApiOutcome outcome = Serve("drop", Json::Value(Json::objectValue));
        const std::string report = std::to_string(outcome.code) + " " +
                                   (outcome.hostRestored ? "restored" : "lost") + " " +
                                   outcome.problem;
        const bool written =
            write(pipefd[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        _exit(written ? 0 : 1);
    }
    close(pipefd[1]);
    std::string report;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipefd[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    EXPECT_EQ(report.rfind("0 lost ", 0), 0u) << report;
    EXPECT_NE(report.find("expected " + host + ", have "), std::string::npos) << report;
}

}  // namespace
}  // namespace orva
