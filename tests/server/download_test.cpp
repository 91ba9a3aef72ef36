// GET /api/download through the whole daemon: the worker opens the file as
// the user and the front streams the descriptor it was handed. Each answer
// is checked against the file's bytes on disk: whole, in ranges, as HEAD,
// revalidated, a snapshot's copy, a folder as a zip read back with
// libarchive, and each refusal with its status.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/unique_fd.h"
#include "daemon_fixture.h"
#include "scratch.h"

namespace orva::testing {
namespace {

std::string FileText(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "(missing)";
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// The zip's regular files and their contents, and every entry's name.
std::map<std::string, std::string> ZipEntries(const std::string& zip) {
    std::map<std::string, std::string> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_memory(reader, zip.data(), zip.size()) != ARCHIVE_OK) {
        archive_read_free(reader);
        return {{"(not a zip)", archive_error_string(reader) ? "" : ""}};
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        std::string content;
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            content = std::string("-> ") + archive_entry_symlink(entry);
        } else {
            char buffer[4096];
            la_ssize_t n;
            while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
                content.append(buffer, static_cast<size_t>(n));
            }
        }
        entries[archive_entry_pathname(entry)] = content;
    }
    archive_read_free(reader);
    return entries;
}

class DownloadTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // 300 KiB of varied bytes: more than one socket buffer, so that
        // the front must wait for room part of the way.
        std::string big;
        for (int i = 0; i < 300 * 1024; ++i) big += static_cast<char>((i * 7 + i / 251) & 0xff);
        ASSERT_TRUE(WriteFile(share() + "/big.bin", big));
        ASSERT_EQ(chmod((share() + "/big.bin").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((share() + "/folder").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((share() + "/folder/sub").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(share() + "/folder/one.txt", "one\n"));
        ASSERT_TRUE(WriteFile(share() + "/folder/sub/two.txt", "two\n"));
        ASSERT_EQ(symlink("/etc/passwd", (share() + "/folder/out").c_str()), 0);
        daemon_ = StartDaemon(Json::Value(Json::objectValue));
        ASSERT_NE(daemon_, nullptr);
        client_ = std::make_unique<HttpClient>(daemon_->port, true);
        session_ = client_->Login(Alice());
        ASSERT_FALSE(session_.empty());
        RememberSecret(session_);
    }

    HttpReply Download(const std::string& query,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& method = "GET") {
        headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session_);
        return client_->Send(method, "/api/download?" + query, "", headers);
    }

    Daemon* daemon_ = nullptr;
    std::unique_ptr<HttpClient> client_;
    std::string session_;
};

TEST_F(DownloadTest, AFileComesWholeWithItsHeadersAndAsHeadWithoutBody) {
    const std::string expected = FileText(share() + "/big.bin");
    const HttpReply whole = Download("path=/photos/big.bin");
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
    EXPECT_TRUE(whole.body == expected) << "the body differs from the file";
    EXPECT_EQ(whole.Header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(whole.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(whole.Header("content-disposition"),
              "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin");
    EXPECT_EQ(whole.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
    // A user's file stays in no cache, the browser's neither.
    EXPECT_EQ(whole.Header("cache-control"), "no-store");
    EXPECT_EQ(whole.HeaderCount("cache-control"), 1u);
    EXPECT_TRUE(IsDateOfNow(whole.Header("date"))) << whole.Header("date");
    struct stat status {};
    ASSERT_EQ(stat((share() + "/big.bin").c_str(), &status), 0);
    char date[64];
    tm parts{};
    gmtime_r(&status.st_mtime, &parts);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    EXPECT_EQ(whole.Header("last-modified"), date);
    ASSERT_FALSE(whole.Header("etag").empty());

    const HttpReply head = Download("path=/photos/big.bin", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("etag"), whole.Header("etag"));
    EXPECT_EQ(head.Header("content-length"), std::to_string(expected.size()));

    // The same connection goes on serving after each.
    const HttpReply again =
        Download("path=/photos/big.bin", {{"If-None-Match", whole.Header("etag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
}

TEST_F(DownloadTest, RangesAreServedFromTheFileAndAStaleIfRangeGetsItWhole) {
    const std::string expected = FileText(share() + "/big.bin");
    const std::string size = std::to_string(expected.size());
    struct Case {
        std::string range;
        int status;
        size_t first, count;
        std::string contentRange;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/" + size},
        {"bytes=200000-", 206, 200000, expected.size() - 200000,
         "bytes 200000-" + std::to_string(expected.size() - 1) + "/" + size},
        {"bytes=-5", 206, expected.size() - 5, 5,
         "bytes " + std::to_string(expected.size() - 5) + "-" +
             std::to_string(expected.size() - 1) + "/" + size},
        {"bytes=0-1,5-6", 200, 0, expected.size(), ""},
        {"bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const HttpReply part = Download("path=/photos/big.bin", {{"Range", c.range}});
        EXPECT_EQ(part.status, c.status);
        EXPECT_TRUE(part.body == expected.substr(c.first, c.count)) << part.body.size();
        EXPECT_EQ(part.Header("content-range"), c.contentRange);
    }
    const HttpReply stale =
        Download("path=/photos/big.bin", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), expected.size());
}

TEST_F(DownloadTest, ASnapshotsCopyAndATextShownInPlace) {
    const std::string name = Snapshots().front().name;
    const HttpReply copy = Download("path=/photos/%23snapshot/" + name + "/a.txt&inline=1");
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(copy.body, FileText(share() + "/#snapshot/" + name + "/a.txt"));
    EXPECT_EQ(copy.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(copy.Header("content-disposition").rfind("inline;", 0), 0u);
    EXPECT_NE(copy.Header("content-security-policy").find("sandbox"), std::string::npos);
    // Asked in place, but not a kind a browser may show: saved instead.
    const HttpReply binary = Download("path=/photos/big.bin&inline=1");
    EXPECT_EQ(binary.Header("content-disposition").rfind("attachment;", 0), 0u);
}

TEST_F(DownloadTest, AFolderComesAsAZipOfWhatItHoldsWithLinksKeptAsLinks) {
    const HttpReply zip = Download("path=/photos/folder");
    ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    EXPECT_EQ(zip.Header("content-type"), "application/zip");
    EXPECT_EQ(zip.Header("transfer-encoding"), "chunked");
    EXPECT_EQ(zip.Header("content-disposition"),
              "attachment; filename=\"folder.zip\"; filename*=UTF-8''folder.zip");
    // Unzipped, it makes the one folder it is named after.
    const std::map<std::string, std::string> expected = {
        {"folder/", ""},
        {"folder/one.txt", "one\n"},
        {"folder/sub/", ""},
        {"folder/sub/two.txt", "two\n"},
        {"folder/out", "-> /etc/passwd"}};
    EXPECT_EQ(ZipEntries(zip.body), expected);

    // A share's root and a snapshot's root are under the share's and the
    // snapshot's name; the live share's snapshots are not its content.
    const std::string snapshot = Snapshots().front().name;
    struct Case {
        std::string path;
        std::string top;
    };
    const Case roots[] = {{"/photos", "photos/"}, {"/photos/%23snapshot/" + snapshot, snapshot + "/"}};
    for (const Case& root : roots) {
        SCOPED_TRACE(root.path);
        const HttpReply whole = Download("path=" + root.path);
        ASSERT_EQ(whole.status, 200);
        const std::map<std::string, std::string> entries = ZipEntries(whole.body);
        EXPECT_EQ(entries.count(root.top), 1u);
        EXPECT_EQ(entries.count(root.top + "a.txt"), 1u);
        for (const auto& [name, content] : entries) {
            EXPECT_EQ(name.rfind(root.top, 0), 0u) << name;
            EXPECT_NE(name.rfind("photos/#snapshot", 0), 0u) << name;
        }
    }
    // The worker is free again: a request after it is served.
    const HttpReply after = client_->Call(session_, kApi, 1, "list",
                                          Json::Value(Json::objectValue));
    EXPECT_TRUE(after.answered) << after.error;
}

// Each entry's general-purpose flags' UTF-8 mark (bit 11) and its name's
// bytes, as Python's zipfile reads them: "1 <hex>" or "0 <hex>", a line each.
constexpr const char* kZipNames = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        utf8 = bool(i.flag_bits & 0x800)
        print(int(utf8), i.filename.encode('utf-8' if utf8 else 'cp437').hex())
)";

std::string Hex(const std::string& bytes) {
    std::string hex;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    return hex;
}

TEST_F(DownloadTest, AZipMarksEachUtf8NameAndKeepsAnyOtherNamesBytes) {
    const std::string utf8 = "\xc3\xbc.txt";      // ü.txt
    const std::string latin1 = "caf\xe9.txt";     // café.txt in Latin-1: not UTF-8
    ASSERT_EQ(mkdir((share() + "/names").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(share() + "/names/" + utf8, "u\n"));
    ASSERT_TRUE(WriteFile(share() + "/names/" + latin1, "l\n"));
    const HttpReply zip = Download("path=/photos/names");
    ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    ScratchDir saved;
    ASSERT_TRUE(WriteFile(saved / "names.zip", zip.body));

    const CommandResult read = RunProgram("/usr/bin/python3", {"-c", kZipNames, saved / "names.zip"});
    ASSERT_EQ(read.status, 0) << read.err;
    std::vector<std::string> lines;
    std::istringstream out(read.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "0 " + Hex("names/"), "0 " + Hex("names/" + latin1), "1 " + Hex("names/" + utf8)};
    EXPECT_EQ(lines, expected);

    // Debian's unzip, in a UTF-8 terminal, shows the name as it is.
    const CommandResult listed =
        RunProgram("/usr/bin/unzip", {"-l", saved / "names.zip"}, "", {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("names/" + utf8), std::string::npos) << listed.out;
}

// Its entries, and the longest name among them, as Python's zipfile reads
// a zip it finds whole.
constexpr const char* kZipCount = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    names = z.namelist()
    print(len(names))
    print(max(names, key=len))
)";

// Deeper than the call stack of a walk that recurses could go, and with
// more folders than the descriptor limit would let a walk hold open.
TEST_F(DownloadTest, AFolderOfAnyDepthComesAsAWholeZip) {
    constexpr int kDepth = 3000;
    ASSERT_EQ(mkdir((share() + "/deep").c_str(), 0755), 0);
    UniqueFd at(open((share() + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string deepest = "deep/";
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(mkdirat(at.get(), "d", 0755), 0) << i;
        at.reset(openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at.valid()) << i;
        deepest += "d/";
    }
    const UniqueFd end(openat(at.get(), "end.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(end.valid());
    ASSERT_EQ(write(end.get(), "end\n", 4), 4);

    const HttpReply zip = Download("path=/photos/deep");
    ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    ScratchDir saved;
    ASSERT_TRUE(WriteFile(saved / "deep.zip", zip.body));
    const CommandResult read = RunProgram("/usr/bin/python3", {"-c", kZipCount, saved / "deep.zip"});
    ASSERT_EQ(read.status, 0) << read.err;
    // The top folder, each level's folder, and the file at the bottom.
    EXPECT_EQ(read.out, std::to_string(kDepth + 2) + "\n" + deepest + "end.txt\n");
}

// "/slow": 16 MiB that deflate cannot shrink, more than the pipe and the
// sockets between the worker and a client hold, so that the worker is
// still writing its zip while the client has not read it.
void MakeSlowFolder(const std::string& share) {
    ASSERT_EQ(mkdir((share + "/slow").c_str(), 0755), 0);
    std::string noise(16 << 20, '\0');
    uint64_t state = 88172645463325252ull;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    ASSERT_TRUE(WriteFile(share + "/slow/noise.bin", noise));
}

// The worker that is writing a zip: a worker (real uid root) acting as the
// user.
pid_t ZipWorker(const Daemon& daemon, uid_t user) {
    for (const pid_t pid : Descendants(daemon.pid)) {
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 4, "Uid:") != 0) continue;
            unsigned real = 0;
            unsigned effective = 0;
            if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2 && real == 0 &&
                effective == user) {
                return pid;
            }
        }
    }
    return -1;
}

// A zip its worker could not finish ends without the last chunk, which
// curl (like a browser) reports as a failed download, and the log says why.
TEST_F(DownloadTest, AZipWhoseWorkerIsKilledMidwayArrivesAsAFailure) {
    // Read slowly: the worker is still writing it when it is killed.
    ASSERT_NO_FATAL_FAILURE(MakeSlowFolder(share()));
    ScratchDir saved;
    const std::string out = saved / "slow.zip";
    CommandResult fetched;
    std::thread client([&] {
        fetched = RunProgram("/usr/bin/curl",
                             {"-sS", "--max-time", "120", "--limit-rate", "256k", "-o", out, "-H",
                              std::string("Cookie: ") + kSessionCookie + "=" + session_,
                              "http://127.0.0.1:" + std::to_string(daemon_->port) +
                                  "/api/download?path=/photos/slow"});
    });
    pid_t worker = -1;
    struct stat got {};
    EXPECT_TRUE(WaitUntil(
        [&] {
            worker = ZipWorker(*daemon_, Alice().uid);
            return worker > 0 && stat(out.c_str(), &got) == 0 && got.st_size > 0;
        },
        30));
    if (worker > 0) {
        EXPECT_EQ(kill(worker, SIGKILL), 0);
    }
    client.join();
    EXPECT_EQ(fetched.status, 18) << fetched.err;  // "transfer closed with outstanding read data"
    EXPECT_TRUE(WaitForLog(*daemon_, "stream cut off: ", 20)) << FileText(daemon_->log);
    const std::string log = FileText(daemon_->log);
    const size_t line = log.find("stream cut off: ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.substr(line, log.find('\n', line) - line)
                  .find("user=\"alice\" api=\"ORVA.Files\" method=\"download\" version=1 "
                        "path=\"/photos/slow\": the worker did not finish it"),
              std::string::npos)
        << log;
}

// A download of `path` whose head has come and whose body is left unread:
// its connection, or -1.
int HoldDownload(int port, const std::string& session, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /api/download?path=" + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kSessionCookie + "=" +
                                session + "\r\n\r\n";
    std::string in;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[512];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            in.append(buffer, static_cast<size_t>(got));
        }
    }
    if (in.rfind("HTTP/1.1 200 ", 0) != 0) {
        ADD_FAILURE() << path << ": " << in.substr(0, 200);
        close(fd);
        return -1;
    }
    return fd;
}

// With 4 workers: one zip at a time for a user, two in all.
TEST_F(DownloadTest, SlowZipsHoldNoMoreThanTheirShareOfTheWorkers) {
    ASSERT_NO_FATAL_FAILURE(MakeSlowFolder(share()));
    Json::Value settings(Json::objectValue);
    settings["workers"] = 4;
    Daemon* four = StartDaemon(settings);
    ASSERT_NE(four, nullptr);
    HttpClient client(four->port, true);
    std::map<std::string, std::string> sessions = LogInEachUser(client);
    const auto zip = [&](const std::string& user) {
        return client.Send("GET", "/api/download?path=/photos/slow", "",
                           {{"Cookie", std::string(kSessionCookie) + "=" + sessions[user]}});
    };

    const int alices = HoldDownload(four->port, sessions["alice"], "/photos/slow");
    ASSERT_GE(alices, 0);
    const HttpReply second = zip("alice");
    EXPECT_EQ(second.status, 503) << second.body;
    EXPECT_EQ(second.json["code"], 1916) << second.body;
    EXPECT_EQ(second.json["data"]["reason"],
              "too many folder downloads are being made at once; try again when one has ended");
    const int bobs = HoldDownload(four->port, sessions["bob"], "/photos/slow");
    EXPECT_GE(bobs, 0);
    const HttpReply third = zip("carol");
    EXPECT_EQ(third.status, 503) << third.body;
    EXPECT_EQ(third.json["code"], 1916) << third.body;
    // The workers not writing zips serve everyone else meanwhile.
    const HttpReply listed = client.Call(sessions["carol"], "ORVA.Files", 1, "shares",
                                         Json::Value(Json::objectValue));
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json["code"], 0) << listed.body;

    // A zip whose client went away gives its slot back.
    close(alices);
    HttpReply again;
    EXPECT_TRUE(WaitUntil([&] { return (again = zip("alice")).status != 503; }, 20)) << again.body;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(ZipEntries(again.body).count("slow/noise.bin"), 1u);
    if (bobs >= 0) close(bobs);
    const std::string log = FileText(four->log);
    EXPECT_NE(log.find("user=\"carol\" api=\"ORVA.Files\" method=\"download\" version=1 "
                       "path=\"/photos/slow\" code=1916"),
              std::string::npos)
        << log;
}

TEST_F(DownloadTest, RefusalsSayWhyWithTheirStatus) {
    struct Case {
        std::string query;
        bool loggedIn;
        int status;
        int code;
    };
    const Case cases[] = {
        {"path=/photos/big.bin", false, 401, 1910},
        {"path=/photos/nosuch", true, 404, 2006},
        {"path=/photos" + Bob().privateFile, true, 403, 2007},  // bob's 0700 folder
        {"path=/photos/folder/out", true, 403, 2008},           // a link out
        {"path=/nosuch/a", true, 403, 2002},
        {"", true, 400, 1912},
        {"path=/a&path=/b", true, 400, 1912},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.loggedIn) headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session_);
        const HttpReply refused = client_->Send("GET", "/api/download?" + c.query, "", headers);
        EXPECT_EQ(refused.status, c.status) << refused.body;
        EXPECT_EQ(refused.json["code"], c.code) << refused.body;
    }
    // Each download has its access line, naming the user and the path.
    const std::string log = FileText(daemon_->log);
    EXPECT_NE(log.find("user=\"alice\" api=\"ORVA.Files\" method=\"download\" version=1 "
                       "path=\"/photos/nosuch\" code=2006"),
              std::string::npos)
        << log;
}

// A folder of many files in a snapshot of its own, for restores that take
// longer than one progress interval.
class RestoreProgressTest : public DownloadTest {
protected:
    static constexpr int kFiles = 4000;

    void SetUp() override {
        DownloadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(FolderInSnapshot("many", kFiles, "zz-many"));
        // Alice may write in the share's root, where the copy goes.
        ASSERT_EQ(chown(share().c_str(), Alice().uid, Alice().gid), 0);
    }

    // The share's folder `name` of `files` small files, in the snapshot
    // `snapshot` taken after it.
    void FolderInSnapshot(const std::string& name, int files, const std::string& snapshot) {
        const std::string folder = share() + "/" + name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (int i = 0; i < files; ++i) {
            ASSERT_TRUE(WriteFile(folder + "/f" + std::to_string(i), std::to_string(i)));
        }
        const CommandResult taken = RunOrva(
            {"snapshot", "create", kShare, "--config", daemon_->config, "--name", snapshot});
        ASSERT_EQ(taken.status, 0) << taken.err;
    }

    std::string RestoreBody(const Json::Value& progress = "1") const {
        Json::Value call;
        call["api"] = "ORVA.Files";
        call["version"] = 1;
        call["method"] = "restore";
        call["params"]["path"] = "/photos/#snapshot/zz-many/many";
        call["params"]["mode"] = "copy";
        call["params"]["progress"] = progress;
        return Compact(call);
    }

    std::string Copy() const { return share() + "/many (restored from zz-many)"; }
};

// A folder restore that fails part of the way still answers whole: its
// last line says why, and the stream ends with its last chunk, not cut off
// as a stream whose worker went away.
TEST_F(RestoreProgressTest, AFolderRestoreThatFailsEndsWithItsAnswer) {
    const std::string sealed = share() + "/sealed";
    ASSERT_EQ(mkdir(sealed.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sealed + "/open.txt", "anyone may read this"));
    ASSERT_TRUE(WriteFile(sealed + "/root-only.txt", "only root reads this"));
    ASSERT_EQ(chmod((sealed + "/root-only.txt").c_str(), 0600), 0);
    const CommandResult taken = RunOrva(
        {"snapshot", "create", kShare, "--config", daemon_->config, "--name", "zz-sealed"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    Json::Value call = ParseJson(RestoreBody());
    call["params"]["path"] = "/photos/#snapshot/zz-sealed/sealed";
    const HttpReply streamed = client_->Post("/api", Compact(call), session_);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    const std::vector<Json::Value> read = StreamLines(streamed.body);
    ASSERT_FALSE(read.empty()) << streamed.body;
    const Json::Value& answer = read.back();
    EXPECT_NE(answer["code"].asInt(), 0) << streamed.body;
    EXPECT_TRUE(answer["data"]["message"].isString()) << streamed.body;
    const std::string code = "code=" + answer["code"].asString();
    EXPECT_TRUE(WaitForLog(*daemon_, "path=\"/photos/#snapshot/zz-sealed/sealed\" " + code, 10))
        << FileText(daemon_->log);
    EXPECT_EQ(FileText(daemon_->log).find("cut="), std::string::npos) << FileText(daemon_->log);
}

TEST_F(RestoreProgressTest, AFolderRestoreReportsProgressThenItsAnswer) {
    const HttpReply streamed = client_->Post("/api", RestoreBody(), session_);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.Header("content-type"), "application/x-ndjson");
    const std::vector<Json::Value> read = StreamLines(streamed.body);
    ASSERT_FALSE(read.empty());
    uint64_t files = 0;
    for (size_t i = 0; i + 1 < read.size(); ++i) {
        const uint64_t now = read[i]["progress"]["files"].asUInt64();
        EXPECT_GE(now, files) << Compact(read[i]);
        files = now;
    }
    const Json::Value& answer = read.back();
    EXPECT_EQ(answer["code"], 0) << Compact(answer);
    EXPECT_EQ(answer["data"]["files"], kFiles);
    EXPECT_EQ(answer["data"]["written"], "/photos/many (restored from zz-many)");
    // Its access line, written once the last chunk went out (the client
    // may read that chunk first), names the user, what was restored and
    // the answer's code.
    EXPECT_TRUE(WaitForLog(*daemon_,
                           "user=\"alice\" api=\"ORVA.Files\" method=\"restore\" version=1 "
                           "path=\"/photos/#snapshot/zz-many/many\" code=0",
                           10))
        << FileText(daemon_->log);
    struct stat made {};
    EXPECT_EQ(stat((Copy() + "/f3999").c_str(), &made), 0);
}

// Each form a JSON client sends: 1 (what the page's JSON.stringify makes) and
// true stream (a query string's "1" is the test above); 0 answers once.
TEST_F(RestoreProgressTest, ProgressIsAskedForAsTheNumberOneOrTrue) {
    const struct {
        Json::Value progress;
        const char* type;
    } cases[] = {
        {Json::Value(1), "application/x-ndjson"},
        {Json::Value(true), "application/x-ndjson"},
        {Json::Value(0), "application/json"},
    };
    for (const auto& each : cases) {
        const HttpReply reply = client_->Post("/api", RestoreBody(each.progress), session_);
        EXPECT_EQ(reply.status, 200) << Compact(each.progress) << reply.body;
        EXPECT_EQ(reply.Header("content-type"), each.type) << Compact(each.progress);
    }
}

TEST_F(RestoreProgressTest, AClientThatGoesAwayCancelsTheRestoreAndItsCopyGoes) {
    // The front learns that the client went away only when a progress
    // line (one each 200 ms) fails to go out to it, and the worker when
    // the next one finds the pipe closed: the restore must outlast a few
    // of them, and 4,000 files take a fraction of a second now.
    ASSERT_NO_FATAL_FAILURE(FolderInSnapshot("more", 8 * kFiles, "zz-more"));
    const std::string copy = share() + "/more (restored from zz-more)";
    Json::Value call = ParseJson(RestoreBody());
    call["params"]["path"] = "/photos/#snapshot/zz-more/more";
    // Read until the first progress line: the restore is under way.
    std::string in;
    const int fd = PostUntilProgress(daemon_->port, session_, Compact(call), &in);
    ASSERT_GE(fd, 0);
    // Under way, it has no access line yet: that is written at its end.
    const auto restoreLines = [&] { return AccessLines(*daemon_, "restore"); };
    EXPECT_TRUE(restoreLines().empty()) << restoreLines().front();
    close(fd);
    ASSERT_NE(in.find("\"progress\""), std::string::npos) << in;
    ASSERT_EQ(in.find("\"code\""), std::string::npos) << "it ended before it could be cancelled";
    // Once cut, its line says so.
    EXPECT_TRUE(WaitUntil([&] { return !restoreLines().empty(); }, 30));
    const std::vector<std::string> lines = restoreLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("path=\"/photos/#snapshot/zz-more/more\" "
                            "cut=\"the client went away\" code="),
              std::string::npos)
        << lines[0];
    // The copy it had begun, under its temporary name until whole, is
    // taken away again, and the worker serves on.
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const std::string& name : testing::Entries(share())) {
            if (name.rfind(".orva-restore-", 0) == 0) found.push_back(name);
        }
        return found;
    };
    EXPECT_TRUE(WaitUntil([&] { return temporaries().empty(); }, 30)) << temporaries().front();
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << copy;
    const HttpReply after = client_->Call(session_, "ORVA.Files", 1, "shares",
                                          Json::Value(Json::objectValue));
    EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
}  // namespace orva::testing
