// The master's login pieces: the password check against real crypt(3)
// hashes, and the throttle on a clock the test moves by hand.
#include <crypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "common/password_hash.h"
#include "server/login.h"

namespace orva {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

std::string Hash(const char* method, const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(method, 0, nullptr, 0, setting, sizeof setting), nullptr);
    auto work = std::make_unique<crypt_data>();
    const char* hash =
        crypt_rn(password.c_str(), setting, work.get(), static_cast<int>(sizeof(crypt_data)));
    EXPECT_NE(hash, nullptr);
    return hash != nullptr ? hash : "";
}

UserEntry User(const std::string& hash) {
    UserEntry user;
    user.name = "alice";
    user.passwordHash = hash;
    return user;
}

struct Attempt {
    const char* what;
    const UserEntry* user;
    std::string password;
    bool accepted;
};

TEST(PasswordCheckerTest, AcceptsTheRightPasswordOnly) {
    std::string error;
    const std::unique_ptr<PasswordChecker> checker = PasswordChecker::Create(Config(), error);
    ASSERT_NE(checker, nullptr) << error;
    const UserEntry yescrypt = User(Hash("$y$", "correct horse"));
    const UserEntry sha512 = User(Hash("$6$", "correct horse"));
    const UserEntry withoutHash = User("");
    const UserEntry brokenHash = User("not a hash");
    const Attempt attempts[] = {
        {"right password", &yescrypt, "correct horse", true},
        {"right password, other method", &sha512, "correct horse", true},
        {"wrong password", &yescrypt, "correct horsf", false},
        {"prefix of the password", &yescrypt, "correct hors", false},
        {"password and more", &yescrypt, "correct horse!", false},
        {"password, NUL, more", &yescrypt, std::string("correct horse\0x", 15), false},
        {"empty password", &yescrypt, "", false},
        {"unknown user", nullptr, "correct horse", false},
        // The stand-in's own phrase opens nothing.
        {"unknown user, stand-in phrase", nullptr, "stand-in", false},
        {"user without a hash", &withoutHash, "", false},
        {"user without a hash, stand-in phrase", &withoutHash, "stand-in", false},
        {"hash crypt cannot read", &brokenHash, "not a hash", false},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        EXPECT_EQ(checker->Check(attempt.user, attempt.password), attempt.accepted);
    }
}

// The stand-in costs what most users' checks cost: the method and cost of
// most configured hashes; the current method when there is none.
TEST(PasswordCheckerTest, StandInFollowsTheHashesInUse) {
    struct Case {
        std::vector<std::string> hashes;
        std::string method;
    };
    const std::string current = CurrentHashMethod();
    const Case cases[] = {
        {{}, current},
        {{"$6$rounds=6000$abcdefgh$x"}, "$6$rounds=6000$"},
        {{"$6$abcdefgh$x", "$y$j9T$abcdefgh$x", "$6$ijklmnop$y"}, "$6$"},
        {{"$y$jBT$abcdefgh$x", "$y$jBT$ijklmnop$y", "$6$abcdefgh$x"}, "$y$jBT$"},
    };
    for (const Case& c : cases) {
        Config config;
        for (size_t i = 0; i < c.hashes.size(); ++i) {
            config.users.push_back({"u" + std::to_string(i), 5001, 5001, {}, c.hashes[i]});
        }
        std::string error;
        const std::unique_ptr<PasswordChecker> checker = PasswordChecker::Create(config, error);
        ASSERT_TRUE(checker) << error;
        EXPECT_EQ(checker->StandInMethod(), c.method);
    }
}

// The methods each check hashed with, in order: crypt_rn's work, recorded.
std::vector<std::string> gHashedWith;

const char* RecordingHash(const char* phrase, const char* setting, crypt_data* work) {
    gHashedWith.push_back(HashMethod(setting));
    return PasswordChecker::CryptHash(phrase, setting, work);
}

// Every failed check costs at least the stand-in's hash: a user whose hash
// is of another method (cheaper SHA-512, or yescrypt at a lower cost) is
// checked against the stand-in too when the password is wrong, so that the
// name cannot be told from one that is no user's. A success, and a failure
// against the stand-in's own method, cost one hash.
TEST(PasswordCheckerTest, EveryFailureCostsAtLeastTheStandIn) {
    const UserEntry yescrypt = User(Hash("$y$", "correct horse"));
    const UserEntry sha512 = User(Hash("$6$", "correct horse"));
    char cheap[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$y$", 1, nullptr, 0, cheap, sizeof cheap), nullptr);
    auto work = std::make_unique<crypt_data>();
    const UserEntry cheapYescrypt =
        User(crypt_rn("correct horse", cheap, work.get(), static_cast<int>(sizeof(crypt_data))));
    const UserEntry withoutHash = User("");
    // Most users have yescrypt at the default cost: so has the stand-in.
    Config config;
    for (const char* name : {"u1", "u2"}) {
        config.users.push_back({name, 5001, 5001, {}, yescrypt.passwordHash});
    }
    std::string error;
    const std::unique_ptr<PasswordChecker> checker =
        PasswordChecker::Create(config, error, RecordingHash);
    ASSERT_NE(checker, nullptr) << error;
    const std::string standIn = checker->StandInMethod();
    const std::string sha = HashMethod(sha512.passwordHash);
    const std::string lower = HashMethod(cheapYescrypt.passwordHash);
    ASSERT_NE(lower, standIn);

    struct Case {
        const char* what;
        const UserEntry* user;
        std::string password;
        std::vector<std::string> hashedWith;
    };
    const Case cases[] = {
        {"unknown name", nullptr, "correct horse", {standIn}},
        {"user without a hash", &withoutHash, "correct horse", {standIn}},
        {"wrong password, the stand-in's method", &yescrypt, "wrong", {standIn}},
        {"right password, the stand-in's method", &yescrypt, "correct horse", {standIn}},
        {"wrong password, SHA-512", &sha512, "wrong", {sha, standIn}},
        {"right password, SHA-512", &sha512, "correct horse", {sha}},
        {"wrong password, yescrypt at a lower cost", &cheapYescrypt, "wrong", {lower, standIn}},
        {"password with a NUL, SHA-512", &sha512, std::string("correct horse\0", 14), {sha, standIn}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gHashedWith.clear();
        checker->Check(c.user, c.password);
        EXPECT_EQ(gHashedWith, c.hashedWith);
    }
}

class LoginThrottleTest : public ::testing::Test {
protected:
    Clock FakeClock() {
        return [this] { return now_; };
    }

    void FailTimes(LoginThrottle& throttle, int times, const std::string& user,
                   const std::string& client) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(throttle.Allows(user, client)) << "failure " << i + 1;
            throttle.Failed(user, client);
        }
    }

    SteadyTime now_{};
};

TEST_F(LoginThrottleTest, FiveFailuresAreFreeThenOneSecondWait) {
    LoginThrottle throttle(FakeClock());
    FailTimes(throttle, 5, "alice", "10.0.0.1");
    // Refused attempts check nothing and do not lengthen the wait.
    for (const milliseconds after : {milliseconds(0), milliseconds(500), milliseconds(999)}) {
        now_ = SteadyTime{} + after;
        EXPECT_FALSE(throttle.Allows("alice", "10.0.0.1")) << after.count() << " ms";
    }
    now_ = SteadyTime{} + seconds(1);
    EXPECT_TRUE(throttle.Allows("alice", "10.0.0.1"));
}

TEST_F(LoginThrottleTest, WaitDoublesWithEachFailureUpToAMinute) {
    LoginThrottle throttle(FakeClock());
    FailTimes(throttle, 4, "alice", "10.0.0.1");
    const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};  // after failure 5, 6, ...
    for (const int wait : waits) {
        SCOPED_TRACE("wait of " + std::to_string(wait) + " s");
        throttle.Failed("alice", "10.0.0.1");
        const SteadyTime failed = now_;
        now_ = failed + seconds(wait) - milliseconds(1);
        EXPECT_FALSE(throttle.Allows("alice", "10.0.0.1"));
        now_ = failed + seconds(wait);
        EXPECT_TRUE(throttle.Allows("alice", "10.0.0.1"));
    }
}

TEST_F(LoginThrottleTest, OneAddressGuessingManyUsersIsSlowedDown) {
    LoginThrottle throttle(FakeClock());
    for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
        FailTimes(throttle, 1, user, "10.0.0.1");
    }
    EXPECT_FALSE(throttle.Allows("frank", "10.0.0.1"));
    EXPECT_TRUE(throttle.Allows("frank", "10.0.0.2"));
}

// Guessers elsewhere cannot keep a user out: a thousand addresses failing
// for alice, each as fast as it may, slow each of them down and lock her
// name, but alice from her own browser, at an address that is not
// failing, gets her password checked at once.
TEST_F(LoginThrottleTest, AGuessedUserStillGetsInFromAKnownBrowser) {
    LoginThrottle throttle(FakeClock());
    for (int i = 0; i < 1000; ++i) {
        const std::string client = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        for (int failure = 0; failure < 5; ++failure) throttle.Failed("alice", client);
        EXPECT_FALSE(throttle.Allows("alice", client));
    }
    EXPECT_TRUE(throttle.Allows("alice", "192.168.7.7", true));
    EXPECT_FALSE(throttle.Allows("alice", "192.168.7.7"));
}

// Many addresses, each failing once, lock a name past the bound (100 by
// default) for the wait after its latest failure (15 minutes): a name in
// use and one no one has alike, so that the answer tells nothing of which
// exist. A known browser is let through; other names are not touched;
// after the wait one more failure locks the name again.
TEST_F(LoginThrottleTest, ANameFailingFromManyAddressesWaitsPastTheBound) {
    for (const char* name : {"alice", "no-such-user"}) {
        SCOPED_TRACE(name);
        LoginThrottle throttle(FakeClock());
        now_ = SteadyTime{};
        for (int i = 0; i < 100; ++i) {
            const std::string client = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            ASSERT_TRUE(throttle.Allows(name, client)) << "failure " << i + 1;
            throttle.Failed(name, client);
            now_ += milliseconds(10);
        }
        const SteadyTime latest = now_ - milliseconds(10);
        EXPECT_FALSE(throttle.Allows(name, "192.168.7.7"));
        EXPECT_TRUE(throttle.Allows(name, "192.168.7.7", true));
        EXPECT_TRUE(throttle.Allows("bob", "192.168.7.7"));
        now_ = latest + minutes(15) - milliseconds(1);
        EXPECT_FALSE(throttle.Allows(name, "192.168.7.8"));
        now_ = latest + minutes(15);
        EXPECT_TRUE(throttle.Allows(name, "192.168.7.8"));
        throttle.Failed(name, "192.168.7.8");
        EXPECT_FALSE(throttle.Allows(name, "192.168.7.9"));
    }
}

// Only a success ends a name's run, and the bound and the wait are the
// configuration's, changed by a reload for the attempts that follow.
TEST_F(LoginThrottleTest, ASuccessEndsTheNamesRunAndTheLimitsAreSettings) {
    LoginThrottle throttle(FakeClock(), NameLimits{3, seconds(10)});
    const auto fail = [&](int times) {
        for (int i = 0; i < times; ++i) throttle.Failed("alice", "10.3.0." + std::to_string(i));
    };
    fail(2);
    throttle.Succeeded("alice", "10.3.9.9");
    fail(2);
    EXPECT_TRUE(throttle.Allows("alice", "192.168.7.7"));
    fail(1);
    EXPECT_FALSE(throttle.Allows("alice", "192.168.7.7"));
    now_ += seconds(10);
    EXPECT_TRUE(throttle.Allows("alice", "192.168.7.7"));
    throttle.SetNameLimits(NameLimits{10, seconds(60)});
    fail(1);
    EXPECT_TRUE(throttle.Allows("alice", "192.168.7.7"));
}

TEST_F(LoginThrottleTest, OneUserGuessedFromOneAddressAmongOthersIsSlowedDown) {
    LoginThrottle throttle(FakeClock());
    FailTimes(throttle, 4, "alice", "10.0.0.1");
    throttle.Failed("alice", "10.0.0.1");
    EXPECT_FALSE(throttle.Allows("alice", "10.0.0.1"));
    EXPECT_TRUE(throttle.Allows("alice", "10.0.0.2"));
}

TEST_F(LoginThrottleTest, SuccessEndsTheUsersRunNotTheAddresss) {
    LoginThrottle throttle(FakeClock());
    FailTimes(throttle, 4, "alice", "10.0.0.1");
    throttle.Succeeded("alice", "10.0.0.1");
    throttle.Failed("bob", "10.0.0.1");  // the address's fifth
    EXPECT_FALSE(throttle.Allows("carol", "10.0.0.1"));
    EXPECT_TRUE(throttle.Allows("carol", "10.0.0.2"));
}

// A flood of failures under ever new names and addresses holds the tables
// at their bound; what goes first is the run failed longest ago.
// A flood of new names and addresses, one failure each, bounds the tables
// and forgets the runs of fewest failures first: it does not buy the
// guessers of a locked name a fresh hundred guesses.
TEST_F(LoginThrottleTest, MemoryIsBoundedAndAFloodForgetsTheFewestFailuresFirst) {
    LoginThrottle throttle(FakeClock(), NameLimits{10, minutes(15)});
    for (int i = 0; i < 10; ++i) throttle.Failed("victim", "10.9.9." + std::to_string(i));
    ASSERT_FALSE(throttle.Allows("victim", "192.0.2.1"));
    for (size_t i = 0; i < LoginThrottle::kMaxRuns + 100; ++i) {
        now_ += milliseconds(1);
        throttle.Failed(std::string(LoginThrottle::kMaxKeyName + 100, 'x') + std::to_string(i),
                        "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_LE(throttle.size(), 3 * LoginThrottle::kMaxRuns);
    EXPECT_FALSE(throttle.Allows("victim", "192.0.2.1"));
}

TEST_F(LoginThrottleTest, RunWithoutFailureForFifteenMinutesIsForgotten) {
    LoginThrottle throttle(FakeClock());
    FailTimes(throttle, 5, "alice", "10.0.0.1");
    now_ += seconds(1);
    for (int i = 0; i < 3; ++i) throttle.Failed("alice", "10.0.0.1");  // wait 8 s
    EXPECT_FALSE(throttle.Allows("alice", "10.0.0.1"));
    now_ += minutes(15);
    throttle.Failed("alice", "10.0.0.1");  // a new run of one
    EXPECT_TRUE(throttle.Allows("alice", "10.0.0.1"));
}

}  // namespace
}  // namespace orva
