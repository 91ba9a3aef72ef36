// The probes of the snapshots' copies, through a ring and in turn: the same
// answers for every kind of copy, however deep the ring, and each probe run
// with the credentials its submitter had, also on the kernel's own workers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <quillbay/beneath.h>
#include <quillbay/snapshot_copies.h>

#include "btrfs_volume.h"

namespace {

using Quillbay::CopyFound;
using Quillbay::CopyProbe;
using Quillbay::CopyRing;

constexpr char kItem[] = "/docs/report.txt";
constexpr uid_t kUser = 5471;  // no account of this machine: the tests' own
constexpr gid_t kGroup = 5471;

// Names and what was found, in the order probed; the mtimes of those found.
struct Answer {
    std::vector<std::string> found;
    std::vector<time_t> mtimes;
    bool operator==(const Answer& other) const {
        return found == other.found && mtimes == other.mtimes;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    for (size_t i = 0; i < answer.found.size(); ++i) {
        out << answer.found[i] << "@" << answer.mtimes[i] << " ";
    }
    return out;
}

Answer Read(const std::vector<std::string>& names,
            const std::vector<CopyFound>& copies) {
    Answer answer;
    for (size_t i = 0; i < copies.size(); ++i) {
        if (!copies[i].found) continue;
        answer.found.push_back(names[i].substr(0, 16));
        answer.mtimes.push_back(copies[i].mtime);
    }
    return answer;
}

// A share's "#snapshot" below a fresh directory, and the names to probe.
class CopyTree {
public:
    explicit CopyTree(const std::string& base) {
        std::string pattern = base + "/copies-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        root_ = pattern;
        chmod(root_.c_str(), 0755);  // the test's user walks it too
        std::filesystem::create_directories(root_ + "/#snapshot");
    }
    ~CopyTree() {
        if (root_.empty()) return;
        std::error_code ignored;
        // Leaves every link as it is: none is followed out of the tree.
        std::filesystem::remove_all(root_, ignored);
    }

    std::string At(const std::string& relative) const {
        return root_ + "/#snapshot/" + relative;
    }

    void File(const std::string& relative, time_t mtime) {
        std::filesystem::create_directories(
            std::filesystem::path(At(relative)).parent_path());
        std::ofstream(At(relative)) << "x";
        Mtime(relative, mtime);
    }
    void Dir(const std::string& relative, time_t mtime) {
        std::filesystem::create_directories(At(relative));
        Mtime(relative, mtime);
    }
    void Link(const std::string& target, const std::string& relative) {
        std::filesystem::create_directories(
            std::filesystem::path(At(relative)).parent_path());
        ASSERT_EQ(symlink(target.c_str(), At(relative).c_str()), 0)
            << std::strerror(errno);
    }
    void Mtime(const std::string& relative, time_t mtime) {
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, At(relative).c_str(), times,
                            AT_SYMLINK_NOFOLLOW),
                  0)
            << relative << ": " << std::strerror(errno);
    }

    // Probes `names` for `relative`, through `ring` or in turn when null.
    Answer Probe(const std::vector<std::string>& names,
                 const std::string& relative, CopyRing* ring) const {
        const Quillbay::UniqueFd snapshots(open(
            (root_ + "/#snapshot").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(snapshots.valid()) << std::strerror(errno);
        std::vector<const char*> pointers;
        for (const std::string& name : names) pointers.push_back(name.c_str());
        CopyProbe probe;
        probe.snapshots = snapshots.get();
        probe.names = pointers.data();
        probe.count = pointers.size();
        probe.relative = relative;
        const int before = OpenDescriptors();
        const std::vector<CopyFound> copies =
            ring != nullptr ? ring->Probe(probe)
                            : Quillbay::ProbeCopiesInTurn(probe);
        EXPECT_EQ(OpenDescriptors(), before)
            << "a probe left a descriptor open";
        return Read(names, copies);
    }

private:
    static int OpenDescriptors() {
        int count = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    }

    std::string root_;
};

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Every kind of copy a share's snapshots can hold, the item's own path
// (/docs/report.txt) given to each. Among the names: a snapshot removed
// after it was listed, an entry that is a file, and one too long for any
// lookup, which the kernel refuses while taking the submission, in the
// middle of the others.
class CopyRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.File("s01/docs/report.txt", 1001);
        tree_.Dir("s02/other", 1002);
        tree_.File("s03/docs/elsewhere.txt", 1003);
        tree_.Link("elsewhere.txt", "s03/docs/report.txt");
        tree_.File("s04/docs/x", 1004);
        tree_.Link("../../s01/docs/report.txt",
                   "s04/docs/report.txt");  // into another snapshot
        tree_.File("s05/docs/x", 1005);
        tree_.Link("/etc/hostname", "s05/docs/report.txt");
        tree_.File("s06/real/report.txt", 1006);
        tree_.Link("real", "s06/docs");
        tree_.File("s07/docs", 1007);  // a file where a folder should be
        tree_.Link("nowhere.txt", "s08/docs/report.txt");
        tree_.Link("s01", "s09");  // a snapshot that is a link to another
        tree_.Dir("s10/docs/report.txt", 1010);
        tree_.File("s11", 1011);  // not a directory at all
        tree_.Dir("s12", 1012);
        tree_.File("s13/docs/report.txt", 1013);
        names_ = {"s01",  "s02", "s03", "s04",
                  "gone", "s05", "s06", std::string(PATH_MAX + 16, 'n'),
                  "s07",  "s08", "s09", "s10",
                  "s11",  "s12", "s13"};
        for (const char* name :
             {"s01", "s02", "s03", "s06", "s10", "s12", "s13"}) {
            tree_.Mtime(name, 2000);
        }
    }

    CopyTree tree_{TempBase()};
    std::vector<std::string> names_;
};

TEST_F(CopyRingTest, AnswersWhatTheProbesInTurnAnswerAtEveryDepth) {
    struct Case {
        std::string relative;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {kItem, {"s01", "s03", "s06", "s09", "s10", "s13"}},
        {"/docs",
         {"s01", "s03", "s04", "s05", "s06", "s07", "s08", "s09", "s10",
          "s13"}},
        {"",
         {"s01", "s02", "s03", "s04", "s05", "s06", "s07", "s08", "s09", "s10",
          "s12", "s13"}},
        {"/docs/../docs/report.txt",
         {"s01", "s03", "s06", "s09", "s10", "s13"}},
        {"/missing", {}},
    };
    for (const unsigned depth : {1u, 4u, 64u}) {
        CopyRing ring(depth);
        ASSERT_TRUE(ring.ready()) << "no io_uring here";
        for (const Case& c : cases) {
            const Answer inTurn = tree_.Probe(names_, c.relative, nullptr);
            EXPECT_EQ(inTurn.found, c.found) << "in turn, " << c.relative;
            EXPECT_EQ(tree_.Probe(names_, c.relative, &ring), inTurn)
                << "depth " << depth << ", " << c.relative;
        }
        EXPECT_TRUE(ring.ready()) << "a lookup's own error gave the ring up";
    }
}

TEST_F(CopyRingTest, ReportsWhatTheLinksLeadTo) {
    CopyRing ring(4);
    ASSERT_TRUE(ring.ready());
    const Answer answer =
        tree_.Probe({"s01", "s03", "s06", "s09", "s10"}, kItem, &ring);
    EXPECT_EQ(answer.mtimes,
              (std::vector<time_t>{1001, 1003, 1006, 1001, 1010}));
}

// The effective ids and groups of `uid` for the scope, then root's again.
class AsUser {
public:
    AsUser(uid_t uid, gid_t gid) {
        saved_.resize(static_cast<size_t>(getgroups(0, nullptr)));
        getgroups(static_cast<int>(saved_.size()), saved_.data());
        ok_ = setgroups(0, nullptr) == 0 && setegid(gid) == 0 &&
              seteuid(uid) == 0;
    }
    ~AsUser() {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
        EXPECT_EQ(setgroups(saved_.size(), saved_.data()), 0);
    }
    bool ok() const { return ok_; }

private:
    std::vector<gid_t> saved_;
    bool ok_ = false;
};

TEST_F(CopyRingTest, ProbesRunWithTheCredentialsOfTheirSubmitter) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    chmod(tree_.At("s03").c_str(), 0700);
    CopyRing ring(4);
    ASSERT_TRUE(ring.ready());
    EXPECT_EQ(
        tree_.Probe(names_, kItem, &ring).found,
        (std::vector<std::string>{"s01", "s03", "s06", "s09", "s10", "s13"}));
    const AsUser user(kUser, kGroup);
    ASSERT_TRUE(user.ok()) << std::strerror(errno);
    const Answer asUser = tree_.Probe(names_, kItem, &ring);
    EXPECT_EQ(asUser.found,
              (std::vector<std::string>{"s01", "s06", "s09", "s10", "s13"}));
    EXPECT_EQ(asUser, tree_.Probe(names_, kItem, nullptr));
}

// The threads of this process that are not the kernel's io_uring workers;
// and how many are.
struct Threads {
    std::vector<std::string> ours;  // "TID name"
    std::vector<uid_t> kernelWorkerUids;
};

Threads ReadThreads() {
    constexpr unsigned long kIoWorker =
        0x10;  // PF_IO_WORKER, in the flags of stat(5)
    Threads threads;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long flags = 0;
        for (int i = 3; i <= 9 && rest >> field; ++i) {
            if (i == 9) flags = std::stoul(field);
        }
        const std::string name =
            line.substr(line.find('(') + 1, close - line.find('(') - 1);
        if ((flags & kIoWorker) == 0) {
            threads.ours.push_back(entry.path().filename().string() + " " +
                                   name);
            continue;
        }
        std::ifstream status(entry.path() / "status");
        uid_t uid = static_cast<uid_t>(-1);
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0)
                uid = static_cast<uid_t>(std::stoul(line.substr(4)));
        }
        threads.kernelWorkerUids.push_back(uid);
    }
    return threads;
}

bool DropDentries() {
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "2";
    drop.flush();
    return static_cast<bool>(drop);
}

// On a disk's file system, after the dentries and inodes are dropped: the
// lookups miss the caches, and the kernel hands them to workers of its own.
// Those started while root serve the user who submits next with that
// user's credentials; and no thread but the test's own is not one of them.
TEST(CopyRingColdTest, KernelWorkersStartedAsRootServeTheUserAsTheUser) {
    std::unique_ptr<orva::testing::BtrfsVolume> volume;
    ORVA_MAKE_BTRFS_OR_SKIP(volume);
    CopyTree tree(volume->root());
    std::vector<std::string> names;
    for (int i = 0; i < 256; ++i) {
        names.push_back("c" + std::to_string(1000 + i));
        tree.File(names.back() + kItem, 3000 + i);
    }
    chmod(tree.At("c1007").c_str(), 0700);
    const size_t oursBefore = ReadThreads().ours.size();

    CopyRing ring(64);
    ASSERT_TRUE(ring.ready());
    ASSERT_TRUE(DropDentries());
    EXPECT_EQ(tree.Probe(names, kItem, &ring).found.size(), names.size());
    const Threads afterRoot = ReadThreads();
    EXPECT_EQ(afterRoot.ours.size(), oursBefore)
        << "a thread the program started";
    ASSERT_FALSE(afterRoot.kernelWorkerUids.empty())
        << "no lookup went to a kernel worker";
    for (const uid_t uid : afterRoot.kernelWorkerUids) EXPECT_EQ(uid, 0u);

    ASSERT_TRUE(DropDentries());
    Answer asUser;
    {
        const AsUser user(kUser, kGroup);
        ASSERT_TRUE(user.ok()) << std::strerror(errno);
        asUser = tree.Probe(names, kItem, &ring);
    }
    ASSERT_EQ(asUser.found.size(), names.size() - 1);
    EXPECT_EQ(std::set<std::string>(asUser.found.begin(), asUser.found.end())
                  .count("c1007"),
              0u);
    EXPECT_EQ(ReadThreads().ours.size(), oursBefore);
}

}  // namespace
