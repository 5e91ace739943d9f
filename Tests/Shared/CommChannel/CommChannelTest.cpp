/*
 * Tests the frame layer and the client channel that uses it. The frame tests read from memory or
 * from a socket pair. The channel tests connect to a TestPeer, which runs a small script on its
 * own thread, and collect in an Inbox the messages that no waiting sender or reply handler takes.
 * Messages arrive on the channel's receive thread, so tests wait for a count or a state with a
 * time limit, and values shared with a script are atomic or read after Join.
 */
#include "CommChannel/CommChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "CommChannel/ClientChannel.h"
#include "TestPeer.h"

namespace Corvalde::CommChannel {
namespace {

using Testing::Bytes;
using Testing::Frame;
using Testing::MakeHeader;
using Testing::TestPeer;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the message handler saw, for the test to wait on.
struct Inbox {
    std::mutex mutex;
    std::vector<CommMessage> messages;

    // Static because the channel takes a plain function and a context pointer. The context must be
    // a live Inbox, so a test that passes null must be sure that no message reaches the handler.
    static int32_t Handle(const CommMessage& message, void* context)
    {
        Inbox* inbox = static_cast<Inbox*>(context);
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->messages.push_back(message);
        return 0;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    // Polls until at least count messages have come or the time is up. The last look at the count
    // lets a message that arrives right at the limit still pass.
    bool WaitFor(std::size_t count, double seconds = 3)
    {
        const Clock::time_point start = Clock::now();
        while (Count() < count && SecondsSince(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Count() >= count;
    }
};

// A lost connection shows as kNoSocket, which the receive side sets in its own time, so this
// polls. The final check gives the state at return, not the reason the loop ended.
bool WaitUntilLost(CCommChannel& channel, double seconds)
{
    const Clock::time_point start = Clock::now();
    while (channel.GetConnectedSocket() != Net::kNoSocket && SecondsSince(start) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return channel.GetConnectedSocket() == Net::kNoSocket;
}

// A connected client channel whose messages go to the inbox.
struct Connected {
    // Members are destroyed in reverse order, so with the inbox declared first the channel goes
    // before it, and a handler call during shutdown still finds the inbox.
    Inbox inbox;
    CClientChannel channel;
    Thread::ThreadRecord* thread = nullptr;

    bool Connect(TestPeer& peer)
    {
        // The handler must be set before connecting, because Connect without one fails with
        // kErrorNotInitialised.
        channel.SetMessageHandler(&Inbox::Handle, &inbox);
        return channel.Connect(peer.Port(), "127.0.0.1", &thread) == 0;
    }
    ~Connected()
    {
        // thread stays null when Connect fails, so there is a reference to give back only after a
        // successful connect.
        if (thread != nullptr) Thread::Release(thread);
    }
};

// ---------------------------------------------------------------------------
// Frames, read from memory as the peer's bytes would arrive.

class MemorySource : public FrameSource {
public:
    explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
    bool Read(void* into, std::size_t count) override
    {
        // A short source copies nothing and keeps its place, as a connection that ended would give
        // no whole read. The subtraction cannot wrap, because offset_ grows only by counts that
        // fitted.
        if (bytes_.size() - offset_ < count) return false;
        std::memcpy(into, bytes_.data() + offset_, count);
        offset_ += count;
        return true;
    }

private:
    Bytes bytes_;
    std::size_t offset_ = 0;
};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(CommChannelFrames, ReaderTakesWholeMessagesAndRefusesMalformedOnes)
{
    const CommBuf plain = MakeHeader(0x8005, 0, 102);
    const CommBuf text = MakeHeader(0x8004, 0, 103, 0, 0, 3);
    const uint8_t abc[3] = {'a', 'b', 'c'};
    const uint8_t twenty[20] = {};
    const uint8_t sixty[60] = {};
    // No bytes follow this length word, so the reader must judge the length before it reads on;
    // otherwise the result would be kReadFailed.
    const uint32_t hugeLength = 0xFFFFFFFFu;
    const Bytes whole = Frame(plain);
    // A frame is a 32-bit length and that many bytes. A message is a header frame of 52 bytes and,
    // if the header announces a payload, a second frame of exactly that size. The cut header has
    // 30 bytes: the length word and 26 of the 52. The size limit is exclusive, since a payload of
    // exactly kMaxDataSize is already refused.
    struct Case {
        const char* name;
        Bytes bytes;
        ReadStatus status;
        std::size_t payload;
    } cases[] = {
        {"header alone", Frame(plain), ReadStatus::kMessage, 0},
        {"header and payload", Join({Frame(text), Frame(abc, 3)}), ReadStatus::kMessage, 3},
        {"header of 20 bytes", Frame(twenty, 20), ReadStatus::kBadHeaderLength, 0},
        {"header of 60 bytes", Frame(sixty, 60), ReadStatus::kBadHeaderLength, 0},
        {"length word 0xFFFFFFFF", Bytes(reinterpret_cast<const uint8_t*>(&hugeLength),
                                         reinterpret_cast<const uint8_t*>(&hugeLength) + 4),
         ReadStatus::kBadHeaderLength, 0},
        {"payload of 10485760", Frame(MakeHeader(0x8004, 0, 104, 0, 0, kMaxDataSize)), ReadStatus::kOversized, 0},
        {"payload frame shorter than announced", Join({Frame(text), Frame(abc, 2)}), ReadStatus::kBadPayloadLength, 0},
        {"payload missing", Frame(text), ReadStatus::kReadFailed, 0},
        {"header cut short", Bytes(whole.begin(), whole.begin() + 30), ReadStatus::kReadFailed, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.bytes);
        CommMessage message;
        EXPECT_EQ(ReadMessage(source, message), c.status);
        EXPECT_EQ(message.payload.size(), c.payload);
        // Nothing is allocated for a refused payload.
        if (c.status != ReadStatus::kMessage) {
            EXPECT_EQ(message.payload.capacity(), 0u);
        }
    }
}

TEST(CommChannelFrames, SentFrameIsTheLengthWordAndTheBytes)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const CommBuf header = MakeHeader(0x8003, 0, 102, 500000, 1000000);
    ASSERT_TRUE(SendFrame(pair[0], &header, kHeaderSize, nullptr));
    uint8_t got[60] = {};
    // The read does not wait, so the whole frame must be in the socket when SendFrame returns. The
    // buffer is larger than the 56 bytes expected, so any surplus would show in the count.
    ASSERT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 56);
    const Bytes expected = Frame(header);
    EXPECT_EQ(Bytes(got, got + 56), expected);
    // The code starts at byte 4 of the header, behind the 4-byte length word, and goes out low
    // byte first: 0x8003 becomes 03 80.
    EXPECT_EQ(got[4 + 4], 0x03);
    EXPECT_EQ(got[4 + 5], 0x80);
    // A closed peer fails the frame at once rather than raising SIGPIPE.
    close(pair[1]);
    // Starts as true so that the false below proves SendFrame set it: the frame failed before any
    // of its bytes went out.
    bool partial = true;
    EXPECT_FALSE(SendFrame(pair[0], &header, kHeaderSize, &partial));
    EXPECT_FALSE(partial);
    close(pair[0]);
}

TEST(CommChannelFrames, SocketReadGivesUpOnAbortAndAfterFourEmptyReads)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> abort{false};
    SocketSource source(pair[0], &abort, 3000000);
    uint8_t byte = 0;
    // The other end stays open and silent, so it is the flag raised after 200 ms that ends the
    // read within the second.
    std::thread aborter([&abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort.store(true);
    });
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(source.Read(&byte, 1));
    aborter.join();
    EXPECT_LT(SecondsSince(start), 1.0);

    // A closed peer: three pauses of a second, then the fourth empty read fails.
    abort.store(false);
    // The source holds the address of the flag, which therefore had to be cleared first; still
    // raised, it would end this read long before 2.9 seconds.
    close(pair[1]);
    start = Clock::now();
    EXPECT_FALSE(source.Read(&byte, 1));
    EXPECT_GE(SecondsSince(start), 2.9);
    EXPECT_LT(SecondsSince(start), 4.5);
    close(pair[0]);
}

// ---------------------------------------------------------------------------
// Connecting

TEST(CommChannel, ConnectSendsTheZeroHandshakeAndStartsReceiving)
{
    // Declared before the peer because the script writes to it through a reference from the peer's
    // thread.
    std::atomic<bool> sent{false};
    TestPeer peer;
    peer.Serve([&sent](TestPeer& p) { sent = p.SendHeader(MakeHeader(0x8005, 0, 102)); });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    EXPECT_NE(c.channel.GetConnectedSocket(), Net::kNoSocket);
    EXPECT_NE(c.thread, nullptr);
    // The peer runs inside this test process, so its user is our own.
    EXPECT_EQ(c.channel.GetPeerUserId(), int64_t(geteuid()));
    peer.Join();
    // The handshake is a header of zeros apart from its code, 0x7000, stored low byte first at
    // offset 4. The length word is not part of what Handshake returns.
    Bytes expected(kHeaderSize, 0);
    expected[4] = 0x00;
    expected[5] = 0x70;
    EXPECT_EQ(peer.Handshake(), expected);
    ASSERT_TRUE(c.inbox.WaitFor(1));
    EXPECT_EQ(CodeOf(c.inbox.messages[0].header), 0x8005);
}

TEST(CommChannel, ConnectRefusals)
{
    {
        CClientChannel channel;
        // The null context does no harm here: both connects fail on the host name, so no message
        // can reach the handler.
        channel.SetMessageHandler(&Inbox::Handle, nullptr);
        EXPECT_EQ(channel.Connect(9, nullptr, nullptr), -1);
        EXPECT_EQ(channel.GetLastError(), kErrorNoHost);
        // One character more than the longest accepted name, and reported with the same error as a
        // missing one.
        const std::string longHost(kHostNameLength + 1, 'a');
        EXPECT_EQ(channel.Connect(9, longHost.c_str(), nullptr), -1);
        EXPECT_EQ(channel.GetLastError(), kErrorNoHost);
    }
    {
        // The host is valid but no handler is set, and that is the error reported.
        CClientChannel channel;
        EXPECT_EQ(channel.Connect(9, "127.0.0.1", nullptr), -1);
        EXPECT_EQ(channel.GetLastError(), kErrorNotInitialised);
    }
    {
        // A handshake answer with another code.
        TestPeer peer;
        peer.Serve(nullptr, 0x7001);
        Connected c;
        EXPECT_FALSE(c.Connect(peer));
        EXPECT_EQ(c.channel.GetLastError(), kErrorHandshake);
        EXPECT_EQ(c.channel.GetConnectedSocket(), Net::kNoSocket);
    }
}

TEST(CommChannel, PeerOfAnotherUserIsRefusedBeforeAnyByte)
{
    std::atomic<bool> silentEnd{false};
    TestPeer peer;
    peer.Serve([&silentEnd](TestPeer& p) { silentEnd = p.SeesEndWithoutBytes(); }, -1);
    Connected c;
    // The peer really runs under geteuid(), so expecting the next id makes the check fail on any
    // machine. The id that was found can still be read after the refusal.
    c.channel.SetExpectedPeerUserForTesting(uint32_t(geteuid()) + 1);
    EXPECT_FALSE(c.Connect(peer));
    EXPECT_EQ(c.channel.GetLastError(), kErrorConnect);
    EXPECT_EQ(c.channel.GetPeerUserId(), int64_t(geteuid()));
    EXPECT_EQ(c.thread, nullptr);
    // silentEnd is set by the script, so the peer is joined before it is read.
    peer.Join();
    EXPECT_TRUE(silentEnd);
}

// ---------------------------------------------------------------------------
// Ids and slots

TEST(CommChannel, IdsOfRequestsOtherMessagesAndReplies)
{
    // A plain vector filled on the peer's thread; the Join below comes before the first read of
    // it.
    std::vector<CommBuf> seen;
    TestPeer peer;
    peer.Serve([&seen](TestPeer& p) {
        CommBuf header{};
        Bytes payload;
        for (int i = 0; i < 8 && p.ReadMessage(header, payload); ++i) seen.push_back(header);
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    CommBuf header = MakeHeader(0x8003);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.channel.Send(header, nullptr, nullptr, nullptr), 0);
    CommBuf reply = MakeHeader(0x7001, kFlagIsReply, 7);
    ASSERT_EQ(c.channel.Send(reply, nullptr, nullptr, nullptr), 0);
    CommBuf request = MakeHeader(0x8001);
    // A reply handler turns the message into a request, which takes a slot, and its id is the
    // number of that slot.
    ASSERT_EQ(c.channel.Send(request, nullptr, &Inbox::Handle, nullptr), 0);
    // After the largest positive value the counter goes on at 101.
    c.channel.SetCounterForTesting(uint32_t(INT32_MAX) - 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.channel.Send(header, nullptr, nullptr, nullptr), 0);
    peer.Join();
    ASSERT_EQ(seen.size(), 8u);
    // Ids 1 to 100 belong to the slots, so other messages count above them, starting at 102, and a
    // reply keeps the id 7 it was given. The counter is stepped before use: set to INT32_MAX - 1
    // it gives INT32_MAX, then starts over at 101 and does not run into the slot ids.
    const uint32_t expected[8] = {102, 103, 104, 7, 1, uint32_t(INT32_MAX), 101, 102};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].requestId, expected[i]);
        EXPECT_EQ(seen[i].bigEndian, 0);
        EXPECT_EQ(seen[i].payloadWord, 0u);
    }
    // The caller passed no flags; Send adds this one when it is given a handler.
    EXPECT_EQ(seen[4].flags & kFlagExpectsReply, kFlagExpectsReply);
    EXPECT_EQ(seen[0].flags, 0);
}

TEST(CommChannel, HundredAndFirstPendingRequestFailsUntilOlderOnesExpire)
{
    TestPeer peer;
    // Reads on without answering, so the slots stay taken while the connection remains open.
    peer.Serve([](TestPeer& p) {
        Bytes frame;
        while (p.ReadFrame(frame, 4000)) {
        }
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        CommBuf request = MakeHeader(0x8001);
        ASSERT_EQ(c.channel.Send(request, nullptr, &Inbox::Handle, nullptr), 0);
        // Send writes the id it chose into the caller's header.
        ids.push_back(request.requestId);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), kSlotCount);
    // The order in which slots are given out is left open, hence the sort. With 100 ids between 1
    // and 100 and no two alike, each slot was used exactly once.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    CommBuf extra = MakeHeader(0x8001);
    EXPECT_EQ(c.channel.Send(extra, nullptr, &Inbox::Handle, nullptr), -1);
    EXPECT_EQ(c.channel.GetLastError(), kErrorNoSlot);
    // Longer than the second a slot may wait for its reply. The next Send then clears the expired
    // slots before it looks for a free one, which leaves just its own in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(c.channel.Send(extra, nullptr, &Inbox::Handle, nullptr), 0);
    EXPECT_EQ(c.channel.GetSlotsInUse(), 1u);
}

// ---------------------------------------------------------------------------
// Replies

TEST(CommChannel, WaitingSenderGetsItsReplyWithThePayload)
{
    TestPeer peer;
    peer.Serve([](TestPeer& p) {
        CommBuf request{};
        Bytes payload;
        if (!p.ReadMessage(request, payload)) return;
        const Bytes answer = {'o', 'k', 0};
        p.SendHeader(MakeHeader(0x7001, kFlagIsReply, request.requestId, 0, 0, 3), answer);
        // The id of a reply handler's request.
        if (!p.ReadMessage(request, payload)) return;
        p.SendHeader(MakeHeader(0x7001, kFlagIsReply, request.requestId, 5, 0, 1), Bytes{'x'});
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    CommBuf hello = MakeHeader(0x8001, 0, 0, 1001, 4242);
    CommMessage reply;
    const Clock::time_point start = Clock::now();
    // A reply pointer makes Send wait for the answer. The limit of half a second shows that the
    // reply wakes the sender and that it does not sit out the full second.
    ASSERT_EQ(c.channel.Send(hello, nullptr, nullptr, &reply), 0);
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(CodeOf(reply.header), 0x7001);
    EXPECT_EQ(reply.payload, (Payload{'o', 'k', 0}));
    EXPECT_EQ(c.channel.GetSlotsInUse(), 0u);

    // Static because a member function of a local struct cannot use the test's ordinary locals,
    // and atomic because the handler runs on the receive thread. Zero means not yet called; the
    // peer's answer carries 5.
    static std::atomic<uint32_t> handled{0};
    struct Reply {
        static int32_t Handle(const CommMessage& message, void*)
        {
            if (message.payload == Payload{'x'}) handled = message.header.parameters[0];
            return 0;
        }
    };
    CommBuf request = MakeHeader(0x8002);
    ASSERT_EQ(c.channel.Send(request, nullptr, &Reply::Handle, nullptr), 0);
    const Clock::time_point wait = Clock::now();
    while (handled.load() == 0 && SecondsSince(wait) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(handled.load(), 5u);
    // Both replies went to the sender and the handler that asked for them, so none reached the
    // message handler.
    EXPECT_EQ(c.inbox.Count(), 0u);
}

TEST(CommChannel, UnansweredWaitFailsAfterASecondByTheClock)
{
    TestPeer peer;
    peer.Serve([](TestPeer& p) {
        Bytes frame;
        p.ReadFrame(frame);
        // The second read keeps the connection open, so the sender fails by running out of time
        // and not by losing its peer.
        p.ReadFrame(frame, 3000);
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    CommBuf hello = MakeHeader(0x8001);
    CommMessage reply;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(c.channel.Send(hello, nullptr, nullptr, &reply), -1);
    const double took = SecondsSince(start);
    EXPECT_EQ(c.channel.GetLastError(), kErrorNoReply);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(c.channel.GetSlotsInUse(), 0u);
}

TEST(CommChannel, WaitExpiredByAnotherSendFailsAndItsLateReplyGoesToTheHandler)
{
    TestPeer peer;
    peer.Serve([](TestPeer& p) {
        CommBuf first{}, second{};
        Bytes payload;
        if (!p.ReadMessage(first, payload) || !p.ReadMessage(second, payload)) return;
        // Held back until both senders have given up on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.SendHeader(MakeHeader(0x7001, kFlagIsReply, first.requestId, 0, 0, 4), Bytes{'l', 'a', 't', 'e'});
        p.ReadMessage(first, payload, 3000);
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    // Starts at 0, the value of a successful send, so the -1 must come from the call.
    std::atomic<int32_t> firstResult{0};
    std::thread firstSender([&c, &firstResult] {
        CommBuf request = MakeHeader(0x8001);
        CommMessage reply;
        firstResult = c.channel.Send(request, nullptr, nullptr, &reply);
    });
    // Just over the one second a slot may wait, counted from about the start of the first sender.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // This send's expiry pass ends the first one's slot.
    CommBuf other = MakeHeader(0x8003);
    // This message asks for no reply and so needs no slot, but sending it still clears the expired
    // ones. The first sender must then see that its slot was taken away and report no reply, not
    // success.
    ASSERT_EQ(c.channel.Send(other, nullptr, nullptr, nullptr), 0);
    firstSender.join();
    EXPECT_EQ(firstResult.load(), -1);
    EXPECT_EQ(c.channel.GetLastError(), kErrorNoReply);
    // The slot is free again when the late reply comes, so nobody is waiting for it and it is
    // handed on as an ordinary message.
    ASSERT_TRUE(c.inbox.WaitFor(1));
    EXPECT_EQ(CodeOf(c.inbox.messages[0].header), 0x7001);
    EXPECT_EQ(c.inbox.messages[0].payload, (Payload{'l', 'a', 't', 'e'}));
}

TEST(CommChannel, ReplyNamingAFreeSlotGoesToTheMessageHandler)
{
    TestPeer peer;
    // No request was sent on this channel, so slot 3 is free and the reply has no owner.
    peer.Serve([](TestPeer& p) { p.SendHeader(MakeHeader(0x7001, kFlagIsReply, 3, 0)); });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    ASSERT_TRUE(c.inbox.WaitFor(1));
    EXPECT_EQ(c.inbox.messages[0].header.requestId, 3u);
}

// ---------------------------------------------------------------------------
// Hostile peers and the end of a connection

TEST(CommChannel, MalformedFramesEndTheConnectionWithoutDispatch)
{
    const uint8_t twenty[20] = {};
    const uint8_t sixty[60] = {};
    const uint32_t huge = 0xFFFFFFFFu;
    const Bytes hugeLength(reinterpret_cast<const uint8_t*>(&huge), reinterpret_cast<const uint8_t*>(&huge) + 4);
    const Bytes cases[] = {Frame(twenty, 20), Frame(sixty, 60), Frame(MakeHeader(0x8004, 0, 102, 0, 0, kMaxDataSize)),
                           hugeLength};
    for (const Bytes& hostile : cases) {
        SCOPED_TRACE(hostile.size());
        TestPeer peer;
        peer.Serve([&hostile](TestPeer& p) {
            // A good message first, whose id and size a short header would reuse.
            p.SendHeader(MakeHeader(0x8004, 0, 102, 0, 0, 2), Bytes{'h', 0});
            p.SendRaw(hostile);
            Bytes frame;
            // Reading on keeps the peer's end open, so it is the client that drops the connection.
            p.ReadFrame(frame, 3000);
        });
        Connected c;
        ASSERT_TRUE(c.Connect(peer));
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(WaitUntilLost(c.channel, 2));
        EXPECT_LT(SecondsSince(start), 1.0);
        // The good message sent first was delivered; the bad frame behind it must add nothing, not
        // even a repeat of that message.
        EXPECT_EQ(c.inbox.Count(), 1u);
        EXPECT_EQ(c.channel.GetLastError(), kErrorHandshake);
        CommBuf after = MakeHeader(0x8003);
        EXPECT_EQ(c.channel.Send(after, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(c.channel.GetLastError(), kErrorNoSocket);
        CommMessage reply;
        // With the connection gone, a send that wants a reply is refused too and does not wait for
        // one.
        EXPECT_EQ(c.channel.Send(after, nullptr, nullptr, &reply), -1);
    }
}

TEST(CommChannel, ClosedPeerEndsTheConnectionAndFailsTheWaitingSender)
{
    TestPeer peer;
    peer.Serve([](TestPeer& p) {
        Bytes frame;
        p.ReadFrame(frame);
        // Closing after the request was read leaves the sender waiting for a reply that cannot
        // come.
        p.CloseConnection();
    });
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    CommBuf request = MakeHeader(0x8002, 0, 0, 1);
    CommMessage reply;
    EXPECT_EQ(c.channel.Send(request, nullptr, nullptr, &reply), -1);
    EXPECT_EQ(c.channel.GetLastError(), kErrorNoReply);
    // The limit is wide because an end of stream is given up only at the fourth empty read, after
    // about three seconds of pauses.
    EXPECT_TRUE(WaitUntilLost(c.channel, 5));
}

TEST(CommChannel, DestructorReturnsWithinASecondWhileAReceiveIsBlocked)
{
    std::atomic<bool> release{false};
    TestPeer peer;
    peer.Serve([&release](TestPeer& p) {
        // Half a header: the receive thread waits inside the frame.
        const Bytes frame = Frame(MakeHeader(0x8005));
        // Ten bytes are the length word and the first 6 of the 52 header bytes.
        p.SendRaw(Bytes(frame.begin(), frame.begin() + 10));
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // On the heap so that the test can choose when the destructor runs and time it.
    auto* c = new Connected;
    ASSERT_TRUE(c->Connect(peer));
    // Gives the receive thread time to enter the unfinished frame; the shorter sleep further down
    // does the same for the waiting sender.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic<int32_t> waitResult{0};
    std::thread waiter([c, &waitResult] {
        CommBuf request = MakeHeader(0x8001);
        CommMessage reply;
        waitResult = c->channel.Send(request, nullptr, nullptr, &reply);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point start = Clock::now();
    delete c;
    EXPECT_LT(SecondsSince(start), 1.0);
    waiter.join();
    // A stop during the wait is no reply.
    EXPECT_EQ(waitResult.load(), -1);
    // Until now the script has held the connection open, so no close by the peer could have ended
    // the blocked read. This lets it finish.
    release = true;
}

TEST(CommChannel, LaterChannelStillReceivesAfterAnEarlierOneShutDown)
{
    // Both rounds run in one process with a new peer and channel each. A stop state that outlived
    // the first channel would keep the second from getting its reply.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TestPeer peer;
        peer.Serve([](TestPeer& p) {
            CommBuf request{};
            Bytes payload;
            if (p.ReadMessage(request, payload)) p.Answer(request, 0);
        });
        Connected c;
        ASSERT_TRUE(c.Connect(peer));
        CommBuf hello = MakeHeader(0x8001);
        CommMessage reply;
        EXPECT_EQ(c.channel.Send(hello, nullptr, nullptr, &reply), 0);
        EXPECT_EQ(CodeOf(reply.header), 0x7001);
    }
}

TEST(CommChannel, SendRefusesAPayloadItCannotSend)
{
    TestPeer peer;
    peer.Serve(nullptr);
    Connected c;
    ASSERT_TRUE(c.Connect(peer));
    // Announces 4 bytes, but the call passes no data.
    CommBuf missing = MakeHeader(0x8004, 0, 0, 0, 0, 4);
    EXPECT_EQ(c.channel.Send(missing, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(c.channel.GetLastError(), kErrorSend);
    CommBuf oversized = MakeHeader(0x8004, 0, 0, 0, 0, kMaxDataSize);
    const uint8_t byte = 0;
    // Only one byte lies behind the pointer, so the send must be refused by the announced size
    // before any data is read. The limit is exclusive here as it is for the reader.
    EXPECT_EQ(c.channel.Send(oversized, &byte, nullptr, nullptr), -1);
    EXPECT_EQ(c.channel.GetLastError(), kErrorSend);
}

}  // namespace
}  // namespace Corvalde::CommChannel
