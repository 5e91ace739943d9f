// The channel's wire record and its frames.
//
// 1. Every message is one frame holding the 52-byte header, followed, when
//    the header's nDataSize is nonzero, by one frame holding the payload.
// 2. A frame is a 32-bit length in native order, then that many bytes. The
//    length and every header field travel in native (little-endian) order;
//    byte 0 says so and nobody converts.
// 3. The record is fixed-width on every build: the last word, once the
//    sender's payload address, is sent as 0 and means nothing on receipt.
//    A received payload lives beside the record (CommMessage), never in it.
// 4. A reader takes exactly 52 bytes as a header; any other header length,
//    a payload of 10,485,760 bytes or more, or a payload frame whose length
//    differs from nDataSize ends the connection, with nothing allocated for
//    a refused payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Net.h"

namespace Corvalde::CommChannel {

struct CommBuf {
    uint8_t bigEndian;  // 1 when the sender is big-endian; written 0 here
    uint8_t flags;      // kFlagExpectsReply, kFlagIsReply
    uint16_t zero1;
    uint32_t code;  // receivers compare the low 16 bits
    uint32_t parameters[7];
    uint32_t requestId;
    uint32_t zero2;
    uint32_t nDataSize;  // payload length; 0 = no payload frame
    uint32_t payloadWord;  // written 0; ignored on receipt
};
static_assert(sizeof(CommBuf) == 52);
static_assert(offsetof(CommBuf, flags) == 1);
static_assert(offsetof(CommBuf, code) == 4);
static_assert(offsetof(CommBuf, parameters) == 8);
static_assert(offsetof(CommBuf, requestId) == 36);
static_assert(offsetof(CommBuf, zero2) == 40);
static_assert(offsetof(CommBuf, nDataSize) == 44);
static_assert(offsetof(CommBuf, payloadWord) == 48);

constexpr uint8_t kFlagExpectsReply = 1;
constexpr uint8_t kFlagIsReply = 2;
constexpr uint32_t kHeaderSize = sizeof(CommBuf);
// Payloads must stay below this size.
constexpr uint32_t kMaxDataSize = 10485760;

inline uint16_t CodeOf(const CommBuf& header) { return uint16_t(header.code & 0xFFFF); }

using Payload = std::vector<uint8_t, Memory::AllocSTL<uint8_t>>;

// A received message: the header as it came and the receiver's own payload.
struct CommMessage {
    CommBuf header{};
    Payload payload;
};

// Where the reader takes its bytes from.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills exactly count bytes, or fails.
    virtual bool Read(void* into, std::size_t count) = 0;
};

enum class ReadStatus : uint8_t {
    kMessage,           // out holds a whole message
    kReadFailed,        // the source gave out
    kBadHeaderLength,   // a header frame other than 52 bytes
    kOversized,         // nDataSize of kMaxDataSize or more
    kBadPayloadLength,  // a payload frame whose length is not nDataSize
};

// Reads one header frame and, when it announces one, its payload frame.
ReadStatus ReadMessage(FrameSource& source, CommMessage& out);
// Reads one frame of exactly `count` bytes; false for another length.
bool ReadExactFrame(FrameSource& source, void* into, uint32_t count);

// The timed reader of a connected socket: each read waits up to the
// receive time-out for readability; a read that gets no bytes is retried
// after a second's sleep, and the fourth such read in a row fails. Every
// wait gives up at once when *abort turns true.
class SocketSource : public FrameSource {
public:
    SocketSource(Net::Socket socket, const std::atomic<bool>* abort, uint64_t timeoutMicroseconds)
        : socket_(socket), abort_(abort), timeout_(timeoutMicroseconds)
    {
    }
    bool Read(void* into, std::size_t count) override;

private:
    Net::Socket socket_;
    const std::atomic<bool>* abort_;
    uint64_t timeout_;
};

// Sends one frame: the length word, then the bytes, going on after short
// writes (MSG_NOSIGNAL). A send that would block is retried once the socket
// is writable; any other error fails the frame at once, and the third
// failure fails it in any case. *partial tells whether some of the frame
// went out before it failed, which leaves the stream out of step.
bool SendFrame(Net::Socket socket, const void* bytes, uint32_t count, bool* partial);

}  // namespace Corvalde::CommChannel
