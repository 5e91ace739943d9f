// The launching process's side of the channel for tests: a listener on a
// free loopback port that serves one connection on a thread of its own,
// with raw frame reads and writes, so that tests see and shape the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "CommChannel/CommBuf.h"

namespace Corvalde::CommChannel::Testing {

using Bytes = std::vector<uint8_t>;

// A header as the launcher sends it: little-endian fields, byte 0 zero.
CommBuf MakeHeader(uint32_t code, uint8_t flags = 0, uint32_t requestId = 0, uint32_t first = 0,
                   uint32_t second = 0, uint32_t size = 0);
// The length word and the bytes.
Bytes Frame(const void* bytes, uint32_t count);
Bytes Frame(const CommBuf& header);

class TestPeer {
public:
    TestPeer();
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    uint16_t Port() const { return port_; }

    // On the peer's thread: accepts, answers the handshake (with the given
    // code; 0 accepts, -1 leaves the handshake to the script) and runs
    // script. Joined by Join or the destructor.
    void Serve(std::function<void(TestPeer&)> script, int32_t handshakeAnswer = 0);
    void Join();

    // Reads one frame; false on a closed connection or after the time-out.
    bool ReadFrame(Bytes& out, int timeoutMilliseconds = 3000);
    // Reads a 52-byte header frame and, when it announces one, its payload.
    bool ReadMessage(CommBuf& header, Bytes& payload, int timeoutMilliseconds = 3000);
    bool SendRaw(const Bytes& bytes);
    bool SendHeader(const CommBuf& header, const Bytes& payload = {});
    // Replies to a request with code 0x7001 and the status word.
    bool Answer(const CommBuf& request, uint32_t status);
    // True when the connection ends without a byte within the time-out.
    bool SeesEndWithoutBytes(int timeoutMilliseconds = 3000);
    void CloseConnection();

    // The handshake frame as it came.
    const Bytes& Handshake() const { return handshake_; }

private:
    bool ReadExact(uint8_t* into, std::size_t count, int timeoutMilliseconds);

    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
    Bytes handshake_;
    std::thread thread_;
};

}  // namespace Corvalde::CommChannel::Testing
