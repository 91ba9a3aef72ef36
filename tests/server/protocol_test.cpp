// The messages between the daemon's processes: each decodes to what was
// encoded, none decodes from another's frame, and only the permitted
// sender may send each.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/channel.h"
#include "server/protocol.h"

namespace orva {
namespace {

// Two Channels over one socket pair stand in for two processes: messages are encoded and flushed
// on a_, then awaited on b_ and decoded, so real frames cross a real socket within one thread.
// Across wraps that path for typed messages, while the later tests queue hand-built headers, look
// into raw frames or hand them to a receiver's table. Frames come out in the order they went in,
// so a test that sends has to await each frame before it checks the next. The permission test
// needs no channel, as it asks only about pairs of peers.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test's body, so the tests can use both
        // channels without checking them for null.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        a_ = std::make_unique<Channel>(UniqueFd(pair[0]));
        b_ = std::make_unique<Channel>(UniqueFd(pair[1]));
    }

    // Sends what `send` queues and decodes it as `Message`.
    template <typename Message, typename Queue>
    Message Across(Queue send) {
        // Nothing reads b_ until FlushAll returns, so a whole frame has to fit in the socket's
        // buffers. Without the flush first, Await could wait for bytes that were still queued.
        send(*a_);
        EXPECT_TRUE(a_->FlushAll());
        Frame frame;
        EXPECT_TRUE(b_->Await(frame));
        last_ = frame.type;
        Message message;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a message. After a failed decode the caller's comparisons still run on whatever the
        // message holds.
        EXPECT_TRUE(Decode(frame, message));
        return message;
    }

    // The read end of a pipe whose write end is already closed: a real descriptor to pass along,
    // with nothing to read from it and no second end to clean up.
    UniqueFd Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        close(fds[1]);
        return UniqueFd(fds[0]);
    }

    std::unique_ptr<Channel> a_;
    std::unique_ptr<Channel> b_;
    uint8_t last_ = 0;
};

TEST_F(ProtocolTest, EachMessageDecodesToWhatWasSent) {
    Login login;
    // Above 2^53, where a double no longer holds every whole number, so an id that went through
    // one could come back changed.
    login.id = 1ULL << 60;
    // The quote here and the newline in the password are bytes that a text encoding would have to
    // escape.
    login.user = "al\"ice";
    login.password = "p w\n";
    login.client = "127.0.0.1";
    login.knownBrowser = "1700000000.00ff";
    const Login gotLogin = Across<Login>([&](Channel& c) { Send(c, login); });
    EXPECT_EQ(gotLogin.knownBrowser, login.knownBrowser);
    EXPECT_EQ(gotLogin.id, login.id);
    EXPECT_EQ(gotLogin.user, login.user);
    EXPECT_EQ(gotLogin.password, login.password);
    EXPECT_EQ(gotLogin.client, login.client);

    LoginReply reply;
    reply.id = 9;
    reply.status = 200;
    reply.code = 0;
    reply.session = "00112233445566778899aabbccddeeff";
    reply.knownBrowser = "1700000000.ff00";
    const LoginReply gotReply = Across<LoginReply>([&](Channel& c) { Send(c, reply); });
    EXPECT_EQ(gotReply.knownBrowser, reply.knownBrowser);
    EXPECT_EQ(gotReply.session, reply.session);
    EXPECT_EQ(gotReply.status, 200);

    Job job;
    job.id = 42;
    job.session = "s";
    job.api = "ORVA.Quillbay.Snapshot";
    job.version = -3;
    job.method = "history";
    job.params["path"] = "/photos/a.txt";
    // The params are compared as one value below, so a string and a fraction both have to keep
    // their type.
    job.params["n"] = 1.5;
    job.metrics = true;
    const Job gotJob = Across<Job>([&](Channel& c) { Send(c, job); });
    EXPECT_EQ(gotJob.version, -3);
    EXPECT_TRUE(gotJob.metrics);
    EXPECT_EQ(gotJob.params, job.params);

    Answer answer;
    answer.id = 42;
    answer.status = JobStatus::UnknownMethod;
    answer.user = "alice";
    answer.code = 407;
    // More than the 65535 that a two-byte length could express.
    answer.body = std::string(100000, 'x');
    answer.last = true;
    // Moved, since an Answer may own a file's descriptor. The expectations below use literals
    // because the moved-from answer no longer has a known body.
    const Answer gotAnswer = Across<Answer>([&](Channel& c) { Send(c, std::move(answer)); });
    EXPECT_EQ(gotAnswer.status, JobStatus::UnknownMethod);
    EXPECT_EQ(gotAnswer.code, 407);
    EXPECT_EQ(gotAnswer.body.size(), 100000u);
    EXPECT_TRUE(gotAnswer.last);
    // Never set above: the default of true has to arrive as well.
    EXPECT_TRUE(gotAnswer.restored);
    EXPECT_FALSE(gotAnswer.file.has_value());

    Answer download;
    download.id = 43;
    AnswerFile& file = download.file.emplace();
    file.fd = Pipe();
    // 21474836480, whose low 32 bits are all zero: a length cut to 32 bits would arrive as 0.
    file.length = 5ULL << 32;
    file.type = "application/octet-stream";
    // The byte 0xe9 followed by a space is not valid UTF-8, so the name has to cross as raw bytes.
    file.name = "caf\xe9 \"1\".txt";  // any bytes a file name may hold
    file.tag = "\"abc\"";
    file.modified = -1;
    file.inlineShown = true;
    const Answer gotDownload = Across<Answer>([&](Channel& c) { Send(c, std::move(download)); });
    ASSERT_TRUE(gotDownload.file.has_value());
    // Only validity is checked, since a descriptor passed over a Unix socket arrives under a
    // number of the receiver's own.
    EXPECT_TRUE(gotDownload.file->fd.valid());
    EXPECT_EQ(gotDownload.file->length, 5ULL << 32);
    EXPECT_EQ(gotDownload.file->type, "application/octet-stream");
    EXPECT_EQ(gotDownload.file->name, "caf\xe9 \"1\".txt");
    EXPECT_EQ(gotDownload.file->tag, "\"abc\"");
    EXPECT_EQ(gotDownload.file->modified, -1);
    EXPECT_TRUE(gotDownload.file->inlineShown);
    EXPECT_FALSE(gotDownload.file->streamed);

    StreamEnd end;
    end.id = 43;
    end.last = true;
    // Unlike the other two flags, so a decoder that read one of them in its place would be caught.
    end.whole = false;
    const StreamEnd gotEnd = Across<StreamEnd>([&](Channel& c) { Send(c, end); });
    EXPECT_EQ(gotEnd.id, 43u);
    EXPECT_TRUE(gotEnd.last);
    EXPECT_TRUE(gotEnd.restored);
    EXPECT_FALSE(gotEnd.whole);

    WorkerSetup setup;
    setup.slot = 3;
    setup.config = "{\"users\":[]}";
    // The explicit length is needed because the first byte is zero, and a plain C string would end
    // there and give an empty key.
    setup.key = std::string("\0\x01\xff key", 7);
    setup.store = Pipe();
    const WorkerSetup gotSetup =
        Across<WorkerSetup>([&](Channel& c) { Send(c, std::move(setup)); });
    EXPECT_EQ(gotSetup.key, std::string("\0\x01\xff key", 7));
    EXPECT_TRUE(gotSetup.store.valid());

    AddWorker added;
    added.slot = 5;
    added.channel = Pipe();
    const AddWorker gotAdded = Across<AddWorker>([&](Channel& c) { Send(c, std::move(added)); });
    EXPECT_EQ(gotAdded.slot, 5u);
    EXPECT_TRUE(gotAdded.channel.valid());
}

// A header's fields by hand: a kind byte, then a length of four bytes and
// that many bytes ('t'), eight bytes of a number ('w'), or one of a flag
// ('f'), all in network order.
std::string TextField(const std::string& text) {
    // TextField("80") is seven bytes: 't', then 0 0 0 2, then '8' and '0'.
    std::string bytes = "t";
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(text.size() >> shift);
    return bytes + text;
}
// Takes an int rather than a bool so that a test can write a value no flag may have, such as 2.
std::string FlagField(int value) { return std::string("f") + static_cast<char>(value); }
// WholeField(80) is nine bytes: 'w', seven zeros and the byte 80.
std::string WholeField(uint64_t value) {
    std::string bytes = "w";
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
    return bytes;
}

TEST_F(ProtocolTest, AFrameOfAnotherTypeOrShapeDecodesToNothing) {
    Logout logout;
    logout.id = 1;
    logout.session = "s";
    Send(*a_, logout);
    ASSERT_TRUE(a_->FlushAll());
    Frame frame;
    ASSERT_TRUE(b_->Await(frame));
    Login login;
    EXPECT_FALSE(Decode(frame, login));  // a logout

    // Ready is one whole number, its port; StreamEnd a number and three flags.
    const struct {
        const char* what;
        MessageType type;
        // The cut number keeps 'w' and four of its eight bytes. 1 << 40 has 32 zero low bits, so a
        // careless narrowing would pass it as port 0. The cut text announces five bytes, but only
        // "al" follows its length.
        std::string header;
    } cases[] = {
        {"no fields", MessageType::Ready, ""},
        {"a port as text", MessageType::Ready, TextField("80")},
        {"a number cut short", MessageType::Ready, WholeField(80).substr(0, 5)},
        {"bytes past the last field", MessageType::Ready, WholeField(80) + FlagField(1)},
        {"a port past an int", MessageType::Ready, WholeField(1ULL << 40)},
        {"a flag neither 0 nor 1", MessageType::StreamEnd,
         WholeField(1) + FlagField(1) + FlagField(2) + FlagField(1)},
        {"a length past the header", MessageType::LogoutReply,
         WholeField(1) + TextField("alice").substr(0, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Queued raw, past the typed Send, which takes a message and not a header of the test's
        // own making.
        a_->Queue(static_cast<uint8_t>(c.type), c.header);
        ASSERT_TRUE(a_->FlushAll());
        ASSERT_TRUE(b_->Await(frame));
        Ready ready;
        StreamEnd end;
        LogoutReply reply;
        // Two of the three decodes fail on the frame's type alone. The one whose type matches has
        // to fail on the header, and a single success fails the case.
        EXPECT_FALSE(Decode(frame, ready) || Decode(frame, end) || Decode(frame, reply));
    }
    // The same fields whole are taken.
    a_->Queue(static_cast<uint8_t>(MessageType::StreamEnd),
              WholeField(7) + FlagField(1) + FlagField(0) + FlagField(1));
    // Shows that the hand-built fields match the real format, so the refusals above come from the
    // damage done to them and not from the helpers.
    ASSERT_TRUE(a_->FlushAll());
    ASSERT_TRUE(b_->Await(frame));
    StreamEnd end;
    ASSERT_TRUE(Decode(frame, end));
    EXPECT_EQ(end.id, 7u);
    // Of the flags 1, 0, 1 the middle one is last, the same place that held the 2 in the refused
    // case.
    EXPECT_FALSE(end.last);
}

// A password, a session id or a key is its frame's tail, which the channel
// and the receiver wipe; a header becomes values no one wipes.
TEST_F(ProtocolTest, EverySecretIsItsFramesTailAndNoHeaders) {
    // Found in no other field below, so meeting it in a header can only mean that the secret
    // itself was put there.
    const std::string secret = "s3cret-7";
    const std::vector<std::pair<const char*, std::function<void(Channel&)>>> sends = {
        {"Login",
         [&](Channel& c) {
             // Filled by position: the password is third, so a field added before it would shift
             // the secret into another place.
             Send(c, Login{1, "alice", secret, "127.0.0.1", ""});
         }},
        {"LoginReply",
         [&](Channel& c) {
             Send(c, LoginReply{1, 200, 0, secret, ""});
         }},
        {"Logout",
         [&](Channel& c) {
             Send(c, Logout{1, secret});
         }},
        {"Job",
         [&](Channel& c) {
             Job job;
             job.session = secret;
             Send(c, job);
         }},
        {"FrontSetup",
         [&](Channel& c) {
             FrontSetup setup;
             // Not a secret, and the tail must equal the key exactly, so the certificate has to
             // travel outside the tail.
             setup.tlsCertificate = "certificate";
             setup.tlsKey = secret;
             Send(c, setup);
         }},
        {"WorkerSetup",
         [&](Channel& c) {
             WorkerSetup setup;
             setup.key = secret;
             setup.store = Pipe();
             Send(c, std::move(setup));
         }},
    };
    for (const auto& [name, send] : sends) {
        SCOPED_TRACE(name);
        send(*a_);
        ASSERT_TRUE(a_->FlushAll());
        Frame frame;
        ASSERT_TRUE(b_->Await(frame));
        // Equality, not a search: nothing else may share the tail with the secret.
        EXPECT_EQ(frame.tail, secret);
        EXPECT_EQ(frame.header.find(secret), std::string::npos);
    }
}

TEST(PermitsTest, EachPeerSendsOnlyItsOwnMessages) {
    // The sender comes first, then the receiver.
    EXPECT_TRUE(Permitted(Peer::Front, Peer::Master, MessageType::Login));
    EXPECT_TRUE(Permitted(Peer::Master, Peer::Front, MessageType::AddWorker));
    EXPECT_TRUE(Permitted(Peer::Front, Peer::Worker, MessageType::Job));
    EXPECT_TRUE(Permitted(Peer::Worker, Peer::Front, MessageType::Answer));
    EXPECT_TRUE(Permitted(Peer::Master, Peer::Worker, MessageType::WorkerSetup));
    // The front may not hand out workers or sessions, nor set a worker up;
    // a worker may not log in; nothing reaches a worker but its setup and
    // jobs.
    EXPECT_FALSE(Permitted(Peer::Front, Peer::Master, MessageType::AddWorker));
    EXPECT_FALSE(Permitted(Peer::Front, Peer::Master, MessageType::LoginReply));
    EXPECT_FALSE(Permitted(Peer::Front, Peer::Worker, MessageType::WorkerSetup));
    EXPECT_FALSE(Permitted(Peer::Worker, Peer::Front, MessageType::Login));
    // The front may send a worker this and the master may not, while WorkerSetup is the reverse,
    // so the answer depends on both peers and not on the receiver alone.
    EXPECT_FALSE(Permitted(Peer::Master, Peer::Worker, MessageType::Job));
    EXPECT_FALSE(Permitted(Peer::Master, Peer::Front, MessageType::Answer));
}

// A side that takes Ready once and Overdue any number of times, as a
// receiving side's table says.
struct Receiver {
    // What the handlers were called with, in order; a refused frame must leave no entry.
    std::vector<std::string> taken;
    void OnReady(Ready ready) { taken.push_back("ready " + std::to_string(ready.port)); }
    void OnOverdue(Overdue overdue) { taken.push_back("overdue " + std::to_string(overdue.slot)); }
    static const Receipt<Receiver> kTable[];
};
// Each row holds the type, whether it is taken only once, the handler that decodes and receives
// it, and the verdict returned when decoding fails.
const Receipt<Receiver> Receiver::kTable[] = {
    {MessageType::Ready, true, Take<Receiver, Ready, &Receiver::OnReady>, "unusable ready"},
    {MessageType::Overdue, false, Take<Receiver, Overdue, &Receiver::OnOverdue>,
     "unusable overdue"},
};

TEST_F(ProtocolTest, ATableTakesItsRowsAndRefusesTheRestAndAOnceRowAgain) {
    const struct {
        std::function<void(Channel&)> send;
        const char* verdict;  // null: taken
    } cases[] = {
        {[](Channel& c) { Send(c, Ready{80}); }, nullptr},
        {[](Channel& c) { Send(c, Overdue{3}); }, nullptr},
        {[](Channel& c) { Send(c, Overdue{4}); }, nullptr},
        {[](Channel& c) { Send(c, Ready{81}); }, "unexpected"},  // once only
        {[](Channel& c) { Send(c, RetireWorker{1}); }, "unexpected"},
        {[&](Channel& c) { c.Queue(static_cast<uint8_t>(MessageType::Overdue), TextField("80")); },
         "unusable overdue"},
    };
    Receiver receiver;
    // Shared by all the cases, whose order therefore matters: Ready{80} uses up its row, so
    // Ready{81} is refused although it is well formed. A fresh one for each frame would let it
    // through.
    TakenOnce taken;
    for (const auto& c : cases) {
        c.send(*a_);
        ASSERT_TRUE(a_->FlushAll());
        Frame frame;
        ASSERT_TRUE(b_->Await(frame));
        // Null when a handler took the frame. A type without a row and a once row already used
        // both give "unexpected", while a listed type that does not decode gives its own row's
        // text.
        const char* verdict = Deliver(Receiver::kTable, taken, "unexpected", receiver, frame);
        // STREQ compares the text and treats null as equal only to null. The cast prints the type
        // as a number, not as a character.
        EXPECT_STREQ(verdict, c.verdict) << int(frame.type);
    }
    EXPECT_EQ(receiver.taken, (std::vector<std::string>{"ready 80", "overdue 3", "overdue 4"}));
    // Held to kPermits, as every side's table is where it is defined: what
    // a front sends its master, and nothing a master may send.
    EXPECT_TRUE(TakesOnlyPermitted(Receiver::kTable, Peer::Front, Peer::Master));
    EXPECT_FALSE(TakesOnlyPermitted(Receiver::kTable, Peer::Master, Peer::Front));
}

}  // namespace
}  // namespace orva
