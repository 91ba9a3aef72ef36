// snapshot_bench: what "history", "list" and "desc" cost per snapshot when a
// worker serves them, beside the least the file system makes any correct
// answer cost.
//
// Usage, on a tree the caller made:
//
//   snapshot_bench --share-path P --state-dir S --snapshots N
//                  --backend btrfs|directory [--share-name NAME]
//                  [--modules-dir M] [benchmark flags]
//
//   P     the share's root; P/#snapshot holds N snapshots, each with /a.txt,
//         made with `orva snapshot create` and each given a description
//   S     the state directory those snapshots were made with: the
//         descriptions are in S/snapshots/NAME.json
//   NAME  the share's name in that configuration; default: the last
//         component of P
//   M     the directory holding ORVA.Quillbay.Snapshot.so; default: this
//         build's module directory
//
// Or on trees it makes itself, one per count:
//
//   snapshot_bench --make-tree DIR N[,N...] [--modules-dir M] [benchmark flags]
//
//   DIR/nN is a share with N snapshots taken with CreateSnapshot, DIR/state
//   their state directory; a share already there is used as it is. btrfs
//   when DIR is on btrfs and this runs as root, else the `directory`
//   backend; the table says which.
//
// The tree must be readable by every user: as root the requests run as the
// configured user "bench", uid and gid 5001, the way a worker switches to
// the login user; otherwise as the user running this.
//
// Every benchmark's ns_per_snapshot counter is wall time per snapshot ("desc"
// answers one snapshot: its counter is wall time per request). Every row runs
// in 5 rounds of 0.1 s, the rounds of all rows interleaved in a random order
// (Google Benchmark's random interleaving). After the run a markdown table
// compares ours with the floors: each value the median of its rounds, each
// ratio the median of the rounds' own ratios with the lowest and highest. As
// root, "history" at N = 1024 and 4096 is also measured with cold caches,
// and "history" beside a floor that also switches identity and checks it.
//
// With --no-io-uring it refuses io_uring to itself first, as a worker does
// under "io_uring": false, and runs only the "history" rows, each named
// "(in turn)": the module's probes one after another.
//
// Where M also holds ORVA.Files.so, the host's own API gets rows of its own,
// in a second table: "versions" of /a.txt per snapshot beside this run's
// "history" of the same item, and "list" of P/list-10000 (10,000 files,
// made there once, after the snapshots) per entry, read whole in two pages
// of 5,000 (the most one answer holds), beside readdir and one fstatat per
// entry.
//
// With --processes P [--seconds S] (on a tree the caller made) it runs no
// benchmark but the daemon's ceiling: "history" served in P processes at
// once, each as a worker serves a job (the request, then the answer as JSON
// text) for S seconds (5), and prints "key value" lines: the requests, the
// requests per second of all of them together, of the slowest and of the
// fastest process.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "btrfs_volume.h"
#include "common/json.h"
#include "config/config.h"
#include "context/process_context.h"
#include "framework/host_start.h"
#include "framework/module_loader.h"
#include "framework/request_runner.h"
#include "identity/identity.h"
#include "snapshots/snapshot_admin.h"

namespace {

using orva::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr char kApi[] = "ORVA.Quillbay.Snapshot";
constexpr char kModuleFile[] = "ORVA.Quillbay.Snapshot.so";
constexpr char kFilesApi[] = "ORVA.Files";
constexpr char kFilesModuleFile[] = "ORVA.Files.so";
constexpr char kListFolder[] = "list-10000";
constexpr int64_t kListEntries = 10000;
constexpr int64_t kListPage = 5000;  // the most entries one "list" answers
constexpr char kItem[] = "a.txt";
constexpr char kUser[] = "bench";
constexpr uid_t kUserId = 5001;
// Stands for the login session; a worker is handed one with each request.
constexpr char kSession[] = "5e55105e55105e55105e55105e55105e";
constexpr ino_t kSubvolumeRootInode = 256;  // every btrfs subvolume's root
// The counts also measured with cold caches.
constexpr int64_t kColdSnapshots[] = {1024, 4096};
constexpr benchmark::IterationCount kColdIterations = 2;  // per round
// The ceiling's bound in count, beside its bound in time: far more than any
// process serves in the seconds it is given.
constexpr int64_t kCeilingMostRequests = 100000000;

struct Tree {
    std::string shareName;
    std::string sharePath;
    orva::SnapshotBackend backend = orva::SnapshotBackend::Btrfs;
    int64_t snapshots = 0;
};

struct Options {
    std::string stateDir;
    std::string modulesDir = MODULE_DIR;
    std::vector<Tree> trees;
    int processes = 0;  // > 0: the ceiling instead of the benchmarks
    // --no-io-uring: the history rows alone, with io_uring refused to this
    // process as "io_uring": false refuses it to a worker; their names say
    // "in turn".
    bool ioUring = true;
    double seconds = 5;
};

const char* BackendName(orva::SnapshotBackend backend) {
    return backend == orva::SnapshotBackend::Btrfs ? "btrfs" : "directory";
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "snapshot_bench: %s\n", message.c_str());
    std::exit(1);
}

// ---- the floors: the system calls a correct answer cannot do without ----

// O_PATH descriptor of `relative` below `dirFd`, links followed but never out
// of it: the probe the module makes, without its retries.
int OpenBeneath(int dirFd, const char* relative) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirFd, relative, &how, sizeof how));
}

bool IsSnapshot(orva::SnapshotBackend backend, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    return backend == orva::SnapshotBackend::Directory || st.st_ino == kSubvolumeRootInode;
}

// Calls `each(dirFd, name)` for every entry of the share's #snapshot that its
// backend counts as a snapshot: one fstatat per entry, links not followed
// (safe), or followed (plain). Returns how many there were.
template <typename Each>
int64_t ForEachSnapshot(const Tree& tree, bool safe, Each each) {
    const std::string path = tree.sharePath + "/#snapshot";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return -1;
    const int dirFd = dirfd(dir.get());
    int64_t found = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirFd, name, &st, safe ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
            !IsSnapshot(tree.backend, st)) {
            continue;
        }
        if (each(dirFd, name)) ++found;
    }
    return found;
}

// "history" of /a.txt: per snapshot the copy's item, its mtime as ctime text.
int64_t HistoryFloor(const Tree& tree, bool safe) {
    return ForEachSnapshot(tree, safe, [safe](int dirFd, const char* name) {
        struct stat st;
        if (safe) {
            // Confined to this one copy: a link in it can lead neither out of
            // the share nor into another snapshot.
            const UniqueFd copy(OpenBeneath(dirFd, name));
            if (!copy.valid()) return false;
            const UniqueFd item(OpenBeneath(copy.get(), kItem));
            if (!item.valid() || fstat(item.get(), &st) != 0) return false;
        } else {
            char relative[512];
            std::snprintf(relative, sizeof relative, "%s/%s", name, kItem);
            if (fstatat(dirFd, relative, &st, 0) != 0) return false;
        }
        char text[26];
        benchmark::DoNotOptimize(ctime_r(&st.st_mtime, text));
        return true;
    });
}

// One read of the share's stored attributes, whole.
bool ReadAttributes(const std::string& stateDir, const Tree& tree, std::string& content) {
    const std::string path = stateDir + "/snapshots/" + tree.shareName + ".json";
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
    content.resize(static_cast<size_t>(st.st_size));
    return read(fd.get(), content.data(), content.size()) == st.st_size;
}

// "list": the snapshots, and the attributes that describe them.
int64_t ListFloor(const std::string& stateDir, const Tree& tree, bool safe,
                  std::string& attributes) {
    const int64_t found = ForEachSnapshot(tree, safe, [](int, const char*) { return true; });
    return ReadAttributes(stateDir, tree, attributes) ? found : -1;
}

// "desc" of one snapshot: that it is one, and the attributes.
bool DescFloor(const std::string& stateDir, const Tree& tree, const std::string& name, bool safe,
               std::string& attributes) {
    const std::string path = tree.sharePath + "/#snapshot/" + name;
    struct stat st;
    return fstatat(AT_FDCWD, path.c_str(), &st, safe ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
           IsSnapshot(tree.backend, st) && ReadAttributes(stateDir, tree, attributes);
}

// "list" of the big folder: readdir, and what each entry is.
int64_t ListFolderFloor(const Tree& tree) {
    const std::string path = tree.sharePath + "/" + kListFolder;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return -1;
    int64_t found = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++found;
    }
    return found;
}

// The identity switch a request makes as root and the checks the host
// promises around it, as few calls as they take: to the user (groups, gid,
// uid) and a re-read proving the switch, then back to root and a re-read
// proving the return, the file-creation mask included. `work` runs as the
// user in between. False when a switch or its check fails.
template <typename Work>
bool AsUser(Work work) {
    const gid_t groups[] = {kUserId};
    const gid_t rootGroups[] = {0};
    const auto is = [](uid_t uid, gid_t gid, gid_t group) {
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid, found[2];
        return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
               ruid == 0 && suid == 0 && rgid == 0 && sgid == 0 && euid == uid && egid == gid &&
               getgroups(2, found) == 1 && found[0] == group;
    };
    if (setgroups(1, groups) != 0 || setegid(kUserId) != 0 || seteuid(kUserId) != 0 ||
        !is(kUserId, kUserId, kUserId)) {
        return false;
    }
    const bool done = work();
    const mode_t mask = umask(022);
    umask(mask);
    return seteuid(0) == 0 && setgroups(1, rootGroups) == 0 && setegid(0) == 0 && is(0, 0, 0) &&
           mask == 022 && done;
}

// ---- ours: one request as a worker serves it ----

enum class Method { History, List, Desc };

const char* MethodName(Method method) {
    switch (method) {
        case Method::History: return "history";
        case Method::List: return "list";
        case Method::Desc: return "desc";
    }
    return "";
}

// The snapshot "desc" asks about: one from the middle of the names.
std::string DescSnapshot(const Tree& tree) {
    char name[32];
    std::snprintf(name, sizeof name, "s%05lld", static_cast<long long>(tree.snapshots / 2));
    return name;
}

orva::ApiCall MakeCall(const Tree& tree, Method method) {
    orva::ApiCall call;
    call.api = kApi;
    call.version = 1;
    call.method = MethodName(method);
    call.context.user = kUser;
    call.context.session = kSession;
    const std::string share = "/" + tree.shareName;
    if (method == Method::History) call.params["path"] = share + "/" + kItem;
    if (method == Method::List) {
        call.params["path"] = share;
        call.params["real_path"] = tree.sharePath;
    }
    if (method == Method::Desc) call.params["path"] = share + "/#snapshot/" + DescSnapshot(tree);
    return call;
}

// Why the answer is not the one the tree must give; empty when it is.
std::string WrongAnswer(const orva::ApiOutcome& outcome, const Tree& tree, Method method) {
    if (!outcome.hostRestored) return "identity not restored: " + outcome.problem;
    if (outcome.status != orva::DispatchStatus::Served) return "the request was not served";
    if (outcome.code != 0) return "answered code " + std::to_string(outcome.code);
    if (method == Method::Desc) {
        return outcome.data["desc"].asString().empty() ? "empty description" : "";
    }
    const Json::Value& items = outcome.data["items"];
    if (items.size() != static_cast<Json::ArrayIndex>(tree.snapshots)) {
        return std::to_string(items.size()) + " items, not " + std::to_string(tree.snapshots);
    }
    if (method == Method::List) {
        for (const Json::Value& item : items) {
            if (item["desc"].asString().empty()) return "a snapshot without its description";
        }
    }
    return "";
}

// The benchmarks' shared state: loaded once, as a worker does at start.
struct Bench {
    Options options;
    orva::ModuleRegistry modules;
};
Bench* gBench = nullptr;

// `perIteration` snapshots (or entries, `counter` "ns_per_entry") a run.
void SetPerSnapshot(benchmark::State& state, Clock::duration elapsed, int64_t perIteration,
                    const char* counter = "ns_per_snapshot") {
    const double ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    state.counters[counter] =
        ns / static_cast<double>(state.iterations()) / static_cast<double>(perIteration);
}

// Snapshots one answer covers: all of them, or the one "desc" reads.
int64_t Covered(const Tree& tree, Method method) {
    return method == Method::Desc ? 1 : tree.snapshots;
}

void Ours(benchmark::State& state, const Tree* tree, Method method) {
    const orva::ApiCall call = MakeCall(*tree, method);
    const std::string wrong = WrongAnswer(orva::ServeRequest(gBench->modules, call), *tree, method);
    if (!wrong.empty()) {
        state.SkipWithError(wrong.c_str());
        return;
    }
    // As a worker: its identity read once, every request proven back to it.
    const orva::ProcessIdentity own = orva::ReadProcessIdentity();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const orva::ApiOutcome outcome = orva::ServeRequest(gBench->modules, call, own);
        if (!outcome.hostRestored) {
            state.SkipWithError(outcome.problem.c_str());
            break;
        }
        benchmark::DoNotOptimize(outcome.data);
    }
    SetPerSnapshot(state, Clock::now() - start, Covered(*tree, method));
}

// The plain floor, the safe one, or the safe one with the identity switch
// and its checks around it (as root only).
enum class FloorKind { Plain, Safe, Identity };

void Floor(benchmark::State& state, const Tree* tree, Method method, FloorKind kind) {
    if (kind == FloorKind::Identity && geteuid() != 0) {
        state.SkipWithError("switching identity needs root");
        return;
    }
    const bool safe = kind != FloorKind::Plain;
    const std::string& stateDir = gBench->options.stateDir;
    const std::string descName = DescSnapshot(*tree);
    std::string attributes;
    const auto answer = [&]() -> int64_t {
        switch (method) {
            case Method::History: return HistoryFloor(*tree, safe);
            case Method::List: return ListFloor(stateDir, *tree, safe, attributes);
            case Method::Desc:
                return DescFloor(stateDir, *tree, descName, safe, attributes) ? 1 : -1;
        }
        return -1;
    };
    const auto once = [&]() -> int64_t {
        if (kind != FloorKind::Identity) return answer();
        int64_t found = -1;
        return AsUser([&] { return (found = answer()) >= 0; }) ? found : -1;
    };
    if (once() != Covered(*tree, method)) {
        state.SkipWithError("the floor does not find every snapshot with its item");
        return;
    }
    const Clock::time_point start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(once());
    SetPerSnapshot(state, Clock::now() - start, Covered(*tree, method));
}

// ---- ORVA.Files ----

orva::ApiCall FilesCall(const Tree& tree, const char* method, const std::string& below) {
    orva::ApiCall call;
    call.api = kFilesApi;
    call.version = 1;
    call.method = method;
    call.context.user = kUser;
    call.context.session = kSession;
    call.params["path"] = "/" + tree.shareName + "/" + below;
    return call;
}

// The pages that list the big folder whole.
std::vector<orva::ApiCall> ListPages(const Tree& tree) {
    std::vector<orva::ApiCall> pages;
    for (int64_t offset = 0; offset < kListEntries; offset += kListPage) {
        orva::ApiCall call = FilesCall(tree, "list", kListFolder);
        call.params["offset"] = static_cast<Json::Int64>(offset);
        call.params["limit"] = static_cast<Json::Int64>(kListPage);
        pages.push_back(call);
    }
    return pages;
}

// How many entries (list) or snapshots (versions) an answer holds; -1 when
// it is not an answer.
int64_t FilesCovered(const orva::ApiOutcome& outcome, const std::string& method) {
    if (!outcome.hostRestored || outcome.status != orva::DispatchStatus::Served ||
        outcome.code != 0) {
        return -1;
    }
    if (method == "list") return outcome.data["entries"].size();
    int64_t snapshots = 0;
    for (const Json::Value& version : outcome.data["versions"]) {
        snapshots += version["snapshots"].size();
    }
    return snapshots;
}

// One iteration serves every call in `calls`; checked once first to cover
// `expected` entries or snapshots in all.
void FilesOurs(benchmark::State& state, std::vector<orva::ApiCall> calls, int64_t expected,
               const char* counter) {
    int64_t covered = 0;
    for (const orva::ApiCall& call : calls) {
        const int64_t one = FilesCovered(orva::ServeRequest(gBench->modules, call), call.method);
        if (one < 0) {
            covered = -1;
            break;
        }
        covered += one;
    }
    if (covered != expected) {
        state.SkipWithError((calls.front().method + ": " + std::to_string(covered) +
                             " in all, not " + std::to_string(expected))
                                .c_str());
        return;
    }
    const orva::ProcessIdentity own = orva::ReadProcessIdentity();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (const orva::ApiCall& call : calls) {
            const orva::ApiOutcome outcome = orva::ServeRequest(gBench->modules, call, own);
            if (!outcome.hostRestored) {
                state.SkipWithError(outcome.problem.c_str());
                return;
            }
            benchmark::DoNotOptimize(outcome.data);
        }
    }
    SetPerSnapshot(state, Clock::now() - start, expected, counter);
}

void ListFloorRow(benchmark::State& state, const Tree* tree) {
    if (ListFolderFloor(*tree) != kListEntries) {
        state.SkipWithError("the floor does not find every entry of the folder");
        return;
    }
    const Clock::time_point start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(ListFolderFloor(*tree));
    SetPerSnapshot(state, Clock::now() - start, kListEntries, "ns_per_entry");
}

// Empties the page, dentry and inode caches, so that the next iteration
// reads the tree from the device.
bool DropCaches() {
    sync();
    const UniqueFd fd(open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
    return fd.valid() && write(fd.get(), "3", 1) == 1;
}

// `work` timed alone, after dropping the caches before each iteration.
template <typename Work>
void Cold(benchmark::State& state, const Tree* tree, Work work) {
    Clock::duration total{};
    for (auto _ : state) {
        if (!DropCaches()) {
            state.SkipWithError("cannot drop the caches");
            return;
        }
        const Clock::time_point start = Clock::now();
        const bool ok = work();
        const Clock::duration elapsed = Clock::now() - start;
        if (!ok) {
            state.SkipWithError("wrong answer with cold caches");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
    }
    SetPerSnapshot(state, total, tree->snapshots);
}

// ---- the ceiling: what the daemon's workers could serve at most ----

// What one child tells the parent.
struct CeilingCount {
    int64_t requests = 0;
    double seconds = 0;
};

// One worker's share: waits for the start (the parent closes `start`), then
// serves "history" as a worker serves a job, until the time is up.
[[noreturn]] void CeilingChild(const orva::ApiCall& call, int start, int results, double seconds,
                               pid_t parent) {
    char byte;
    while (read(start, &byte, 1) < 0 && errno == EINTR) {
    }
    CeilingCount count;
    const orva::ProcessIdentity own = orva::ReadProcessIdentity();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (count.requests < kCeilingMostRequests && Clock::now() < end) {
        // A parent that was stopped takes its children with it, within a
        // request. Not by PR_SET_PDEATHSIG: each identity switch clears it.
        if (getppid() != parent) _exit(1);
        orva::ApiOutcome outcome = orva::ServeRequest(gBench->modules, call, own);
        if (!outcome.hostRestored) _exit(2);
        // The worker sends the answer as text; making it is part of a job.
        Json::Value body(Json::objectValue);
        body["code"] = outcome.code;
        body["data"] = std::move(outcome.data);
        const std::string text = orva::CompactJson(body);
        benchmark::DoNotOptimize(text.data());
        ++count.requests;
    }
    count.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    _exit(write(results, &count, sizeof count) == sizeof count ? 0 : 1);
}

// The daemon's workers are processes of their own, one request at a time
// each; as many of them at once, without the HTTP and the channels between,
// are what the cores and the kernel allow it at most.
int RunCeiling(const Tree& tree, int processes, double seconds) {
    const orva::ApiCall call = MakeCall(tree, Method::History);
    const std::string wrong =
        WrongAnswer(orva::ServeRequest(gBench->modules, call), tree, Method::History);
    if (!wrong.empty()) Die("history: " + wrong);
    int start[2], results[2];
    if (pipe2(start, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) {
        Die(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            // The ones already started end at once: their start is now.
            close(start[1]);
            for (const pid_t child : children) waitpid(child, nullptr, 0);
            Die(std::string("fork: ") + std::strerror(errno));
        }
        if (pid == 0) {
            close(start[1]);
            close(results[0]);
            CeilingChild(call, start[0], results[1], seconds, parent);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    // All at once: every child waits for this end of the pipe to close.
    close(start[1]);
    int64_t requests = 0;
    double total = 0, slowest = 0, fastest = 0;
    int reported = 0;
    CeilingCount count;
    while (read(results[0], &count, sizeof count) == sizeof count) {
        const double rate =
            count.seconds > 0 ? static_cast<double>(count.requests) / count.seconds : 0;
        requests += count.requests;
        total += rate;
        slowest = reported == 0 ? rate : std::min(slowest, rate);
        fastest = std::max(fastest, rate);
        ++reported;
    }
    close(results[0]);
    bool clean = true;
    for (const pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            clean = false;
        }
    }
    if (!clean || reported != processes) {
        Die("a process of the ceiling failed (identity not restored, or it could not report)");
    }
    std::printf("processes %d\nseconds %.2f\nrequests %lld\n", processes, seconds,
                static_cast<long long>(requests));
    std::printf("requests_per_second %.0f\nslowest_process %.0f\nfastest_process %.0f\n", total,
                slowest, fastest);
    return 0;
}

// ---- the table after the run ----

// Each kind's value per repetition, in the order they ran: the
// repetitions of every row are interleaved (round r runs each row's r-th
// once, in a random order), so the values of one round share a window.
struct Row {
    std::vector<double> ours, safe, plain, identity;
};

// Prints each run as the console does and keeps its ns_per_snapshot, by
// operation and N, for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: bench/run keeps the output in a file.
    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // Names are "<operation>/<ours|safe|plain>/<N>".
            const std::string& name = run.run_name.function_name;
            const size_t first = name.find('/');
            const size_t second = name.find('/', first + 1);
            auto counter = run.counters.find("ns_per_snapshot");
            if (counter == run.counters.end()) counter = run.counters.find("ns_per_entry");
            if (second == std::string::npos || counter == run.counters.end()) continue;
            const std::string kind = name.substr(first + 1, second - first - 1);
            const std::string operation = name.substr(0, first);
            if (std::find(operations_.begin(), operations_.end(), operation) == operations_.end()) {
                operations_.push_back(operation);
            }
            Row& row = rows_[{operation, std::stoll(name.substr(second + 1))}];
            std::vector<double>& values = kind == "ours"       ? row.ours
                                          : kind == "safe"     ? row.safe
                                          : kind == "identity" ? row.identity
                                                               : row.plain;
            const size_t round = static_cast<size_t>(std::max<int64_t>(run.repetition_index, 0));
            if (values.size() <= round) values.resize(round + 1, 0);
            values[round] = counter->second.value;
        }
    }

    void PrintTable(const std::string& backend) const {
        std::printf("\nIn-process, %s backend, ns per snapshot (desc: per request)\n\n",
                    backend.c_str());
        std::printf(
            "| operation | N | ours ns/snapshot | safe floor | plain floor "
            "| ours / safe | ours / plain | safe floor with the identity switch "
            "| ours / that |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        // In the order the operations ran, each by N.
        for (const std::string& operation : operations_) {
            if (IsFilesRow(operation)) continue;
            for (const auto& [key, row] : rows_) {
                if (key.first != operation) continue;
                std::printf("| %s | %lld | %s | %s | %s | %s | %s | %s | %s |\n",
                            key.first.c_str(), static_cast<long long>(key.second),
                            Value(row.ours).c_str(),
                            Value(row.safe).c_str(), Value(row.plain).c_str(),
                            Ratio(row.ours, row.safe).c_str(), Ratio(row.ours, row.plain).c_str(),
                            Value(row.identity).c_str(), Ratio(row.ours, row.identity).c_str());
            }
        }
    }

    // ORVA.Files beside what each is held against, measured in this run.
    void PrintFilesTable() const {
        bool any = false;
        for (const auto& [key, row] : rows_) any = any || IsFilesRow(key.first);
        if (!any) return;
        std::printf(
            "\nIn-process, ORVA.Files beside its floor: list of a %lld-entry folder (pages of "
            "%lld), ns per entry; versions of /%s, ns per snapshot\n\n",
            static_cast<long long>(kListEntries), static_cast<long long>(kListPage), kItem);
        std::printf(
            "| operation | N | ORVA.Files | beside | beside ns | ratio | target |\n"
            "|---|---:|---:|---|---:|---:|---:|\n");
        for (const auto& [key, row] : rows_) {
            if (key.first == "files list") {
                std::printf("| list | %lld | %s | readdir + fstatat | %s | %s | 2 |\n",
                            static_cast<long long>(key.second), Value(row.ours).c_str(),
                            Value(row.safe).c_str(),
                            Ratio(row.ours, row.safe).c_str());
            }
        }
        for (const auto& [key, row] : rows_) {
            if (key.first != "files versions") continue;
            const auto history = rows_.find({"history", key.second});
            const std::vector<double> beside =
                history == rows_.end() ? std::vector<double>() : history->second.ours;
            std::printf("| versions | %lld | %s | history (module) | %s | %s | 1.5 |\n",
                        static_cast<long long>(key.second), Value(row.ours).c_str(),
                        Value(beside).c_str(),
                        Ratio(row.ours, beside).c_str());
        }
    }

private:
    static bool IsFilesRow(const std::string& operation) {
        return operation.rfind("files ", 0) == 0;
    }
    static double Median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[(values.size() - 1) / 2];
    }
    // The median over the rounds.
    static std::string Value(const std::vector<double>& ns) {
        const double median = Median(ns);
        if (median <= 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", median);
        return text;
    }
    // Of each round's quotient: the median, lowest and highest.
    static std::string Ratio(const std::vector<double>& ours, const std::vector<double>& floor) {
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(ours.size(), floor.size()); ++i) {
            if (ours[i] > 0 && floor[i] > 0) ratios.push_back(ours[i] / floor[i]);
        }
        if (ratios.empty()) return "-";
        std::sort(ratios.begin(), ratios.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (%.2f–%.2f)", Median(ratios), ratios.front(),
                      ratios.back());
        return text;
    }

    std::vector<std::string> operations_;
    std::map<std::pair<std::string, int64_t>, Row> rows_;
};

// ---- the trees and the configuration ----

orva::Config MakeConfig(const Options& options) {
    orva::Config config;
    config.path = "(snapshot_bench)";
    config.stateDir = options.stateDir;
    config.modulesDir = options.modulesDir;
    orva::UserEntry user;
    user.name = kUser;
    user.uid = geteuid() == 0 ? kUserId : getuid();
    user.gid = geteuid() == 0 ? kUserId : getgid();
    config.users.push_back(user);
    for (const Tree& tree : options.trees) {
        orva::ShareEntry share;
        share.name = tree.shareName;
        share.path = tree.sharePath;
        share.snapshots = tree.backend;
        share.snapshotBrowsing = true;
        share.acl.push_back({kUser, "", orva::Access::ReadWrite});
        config.shares.push_back(share);
    }
    return config;
}

bool OnBtrfs(const std::string& path) {
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

void WriteItem(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || write(fd.get(), "bench\n", 6) != 6) Die("cannot write " + path);
}

// Makes the shares that are not there yet, each with its snapshots.
void MakeTrees(const Options& options) {
    const orva::Config config = MakeConfig(options);
    for (const Tree& tree : options.trees) {
        struct stat st;
        if (stat(tree.sharePath.c_str(), &st) == 0) continue;
        std::string error;
        if (tree.backend == orva::SnapshotBackend::Btrfs) {
            if (!orva::testing::BtrfsVolume::CreateSubvolume(tree.sharePath, error)) Die(error);
            chmod(tree.sharePath.c_str(), 0755);
        } else if (mkdir(tree.sharePath.c_str(), 0755) != 0) {
            Die("cannot make " + tree.sharePath + ": " + std::strerror(errno));
        }
        WriteItem(tree.sharePath + "/" + kItem);
        const orva::ShareEntry& share = *config.FindShare(tree.shareName);
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < tree.snapshots; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "s%05lld", static_cast<long long>(i));
            orva::SnapshotAttributes attributes;
            attributes.desc = "snapshot " + std::to_string(i) + " of the bench tree";
            std::string created;
            if (!orva::CreateSnapshot(config, share, name, attributes, created, error)) {
                Die(error);
            }
        }
        std::fprintf(stderr, "snapshot_bench: %s: %lld %s snapshots made in %.1f s\n",
                     tree.sharePath.c_str(), static_cast<long long>(tree.snapshots),
                     BackendName(tree.backend),
                     std::chrono::duration<double>(Clock::now() - start).count());
    }
}

std::string LastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.substr(path.rfind('/') + 1);
}

int64_t ParseCount(const std::string& text) {
    char* end = nullptr;
    const long long count = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || count < 1) Die("\"" + text + "\" is not a count");
    return count;
}

[[noreturn]] void Usage() {
    Die("usage: snapshot_bench --share-path P --state-dir S --snapshots N "
        "--backend btrfs|directory [--share-name NAME] [--modules-dir M]\n"
        "          [--no-io-uring] [--processes P [--seconds S]]\n"
        "   or: snapshot_bench --make-tree DIR N[,N...] [--modules-dir M]\n"
        "   plus Google Benchmark's flags");
}

// Reads our arguments, those Google Benchmark left.
Options ParseOptions(int argc, char** argv, bool& makeTrees) {
    Options options;
    Tree given;
    std::string backend;
    std::string makeDir;
    std::vector<int64_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (flag == "--share-path") {
            given.sharePath = value();
        } else if (flag == "--state-dir") {
            options.stateDir = value();
        } else if (flag == "--modules-dir") {
            options.modulesDir = value();
        } else if (flag == "--snapshots") {
            given.snapshots = ParseCount(value());
        } else if (flag == "--backend") {
            backend = value();
        } else if (flag == "--share-name") {
            given.shareName = value();
        } else if (flag == "--no-io-uring") {
            options.ioUring = false;
        } else if (flag == "--processes") {
            options.processes = static_cast<int>(std::min<int64_t>(ParseCount(value()), 4096));
        } else if (flag == "--seconds") {
            options.seconds = static_cast<double>(std::min<int64_t>(ParseCount(value()), 3600));
        } else if (flag == "--make-tree") {
            makeDir = value();
            std::string list = value();
            for (size_t start = 0; start <= list.size();) {
                const size_t comma = std::min(list.find(',', start), list.size());
                counts.push_back(ParseCount(list.substr(start, comma - start)));
                start = comma + 1;
            }
        } else {
            Usage();
        }
    }
    makeTrees = !makeDir.empty();
    if (makeTrees) {
        if (!given.sharePath.empty() || !backend.empty() || options.processes > 0) Usage();
        const orva::SnapshotBackend made = OnBtrfs(makeDir) && geteuid() == 0
                                               ? orva::SnapshotBackend::Btrfs
                                               : orva::SnapshotBackend::Directory;
        options.stateDir = makeDir + "/state";
        for (const int64_t count : counts) {
            Tree tree;
            tree.shareName = "n" + std::to_string(count);
            tree.sharePath = makeDir + "/" + tree.shareName;
            tree.backend = made;
            tree.snapshots = count;
            options.trees.push_back(tree);
        }
        return options;
    }
    if (given.sharePath.empty() || options.stateDir.empty() || given.snapshots == 0 ||
        (backend != "btrfs" && backend != "directory")) {
        Usage();
    }
    given.backend =
        backend == "btrfs" ? orva::SnapshotBackend::Btrfs : orva::SnapshotBackend::Directory;
    if (given.shareName.empty()) given.shareName = LastComponent(given.sharePath);
    options.trees.push_back(given);
    return options;
}

// The big folder "list" reads, made once in each share (after its
// snapshots, which stay as they were).
void MakeListFolder(const Tree& tree) {
    const std::string folder = tree.sharePath + "/" + kListFolder;
    if (mkdir(folder.c_str(), 0755) != 0) {
        if (errno == EEXIST) return;
        Die("cannot make " + folder + ": " + std::strerror(errno));
    }
    for (int64_t i = 0; i < kListEntries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05lld", static_cast<long long>(i));
        WriteItem(folder + name);
    }
}

void RegisterAll(const Options& options, bool files) {
    // Without io_uring only "history" changes: its rows alone, named apart.
    const std::string inTurn = options.ioUring ? "" : ", in turn";
    for (const Tree& tree : options.trees) {
        const std::string n = std::to_string(tree.snapshots);
        for (const Method method : {Method::History, Method::List, Method::Desc}) {
            if (!options.ioUring && method != Method::History) continue;
            const std::string op =
                std::string(MethodName(method)) + (options.ioUring ? "" : " (in turn)");
            benchmark::RegisterBenchmark((op + "/ours/" + n).c_str(), Ours, &tree, method);
            benchmark::RegisterBenchmark((op + "/safe/" + n).c_str(), Floor, &tree, method,
                                         FloorKind::Safe);
            benchmark::RegisterBenchmark((op + "/plain/" + n).c_str(), Floor, &tree, method,
                                         FloorKind::Plain);
            // What a request costs before its first snapshot: the switch to
            // the user and back, each proven (desc and list read the
            // attributes with the host's rights, which this floor has not).
            if (method == Method::History) {
                benchmark::RegisterBenchmark((op + "/identity/" + n).c_str(), Floor, &tree,
                                             method, FloorKind::Identity);
            }
        }
        if (!files || !options.ioUring) continue;
        MakeListFolder(tree);
        benchmark::RegisterBenchmark(("files versions/ours/" + n).c_str(), FilesOurs,
                                     std::vector<orva::ApiCall>{FilesCall(tree, "versions", kItem)},
                                     tree.snapshots, "ns_per_snapshot");
        benchmark::RegisterBenchmark(("files list/ours/" + n).c_str(), FilesOurs, ListPages(tree),
                                     kListEntries, "ns_per_entry");
        benchmark::RegisterBenchmark(("files list/safe/" + n).c_str(), ListFloorRow, &tree);
    }
    for (const Tree& tree : options.trees) {
        if (std::find(std::begin(kColdSnapshots), std::end(kColdSnapshots), tree.snapshots) ==
            std::end(kColdSnapshots)) {
            continue;
        }
        if (geteuid() != 0) {
            std::printf("history (cold): skipped, dropping the caches needs root\n");
            continue;
        }
        const Tree* cold = &tree;
        const orva::ApiCall call = MakeCall(tree, Method::History);
        const std::string op = "history (cold" + inTurn + ")";
        const std::string n = std::to_string(tree.snapshots);
        benchmark::RegisterBenchmark((op + "/ours/" + n).c_str(),
                                     [cold, call](benchmark::State& state) {
                                         Cold(state, cold, [&] {
                                             return WrongAnswer(
                                                        orva::ServeRequest(gBench->modules, call),
                                                        *cold, Method::History)
                                                 .empty();
                                         });
                                     })
            ->UseManualTime()
            ->Iterations(kColdIterations);
        benchmark::RegisterBenchmark(
            (op + "/safe/" + n).c_str(),
            [cold](benchmark::State& state) {
                Cold(state, cold, [&] { return HistoryFloor(*cold, true) == cold->snapshots; });
            })
            ->UseManualTime()
            ->Iterations(kColdIterations);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Rows held against each other run in rounds, so that each ratio is of
    // values measured side by side; flags given on the command line come
    // after these and win.
    std::vector<char*> args{argv[0]};
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    char rounds[] = "--benchmark_repetitions=5";
    char roundTime[] = "--benchmark_min_time=0.1";
    for (char* flag : {interleaved, rounds, roundTime}) args.push_back(flag);
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    argv = args.data();
    argc = count;
    benchmark::Initialize(&argc, argv);
    Bench bench;
    gBench = &bench;
    bool makeTrees = false;
    bench.options = ParseOptions(argc, argv, makeTrees);
    if (makeTrees) MakeTrees(bench.options);

    orva::InstallConfig(MakeConfig(bench.options));
    std::string error;
    if (!bench.options.ioUring && !orva::RefuseIoUring(error)) Die(error);
    if (!bench.modules.Load(bench.options.modulesDir + "/" + kModuleFile, error)) Die(error);
    if (bench.options.processes > 0) {
        return RunCeiling(bench.options.trees.front(), bench.options.processes,
                          bench.options.seconds);
    }

    const bool files = bench.options.ioUring &&
                       bench.modules.Load(bench.options.modulesDir + "/" + kFilesModuleFile, error);
    if (!files && bench.options.ioUring) {
        std::printf("ORVA.Files rows: skipped, %s\n", error.c_str());
    }
    RegisterAll(bench.options, files);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable(BackendName(bench.options.trees.front().backend));
    reporter.PrintFilesTable();
    benchmark::Shutdown();
    return 0;
}
