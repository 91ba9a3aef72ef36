// The master's session table on a clock the test moves by hand: ids that
// cannot be guessed, and sessions that end exactly when their limits say.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "server/sessions.h"

namespace orva {
namespace {

using std::chrono::seconds;

// Checks a session table against a clock that moves only when a test changes it, so each limit can
// be probed to the second without sleeping. The fixture sets an idle limit of 60 s and a lifetime
// of 300 s, and its clock function reads the fixture's own time. A test builds a table from these,
// creates sessions, moves the time and looks the ids up again. A successful lookup counts as use
// and restarts the idle time, so the lookups in a test are steps of its timeline as well as
// checks.
class SessionsTest : public ::testing::Test {
protected:
    SessionsTest() {
        settings_.sessionIdleSeconds = 60;
        settings_.sessionLifetimeSeconds = 300;
    }

    // A failed creation is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the test then goes on with whatever id holds.
    std::string Create(SessionTable& table, const std::string& user) {
        std::string id;
        std::string error;
        EXPECT_TRUE(table.Create(user, id, error)) << error;
        return id;
    }

    // The lambda captures the fixture and reads now_ at each call, so a table already built sees
    // later changes to the time.
    Clock FakeClock() {
        return [this] { return now_; };
    }

    ServerSettings settings_;
    SteadyTime now_{};
};

TEST_F(SessionsTest, IdsAre32HexDigitsAndDistinct) {
    SessionTable table(settings_, FakeClock());
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = Create(table, "alice");
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so one repeated id would leave fewer than 100.
    EXPECT_EQ(ids.size(), 100u);
}

TEST_F(SessionsTest, FindsTheUserOfALiveSessionOnly) {
    SessionTable table(settings_, FakeClock());
    const std::string alice = Create(table, "alice");
    const std::string bob = Create(table, "bob");
    ASSERT_NE(table.Find(alice), nullptr);
    EXPECT_EQ(*table.Find(alice), "alice");
    ASSERT_NE(table.Find(bob), nullptr);
    EXPECT_EQ(*table.Find(bob), "bob");

    std::string forged = alice;
    // Swaps the first digit for another hex digit, so the forged id keeps a valid form and differs
    // from a live one in a single place.
    forged[0] = forged[0] == '0' ? '1' : '0';
    for (const std::string& id : {forged, std::string(), alice.substr(0, 31), alice + "0"}) {
        EXPECT_EQ(table.Find(id), nullptr) << id;
    }
}

TEST_F(SessionsTest, IdleSessionEndsAfterTheIdleLimitAndUseKeepsItAlive) {
    SessionTable table(settings_, FakeClock());
    const std::string id = Create(table, "alice");
    now_ += seconds(59);
    ASSERT_NE(table.Find(id), nullptr);
    now_ += seconds(59);  // 118 s old, but used 59 s ago
    ASSERT_NE(table.Find(id), nullptr);
    // Exactly 60 s since the last use: the limit itself is already too late.
    now_ += seconds(60);
    EXPECT_EQ(table.Find(id), nullptr);
    // Back to 59 s idle, which the limit alone would allow, so the session must not come back to
    // life.
    now_ -= seconds(1);  // once ended, ended
    EXPECT_EQ(table.Find(id), nullptr);
}

TEST_F(SessionsTest, SessionEndsAtItsLifetimeHoweverOftenUsed) {
    SessionTable table(settings_, FakeClock());
    const std::string id = Create(table, "alice");
    // Five uses 59 s apart reach 295 s, each within the idle limit.
    for (int used = 0; used < 5; ++used) {
        now_ += seconds(59);
        ASSERT_NE(table.Find(id), nullptr) << "at " << (used + 1) * 59 << " s";
    }
    now_ += seconds(4);  // 299 s
    ASSERT_NE(table.Find(id), nullptr);
    // Idle for only 1 s here, so nothing but the lifetime can end the session.
    now_ += seconds(1);  // 300 s
    EXPECT_EQ(table.Find(id), nullptr);
}

TEST_F(SessionsTest, LogoutEndsTheSessionAndNamesItsUser) {
    SessionTable table(settings_, FakeClock());
    const std::string alice = Create(table, "alice");
    const std::string other = Create(table, "alice");
    EXPECT_EQ(table.End(alice), std::optional<std::string>("alice"));
    EXPECT_EQ(table.Find(alice), nullptr);
    EXPECT_EQ(table.End(alice), std::nullopt);
    EXPECT_NE(table.Find(other), nullptr);  // the user's other session stays
}

TEST_F(SessionsTest, LogoutOfAnExpiredSessionNamesNoUser) {
    SessionTable table(settings_, FakeClock());
    const std::string id = Create(table, "alice");
    now_ += seconds(60);
    EXPECT_EQ(table.End(id), std::nullopt);
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(SessionsTest, NewLimitsApplyToExistingSessions) {
    SessionTable table(settings_, FakeClock());
    const std::string id = Create(table, "alice");
    now_ += seconds(30);
    // Idle for 30 s: within the old limit of 60, past the new one of 20.
    settings_.sessionIdleSeconds = 20;
    table.SetLimits(settings_);
    EXPECT_EQ(table.Find(id), nullptr);

    const std::string young = Create(table, "alice");
    // An idle limit far above the lifetime leaves the 100 s lifetime as the only one that can end
    // this session.
    settings_.sessionIdleSeconds = 600;
    settings_.sessionLifetimeSeconds = 100;
    table.SetLimits(settings_);
    now_ += seconds(99);
    ASSERT_NE(table.Find(young), nullptr);
    now_ += seconds(1);
    EXPECT_EQ(table.Find(young), nullptr);
}

TEST_F(SessionsTest, CreateSweepsExpiredSessions) {
    SessionTable table(settings_, FakeClock());
    Create(table, "alice");
    Create(table, "bob");
    now_ += seconds(30);
    const std::string kept = Create(table, "carol");
    now_ += seconds(40);  // the first two idle 70 s, carol 40 s
    Create(table, "dave");
    // Carol and dave remain. The size is read before any lookup, so the removal is the work of
    // Create alone.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.Find(kept), nullptr);
}

TEST_F(SessionsTest, AReloadEndsTheSessionsOfUsersGoneOrWithANewPassword) {
    SessionTable table(settings_, FakeClock());
    const std::string alice = Create(table, "alice");
    const std::string bob = Create(table, "bob");
    const std::string bob2 = Create(table, "bob");
    const std::string carol = Create(table, "carol");
    auto user = [](const char* name, const char* hash) {
        UserEntry entry;
        entry.name = name;
        entry.passwordHash = hash;
        return entry;
    };
    Config before;
    before.users = {user("alice", "$y$a"), user("bob", "$y$b"), user("carol", "$y$c")};
    Config after;
    // Alice is unchanged, bob is gone and carol has another hash. The clock stands still
    // throughout, so no limit can account for a session that ends.
    after.users = {user("alice", "$y$a"), user("carol", "$y$new")};
    table.DropChangedUsers(before, after);
    EXPECT_NE(table.Find(alice), nullptr);
    EXPECT_EQ(table.Find(bob), nullptr);
    EXPECT_EQ(table.Find(bob2), nullptr);
    EXPECT_EQ(table.Find(carol), nullptr);
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace orva
