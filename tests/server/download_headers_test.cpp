// The download's HTTP rules without a socket: which bytes a Range header
// asks for, the name a browser saves a file as, and the cache headers.
#include "server/download_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace orva {
namespace {

// Table-driven checks of the pure functions behind a download: each test feeds literal header or
// form values in and compares the result exactly. No state passes between tests, so a new rule can
// be covered by adding a row or a line. In the range table, first and last are inclusive offsets:
// "bytes=-3" of 10 bytes starts at 10 - 3 = 7 and ends at 9.
TEST(DownloadHeadersTest, RangeAsksForOneSpanOrTheWholeFile) {
    struct Case {
        const char* header;
        uint64_t length;
        RangeAsk ask;
        uint64_t first, last;
    };
    const Case cases[] = {
        {"bytes=0-4", 10, RangeAsk::Part, 0, 4},
        {"bytes=5-", 10, RangeAsk::Part, 5, 9},
        {"bytes=-3", 10, RangeAsk::Part, 7, 9},
        {"bytes=-30", 10, RangeAsk::Part, 0, 9},        // more than there is: all of it
        {"bytes=8-100", 10, RangeAsk::Part, 8, 9},      // cut at the end
        {" bytes=2-3 ", 10, RangeAsk::Part, 2, 3},
        {"bytes=10-", 10, RangeAsk::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, RangeAsk::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAsk::Unsatisfiable, 0, 0},  // an empty file has no byte 0
        {"bytes=0-1,4-5", 10, RangeAsk::Whole, 0, 0},   // several: the whole file
        {"bytes=4-2", 10, RangeAsk::Whole, 0, 0},       // unreadable: ignored
        {"bytes=x-2", 10, RangeAsk::Whole, 0, 0},
        {"bytes=99999999999999999999-", 10, RangeAsk::Whole, 0, 0},
        {"items=0-4", 10, RangeAsk::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        uint64_t first = 0;
        uint64_t last = 0;
        EXPECT_EQ(ReadRange(c.header, c.length, first, last), c.ask);
        // The offsets are compared for Part alone, so the zeros in the other rows are fillers and
        // say nothing about what ReadRange leaves in its outputs.
        if (c.ask == RangeAsk::Part) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

// The quoted name is an ASCII fallback with one underscore per replaced character, so the two
// bytes of é give a single one, while CR and LF give two. Replacing those keeps a name from
// starting a header line of its own. The filename* form percent-encodes the UTF-8 bytes instead.
// An empty name falls back to "download" only in the quoted form.
TEST(DownloadHeadersTest, DispositionNamesAnyFileSafely) {
    struct Case {
        std::string name;
        bool shown;
        std::string header;
    };
    const Case cases[] = {
        {"a.txt", false, "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
        {"a.txt", true, "inline; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
        {"say \"hi\"; x=1.txt", false,
         "attachment; filename=\"say _hi_; x=1.txt\"; filename*=UTF-8''say%20%22hi%22%3B%20x%3D1.txt"},
        {"caf\xc3\xa9.txt", false, "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
        // Not UTF-8: shown with a replacement character.
        {"caf\xe9.txt", false, "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%EF%BF%BD.txt"},
        {"a\r\nSet-Cookie: x", false,
         "attachment; filename=\"a__Set-Cookie: x\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x"},
        {"", false, "attachment; filename=\"download\"; filename*=UTF-8''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Disposition(c.name, c.shown), c.header);
    }
}

TEST(DownloadHeadersTest, DatesAndTags) {
    // 784111777 is 9075 whole days and 31777 seconds, which gives 08:49:37.
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The quotes are part of the tag, so TagMatches is given its second argument already quoted.
    EXPECT_EQ(EntityTag("ab-1"), "\"ab-1\"");
    EXPECT_TRUE(TagMatches("\"ab-1\"", "\"ab-1\""));
    // The header may list several tags, and a weak W/ prefix does not prevent a match.
    EXPECT_TRUE(TagMatches("\"x\", W/\"ab-1\"", "\"ab-1\""));
    EXPECT_TRUE(TagMatches("*", "\"ab-1\""));
    EXPECT_FALSE(TagMatches("\"ab-2\"", "\"ab-1\""));
    EXPECT_FALSE(TagMatches("", "\"ab-1\""));
}

TEST(DownloadHeadersTest, FormTakesOnePathAndInline) {
    DownloadForm form;
    std::string reason;
    EXPECT_TRUE(ParseDownloadForm({{"path", "/p/caf\xe9"}, {"inline", "1"}}, form, reason));
    EXPECT_EQ(form.path, "/p/caf\xe9");  // any bytes
    EXPECT_TRUE(form.inlineAsked);
    EXPECT_FALSE(ParseDownloadForm({}, form, reason));
    // A repeated path is refused rather than one of the two being picked.
    EXPECT_FALSE(ParseDownloadForm({{"path", "/a"}, {"path", "/b"}}, form, reason));
    EXPECT_FALSE(ParseDownloadForm({{"path", "/a"}, {"inline", "yes"}}, form, reason));
    // An unknown field fails the whole form, even beside a valid path.
    EXPECT_FALSE(ParseDownloadForm({{"path", "/a"}, {"api", "x"}}, form, reason));
}

}  // namespace
}  // namespace orva
