// `orva` without the daemon in it: the loader maps no HTTP or TLS library
// for it, and `serve` and `demo` are handed to orva-daemon beside it (a
// build tree) or in ../lib/orva (installed).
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

}  // namespace
}  // namespace orva::testing
