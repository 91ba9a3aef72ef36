/*
 * Tests the per-share store of snapshot attributes by writing and reading its JSON file in a
 * scratch state directory. Most tests go through the same path: Load fills a store, Set or Remove
 * changes it in memory, Save writes the file, and a fresh Load shows what really reached the disk.
 * Others put file text in place by hand, to fix which input is accepted and which is refused. The
 * last one kills a writing process at random moments and checks that a complete store is left
 * behind.
 */
#include "snapshots/attribute_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <json/json.h>

#include "scratch.h"

namespace orva {
namespace {

using orva::testing::ScratchDir;

// Returns the bytes unchanged, so the tests can compare whole files. A file that cannot be opened
// gives an empty string and no error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Holds the scratch directory and the paths below it; the state directory itself is not made here,
// so in tests that do not call WriteStore it is Save that has to create it.
class AttributeStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }

    std::string StateDir() const { return temp_.path() + "/state"; }
    // The place where Load looks for the share "photos". WriteStore and the direct reads depend on
    // it being the same path the store builds from state directory and share name.
    std::string StorePath() const { return StateDir() + "/snapshots/photos.json"; }

    void WriteStore(const std::string& content) {
        std::filesystem::create_directories(StateDir() + "/snapshots");
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the caller loads it.
        std::ofstream(StorePath(), std::ios::binary) << content;
    }

    ScratchDir temp_;
};

// A share without a file is the normal start and not an error: Load succeeds, and an unknown
// snapshot reads as empty texts and hide off. GetText gives the same defaults as text, hence
// "false".
TEST_F(AttributeStoreTest, MissingFileIsAnEmptyStore) {
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    const SnapshotAttributes none = store.Get("2024-01-01_00.00.00");
    EXPECT_EQ(none.desc, "");
    EXPECT_FALSE(none.hide);
    EXPECT_EQ(none.created, "");
    std::string_view hide;
    ASSERT_TRUE(store.GetText("2024-01-01_00.00.00", "hide", hide));
    EXPECT_EQ(hide, "false");
}

TEST_F(AttributeStoreTest, RoundTripAndRemove) {
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    // Quotes, a two-byte UTF-8 character and a line break in one text, each of which an incomplete
    // escape would damage.
    store.Set("a", {"holiday \"2024\" \xc3\xa9t\xc3\xa9\n", true, "2024-05-01T10:00:00Z"});
    store.Set("b", {"", false, ""});
    store.Set("c", {"gone soon", false, ""});
    ASSERT_TRUE(store.Save(error)) << error;

    // A second object, so the values below can come only from the file and not from what Set left
    // in memory.
    AttributeStore loaded;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", loaded, error)) << error;
    struct Case {
        const char* snapshot;
        const char* attr;
        const char* value;
    };
    const Case cases[] = {
        {"a", "desc", "holiday \"2024\" \xc3\xa9t\xc3\xa9\n"},
        {"a", "hide", "true"},
        {"a", "created", "2024-05-01T10:00:00Z"},
        {"b", "desc", ""},
        {"b", "hide", "false"},
        {"c", "desc", "gone soon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.snapshot) + " " + c.attr);
        std::string_view value;
        ASSERT_TRUE(loaded.GetText(c.snapshot, c.attr, value));
        EXPECT_EQ(value, c.value);
    }
    std::string_view value;
    // An attribute name the store does not know is reported by the return value, unlike an unknown
    // snapshot, which gives defaults.
    EXPECT_FALSE(loaded.GetText("a", "size", value));

    // Remove changes the store in memory; Save then rewrites the file without the entry. The
    // second load proves that "c" is gone while its neighbour "a" is intact.
    loaded.Remove("c");
    ASSERT_TRUE(loaded.Save(error)) << error;
    AttributeStore again;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", again, error)) << error;
    EXPECT_EQ(again.Get("c").desc, "");
    EXPECT_TRUE(again.Get("a").hide);
}

TEST_F(AttributeStoreTest, FilesAreTheHostsOnlyWhateverTheUmask) {
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    store.Set("a", {"x", false, ""});
    // With no mask at all, the modes seen are exactly those the store asks for, for the directory
    // and the file alike.
    const mode_t savedMask = umask(0);
    const bool saved = store.Save(error);
    // Restored before the assertion, which would leave the test at once on failure and keep the
    // open mask for the tests after it.
    umask(savedMask);
    ASSERT_TRUE(saved) << error;
    struct stat st;
    ASSERT_EQ(stat((StateDir() + "/snapshots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(StorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Load is strict: cut-off text, wrong types, absent, unknown or repeated members, bad escapes, a
// lone surrogate, a raw line break, a trailing comma and trailing text all fail. An empty file
// fails too, although an absent one is an empty store.
TEST_F(AttributeStoreTest, CorruptFileIsAnErrorAndStaysAsItIs) {
    const char* const cases[] = {
        "",
        "{\"snapshots\": {",
        "[]",
        "{}",
        "{\"snapshots\": []}",
        "{\"snapshots\": {\"a\": 1}}",
        "{\"snapshots\": {\"a\": {}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false}}}",
        "{\"snapshots\": {\"a\": {\"desc\": 5, \"hide\": false, \"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": \"no\", \"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\", "
        "\"size\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"desc\": \"\", \"hide\": false, "
        "\"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\\x\", \"hide\": false, \"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\\ud800\", \"hide\": false, \"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"line\nbreak\", \"hide\": false, \"created\": \"\"}}}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\"},}}",
        "{\"snapshots\": {}} trailing",
        "{\"snapshots\": {}, \"other\": 1}",
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\"}, "
        "\"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\"}}}",
    };
    for (const char* content : cases) {
        SCOPED_TRACE(content);
        WriteStore(content);
        AttributeStore store;
        std::string error;
        EXPECT_FALSE(AttributeStore::Load(StateDir(), "photos", store, error));
        // The message must name the file, since it is the file that somebody has to look at.
        EXPECT_NE(error.find(StorePath()), std::string::npos) << error;
        // A failed load must not rewrite or remove the file, so its bytes are compared with what
        // was put there.
        EXPECT_EQ(ReadFile(StorePath()), content);
    }
}

// The file is JSON: what other tools write, the store reads, and what the
// store writes, a JSON library reads back the same.
TEST_F(AttributeStoreTest, FileIsJson) {
    // Members in another order, extra white space, both cases of hex digits and an escaped slash:
    // forms that are valid JSON but differ from the store's own layout.
    WriteStore(
        "{ \"snapshots\" : { \"b\" : { \"created\" : \"\", \"hide\" : true,\n"
        "\"desc\" : \"\\u00e9t\\u00E9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ "
        "\\b\\f\\n\\r\\t\\u0001\" },\n"
        "\"a\" : {\"desc\":\"\",\"hide\":false,\"created\":\"2024-05-01T10:00:00Z\"} } }\n");
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    const std::string desc = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t\x01";
    EXPECT_EQ(store.Get("b").desc, desc);
    EXPECT_TRUE(store.Get("b").hide);
    EXPECT_EQ(store.Get("a").created, "2024-05-01T10:00:00Z");

    ASSERT_TRUE(store.Save(error)) << error;
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated keys and text after the root, so the library accepts
    // the file only if it is plain JSON.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value root;
    std::string jsonError;
    std::istringstream written(ReadFile(StorePath()));
    ASSERT_TRUE(Json::parseFromStream(builder, written, &root, &jsonError)) << jsonError;
    EXPECT_EQ(root["snapshots"]["b"]["desc"].asString(), desc);
    EXPECT_EQ(root["snapshots"]["b"]["hide"].asBool(), true);
    EXPECT_EQ(root["snapshots"]["a"]["created"].asString(), "2024-05-01T10:00:00Z");
}

// A file written before the schedule existed reads as snapshots taken by
// hand and not kept; the schedule's marks survive a save, and an entry
// without them is written as before.
TEST_F(AttributeStoreTest, ScheduleMarksAreOptionalAndKept) {
    // This is the exact layout Save produces, spaces and line breaks included, because the text is
    // compared byte for byte after a load and a save.
    const std::string before =
        "{\"snapshots\": {\n"
        "  \"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"2024-05-01T10:00:00Z\"}\n}}\n";
    WriteStore(before);
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    EXPECT_FALSE(store.Get("a").scheduled);
    EXPECT_FALSE(store.Get("a").keep);
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_EQ(ReadFile(StorePath()), before);

    // The other attributes stay at their defaults, so the entry shows that the two marks are
    // written and read without help from them.
    SnapshotAttributes marked;
    marked.scheduled = true;
    marked.keep = true;
    store.Set("b", marked);
    ASSERT_TRUE(store.Save(error)) << error;
    AttributeStore again;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", again, error)) << error;
    EXPECT_TRUE(again.Get("b").scheduled);
    EXPECT_TRUE(again.Get("b").keep);
    EXPECT_FALSE(again.Get("a").scheduled);

    // The mark may be left out, but if it is there it must be a boolean; the text "yes" makes the
    // whole load fail.
    WriteStore(
        "{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\", "
        "\"keep\": \"yes\"}}}");
    EXPECT_FALSE(AttributeStore::Load(StateDir(), "photos", again, error));
}

// Who took a snapshot through the web API is kept; an entry without it
// (by hand at the server, or by the schedule) is written without the member.
TEST_F(AttributeStoreTest, TakerIsOptionalAndKept) {
    // One entry with the member and one without, in Save's own layout, so the comparison after
    // saving covers both forms.
    const std::string with =
        "{\"snapshots\": {\n"
        "  \"a\": {\"desc\": \"\", \"hide\": false, \"created\": \"\", \"by\": \"alice\"},\n"
        "  \"b\": {\"desc\": \"\", \"hide\": false, \"created\": \"\"}\n}}\n";
    WriteStore(with);
    AttributeStore store;
    std::string error;
    ASSERT_TRUE(AttributeStore::Load(StateDir(), "photos", store, error)) << error;
    EXPECT_EQ(store.Get("a").by, "alice");
    EXPECT_EQ(store.Get("b").by, "");
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_EQ(ReadFile(StorePath()), with);
    // Optional does not mean lenient: a value of the wrong type and a member given twice are both
    // refused.
    for (const char* bad : {"\"by\": true", "\"by\": \"x\", \"by\": \"y\""}) {
        SCOPED_TRACE(bad);
        WriteStore(std::string("{\"snapshots\": {\"a\": {\"desc\": \"\", \"hide\": false, "
                               "\"created\": \"\", ") +
                   bad + "}}}");
        EXPECT_FALSE(AttributeStore::Load(StateDir(), "photos", store, error));
    }
}

// The share name becomes part of the file name, so an empty name, a dot name or one with a slash
// would lead to some other place than the share's own file. Load refuses them before there is a
// store to use.
TEST_F(AttributeStoreTest, ShareNameMustBeOneComponent) {
    for (const char* share : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(share);
        AttributeStore store;
        std::string error;
        EXPECT_FALSE(AttributeStore::Load(StateDir(), share, store, error));
        EXPECT_FALSE(error.empty());
    }
}

// A store whose every entry names its generation, so that a mixture of two
// generations, or a cut-off one, shows.
constexpr int kEntries = 2000;

// Loads the current store first, so a damaged file makes the writer fail, and then overwrites each
// entry. With 100 dots of padding the texts alone come to more than 200,000 bytes, which gives a
// kill a fair chance to land in the middle of a save.
bool SaveGeneration(const std::string& stateDir, long generation, std::string& error) {
    AttributeStore store;
    if (!AttributeStore::Load(stateDir, "photos", store, error)) return false;
    const std::string desc = "generation " + std::to_string(generation) + std::string(100, '.');
    for (int i = 0; i < kEntries; ++i) {
        store.Set("snapshot-" + std::to_string(i), {desc, i % 2 == 0, ""});
    }
    return store.Save(error);
}

// -1 when the store is not one complete generation.
long GenerationOf(const std::string& stateDir) {
    AttributeStore store;
    std::string error;
    // A store that does not load counts as incomplete, the same as a mixed one.
    if (!AttributeStore::Load(stateDir, "photos", store, error)) return -1;
    // Entry 0 sets the text that the rest must match. If it is absent, its hide reads as false
    // where true is expected, so the loop returns -1 before the number is parsed from an empty
    // text.
    const std::string first = store.Get("snapshot-0").desc;
    for (int i = 0; i < kEntries; ++i) {
        const SnapshotAttributes entry = store.Get("snapshot-" + std::to_string(i));
        if (entry.desc != first || entry.hide != (i % 2 == 0)) return -1;
    }
    // stol stops at the first dot of the padding: "generation 7..." gives 7.
    return std::stol(first.substr(std::string("generation ").size()));
}

// Each round forks a writer that saves one generation after another, kills it after a random time
// and reads what is left. If the kill lands while 7 is being saved, the store may hold 6 or 7, but
// nothing in between.
TEST_F(AttributeStoreTest, KilledWriterLeavesOldOrNewStore) {
    std::string error;
    ASSERT_TRUE(SaveGeneration(StateDir(), 0, error)) << error;
    const unsigned seed = std::random_device()();
    // The seed appears in a failure message, so the same delays can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicroseconds(0, 30000);
    long last = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit or the signal. Returning from here would run the
        // fixture's clean-up in the child and delete the directory the parent still uses.
        if (child == 0) {
            std::string childError;
            // Starts above the last generation seen, so the numbers never go back and the parent
            // can tell an older store from a newer one.
            for (long generation = last + 1;; ++generation) {
                if (!SaveGeneration(StateDir(), generation, childError)) _exit(1);
            }
        }
        usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that exited by itself had a failed load or save, which must not pass for a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";
        const long now = GenerationOf(StateDir());
        // Catches both failures at once: an incomplete store gives -1, which is below last, and a
        // store that fell back to an earlier generation gives a smaller number.
        ASSERT_GE(now, last) << "round " << round;
        last = now;
    }
}

}  // namespace
}  // namespace orva
