// Small helpers for the host tests that work on real files and real uids:
// a scratch directory that goes away with the test, and a guard that puts
// the process back to root when a test switched its identity.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace orva::testing {

// A fresh directory under /tmp, mode 0755 so that the test users can walk
// into it; removed with everything in it at the end of its scope.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = "/tmp/orva-host-test-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name;
            chmod(path_.c_str(), 0755);
        }
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// What could be read of the file; "" when it cannot be opened. Plain read(2):
// a /proc file of a process that ends while it is read fails with ESRCH,
// which std::ifstream turns into an exception.
inline std::string ReadFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// The names in `dir`, sorted: what a test compares to prove that nothing
// (a temporary file, say) was left behind.
inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the link `path` points at, as it reads; empty when it is no link.
inline std::string LinkTarget(const std::string& path) {
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::read_symlink(path, failed);
    return failed ? std::string() : target.string();
}

// Remembers the supplementary groups of the root process that made it and
// puts effective uid, gid and groups back on Restore, so that a test that
// fails while switched to a user cannot run its cleanup, or the next test,
// as that user.
class RootIdentityGuard {
public:
    RootIdentityGuard() {
        const int count = getgroups(0, nullptr);
        groups_.resize(static_cast<size_t>(std::max(count, 0)));
        if (count > 0) getgroups(count, groups_.data());
    }
    void Restore() const {
        if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(groups_.size(), groups_.data()) != 0) {
            // Going on as anyone but root would make every later failure a
            // consequence of this one.
            std::abort();
        }
    }

private:
    std::vector<gid_t> groups_;
};

// For its lifetime the process's local time is `zone`'s (TZ), as local
// times are for whoever runs the code; then as it was.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace orva::testing
