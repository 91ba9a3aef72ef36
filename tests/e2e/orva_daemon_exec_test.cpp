// `orva` without the daemon in it: the loader maps no HTTP or TLS library
// for it, and `serve` and `demo` are handed to orva-daemon beside it (a
// build tree) or in ../lib/orva (installed); both refuse to start on a
// build without the web page's module.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(OrvaDaemonExecTest, OrvaMapsNoHttpOrTlsLibrary) {
    // The dynamic loader lists what it would map, and runs nothing.
    const CommandResult listed = RunOrva({"help"}, "", {"LD_TRACE_LOADED_OBJECTS=1"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("liborva-host.so"));
    EXPECT_THAT(listed.out, Not(HasSubstr("httplib")));
    EXPECT_THAT(listed.out, Not(HasSubstr("libssl")));
    EXPECT_THAT(listed.out, Not(HasSubstr("libcrypto")));
}

TEST(OrvaDaemonExecTest, DaemonCommandsReachOrvaDaemonWithTheirWords) {
    const CommandResult bad = RunOrva({"demo", "--port", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "orva: demo: --port takes a port number from 0 to 65535\n");
    EXPECT_EQ(bad.out, "");
}

TEST(OrvaDaemonExecTest, WithoutOrvaDaemonServeAndDemoFailInOneLine) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string lone = dir / "orva";
    std::filesystem::copy_file(ORVA_BINARY, lone);
    const std::string beside = std::filesystem::canonical(dir.path()).string() + "/orva-daemon";
    const std::string installed =
        std::filesystem::canonical(dir.path()).string() + "/../lib/orva/orva-daemon";
    for (const char* command : {"serve", "demo"}) {
        const CommandResult result = RunProgram(lone, {command});
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.err, "orva: cannot run " + beside + " (nor " + installed +
                                  "): No such file or directory\n")
            << command;
        EXPECT_EQ(result.out, "") << command;
    }
}

// A build tree with the daemon and the snapshot module but without
// ORVA.Files, as a build of only `orva ORVA.Quillbay.Snapshot` leaves it:
// the page would answer every click with "no module serves this API".
// Both commands refuse to start, saying what is missing and how to build
// it; the demo leaves no tree behind.
TEST(OrvaDaemonExecTest, ServeAndDemoRefuseWithoutTheWebPagesModule) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string root = std::filesystem::canonical(dir.path()).string();
    for (const char* folder : {"host", "modules", "tmp", "share"}) {
        ASSERT_TRUE(std::filesystem::create_directory(root + "/" + folder)) << folder;
    }
    const std::string bin = std::filesystem::path(ORVA_BINARY).parent_path().string();
    std::filesystem::copy_file(ORVA_BINARY, root + "/host/orva");
    std::filesystem::copy_file(bin + "/orva-daemon", root + "/host/orva-daemon");
    std::filesystem::copy_file(MODULE_DIR "/ORVA.Quillbay.Snapshot.so",
                               root + "/modules/ORVA.Quillbay.Snapshot.so");
    const std::string config = root + "/orva.json";
    const std::string json = R"({"modules_dir": "@/modules", "state_dir": "@/state",)"
                             R"( "users": [{"name": "alice", "uid": 5001, "gid": 5001}],)"
                             R"( "shares": [{"name": "docs", "path": "@/share",)"
                             R"( "snapshots": "directory"}]})";
    std::string text;
    for (const char c : json) text += c == '@' ? root : std::string(1, c);
    ASSERT_TRUE(WriteFile(config, text));
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    const std::string missing = "no module in \"" + root +
                                "/modules\" serves ORVA.Files, the API the web page calls: build "
                                "it (cmake --build build puts ORVA.Files.so into build/modules) or "
                                "install it (the orva package puts it into /usr/lib/orva/webapi)\n";

    // Under timeout(1): a daemon that started all the same would serve on.
    const CommandResult served =
        RunProgram("/usr/bin/timeout", {"20", root + "/host/orva", "serve", "--config", config});
    EXPECT_EQ(served.status, 2) << served.err;
    EXPECT_THAT(served.err, HasSubstr("\norva: " + config + ": modules_dir: " + missing));
    EXPECT_EQ(served.out, "");

    const CommandResult demo = RunProgram("/usr/bin/timeout", {"20", root + "/host/orva", "demo"},
                                          "", {"TMPDIR=" + root + "/tmp"});
    EXPECT_EQ(demo.status, 1) << demo.err;
    EXPECT_EQ(demo.err, "orva: demo: " + missing);
    EXPECT_EQ(demo.out, "");
    EXPECT_TRUE(Entries(root + "/tmp").empty());
}

}  // namespace
}  // namespace orva::testing
