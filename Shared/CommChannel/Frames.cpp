// Frames on the wire: the length word and the bytes, sent and read.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CommChannel/CommBuf.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::CommChannel {
namespace {

// Waits are cut into slices of this length so that an abort is seen soon.
constexpr uint64_t kAbortSliceMicroseconds = 50000;
// A peer that has closed its end yields empty reads at once, so the limit ends a read after three
// pauses, about 3 seconds.
constexpr uint32_t kEmptyReadLimit = 4;
constexpr uint32_t kEmptyReadPauseMilliseconds = 1000;
constexpr uint32_t kSendFailureLimit = 3;
constexpr uint64_t kWritableWaitMicroseconds = 1000000;

bool Aborted(const std::atomic<bool>* abort) { return abort != nullptr && abort->load(); }

// True when the socket is readable (a closed or failed socket counts: the
// read then says what happened) before the time-out and any abort.
bool WaitReadable(Net::Socket socket, const std::atomic<bool>* abort, uint64_t timeoutMicroseconds)
{
    // The time-out is counted in slices, not by a clock: 120,000 microseconds is waited as 50,000,
    // 50,000 and 20,000, with the abort flag looked at before each.
    for (uint64_t waited = 0; waited < timeoutMicroseconds;) {
        if (Aborted(abort)) return false;
        const uint64_t slice = std::min(kAbortSliceMicroseconds, timeoutMicroseconds - waited);
        Net::Socket list[2] = {socket, Net::kNoSocket};
        // Cleared first, since an EBADF left by an earlier call would otherwise make an idle
        // socket look readable.
        errno = 0;
        if (Net::Select(list, nullptr, slice) || errno == EBADF) return true;
        waited += slice;
    }
    return false;
}

// Sleeps, and returns false as soon as the abort flag is seen.
bool PauseUnlessAborted(const std::atomic<bool>* abort, uint32_t milliseconds)
{
    constexpr uint32_t kSlice = uint32_t(kAbortSliceMicroseconds / 1000);
    for (uint32_t slept = 0; slept < milliseconds; slept += kSlice) {
        if (Aborted(abort)) return false;
        Thread::Sleep(std::min(kSlice, milliseconds - slept));
    }
    return !Aborted(abort);
}

}  // namespace

// Fills all count bytes or returns false. On false some bytes may already have been taken from the
// socket, so the stream is no longer known to stand at the start of a frame.
bool SocketSource::Read(void* into, std::size_t count)
{
    uint8_t* bytes = static_cast<uint8_t*>(into);
    std::size_t got = 0;
    uint32_t empty = 0;
    while (got < count) {
        if (Aborted(abort_)) return false;
        if (WaitReadable(socket_, abort_, timeout_)) {
            // MSG_DONTWAIT keeps the thread from blocking here, where it could not see the abort
            // flag.
            const ssize_t n = recv(socket_, bytes + got, count - got, MSG_DONTWAIT);
            if (n > 0) {
                got += std::size_t(n);
                empty = 0;
                continue;
            }
            // Neither case says anything about the peer, so the loop waits again without counting
            // an empty read.
            if (n < 0 && (errno == EINTR || Net::TranslateError(Net::kCallReceive) == Net::kErrorWouldBlock))
                continue;
            if (n < 0) return false;
        }
        // Reached after a wait that timed out or a recv of 0 bytes. Any data received sets the
        // count back to 0, so only empty reads in a row add up.
        if (Aborted(abort_) || ++empty >= kEmptyReadLimit) return false;
        if (!PauseUnlessAborted(abort_, kEmptyReadPauseMilliseconds)) return false;
    }
    return true;
}

// A length word other than count fails before any of the frame's bytes are read.
bool ReadExactFrame(FrameSource& source, void* into, uint32_t count)
{
    uint32_t length = 0;
    return source.Read(&length, sizeof length) && length == count && source.Read(into, count);
}

ReadStatus ReadMessage(FrameSource& source, CommMessage& out)
{
    out.payload.clear();
    uint32_t length = 0;
    if (!source.Read(&length, sizeof length)) return ReadStatus::kReadFailed;
    // A shorter header would leave the tail of the previous one in place.
    if (length != kHeaderSize) return ReadStatus::kBadHeaderLength;
    if (!source.Read(&out.header, kHeaderSize)) return ReadStatus::kReadFailed;
    const uint32_t size = out.header.nDataSize;
    if (size == 0) return ReadStatus::kMessage;
    // Checked before the resize, so a length sent by the peer cannot ask for an allocation of
    // kMaxDataSize or more. The payload stays unread in the stream.
    if (size >= kMaxDataSize) return ReadStatus::kOversized;
    if (!source.Read(&length, sizeof length)) return ReadStatus::kReadFailed;
    if (length != size) return ReadStatus::kBadPayloadLength;
    out.payload.resize(size);
    if (!source.Read(out.payload.data(), size)) {
        out.payload.clear();
        return ReadStatus::kReadFailed;
    }
    return ReadStatus::kMessage;
}

// Sends the length word and then count bytes, resuming after short sends. With count 0 only the
// length word goes out and bytes is never touched.
bool SendFrame(Net::Socket socket, const void* bytes, uint32_t count, bool* partial)
{
    uint32_t length = count;
    const std::size_t total = sizeof length + std::size_t(count);
    std::size_t sent = 0;
    uint32_t failures = 0;
    if (partial != nullptr) *partial = false;
    while (sent < total) {
        // One call for the length word and the bytes.
        iovec parts[2];
        int used = 0;
        // With count 52 the total is 56. After 2 bytes the next call sends the last 2 of the
        // length word and all 52; after 10 it starts at byte 6 with 46 left.
        if (sent < sizeof length) {
            parts[used++] = {reinterpret_cast<uint8_t*>(&length) + sent, sizeof length - sent};
            if (count > 0) parts[used++] = {const_cast<void*>(bytes), count};
        } else {
            parts[used++] = {const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes)) + (sent - sizeof length),
                             total - sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::size_t(used);
        const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += std::size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        const bool wouldBlock = Net::TranslateError(Net::kCallSend) == Net::kErrorWouldBlock;
        // Progress does not reset the count: the third full buffer within one frame gives up,
        // after at most two waits of a second each.
        if (!wouldBlock || ++failures >= kSendFailureLimit) {
            // Tells the caller that the peer holds the start of a frame, so another frame sent on
            // this socket would be read as the rest of it.
            if (partial != nullptr) *partial = sent > 0;
            return false;
        }
        Net::Socket list[2] = {socket, Net::kNoSocket};
        Net::Select(nullptr, list, kWritableWaitMicroseconds);
    }
    return true;
}

}  // namespace Corvalde::CommChannel
