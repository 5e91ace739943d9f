/*
 * Plays the far end of the channel on a loopback socket, so that a test can drive the code under
 * test with exact bytes. The constructor opens the listener; Serve starts a thread that accepts
 * one client, settles the handshake and hands the connection to the test's script. A message is a
 * length-prefixed header frame, with a second frame after it when there is a payload. connection_
 * and handshake_ are written on that thread, so the test's own thread should Join before it reads
 * them.
 */
#include "TestPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Support/Loopback.h"

namespace Corvalde::CommChannel::Testing {

CommBuf MakeHeader(uint32_t code, uint8_t flags, uint32_t requestId, uint32_t first, uint32_t second,
                   uint32_t size)
{
    CommBuf header{};
    header.code = code;
    header.flags = flags;
    header.requestId = requestId;
    header.parameters[0] = first;
    header.parameters[1] = second;
    header.nDataSize = size;
    return header;
}

Bytes Frame(const void* bytes, uint32_t count)
{
    Bytes out(4 + std::size_t(count));
    std::memcpy(out.data(), &count, 4);
    if (count > 0) std::memcpy(out.data() + 4, bytes, count);
    return out;
}

Bytes Frame(const CommBuf& header) { return Frame(&header, sizeof header); }

TestPeer::TestPeer() { listener_ = Test::ListenOnLoopback(port_); }

TestPeer::~TestPeer()
{
    // The script may still be using connection_, so the thread has to finish before either socket
    // is closed.
    Join();
    CloseConnection();
    if (listener_ >= 0) close(listener_);
}

void TestPeer::Serve(std::function<void(TestPeer&)> script, int32_t handshakeAnswer)
{
    thread_ = std::thread([this, script = std::move(script), handshakeAnswer] {
        pollfd entry{listener_, POLLIN, 0};
        // The ten-second limit lets Join return even when no client ever connects.
        if (poll(&entry, 1, 10000) != 1) return;
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ < 0) return;
        if (handshakeAnswer >= 0) {
            if (!ReadFrame(handshake_)) return;
            SendHeader(MakeHeader(uint32_t(handshakeAnswer)));
        }
        if (script) script(*this);
    });
}

void TestPeer::Join()
{
    if (thread_.joinable()) thread_.join();
}

bool TestPeer::ReadExact(uint8_t* into, std::size_t count, int timeoutMilliseconds)
{
    // One deadline covers the whole read, so bytes that trickle in do not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    std::size_t got = 0;
    while (got < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{connection_, POLLIN, 0};
        if (poll(&entry, 1, int(left)) != 1) continue;
        const ssize_t n = recv(connection_, into + got, count - got, 0);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

bool TestPeer::ReadFrame(Bytes& out, int timeoutMilliseconds)
{
    uint32_t length = 0;
    // The length comes off the wire; the 16 MiB cap keeps a garbled word from causing a huge
    // allocation.
    if (!ReadExact(reinterpret_cast<uint8_t*>(&length), 4, timeoutMilliseconds) || length > (1u << 24))
        return false;
    out.assign(length, 0);
    // The body gets a fresh time-out, so one frame may take up to twice the given time.
    return ReadExact(out.data(), length, timeoutMilliseconds);
}

bool TestPeer::ReadMessage(CommBuf& header, Bytes& payload, int timeoutMilliseconds)
{
    Bytes frame;
    payload.clear();
    if (!ReadFrame(frame, timeoutMilliseconds) || frame.size() != sizeof header) return false;
    std::memcpy(&header, frame.data(), sizeof header);
    return header.nDataSize == 0 || (ReadFrame(payload, timeoutMilliseconds) && payload.size() == header.nDataSize);
}

bool TestPeer::SendRaw(const Bytes& bytes)
{
    // MSG_NOSIGNAL turns a closed far end into false instead of a SIGPIPE that could end the test
    // process; a short send counts as failure too.
    return send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool TestPeer::SendHeader(const CommBuf& header, const Bytes& payload)
{
    Bytes bytes = Frame(header);
    if (!payload.empty()) {
        const Bytes tail = Frame(payload.data(), uint32_t(payload.size()));
        bytes.insert(bytes.end(), tail.begin(), tail.end());
    }
    return SendRaw(bytes);
}

bool TestPeer::Answer(const CommBuf& request, uint32_t status)
{
    return SendHeader(MakeHeader(0x7001, kFlagIsReply, request.requestId, status));
}

bool TestPeer::SeesEndWithoutBytes(int timeoutMilliseconds)
{
    pollfd entry{connection_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMilliseconds) != 1) return false;
    uint8_t byte = 0;
    // Only an orderly close gives 0; a waiting byte or a reset gives false.
    return recv(connection_, &byte, 1, 0) == 0;
}

void TestPeer::CloseConnection()
{
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
}

}  // namespace Corvalde::CommChannel::Testing
