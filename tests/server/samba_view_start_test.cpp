// The daemon's start brings Samba's views up to date: snapshots taken
// while no "samba_dir" was set (or by hand, outside orva) show in the view
// once the daemon starts on a configuration that sets one, the hidden one
// never.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>

#include "daemon_fixture.h"
#include "scratch.h"

namespace orva::testing {
namespace {

class SambaViewStartTest : public DaemonTest {};

TEST_F(SambaViewStartTest, TheDaemonsStartShowsEverySnapshotTheWebPageShows) {
    ScratchDir samba;
    ASSERT_TRUE(samba.ok());
    const std::string view = (samba / "views") + "/" + kShare;
    ASSERT_TRUE(Entries(samba.path()).empty());

    Json::Value settings;
    settings["samba_dir"] = samba / "views";
    Daemon* daemon = StartDaemon(settings);
    ASSERT_NE(daemon, nullptr);

    // Each link leads to a shown snapshot; snapshots taken in one second
    // share one name, so there are as many links as seconds.
    std::set<std::string> targets;
    for (const std::string& name : Entries(view)) {
        const std::string target = LinkTarget(view + "/" + name);
        ASSERT_FALSE(target.empty()) << name;
        targets.insert(target);
    }
    EXPECT_FALSE(targets.empty());
    for (const SnapshotPlan& snapshot : Snapshots()) {
        const std::string target = share() + "/#snapshot/" + snapshot.name;
        if (!snapshot.hide) targets.erase(target);
    }
    EXPECT_TRUE(targets.empty()) << "a link to no shown snapshot: " << *targets.begin();
    StopDaemon(*daemon);
}

}  // namespace
}  // namespace orva::testing
