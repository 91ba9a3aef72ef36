// `orva config check` on configurations an administrator gets wrong: each
// case a file, the status, and every line it must print (the file, the
// place and what is wrong), and nothing else. The shares live on a real
// btrfs volume, so that a subvolume and a plain folder are told apart as
// they are on a server. Then `orva serve` on the package's example, which
// it must refuse with what to add.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "btrfs_volume.h"
#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Runs the built `orva` on configuration files written for the purpose and compares its exit
// status and output. The table's JSON and its expected lines carry the same placeholders, and the
// fixture's Expand puts real paths into both, so the two agree wherever the scratch folders lie.
// SetUp has to come first, since it makes the folders, keys and modules that the cases point at
// and sets the share paths Expand inserts. The remaining tests use the same fixture for a missing
// file, for listing shares and for the daemon's refusal, splitting the output into lines where
// they look at it line by line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "@SUB@" becomes a btrfs subvolume, "@DIR@" a plain folder on the same
// volume, "@FILE@" the configuration's own path, "@TMP@" the scratch folder,
// "@MOD@" the built modules.
struct Case {
    // Goes into SCOPED_TRACE, so a failure inside the shared loop says which case it came from.
    const char* name;
    // One of four forms: empty for the sound file, exactly "@DIR@" for the sound file with a plain
    // folder as its share, text starting with a comma for keys added to the sound file, and
    // anything else is the whole configuration.
    std::string json;
    // Set with chmod once the file is written, so the umask has no say in it.
    mode_t mode;
    // 0 also where the expected lines are warnings; 1 where one of them is an error.
    int status;
    // Each printed line starts with one of these, in order; "@FILE@: "
    // stands first in each.
    std::vector<std::string> lines;
};

// A bare JSON member, without outer braces or a trailing comma, to be spliced into an object. It
// has a password hash so that the sound file draws no warning about a user who cannot log in, and
// so that the 0644 case has a hash to be refused over.
const char kUser[] =
    R"("users": [{"name": "alice", "uid": 5001, "gid": 5001, "password_hash": "$y$j9T$x$y"}])";

// A configuration that passes the check, unless an argument spoils it. `extra` lands between the
// shares array and the closing brace, so it must be empty or begin with a comma: `, "workers":
// 1024` ends the text as `], "workers": 1024}`. Placeholders stay in the result until Expand is
// run on it.
std::string Good(const std::string& extra, const std::string& path = "@SUB@",
                 const std::string& modules = "@MOD@") {
    // The raw literals end in the quote that opens a JSON string, and the next piece begins with
    // the one that closes it: `{"modules_dir": "`, then @MOD@, then `", `.
    return R"({"modules_dir": ")" + modules + "\", " + kUser +
           R"(, "shares": [{"name": "photos", "path": ")" + path +
           R"(", "acl": [{"user": "alice", "access": "rw"}]}])" + extra + "}";
}

// Built at the first call and kept. Entries that call Good with another modules folder begin with
// a brace, so the test takes them whole and does not wrap them a second time.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"a sound file", "", 0600, 0, {"ok"}},
        {"the package's example: nothing to serve",
         R"({"modules_dir": "@MOD@", "users": [], "groups": [], "shares": []})",
         0600,
         1,
         {"@FILE@: shares: no share to serve: add one", "@FILE@: users: no user to log in"}},
        {"every mistake at once, each where it is",
         R"({"users": [{"name": "root", "uid": 0, "gid": 5}], "listen": "nowhere",)"
         R"( "shares": [{"name": "x", "path": "/no/such/dir", "acl": [{"user": "bob", "access": "all"}]}],)"
         R"( "wrokers": 2})",
         0600,
         1,
         {"@FILE@: unknown key \"wrokers\" (known: ",
          "@FILE@: listen: \"nowhere\" is not HOST:PORT", "@FILE@: users[0].uid: uid 0 is root's",
          "@FILE@: shares[0].path: \"/no/such/dir\" is not an existing directory",
          "@FILE@: shares[0].acl[0].user: no user \"bob\"",
          "@FILE@: shares[0].acl[0].access: \"all\" is not one of"}},
        {"not JSON", "{\"shares\": [", 0600, 1, {"@FILE@: "}},
        {"readable by others while it holds a hash",
         "",
         0644,
         1,
         {"@FILE@: refused: it is readable by others and holds password hashes (chmod o-r"}},
        {"a front_user the system does not have",
         R"(, "front_user": "no-such-user-here")",
         0600,
         1,
         {"@FILE@: front_user: no user \"no-such-user-here\""}},
        {"a TLS key that is not there",
         R"(, "tls_certificate": "@TMP@/cert.pem", "tls_private_key": "@TMP@/gone.pem")",
         0600,
         1,
         {"@FILE@: tls_private_key: \"@TMP@/gone.pem\" cannot be found"}},
        {"a TLS key others may read",
         R"(, "tls_certificate": "@TMP@/cert.pem", "tls_private_key": "@TMP@/open-key.pem")",
         0600,
         1,
         {"@FILE@: tls_private_key: @TMP@/open-key.pem: the private key is readable by others; "
          "chmod o-r @TMP@/open-key.pem"}},
        {"a web application without its page",
         R"(, "www_dir": "@TMP@")",
         0600,
         1,
         {"@FILE@: www_dir: \"@TMP@\" has no index.html"}},
        // A value that is no id is reported once: not read, it is not
        // taken for root's 0 either.
        {"a uid written as a string",
         R"({"modules_dir": "@MOD@", "users": [{"name": "alice", "uid": "5002", "gid": 5001,)"
         R"( "password_hash": "$y$j9T$x$y"}], "shares": [{"name": "photos", "path": "@SUB@"}]})",
         0600,
         1,
         {"@FILE@: users[0].uid: expected a non-negative integer id below 4294967295"}},
        // The workers would serve no API, and the page nothing.
        {"modules others may put there",
         Good("", "@SUB@", "@TMP@/modules"),
         0600,
         1,
         {"@FILE@: modules_dir: @TMP@/modules: refused: it is writable by its group or by "
          "others (chmod go-w @TMP@/modules); no module loaded from it; the daemon would serve "
          "no API"}},
        {"modules another user owns",
         Good("", "@SUB@", "@TMP@/theirs"),
         0600,
         1,
         {"@FILE@: modules_dir: @TMP@/theirs: refused: it is owned by uid 5001, neither root nor "
          "the user running this (chown root @TMP@/theirs); no module loaded from it; the daemon "
          "would serve no API"}},
        {"modules that are not there",
         Good("", "@SUB@", "@TMP@/gone"),
         0600,
         1,
         {"@FILE@: modules_dir: @TMP@/gone: cannot read the modules directory: No such file or "
          "directory; the daemon would serve no API"}},
        {"modules without the web page's",
         Good("", "@SUB@", "@TMP@/snapshot-only"),
         0600,
         1,
         {"@FILE@: modules_dir: no module in \"@TMP@/snapshot-only\" serves ORVA.Files, the API "
          "the web page calls: build it (cmake --build build puts ORVA.Files.so into "
          "build/modules) or install it (the orva package puts it into /usr/lib/orva/webapi)"}},
        {"a btrfs share that is a plain folder",
         "@DIR@",
         0600,
         0,
         {"@FILE@: shares[0].path: warning: \"@DIR@\" is not a btrfs subvolume"}},
        {"plain HTTP off loopback",
         R"(, "listen": "0.0.0.0:5080")",
         0600,
         0,
         {"@FILE@: listen: warning: \"0.0.0.0:5080\" is reachable from other machines without "
          "TLS"}},
        {"TLS off loopback",
         R"(, "listen": "0.0.0.0:5443", "tls_certificate": "@TMP@/cert.pem",)"
         R"( "tls_private_key": "@TMP@/key.pem")",
         0600,
         0,
         {"ok"}},
        {"the state inside a share",
         R"(, "state_dir": "@SUB@/.orva")",
         0600,
         0,
         {"@FILE@: state_dir: warning: \"@SUB@/.orva\" is inside the share \"photos\""}},
        // Samba's users may not enter state_dir's 0700 folders.
        {"Samba's views in the state",
         R"(, "state_dir": "@TMP@/state", "samba_dir": "@TMP@/state/samba")",
         0600,
         0,
         {"@FILE@: samba_dir: warning: \"@TMP@/state/samba\" is inside state_dir"}},
        {"Samba's views where others may write",
         R"(, "samba_dir": "@TMP@/modules")",
         0600,
         0,
         {"@FILE@: samba_dir: warning: \"@TMP@/modules\" is not a folder that root alone may "
          "write"}},
        // Samba would follow the links through whatever a user put there.
        {"a share root whose users could rename #snapshot",
         R"({"modules_dir": "@MOD@", "samba_dir": "@TMP@/samba", )" + std::string(kUser) +
             R"(, "shares": [{"name": "open", "path": "@TMP@/open", "snapshots": "directory",)"
             R"( "snapshot_browsing": true, "acl": [{"user": "alice", "access": "rw"}]}]})",
         0600,
         0,
         {"@FILE@: shares[0]: warning: Samba: @TMP@/open lets others than root rename "
          "@TMP@/open/#snapshot once it is made (chmod +t @TMP@/open if its users are to write "
          "it): Samba is shown none of the share's snapshots"}},
        {"more workers than cores",
         R"(, "workers": 1024)",
         0600,
         0,
         {"@FILE@: workers: warning: 1024 workers, but this machine runs "}},
        {"system accounts through a PAM service that is not there",
         R"({"modules_dir": "@MOD@", "accounts": "system", "pam_service": "no-such-service-here",)"
         R"( "shares": [{"name": "photos", "path": "@SUB@", "acl": [{"group": "staff", "access": "rw"}]}]})",
         0600,
         0,
         {"@FILE@: pam_service: warning: /etc/pam.d/no-such-service-here does not exist"}},
        {"a user without a password",
         R"({"modules_dir": "@MOD@", "users": [{"name": "alice", "uid": 5001, "gid": 5001}],)"
         R"( "shares": [{"name": "photos", "path": "@SUB@"}]})",
         0600,
         0,
         {"@FILE@: users[0]: warning: \"alice\" has no password and cannot log in"}},
    };
    return cases;
}

// Changes the text in place, at each occurrence. The search goes on behind what was just inserted,
// so a replacement that contains `from` is not replaced again: with a match at 10 and a `to` of 6
// characters, it resumes at 16. `from` must not be empty, or the loop would find a match at each
// new position and not end.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

class OrvaConfigCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands first because both share paths below are taken from volume_.
        ORVA_MAKE_BTRFS_OR_SKIP(volume_);
        ASSERT_TRUE(scratch_.ok());
        sub_ = volume_->root() + "/photos";
        dir_ = volume_->root() + "/plain";
        std::string error;
        ASSERT_TRUE(BtrfsVolume::CreateSubvolume(sub_, error)) << error;
        // On the same volume as the subvolume, so that being a plain folder is what sets it apart,
        // not the file system.
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        // Neither this nor the keys hold real PEM, and "TLS off loopback" still expects "ok": the
        // cases turn on whether the files exist and who may read them, not on their content.
        ASSERT_TRUE(WriteFile(scratch_ / "cert.pem", "a chain\n"));
        ASSERT_TRUE(WriteFile(scratch_ / "key.pem", "a key\n"));
        ASSERT_EQ(chmod((scratch_ / "key.pem").c_str(), 0600), 0);
        ASSERT_TRUE(WriteFile(scratch_ / "open-key.pem", "a key\n"));
        // The same text as key.pem, so the mode is what gets this key refused.
        ASSERT_EQ(chmod((scratch_ / "open-key.pem").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((scratch_ / "modules").c_str(), 0777), 0);
        // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), and a folder others
        // cannot write would not be refused. The Samba case about a folder others may write uses
        // it too.
        ASSERT_EQ(chmod((scratch_ / "modules").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((scratch_ / "open").c_str(), 0777), 0);
        // Open to others and without the sticky bit, which is what the #snapshot warning is about;
        // with mode 01777 users could not rename what root made there.
        ASSERT_EQ(chmod((scratch_ / "open").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((scratch_ / "theirs").c_str(), 0755), 0);
        // Mode 0755 leaves the owner as the one reason for refusal. Giving a folder to another
        // user takes root's rights, so the tests stop here without them.
        ASSERT_EQ(chown((scratch_ / "theirs").c_str(), 5001, 5001), 0);
        ASSERT_EQ(mkdir((scratch_ / "snapshot-only").c_str(), 0755), 0);
        // The folder holds a module, just not the one serving ORVA.Files, so the check has to look
        // at what the modules serve and not merely find the folder filled. MODULE_DIR must be a
        // string literal, as it is joined to the file name at compile time.
        ASSERT_EQ(symlink(MODULE_DIR "/ORVA.Quillbay.Snapshot.so",
                          (scratch_ / "snapshot-only/ORVA.Quillbay.Snapshot.so").c_str()),
                  0);
    }

    // Works on its own copy, so the table keeps its placeholders. It is run on the configuration
    // and on the expected lines alike: "@TMP@/gone.pem" becomes the same path in both. A
    // placeholder left out here would reach `orva` as it stands.
    std::string Expand(std::string text, const std::string& file) const {
        Replace(text, "@SUB@", sub_);
        Replace(text, "@DIR@", dir_);
        Replace(text, "@TMP@", scratch_.path());
        Replace(text, "@MOD@", MODULE_DIR);
        Replace(text, "@FILE@", file);
        return text;
    }

    // Null until SetUp's first line fills it; the fixture owns the volume, so it lasts as long as
    // the test that uses it.
    std::unique_ptr<BtrfsVolume> volume_;
    ScratchDir scratch_;
    // Empty until SetUp sets them; Expand run earlier would write empty paths for "@SUB@" and
    // "@DIR@".
    std::string sub_;
    std::string dir_;
};

// All cases run in one test on one fixture and write the same orva.json in turn, so a new case
// must not change the volume or the scratch folder in a way that later ones would notice.
TEST_F(OrvaConfigCheckTest, PrintsEveryProblemAndWarningWithItsFileAndPlace) {
    for (const Case& test : Cases()) {
        SCOPED_TRACE(test.name);
        const std::string file = scratch_ / "orva.json";
        std::string json = test.json;
        // Turns the short forms into full JSON. Good's text has placeholders of its own, so Expand
        // can come only after this.
        if (json.empty()) {
            json = Good("");
        } else if (json == "@DIR@") {
            json = Good("", "@DIR@");
        } else if (json[0] == ',') {
            json = Good(json);
        }
        ASSERT_TRUE(WriteFile(file, Expand(json, file)));
        // Needed for each case, as the file stays from the one before: the 0644 case would
        // otherwise leave it readable by others, and the next would be refused for that.
        ASSERT_EQ(chmod(file.c_str(), test.mode), 0);

        const CommandResult result = RunOrva({"config", "check", "--config", file});
        EXPECT_EQ(result.status, test.status) << result.out << result.err;
        // Errors and warnings alike belong on stdout; nothing may go to stderr even when the
        // status is 1.
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> lines = Lines(result.out);
        // Catches lines too many or too few, and has to stop the test: the loop below runs over
        // the printed lines and would read past the end of test.lines if there were more of them.
        ASSERT_EQ(lines.size(), test.lines.size()) << result.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            // A prefix is enough because some endings depend on the machine, such as the number of
            // cores after "this machine runs", or on the JSON parser's wording.
            EXPECT_THAT(lines[i], StartsWith(Expand(test.lines[i], file)));
        }
    }
}

// Most often a configuration not yet written: every command that reads it
// says what to start from and how to check it.
TEST_F(OrvaConfigCheckTest, AFileThatIsNotThereSaysWhatToStartFrom) {
    const std::string file = scratch_ / "missing.json";
    // The part that is the same for the three commands. The path stands in it twice: as the file
    // that could not be opened and as the target of the suggested cp.
    const std::string said =
        "cannot open " + file +
        ": No such file or directory; start from the example the package installs (cp "
        "/usr/share/doc/orva/examples/orva.json " +
        file +
        "; packaging/orva.json in the source), fill it in as orva.json(5) describes, then run "
        "orva config check";
    // Compared in full, not by prefix. `config check` gives the message as its finding, on stdout
    // with status 1 and no "orva: " before it; the other two fail with it on stderr and status 2.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"config", "check", "--config", file}, 1, said + "\n", ""},
        {{"snapshot", "list", "photos", "--config", file}, 2, "", "orva: " + said + "\n"},
        {{"serve", "--config", file},
         2,
         "",
         std::string("orva: orva ") + ORVA_VERSION + " starting with " + file + "\norva: " + said +
             "\n"},
    };
    for (const auto& test : cases) {
        // The first word (config, snapshot or serve) is enough to tell the cases apart.
        SCOPED_TRACE(test.args[0]);
        const CommandResult result = RunOrva(test.args);
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, test.err);
    }
}

TEST_F(OrvaConfigCheckTest, SharesAreListedByName) {
    const std::string file = scratch_ / "orva.json";
    // The file has neither users nor modules_dir, and listing the shares must succeed all the
    // same. The second share is a plain folder, with snapshots set to "directory".
    ASSERT_TRUE(
        WriteFile(file, Expand(R"({"shares": [{"name": "photos", "path": "@SUB@"},)"
                               R"( {"name": "scans", "path": "@DIR@", "snapshots": "directory"}]})",
                               file)));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const CommandResult result = RunOrva({"config", "shares", "--config", file});
    EXPECT_EQ(result.status, 0) << result.err;
    // One bare name to a line and nothing else, in this order.
    EXPECT_THAT(Lines(result.out), ElementsAreArray({"photos", "scans"}));
}

// The daemon reads the example as the check does and stops before it
// starts anything, naming its version first and then what to add.
TEST_F(OrvaConfigCheckTest, ServeRefusesThePackagesExampleSayingWhatToAdd) {
    const std::string file = scratch_ / "orva.json";
    // Its modules_dir this build's, where the package's holds its modules.
    std::string example = ReadFile(EXAMPLE_CONFIG);
    // Where the package is not installed, its folder would be missing and could add a modules_dir
    // problem to the two expected here.
    Replace(example, "/usr/lib/orva/webapi", MODULE_DIR);
    ASSERT_TRUE(WriteFile(file, example));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const CommandResult result = RunOrva({"serve", "--config", file});
    // The same two problems give status 1 from `config check`, but 2 from a daemon that will not
    // start.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = Lines(result.err);
    // Stops the test on any other count, since the three lines are then read by index. One names
    // the version, and each of the two problems has its own.
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], std::string("orva: orva ") + ORVA_VERSION + " starting with " + file);
    // The same order as `config check` prints them in, shares before users, but with "orva: " in
    // front of the file.
    EXPECT_THAT(lines[1], StartsWith("orva: " + file + ": shares: no share to serve: add one"));
    EXPECT_THAT(lines[2], StartsWith("orva: " + file + ": users: no user to log in: add one"));
}

}  // namespace
}  // namespace orva::testing
