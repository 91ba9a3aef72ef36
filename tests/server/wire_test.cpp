// The frames between the daemon's processes: what goes in comes out the
// same, and whatever a broken peer sends is refused, never half-read.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"
#include "server/wire.h"

namespace orva {
namespace {

// Sends frames through a connected pair of Unix sockets and checks what arrives, both for
// WriteFrame with ReadFrame and for FrameReader, which keeps received bytes until they make up a
// frame. Bytes go in at writer_ and come out at reader_; Frame builds them by hand where a test
// needs a wrong length or a cut body. Closing writer_ ends the stream after the bytes already
// sent. FrameReader is driven either by Read, which fills it, followed by Next, which takes frames
// out, or by Await, which waits for the next frame itself.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// A frame by hand: the 4-byte big-endian length, then `body`.
std::string Frame(const std::string& body, size_t length) {
    std::string frame;
    // Highest byte first: a length of 300 becomes 0, 0, 1, 44. The length is separate from the
    // body so that a test can announce more than it sends.
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame += static_cast<char>((length >> shift) & 0xff);
    }
    return frame + body;
}

std::string Frame(const std::string& body) { return Frame(body, body.size()); }

class WireTest : public ::testing::Test {
protected:
    // Also called by hand in the middle of a test that needs a fresh pair; reset then replaces the
    // descriptors of the previous one.
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        writer_.reset(pair[0]);
        reader_.reset(pair[1]);
    }

    // Expects a single write to take everything, so it suits only small inputs that fit the
    // socket's buffer while nobody reads. A failed ASSERT leaves this helper, not the calling
    // test.
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(writer_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    UniqueFd writer_;
    UniqueFd reader_;
};

TEST_F(WireTest, FramesComeOutAsTheyWentIn) {
    // The id 18446744073709551615 is the largest unsigned 64-bit value, which a double cannot hold
    // exactly, so it must cross as an integer. The other messages cover escapes, non-ASCII text,
    // null and empty containers.
    const char* const messages[] = {
        R"({})",
        R"({"id":1,"type":"login","user":"alice","password":"p\"w\n"})",
        R"({"id":18446744073709551615,"code":-2147483648,"data":null})",
        R"({"data":{"items":[{"time":"2024-05-01","desc":"vor der Reise \u00e9\u6f22"}]}})",
        R"({"params":{"path":"/photos/a b","nested":[[],{},1.5,true,false]}})",
    };
    for (const char* text : messages) {
        SCOPED_TRACE(text);
        const Json::Value sent = Parse(text);
        ASSERT_TRUE(WriteFrame(writer_.get(), sent));
        Json::Value received;
        ASSERT_TRUE(ReadFrame(reader_.get(), received));
        EXPECT_EQ(received, sent);
    }
}

TEST_F(WireTest, FrameIsLengthThenCompactJson) {
    Json::Value message;
    message["id"] = 7;
    message["user"] = "alice";
    ASSERT_TRUE(WriteFrame(writer_.get(), message));
    // The body is 23 bytes, so the header is 0, 0, 0, 23. The raw bytes are compared because a
    // mistake shared by WriteFrame and ReadFrame would cancel out in a round trip.
    const std::string expected = Frame(R"({"id":7,"user":"alice"})");
    std::string bytes(expected.size(), '\0');
    ASSERT_EQ(read(reader_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(CompactJson(message), R"({"id":7,"user":"alice"})");
}

// Several megabytes do not fit the socket's buffer: both sides go through
// short writes and short reads.
TEST_F(WireTest, LargeFrameCrossesInPieces) {
    Json::Value message;
    message["data"] = std::string(5 * 1024 * 1024, 'x');
    bool written = false;
    // Writing needs its own thread: on this one WriteFrame would block on the full buffer before
    // ReadFrame ever ran. The join below must come before written is looked at.
    std::thread sender([&] { written = WriteFrame(writer_.get(), message); });
    Json::Value received;
    EXPECT_TRUE(ReadFrame(reader_.get(), received));
    sender.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received, message);
}

TEST_F(WireTest, WriteRefusesMessageOverTheBound) {
    Json::Value message;
    // The string alone is as long as the bound, so the key, quotes and braces push the message
    // over it. Nobody reads here, so a WriteFrame that started sending would block instead of
    // returning false.
    message["data"] = std::string(kMaxFrame, 'x');
    EXPECT_FALSE(WriteFrame(writer_.get(), message));
}

TEST_F(WireTest, WriteToAPeerThatWentAwayFailsWithoutSignal) {
    reader_.reset();
    Json::Value message;
    message["id"] = 1;
    EXPECT_FALSE(WriteFrame(writer_.get(), message));  // and no SIGPIPE ends the test
}

struct BadStream {
    const char* what;
    std::string bytes;  // then the writer closes
};

TEST_F(WireTest, ReadRefusesEveryBrokenStream) {
    // The two zero bytes need their explicit length, since a string made from the bare literal
    // would end at the first zero and be empty. "Body cut short" announces 20 bytes and sends 8.
    const BadStream streams[] = {
        {"nothing at all", ""},
        {"half a header", std::string("\0\0", 2)},
        {"body cut short", Frame(R"({"id":1})", 20)},
        {"length over the bound", Frame("{}", kMaxFrame + 1)},
        {"not JSON", Frame("hello")},
        {"an array", Frame("[1,2]")},
        {"a string", Frame(R"("text")")},
        {"empty body", Frame("")},
        {"text after the object", Frame(R"({"id":1} {"id":2})")},
        {"duplicate key", Frame(R"({"id":1,"id":2})")},
    };
    for (const BadStream& stream : streams) {
        SCOPED_TRACE(stream.what);
        // Each stream ends with its writer closed, so the next one needs a new pair.
        SetUp();
        Send(stream.bytes);
        writer_.reset();
        Json::Value message;
        // A marker that must survive: ReadFrame may change the caller's message only once a whole
        // valid frame has been read.
        message["untouched"] = true;
        EXPECT_FALSE(ReadFrame(reader_.get(), message));
        EXPECT_EQ(message["untouched"], true);  // nothing half-read

        // The first reading used up the bytes, so the same stream is sent again over another pair
        // for FrameReader.
        SetUp();
        Send(stream.bytes);
        writer_.reset();
        FrameReader frames;
        EXPECT_FALSE(frames.Await(reader_.get(), message));
    }
}

// Frames written in one go come out one per call, the last of them once
// the peer has closed; a frame that arrives later is waited for.
TEST_F(WireTest, AwaitHandsOutFramesOneByOneAndWaitsForMore) {
    // The third frame stops after five bytes, its header and the opening brace: the reader knows
    // that 8 bytes are due but has only one of them.
    Send(Frame(R"({"id":1})") + Frame(R"({"id":2})") + Frame(R"({"id":3})").substr(0, 5));
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Send(Frame(R"({"id":3})").substr(5));
        // Closing here is what lets the fourth Await below return false instead of waiting on.
        // Until the join, only this thread uses writer_.
        writer_.reset();
    });
    FrameReader frames;
    Json::Value message;
    for (const int id : {1, 2, 3}) {
        ASSERT_TRUE(frames.Await(reader_.get(), message)) << id;
        EXPECT_EQ(message["id"], id);
    }
    EXPECT_FALSE(frames.Await(reader_.get(), message));
    late.join();
}

TEST_F(WireTest, ReaderCollectsFramesFromSingleBytes) {
    const std::string bytes = Frame(R"({"id":1})") + Frame(R"({"id":2,"x":"y"})");
    FrameReader frames;
    Json::Value message;
    // Starts as true so that the check in the loop shows Next clearing it for a good frame.
    bool broken = true;
    std::vector<Json::Value> got;
    for (const char byte : bytes) {
        // Each Read finds exactly one byte waiting. Next has to answer false until the 12th byte
        // completes the first frame, and then again until the 32nd completes the second.
        Send(std::string(1, byte));
        ASSERT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Ok);
        while (frames.Next(message, broken)) {
            ASSERT_FALSE(broken);
            got.push_back(message);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Parse(R"({"id":1})"));
    EXPECT_EQ(got[1], Parse(R"({"id":2,"x":"y"})"));
}

// After the peer closes, the frames it sent before still come out.
TEST_F(WireTest, ReaderHandsOutFramesBeforeTheEnd) {
    Send(Frame(R"({"id":1})") + Frame(R"({"id":2})"));
    writer_.reset();
    FrameReader frames;
    // One Read takes in both small frames, so the second meets the end of the stream. Closed does
    // not discard what is already buffered.
    ASSERT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Ok);
    EXPECT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Closed);
    Json::Value message;
    bool broken = true;
    ASSERT_TRUE(frames.Next(message, broken));
    EXPECT_FALSE(broken);
    EXPECT_EQ(message["id"], 1);
    ASSERT_TRUE(frames.Next(message, broken));
    EXPECT_EQ(message["id"], 2);
    // False with broken unset means that no further frame is there, which is not an error.
    EXPECT_FALSE(frames.Next(message, broken));
    EXPECT_FALSE(broken);
}

TEST_F(WireTest, ReaderMarksFrameThatIsNoObjectAndGoesOn) {
    // The first frame has a correct length and only its content is wrong, so the reader still
    // knows where the next one starts.
    Send(Frame("[1]") + Frame(R"({"id":3})"));
    FrameReader frames;
    ASSERT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Ok);
    Json::Value message;
    bool broken = false;
    ASSERT_TRUE(frames.Next(message, broken));
    EXPECT_TRUE(broken);
    // A broken frame leaves message null, so nothing of the array reaches the caller.
    EXPECT_TRUE(message.isNull());
    ASSERT_TRUE(frames.Next(message, broken));
    EXPECT_FALSE(broken);
    EXPECT_EQ(message["id"], 3);
}

TEST_F(WireTest, ReaderRefusesLengthOverTheBoundAtOnce) {
    // Only the header is sent, so the refusal must rest on the length alone, without waiting for a
    // body.
    Send(Frame("", kMaxFrame + 1));
    FrameReader frames;
    EXPECT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Broken);
    Json::Value message;
    bool broken = false;
    // Next returns true with broken set, so a caller that loops on Next learns of the error rather
    // than taking it for "none yet".
    EXPECT_TRUE(frames.Next(message, broken));
    EXPECT_TRUE(broken);
}

TEST_F(WireTest, ReaderSeesPartialFrameAsNoneYet) {
    const std::string bytes = Frame(R"({"id":1})");
    // Everything but the closing brace: the length is known and one byte is still due.
    Send(bytes.substr(0, bytes.size() - 1));
    FrameReader frames;
    ASSERT_EQ(frames.Read(reader_.get()), FrameReader::Fill::Ok);
    Json::Value message;
    bool broken = true;
    EXPECT_FALSE(frames.Next(message, broken));
    // An unfinished frame is not a broken one; the missing byte may still come.
    EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace orva
