#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dtl/dtl.hpp>

#include "common/utf8.h"
#include "files/confined.h"
#include "files/files_error.h"
#include "files/methods.h"

namespace orva::files {

namespace {

// Either side past this is not compared: the answer is one JSON text,
// and the comparison's cost grows with the sizes and their differences.
constexpr size_t kMaxSide = 1 << 20;

enum class Read { Done, Gone, Failed };

// Reads the file `below` under `root` whole into `text`. Gone (only where
// `mayBeGone`) when it does not exist; Failed: answered.
Read ReadSide(FilesRequest& request, int root, const std::vector<std::string>& below,
              const std::string& path, bool mayBeGone, std::string& text) {
    UniqueFd fd;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
    const int failed = OpenBeneath(root, below, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd);
    if (mayBeGone && (failed == ENOENT || failed == ENOTDIR)) return Read::Gone;
    if (failed != 0) {
        request.FailErrno(failed, "cannot open " + path);
        return Read::Failed;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        request.FailErrno(errno, "cannot look at " + path);
        return Read::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        request.Fail(kFilesWrongType, path + " is not a file");
        return Read::Failed;
    }
    // The size may change while it is read: the bound is on what is read.
    text.resize(kMaxSide + 1);
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(fd.get(), &text[have], text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            request.FailErrno(errno, "cannot read " + path);
            return Read::Failed;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    text.resize(have);
    if (have > kMaxSide) {
        request.Fail(kFilesTooLarge, path + " is over 1 MiB: too large to compare");
        return Read::Failed;
    }
    if (text.find('\0') != std::string::npos || !IsValidUtf8(text)) {
        request.Fail(kFilesTooLarge, path + " is not text");
        return Read::Failed;
    }
    return Read::Done;
}

// The file's lines, each with its "\n" (the last may have none), as
// numbers: equal lines, equal numbers, so that the comparison compares
// numbers and `texts` gives each number's line back.
std::vector<size_t> Lines(const std::string& text, std::unordered_map<std::string, size_t>& numbers,
                          std::vector<std::string>& texts) {
    std::vector<size_t> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const auto inserted = numbers.emplace(text.substr(start, end - start), texts.size());
        if (inserted.second) texts.push_back(inserted.first->first);
        lines.push_back(inserted.first->second);
        start = end;
    }
    return lines;
}

// A hunk's range as diff(1) writes it: "start,count", "start" for one
// line, and for none the line before.
std::string Range(long long start, long long count) {
    if (count == 1) return std::to_string(start);
    return std::to_string(count == 0 ? start - 1 : start) + "," + std::to_string(count);
}

void PutLine(std::string& out, char mark, const std::string& line) {
    out += mark;
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// The unified diff (three lines of context) from `before` to `after`.
std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& beforeName, const std::string& afterName) {
    std::unordered_map<std::string, size_t> numbers;
    std::vector<std::string> texts;
    const std::vector<size_t> a = Lines(before, numbers, texts);
    const std::vector<size_t> b = Lines(after, numbers, texts);
    dtl::Diff<size_t> diff(a, b);
    diff.compose();
    diff.composeUnifiedHunks();
    std::string out = "--- " + beforeName + "\n+++ " + afterName + "\n";
    for (const auto& hunk : diff.getUniHunks()) {
        out += "@@ -" + Range(hunk.a, hunk.b) + " +" + Range(hunk.c, hunk.d) + " @@\n";
        for (const auto& line : hunk.common[0]) PutLine(out, ' ', texts[line.first]);
        for (const auto& line : hunk.change) {
            const char mark = line.second.type == dtl::SES_ADD      ? '+'
                              : line.second.type == dtl::SES_DELETE ? '-'
                                                                    : ' ';
            PutLine(out, mark, texts[line.first]);
        }
        for (const auto& line : hunk.common[1]) PutLine(out, ' ', texts[line.first]);
    }
    return out;
}

}  // namespace

// What changed in a file since a snapshot: its version there against the
// live file, both read as the user, each confined to its own root.
void Diff(FilesRequest& request) {
    Located at;
    if (!request.Locate(Access::ReadOnly, at)) return;
    if (at.snapshot.empty() || at.below.empty() || at.below[0] == "#snapshot") {
        return request.Fail(kFilesBadParameter,
                            "name a file inside a snapshot: /share/#snapshot/NAME/...",
                            Refusal("path", "value"));
    }
    const std::string versionPath = at.SharePath();
    std::string livePath = "/" + at.share->name;
    for (const std::string& name : at.below) livePath += "/" + name;

    std::string before;
    std::string after;
    if (ReadSide(request, at.root.get(), at.below, versionPath, false, before) != Read::Done) {
        return;
    }
    const Read live = ReadSide(request, at.shareRoot.get(), at.below, livePath, true, after);
    if (live == Read::Failed) return;
    const bool gone = live == Read::Gone;

    Json::Value data(Json::objectValue);
    data["identical"] = !gone && before == after;
    data["diff"] = data["identical"].asBool()
                       ? std::string()
                       : UnifiedDiff(before, after, versionPath, gone ? "/dev/null" : livePath);
    request.Answer(std::move(data));
}

}  // namespace orva::files
