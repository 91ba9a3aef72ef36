// Every way of asking `orva` for help: the overview (`orva --help`,
// `orva help`), a command's usage (`orva help COMMAND`, `orva COMMAND
// --help` wherever --help stands among its words), and the version.
// Each answers on stdout with status 0, whatever else is on the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_orva.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kCommands = {"call",  "snapshot", "user", "config",
                                            "serve", "demo",     "help"};

TEST(OrvaHelpTest, TheOverviewNamesEveryCommandAndTheExitStatuses) {
    const CommandResult dashed = RunOrva({"--help"});
    const CommandResult worded = RunOrva({"help"});
    EXPECT_EQ(dashed.status, 0);
    EXPECT_EQ(dashed.err, "");
    EXPECT_EQ(worded.status, 0);
    EXPECT_EQ(worded.out, dashed.out);
    EXPECT_THAT(dashed.out, StartsWith("usage: orva COMMAND [ARGUMENTS]\n"));
    for (const std::string& command : kCommands) {
        EXPECT_THAT(dashed.out, HasSubstr("\n  orva " + command)) << command;
    }
    EXPECT_THAT(dashed.out, HasSubstr("Exit status: 0 done, 1 the operation failed, 2 bad usage"));
}

TEST(OrvaHelpTest, EachCommandsUsageIsTheSameHoweverItIsAskedFor) {
    struct Asking {
        std::string command;
        std::vector<std::string> words;  // after the command's name
    };
    // --help wins over words that would otherwise be refused: a missing
    // operand, an unknown option, a configuration that is not there.
    const std::vector<Asking> askings = {
        {"call", {"--help"}},
        {"call", {"--user", "alice", "--help", "--bogus"}},
        {"snapshot", {"list", "--help"}},
        {"snapshot", {"--help", "create"}},
        {"user", {"passwd", "--help"}},
        {"config", {"check", "--config", "/no/such/file", "--help"}},
        {"serve", {"--help"}},
        {"demo", {"--port", "x", "--help"}},
        {"help", {"--help"}},
    };
    for (const Asking& asking : askings) {
        SCOPED_TRACE(asking.command);
        const CommandResult byHelp = RunOrva({"help", asking.command});
        ASSERT_EQ(byHelp.status, 0) << byHelp.err;
        EXPECT_THAT(byHelp.out, StartsWith("usage:\n  orva " + asking.command));
        EXPECT_THAT(byHelp.out, HasSubstr("  --help "));

        std::vector<std::string> args = {asking.command};
        args.insert(args.end(), asking.words.begin(), asking.words.end());
        const CommandResult byOption = RunOrva(args);
        EXPECT_EQ(byOption.status, 0) << byOption.err;
        EXPECT_EQ(byOption.err, "");
        EXPECT_EQ(byOption.out, byHelp.out);
    }
}

TEST(OrvaHelpTest, HelpAfterDoubleDashIsAnOperand) {
    const CommandResult result = RunOrva({"snapshot", "list", "--", "--help"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out, Not(HasSubstr("usage:")));
}

TEST(OrvaHelpTest, HelpOnAWordThatIsNoCommandFails) {
    const CommandResult result = RunOrva({"help", "snapshots"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orva: no command \"snapshots\" (\"orva help\" lists the commands)\n");
}

TEST(OrvaHelpTest, VersionIsTheProjects) {
    const CommandResult result = RunOrva({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("orva ") + ORVA_VERSION + "\n");
}

}  // namespace
}  // namespace orva::testing
