// The known-browser token: it checks out for the name it was issued for,
// until it expires, and for nothing else; its key stays in state_dir
// across restarts, readable by root alone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "scratch.h"
#include "server/known_browser.h"

namespace orva {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class KnownBrowsersTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works in a folder that
    // could not be made.
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

    // On failure this records the error and still returns null, so callers assert the result
    // before using it.
    std::unique_ptr<KnownBrowsers> Open() {
        std::string error;
        // The clock reads now_ at each call, so a test moves time by changing that member, even
        // for an object already open. The lambda holds this, so the object must not outlive the
        // fixture.
        auto known = KnownBrowsers::Open(state_, error, [this] { return now_; });
        EXPECT_NE(known, nullptr) << error;
        return known;
    }

    testing::ScratchDir scratch_;
    // Built from scratch_, so it must be declared after it: members are initialised in the order
    // of their declaration.
    const std::string state_ = scratch_ / "state";
    system_clock::time_point now_ = system_clock::time_point(seconds(1700000000));
};

TEST_F(KnownBrowsersTest, ATokenVouchesForItsNameAloneUntilItExpires) {
    const auto known = Open();
    ASSERT_NE(known, nullptr);
    const std::string token = known->Issue("alice");
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(known->Vouches(token, "alice"));

    std::string forged = token;
    // Picks a character that surely differs from the last one: '0' becomes '1', and anything else
    // becomes '0'.
    forged.back() = forged.back() == '0' ? '1' : '0';
    const std::string expiry = token.substr(0, token.find('.'));
    // A token is an expiry, a dot and a signature. This one raises the expiry by 86400 and keeps
    // the old signature, which must then no longer fit.
    const std::string later = std::to_string(std::stoll(expiry) + 86400) + token.substr(token.find('.'));
    const struct {
        const char* what;
        std::string token;
        const char* user;
    } refused[] = {
        {"another name's", token, "bob"},
        {"a name it begins", token, "alic"},
        {"a signature changed", forged, "alice"},
        {"an expiry moved on", later, "alice"},
        {"no signature", expiry + ".", "alice"},
        {"no expiry", token.substr(token.find('.')), "alice"},
        {"empty", "", "alice"},
        {"not a token", "hello", "alice"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(known->Vouches(c.token, c.user));
    }

    // The lifetime's end is exclusive: one second before it the token still holds, and at exactly
    // kLifetime after issue it does not.
    now_ += KnownBrowsers::kLifetime - seconds(1);
    EXPECT_TRUE(known->Vouches(token, "alice"));
    now_ += seconds(1);
    EXPECT_FALSE(known->Vouches(token, "alice"));
}

// The key is made once (the folder too), 0600, and read again at the next
// start: the browsers known before a restart are known after it.
TEST_F(KnownBrowsersTest, TheKeyIsKeptAcrossRestarts) {
    // Declared outside the block so that it outlives the first KnownBrowsers, which is destroyed
    // before the second opens.
    std::string token;
    {
        const auto known = Open();
        ASSERT_NE(known, nullptr);
        token = known->Issue("alice");
    }
    const std::string key = state_ + "/" + KnownBrowsers::kKeyFile;
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits, along with setuid, setgid and
    // sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 32);
    ASSERT_EQ(stat(state_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    const std::string bytes = testing::ReadFile(key);

    const auto restarted = Open();
    ASSERT_NE(restarted, nullptr);
    EXPECT_TRUE(restarted->Vouches(token, "alice"));
    // The second Open must read the key and leave it as it was; a new one would void the tokens
    // already issued.
    EXPECT_EQ(testing::ReadFile(key), bytes);
}

TEST_F(KnownBrowsersTest, AKeyOthersMayReadOrOfTheWrongSizeIsRefused) {
    // The first Open creates the key that the steps below spoil.
    ASSERT_NE(Open(), nullptr);
    const std::string key = state_ + "/" + KnownBrowsers::kKeyFile;
    std::string error;
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    EXPECT_EQ(KnownBrowsers::Open(state_, error), nullptr);
    EXPECT_NE(error.find("chmod 600 " + key), std::string::npos) << error;
    // The mode is put back first, so that the next refusal comes from the five-byte content and
    // not from the permissions.
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ASSERT_TRUE(testing::WriteFile(key, "short"));
    EXPECT_EQ(KnownBrowsers::Open(state_, error), nullptr);
    EXPECT_NE(error.find("not a key"), std::string::npos) << error;
}

}  // namespace
}  // namespace orva
