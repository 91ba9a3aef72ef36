// The shared session region, with the master's store and a worker's store
// attached to it in this process (and in a forked one), on a clock the test
// moves by hand: what one process does to a session the other sees at once,
// and the region never holds an id or the key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/session_store.h"

namespace orva {
namespace {

using std::chrono::seconds;

// Picks which of the two stores a check goes through, so that one loop can ask the master and the
// worker the same question.
enum class Who { Master, Worker };

const char* Name(Who who) { return who == Who::Master ? "master" : "worker"; }

// Two stores over one region in one process. The master creates it and the worker attaches through
// the master's descriptor and key, so a difference between their answers would come from the
// stores and not from separate data.
class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // 60 s is the idle limit and 300 s the lifetime. The master must exist first, because
        // Attach below takes its descriptor and key; the fatal assertions stop a test before a
        // null store is used.
        master_ =
            SessionStore::Create(SessionLimits{seconds(60), seconds(300)}, error, FakeClock());
        ASSERT_NE(master_, nullptr) << error;
        worker_ = SessionStore::Attach(master_->fd(), master_->key(), error, FakeClock());
        ASSERT_NE(worker_, nullptr) << error;
    }

    // The closure reads now_ through the fixture on each call, so adding to now_ moves time for
    // both stores at once. A forked child has its own copy of now_, which stays where it stood at
    // the fork.
    Clock FakeClock() {
        return [this] { return now_; };
    }

    SessionStore& Of(Who who) { return who == Who::Master ? *master_ : *worker_; }

    // Logins go through the master because a worker's Add is refused. A failed Add is recorded
    // here without stopping the test, and the id then comes back as Add left it.
    std::string Add(const std::string& user) {
        std::string id;
        std::string error;
        EXPECT_TRUE(master_->Add(user, id, error)) << error;
        return id;
    }

    // Looking a session up is itself a use: a successful call restarts the idle count, in the
    // shared region and so for both stores. Tests that measure idle time must count from the last
    // successful UserOf, not from the login.
    static std::optional<std::string> UserOf(SessionStore& store, const std::string& id) {
        std::string user;
        if (!store.Use(id, user)) return std::nullopt;
        return user;
    }

    // Declared before the stores, so it is destroyed after them: their clocks refer to it as long
    // as they live.
    SteadyTime now_{};
    std::unique_ptr<SessionStore> master_;
    std::unique_ptr<SessionStore> worker_;
};

// The whole region as a process that maps it afresh sees it.
std::string RegionBytes(int fd) {
    struct stat status;
    EXPECT_EQ(fstat(fd, &status), 0);
    const size_t size = static_cast<size_t>(status.st_size);
    // A new mapping of the descriptor shows what is really shared, independently of the stores'
    // own mappings. The copy is made with an explicit length, so zero bytes do not cut it short.
    void* bytes = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(bytes, MAP_FAILED);
    // The expectation above does not leave the function, so this return keeps the copy from
    // reading a failed mapping.
    if (bytes == MAP_FAILED) return "";
    std::string copy(static_cast<const char*>(bytes), size);
    munmap(bytes, size);
    return copy;
}

// Turns each pair of hex digits into one byte: "0aff" gives the two bytes 0x0a and 0xff. A last
// digit without a partner is dropped, and a pair that starts with no hex digit makes stoi throw.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TEST_F(SessionStoreTest, AddUseEnd) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = Add("alice");
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so 50 entries mean that 50 logins of one user got 50 different
    // ids.
    EXPECT_EQ(ids.size(), 50u);

    const std::string alice = Add("alice");
    const std::string other = Add("alice");
    const std::string bob = Add("bob");
    for (Who who : {Who::Master, Who::Worker}) {
        EXPECT_EQ(UserOf(Of(who), alice), "alice") << Name(who);
        EXPECT_EQ(UserOf(Of(who), bob), "bob") << Name(who);
    }
    // The 50 sessions of the loop and the three added after it. The worker counts them too,
    // although it added none.
    EXPECT_EQ(master_->size(), 53u);
    EXPECT_EQ(worker_->size(), 53u);

    std::string id;
    std::string error;
    EXPECT_FALSE(worker_->Add("mallory", id, error)) << "a worker writes no entry";
    // A worker's End reports no user and changes nothing: the next line still finds bob's session
    // through the master.
    EXPECT_EQ(worker_->End(bob), std::nullopt);
    EXPECT_EQ(UserOf(*master_, bob), "bob");

    EXPECT_EQ(master_->End(alice), std::optional<std::string>("alice"));
    for (Who who : {Who::Master, Who::Worker}) {
        EXPECT_EQ(UserOf(Of(who), alice), std::nullopt) << Name(who);
        EXPECT_EQ(UserOf(Of(who), other), "alice") << Name(who) << ": the user's other session";
        EXPECT_EQ(UserOf(Of(who), bob), "bob") << Name(who);
    }
    // Ending is not repeatable: the second End finds no session and so has no user to name.
    EXPECT_EQ(master_->End(alice), std::nullopt);
    EXPECT_EQ(worker_->size(), 52u);
}

TEST_F(SessionStoreTest, UserNamesComeBackWhole) {
    // Lengths of 7, 8 and 9 bytes lie on both sides of an eight-byte word, and the last two names
    // reach the longest length allowed and one less. The name with a zero byte needs its length of
    // 10 given (3 + 1 + 6), or the string would end after "nul".
    const std::string names[] = {
        "a",
        "seven77",
        "eight888",
        "nine99999",
        "zoë-ünïcode",
        std::string("nul\0inside", 10),
        std::string(SessionStore::kMaxUserName, 'x'),
        std::string(SessionStore::kMaxUserName - 1, 'y'),
    };
    for (const std::string& name : names) {
        const std::string id = Add(name);
        for (Who who : {Who::Master, Who::Worker}) {
            EXPECT_EQ(UserOf(Of(who), id), name) << Name(who);
        }
        EXPECT_EQ(master_->End(id), name);
    }
}

TEST_F(SessionStoreTest, AddRefusesUserNamesItCannotHold) {
    for (const std::string& name :
         {std::string(), std::string(SessionStore::kMaxUserName + 1, 'x')}) {
        // Filled beforehand, so that a refused Add which still wrote to the id would show.
        std::string id = "untouched";
        std::string error;
        EXPECT_FALSE(master_->Add(name, id, error)) << name.size() << " bytes";
        EXPECT_NE(error, "");
        EXPECT_EQ(id, "untouched");
    }
    EXPECT_EQ(master_->size(), 0u);
}

// One lookup in an expiry case. The time is added to the clock before the lookup and counts from
// the previous step; an advance of 0 asks again at the same instant, usually through the other
// store.
struct Step {
    int advance;  // seconds
    Who who;
    bool live;
};

struct ExpiryCase {
    const char* what;
    SessionLimits limits;
    std::vector<Step> steps;
};

TEST_F(SessionStoreTest, SessionsEndAtTheirLimitsInEveryProcess) {
    // A limit is over at its exact second: 59 s idle is live, 60 s is not. In the lifetime case
    // the uses come at 59, 118, 177, 236 and 295 s, never 60 s apart, so the idle limit plays no
    // part; 299 s is still live and 300 s is not.
    const ExpiryCase cases[] = {
        {"idle, kept alive by the worker's use",
         {seconds(60), seconds(300)},
         {{59, Who::Worker, true},
          {59, Who::Master, true},  // 118 s old, used 59 s ago
          {59, Who::Worker, true},
          {60, Who::Master, false},
          {0, Who::Worker, false}}},
        {"idle, kept alive by the master's use",
         {seconds(60), seconds(300)},
         {{59, Who::Master, true}, {59, Who::Worker, true}, {60, Who::Worker, false}}},
        {"idle to the second",
         {seconds(60), seconds(300)},
         {{59, Who::Worker, true}, {60, Who::Worker, false}, {0, Who::Master, false}}},
        {"lifetime, however often used",
         {seconds(60), seconds(300)},
         {{59, Who::Worker, true},
          {59, Who::Master, true},
          {59, Who::Worker, true},
          {59, Who::Master, true},
          {59, Who::Worker, true},  // 295 s
          {4, Who::Worker, true},
          {1, Who::Worker, false},  // 300 s
          {0, Who::Master, false}}},
        {"lifetime shorter than the idle limit",
         {seconds(600), seconds(100)},
         {{99, Who::Worker, true}, {1, Who::Worker, false}, {0, Who::Master, false}}},
    };
    // The cases share one store and a clock that is never set back, so ages count from each case's
    // own Add. Each case must end with its session expired, which the two checks after the steps
    // confirm, or the next would start with a session left over.
    for (const ExpiryCase& c : cases) {
        master_->SetLimits(c.limits);
        const std::string id = Add("alice");
        int at = 0;
        for (const Step& step : c.steps) {
            now_ += seconds(step.advance);
            at += step.advance;
            EXPECT_EQ(UserOf(Of(step.who), id).has_value(), step.live)
                << c.what << ": " << Name(step.who) << " at " << at << " s";
        }
        EXPECT_EQ(master_->End(id), std::nullopt) << c.what << ": an expired session has no user";
        EXPECT_EQ(master_->size(), 0u) << c.what;
    }
}

TEST_F(SessionStoreTest, NewLimitsReachTheWorkerAtOnce) {
    const std::string old = Add("alice");
    now_ += seconds(30);
    // The session was opened under a 60 s idle limit and is judged by the 20 s one: limits apply
    // at the lookup and are not fixed at login.
    master_->SetLimits({seconds(20), seconds(300)});
    EXPECT_EQ(UserOf(*worker_, old), std::nullopt) << "idle 30 s, past the new limit";

    const std::string young = Add("bob");
    master_->SetLimits({seconds(600), seconds(100)});
    now_ += seconds(99);
    EXPECT_EQ(UserOf(*worker_, young), "bob");
    now_ += seconds(1);
    EXPECT_EQ(UserOf(*worker_, young), std::nullopt) << "100 s old, the new lifetime";

    // The session was last used 1 s ago and is 100 s old, so under a lifetime of 1000 s it is live
    // again. This holds only while neither the refused lookup above nor SetLimits frees the entry.
    master_->SetLimits({seconds(600), seconds(1000)});
    EXPECT_EQ(UserOf(*worker_, young), "bob") << "longer limits keep an unswept session";
}

TEST_F(SessionStoreTest, SweepFreesOnlyExpiredSessions) {
    Add("alice");
    Add("bob");
    now_ += seconds(30);
    const std::string kept = Add("carol");
    now_ += seconds(40);  // the first two idle 70 s, carol 40 s
    // The size leaves out expired sessions even before a sweep has freed them: two stale entries
    // are still in the table here, as the sweep's count of 2 on the next line shows.
    EXPECT_EQ(worker_->size(), 1u);
    EXPECT_EQ(master_->Sweep(), 2u);
    EXPECT_EQ(master_->Sweep(), 0u);
    EXPECT_EQ(UserOf(*worker_, kept), "carol");
}

TEST_F(SessionStoreTest, EndWhereEndsTheNamedUsersSessionsOnly) {
    const std::string alice = Add("alice");
    const std::string bob = Add("bob");
    const std::string bob2 = Add("bob");
    const std::string carol = Add("carol");
    // A multiset, because the predicate is asked once for each session and not once for each user:
    // bob has two sessions and must appear twice. The order of asking is left open.
    std::multiset<std::string> asked;
    master_->EndWhere([&](const std::string& user) {
        asked.insert(user);
        return user == "bob" || user == "carol";
    });
    EXPECT_EQ(asked, (std::multiset<std::string>{"alice", "bob", "bob", "carol"}));
    EXPECT_EQ(UserOf(*worker_, alice), "alice");
    for (const std::string& id : {bob, bob2, carol}) {
        EXPECT_EQ(UserOf(*worker_, id), std::nullopt);
        EXPECT_EQ(master_->End(id), std::nullopt);
    }
    EXPECT_EQ(worker_->size(), 1u);
}

TEST_F(SessionStoreTest, AFullTableRefusesLoginsUntilSessionsExpire) {
    // The table is filled in two halves 30 s apart, so that one moment exists when the first half
    // has expired and the second has not.
    constexpr size_t kHalf = SessionStore::kCapacity / 2;
    std::vector<std::string> early;
    std::vector<std::string> late;
    for (size_t i = 0; i < kHalf; ++i) early.push_back(Add("early"));
    now_ += seconds(30);
    for (size_t i = 0; i < kHalf; ++i) late.push_back(Add("late"));
    ASSERT_EQ(master_->size(), SessionStore::kCapacity);

    std::string id = "untouched";
    std::string error;
    // The oldest sessions are idle 30 s of the allowed 60, so there is nothing to free and the
    // login has to be refused.
    EXPECT_FALSE(master_->Add("one-too-many", id, error));
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    EXPECT_EQ(id, "untouched");

    now_ += seconds(31);  // the early half idle 61 s, the late 31 s
    // No Sweep is called by the test: Add itself makes room by freeing the expired half. What
    // remains is the late half and this new session, hence kHalf + 1 below.
    EXPECT_TRUE(master_->Add("room-again", id, error)) << error;
    EXPECT_EQ(UserOf(*worker_, id), "room-again");
    EXPECT_EQ(master_->size(), kHalf + 1);
    // The sweep moved entries about in a table packed full: every session
    // kept must still be found, and none of those freed.
    size_t lost = 0;
    // Misses are summed instead of checked one by one, so that a broken table gives one failure
    // and not thousands. A session not found and one with the wrong user both count, since an
    // empty optional differs from "late".
    for (const std::string& kept : late) lost += UserOf(*worker_, kept) != "late";
    EXPECT_EQ(lost, 0u);
    size_t back = 0;
    for (const std::string& gone : early) back += UserOf(*worker_, gone).has_value();
    EXPECT_EQ(back, 0u);
}

TEST_F(SessionStoreTest, MalformedIdsAreRefused) {
    const std::string id = Add("alice");
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    upper[0] = 'A';  // so that it differs even if the id has no letter
    std::string unknown = id;
    // Changes one digit to another valid one, so the id keeps its form and is refused for being
    // unknown, not for being malformed.
    unknown[0] = unknown[0] == '0' ? '1' : '0';
    // Wrong lengths (0, 31 and 33) stand beside ids of the right length with a single bad
    // character. Those with a zero byte would be misjudged by code that measured them as C
    // strings.
    const std::string ids[] = {
        "",
        id.substr(0, 31),
        id + "0",
        upper,
        "g" + id.substr(1),
        " " + id.substr(1),
        id.substr(0, 31) + '\0',
        id.substr(0, 16) + '\0' + id.substr(16),
        std::string(32, '-'),
        unknown,  // well formed, but no session's
    };
    for (const std::string& bad : ids) {
        for (Who who : {Who::Master, Who::Worker}) {
            EXPECT_EQ(UserOf(Of(who), bad), std::nullopt) << Name(who) << ": \"" << bad << '"';
        }
        EXPECT_EQ(master_->End(bad), std::nullopt) << '"' << bad << '"';
    }
    // The refusals above, End among them, must have left the real session alone.
    EXPECT_EQ(UserOf(*worker_, id), "alice");
}

// Exit statuses of the forked worker.
enum ChildStatus { kChildOk = 0, kChildNoAttach = 10, kChildWrongUse = 11 };

TEST_F(SessionStoreTest, AForkedWorkerUsesAndRefreshesTheMastersSession) {
    const std::string id = Add("alice");
    const std::string ended = Add("bob");
    ASSERT_EQ(master_->End(ended), "bob");
    // Close to the 60 s idle limit, so that without the child's use the session would be over at
    // the check 50 s later.
    now_ += seconds(50);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new process, as a worker is: its own mapping of the inherited fd.
        std::string error;
        std::unique_ptr<SessionStore> store =
            SessionStore::Attach(master_->fd(), master_->key(), error, FakeClock());
        // The child leaves through _exit at each end, so it neither runs the fixture's teardown
        // nor goes on with the parent's tests; its exit status is its whole report.
        if (store == nullptr) _exit(kChildNoAttach);
        std::string user;
        const bool used = store->Use(id, user) && user == "alice";
        const bool refused = !store->Use(ended, user);
        _exit(used && refused ? kChildOk : kChildWrongUse);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kChildOk);

    // The child wrote its use at 50 s into the shared region. Counted from there the session is
    // idle 50 s at 100 s; counted from the login it would be expired.
    now_ += seconds(50);  // 100 s after the login, 50 s after the child's use
    EXPECT_EQ(UserOf(*master_, id), "alice");
    now_ += seconds(60);
    EXPECT_EQ(UserOf(*master_, id), std::nullopt);
}

TEST_F(SessionStoreTest, AWorkerNeverMissesALiveSessionWhileTheMasterMovesEntries) {
    // All but full, so that runs are long; the master then ends an eighth
    // of the sessions at a time, in one pass, and adds them again, so that
    // entries keep moving back past those the worker looks for. Sessions
    // added into a table this full sit far from their home, the longest
    // lookups and so the likeliest to be overtaken by a move: the master
    // adds a batch after each pass and hands the worker their ids, and the
    // worker looks for the latest batches, none of which the master ends.
    constexpr size_t kBatch = 16;
    constexpr size_t kBatches = 64;
    const std::string groups[] = {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7"};
    // Shares out what is left after room for the 64 batches of 16 sessions (1024 entries) and 64
    // spare places. With the groups and the batches all in, the table still has those places, so
    // the master's Add does not meet a full table.
    const size_t kEach = (SessionStore::kCapacity - kBatch * kBatches - 64) / 8;
    for (size_t i = 0; i < kEach; ++i) {
        for (const std::string& group : groups) Add(group);
    }
    // Ids that were valid once. The worker asks for them during the moves, so a lookup that
    // wrongly succeeds is caught as well as one that wrongly fails.
    std::vector<std::string> ended;
    for (int i = 0; i < 64; ++i) ended.push_back(Add("ended"));
    for (const std::string& id : ended) ASSERT_EQ(master_->End(id), "ended");
    int batches[2];
    // This socket type keeps message boundaries, so one receive takes one whole batch of 16 ids of
    // 32 characters, 512 bytes, and never parts of two.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, batches), 0);

    // Both on one CPU: the scheduler then stops the worker at any point of a
    // lookup, and the master moves entries meanwhile, as it would seldom
    // manage in the moment between two reads on CPUs of their own.
    struct OneCpu {
        cpu_set_t before;
        bool set = false;
        // Pins the process to the CPU it is on. It has to happen before the fork, because the
        // child inherits the mask; the destructor restores the old mask even when a fatal
        // assertion leaves the test early.
        OneCpu() {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            set = sched_getaffinity(0, sizeof before, &before) == 0 &&
                  sched_setaffinity(0, sizeof one, &one) == 0;
        }
        ~OneCpu() {
            if (set) sched_setaffinity(0, sizeof before, &before);
        }
    } oneCpu;
    ASSERT_TRUE(oneCpu.set);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With the child's copy of the master's end closed, a receive returns if the parent goes
        // away, instead of waiting for good.
        close(batches[1]);
        std::string error;
        std::unique_ptr<SessionStore> store =
            SessionStore::Attach(master_->fd(), master_->key(), error, FakeClock());
        if (store == nullptr) _exit(kChildNoAttach);
        std::vector<std::string> kept;
        char batch[kBatch * 32];
        // The first batch is waited for, the others taken as they come.
        auto take = [&](int flags) {
            // Anything but a full batch, such as an empty queue in the calls that do not wait,
            // just means no new ids this time.
            if (recv(batches[0], batch, sizeof batch, flags) != sizeof batch) return;
            for (size_t i = 0; i < kBatch; ++i) kept.emplace_back(batch + 32 * i, 32);
        };
        take(0);
        std::string user;
        for (int round = 0; round < 3000; ++round) {
            // Each tenth round takes at most one batch, which gives 299 tries after the first for
            // the 63 batches that may follow.
            if (round % 10 == 0) {
                take(MSG_DONTWAIT);
                for (const std::string& id : ended) {
                    if (store->Use(id, user)) _exit(kChildWrongUse);
                }
            }
            // Starts at the last 64 ids, or at the first while there are fewer. With 160 ids it
            // runs from 96 to 159; with 16 the min makes the start 0, where a plain subtraction
            // would wrap around.
            for (size_t i = kept.size() - std::min<size_t>(kept.size(), 4 * kBatch);
                 i < kept.size(); ++i) {
                // No kept session is ended and the clock stands still, so a single miss or wrong
                // user is already an error.
                if (!store->Use(kept[i], user) || user != "kept") _exit(kChildWrongUse);
            }
        }
        _exit(kChildOk);
    }
    close(batches[0]);
    int status = 0;
    size_t passes = 0;
    pid_t done = 0;
    // The master keeps moving entries for as long as the child runs: waitpid gives 0 until then.
    // An error gives -1, which also ends the loop and fails the comparison with child below.
    while ((done = waitpid(child, &status, WNOHANG)) == 0) {
        // Takes the groups in turn, g0 to g7 and round again. The counter has moved on by the time
        // it is compared with kBatches, so passes 1 to 64 each send a batch.
        const std::string& group = groups[passes++ % 8];
        master_->EndWhere([&](const std::string& user) { return user == group; });
        // Puts back as many sessions as the pass ended, so the table is nearly full again before
        // the batch is added.
        for (size_t i = 0; i < kEach; ++i) Add(group);
        if (passes <= kBatches) {
            std::string batch;
            for (size_t i = 0; i < kBatch; ++i) batch += Add("kept");
            // The worker may have ended already: no SIGPIPE then.
            send(batches[1], batch.data(), batch.size(), MSG_NOSIGNAL);
        }
    }
    close(batches[1]);
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildOk) << "after " << passes << " passes";
}

TEST_F(SessionStoreTest, TheRegionHoldsNeitherIdsNorTheKey) {
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) ids.push_back(Add("user-" + std::to_string(i)));
    for (const std::string& id : ids) EXPECT_TRUE(UserOf(*worker_, id).has_value());
    // Ends the even ones, so that the region is searched with both live and freed entries in it.
    for (size_t i = 0; i < ids.size(); i += 2) master_->End(ids[i]);

    const std::string region = RegionBytes(master_->fd());
    // Proves the search can find something: user names are stored readably, and session 299 is odd
    // and so still live. Without this, an empty or wrong copy would pass the checks below.
    ASSERT_NE(region.find("user-299"), std::string::npos) << "the entries are in what was read";
    const std::string& key = master_->key();
    EXPECT_EQ(region.find(key), std::string::npos) << "the key";
    size_t found = 0;
    for (const std::string& id : ids) {
        found += region.find(id) != std::string::npos;
        found += region.find(Unhex(id)) != std::string::npos;
    }
    EXPECT_EQ(found, 0u) << "ids, as text or as their bytes";
}

// A region made by hand, as a wrong or hostile fd would be.
struct MadeRegion {
    const char* what;
    // The size the bytes must have once contents has run; the test asserts it, so a case cannot
    // quietly make another size than it names.
    size_t size;
    unsigned flags;
    bool sealed;
    std::function<void(std::string&)> contents;  // from a real region's bytes
};

TEST_F(SessionStoreTest, AttachRefusesWhatIsNotASessionRegion) {
    // Each case starts from a genuine region's bytes and key and changes one thing, so that a
    // refusal can be laid to that change.
    const std::string real = RegionBytes(master_->fd());
    // Without MFD_ALLOW_SEALING a memfd takes no seals, which is what the second case relies on.
    const unsigned sealable = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    const auto same = [](std::string&) {};
    const MadeRegion regions[] = {
        {"the real bytes, unsealed", real.size(), sealable, false, same},
        {"the real bytes, without sealing at all", real.size(), MFD_CLOEXEC, false, same},
        {"one page short", real.size() - 4096, sealable, true,
         [](std::string& bytes) { bytes.resize(bytes.size() - 4096); }},
        {"one page more", real.size() + 4096, sealable, true,
         [](std::string& bytes) { bytes.append(4096, '\0'); }},
        {"zeros", real.size(), sealable, true,
         [](std::string& bytes) { std::fill(bytes.begin(), bytes.end(), '\0'); }},
        {"another magic", real.size(), sealable, true, [](std::string& bytes) { bytes[0] ^= 1; }},
    };
    // Fixes the size and forbids further seals, but leaves the contents writable.
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    for (const MadeRegion& made : regions) {
        const int fd = memfd_create("not-sessions", made.flags);
        ASSERT_GE(fd, 0);
        std::string bytes = real;
        made.contents(bytes);
        ASSERT_EQ(bytes.size(), made.size);
        // Has to come before the seals: the new memfd is empty, and this write grows it, which
        // F_SEAL_GROW would forbid.
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        if (made.sealed) {
            ASSERT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
        }
        std::string error;
        EXPECT_EQ(SessionStore::Attach(fd, master_->key(), error, FakeClock()), nullptr)
            << made.what;
        EXPECT_NE(error, "") << made.what;
        close(fd);
    }

    // The region is the real one here, and the key alone is wrong: one bit flipped at the right
    // length, one byte short, one byte long, and empty.
    std::string wrong = master_->key();
    wrong[5] ^= 1;
    const std::string keys[] = {wrong, master_->key().substr(1), master_->key() + "x", ""};
    for (const std::string& key : keys) {
        std::string error;
        EXPECT_EQ(SessionStore::Attach(master_->fd(), key, error, FakeClock()), nullptr)
            << key.size() << "-byte key";
        EXPECT_NE(error, "");
    }

    // A file without a name, which vanishes when closed. It has the region's exact size and comes
    // with the right key, so neither of these is enough for Attach.
    const int file = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, static_cast<off_t>(real.size())), 0);
    std::string error;
    EXPECT_EQ(SessionStore::Attach(file, master_->key(), error, FakeClock()), nullptr) << "a file";
    EXPECT_NE(error, "");
    close(file);
}

}  // namespace
}  // namespace orva
