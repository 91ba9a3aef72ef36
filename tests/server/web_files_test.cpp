// The web application's files as the front loads them: which entries of
// the folder are served and under which names, their media types and
// entity tags, and the folders refused whole.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "server/web_files.h"

namespace orva::testing {
namespace {

// Fills scratch folders on disk, loads each through OpenWebFolder and WebFiles::Load, and checks
// what Find then returns for a request path. What OpenWebFolder returns goes straight into Load,
// and both report a failure through the same error string. A refused folder must leave nothing for
// Find to return. The last test needs no folder: it hands If-None-Match values to EntityTagListed,
// together with a tag in its quoted form.
TEST(WebFilesTest, ServesTheFolderRegularFilesByNameAndNothingElse) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteFile(dir / "index.html", "<!DOCTYPE html><title>t</title>"));
    ASSERT_TRUE(WriteFile(dir / "app.js", "'use strict';"));
    ASSERT_TRUE(WriteFile(dir / "app.css", "body{}"));
    ASSERT_TRUE(WriteFile(dir / "same.js", "'use strict';"));
    ASSERT_TRUE(WriteFile(dir / "notes", "plain"));
    // From here on come entries that must not be served: a subfolder with a file in it, a symbolic
    // link out of the folder, and a FIFO. A plain blocking open of a FIFO for reading waits for a
    // writer, so a loader that did that would hang here.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "sub/inner.js", "x"));
    ASSERT_EQ(symlink("/etc/passwd", (dir / "passwd").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

    WebFiles files;
    std::string error;
    ASSERT_TRUE(files.Load(OpenWebFolder(dir.path(), error), dir.path(), error)) << error;

    struct Served {
        const char* path;
        const char* body;
        const char* type;
    };
    // "/" and "/index.html" name the same content, and a name without an extension falls back to
    // application/octet-stream.
    for (const Served& served : std::vector<Served>{
             {"/", "<!DOCTYPE html><title>t</title>", "text/html; charset=utf-8"},
             {"/index.html", "<!DOCTYPE html><title>t</title>", "text/html; charset=utf-8"},
             {"/app.js", "'use strict';", "text/javascript; charset=utf-8"},
             {"/app.css", "body{}", "text/css; charset=utf-8"},
             {"/notes", "plain", "application/octet-stream"},
         }) {
        const WebFile* file = files.Find(served.path);
        ASSERT_NE(file, nullptr) << served.path;
        EXPECT_EQ(file->body, served.body) << served.path;
        EXPECT_EQ(file->type, served.type) << served.path;
    }
    // Find takes the path literally, with no normalising, case folding or percent decoding, so
    // "/app%2ejs" does not reach app.js.
    for (const char* path : {"", "index.html", "/sub", "/sub/inner.js", "/passwd", "/fifo",
                             "/../index.html", "/./app.js", "//app.js", "/app.js/", "/APP.JS",
                             "/app%2ejs"}) {
        EXPECT_EQ(files.Find(path), nullptr) << path;
    }

    // A tag stands for the bytes: the same bytes, the same tag.
    const std::string tag = files.Find("/app.js")->etag;
    // The tag is kept with its quotes, the form an ETag header carries.
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(files.Find("/same.js")->etag, tag);
    EXPECT_NE(files.Find("/app.css")->etag, tag);
    EXPECT_NE(files.Find("/")->etag, tag);
}

TEST(WebFilesTest, RefusesAFolderItCannotServeWhole) {
    struct Case {
        const char* name;
        size_t files;  // besides index.html, each `bytes` long
        size_t bytes;
        bool index;
        // Part of the error text, so that a case cannot pass by being refused for another reason.
        const char* says;
    };
    // index.html counts towards both limits. kMaxWebFiles further files make one too many, and two
    // halves of kMaxWebBytes fill the bound exactly, so its single byte "i" goes past it.
    for (const Case& c : std::vector<Case>{
             {"no index.html", 1, 10, false, "has no index.html"},
             {"one file too many", kMaxWebFiles, 10, true, "more than 100 files"},
             {"past 4 MiB", 2, kMaxWebBytes / 2, true, "more than 4 MiB"},
         }) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        if (c.index) {
            ASSERT_TRUE(WriteFile(dir / "index.html", "i"));
        }
        for (size_t i = 0; i < c.files; ++i) {
            ASSERT_TRUE(WriteFile(dir / ("f" + std::to_string(i)), std::string(c.bytes, 'x')));
        }
        WebFiles files;
        std::string error;
        EXPECT_FALSE(files.Load(OpenWebFolder(dir.path(), error), dir.path(), error)) << c.name;
        EXPECT_NE(error.find(dir.path()), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        // Holds also in the two cases where index.html exists: a folder over a limit is not served
        // in part.
        EXPECT_EQ(files.Find("/"), nullptr) << c.name;
    }
    std::string error;
    EXPECT_FALSE(OpenWebFolder("/nonexistent/www", error).valid());
    EXPECT_NE(error.find("/nonexistent/www"), std::string::npos) << error;
}

TEST(WebFilesTest, IfNoneMatchNamesATagInAnyOfItsForms) {
    const std::string tag = "\"0123abcd\"";
    struct Case {
        const char* header;
        bool listed;
    };
    // The quotes belong to the comparison: a tag without them, without the closing one, or with
    // one more character does not match. A W/ prefix is ignored, and blanks around list entries do
    // not matter.
    for (const Case& c : std::vector<Case>{
             {"\"0123abcd\"", true},
             {"*", true},
             {"W/\"0123abcd\"", true},
             {"\"other\", \"0123abcd\"", true},
             {"\"other\",W/\"0123abcd\" ", true},
             {"", false},
             {"\"other\"", false},
             {"0123abcd", false},
             {"\"0123abcd", false},
             {"\"0123abcde\"", false},
         }) {
        EXPECT_EQ(EntityTagListed(c.header, tag), c.listed) << c.header;
    }
}

}  // namespace
}  // namespace orva::testing
