// IPv4 TCP sockets over the POSIX calls.
//
// 1. Address records are converted to and from sockaddr_in at every call:
//    the system's record has no length byte and a 16-bit family.
// 2. Readiness waits use ppoll, which keeps microsecond time-outs and has no
//    limit on descriptor numbers.
// 3. Linux reports twice the buffer size that was set, so a wanted size is
//    compared with half the reported one.
#include "Corvalde/Sys/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/Resolver.h"

namespace Corvalde::Net {
namespace {

// Port and address are copied byte for byte with no swap, so the record must already hold both in
// network order: port 80 is stored as the bytes 0x00, 0x50. The zeroed start keeps the padding of
// the system's record clear.
sockaddr_in ToSystem(const Address& address)
{
    sockaddr_in sin{};
    sin.sin_family = address.family;
    std::memcpy(&sin.sin_port, &address.port, sizeof sin.sin_port);
    std::memcpy(&sin.sin_addr, address.addr, sizeof address.addr);
    return sin;
}

// The inverse of ToSystem. The whole record is cleared first, so bytes that no field below sets
// are zero, and the length byte gives the size of the full record.
void FromSystem(const sockaddr_in& sin, Address& address)
{
    std::memset(&address, 0, sizeof address);
    address.length = uint8_t(sizeof address);
    address.family = uint8_t(sin.sin_family);
    std::memcpy(&address.port, &sin.sin_port, sizeof address.port);
    std::memcpy(address.addr, &sin.sin_addr, sizeof address.addr);
}

// A wanted size of -1 leaves the system's own choice and 0 selects the default. With 65536 wanted
// and 131072 reported, half of the report matches and the second call is skipped. A refused size
// is not reported; the socket then keeps the size it had.
void SetBufferSize(Socket socket, int option, int32_t wanted)
{
    if (wanted == -1) return;
    if (wanted == 0) wanted = kDefaultBufferSize;
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(socket, SOL_SOCKET, option, &current, &length) == 0 && current / 2 == wanted) return;
    setsockopt(socket, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// Reads the status flags first and alters one bit, so the others survive. When the bit is already
// as wanted, the second fcntl is saved.
bool SetFlag(Socket socket, bool nonBlocking)
{
    const int flags = fcntl(socket, F_GETFL);
    if (flags == -1) return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// 1500000 microseconds become 1 second and 500000000 nanoseconds. The remainder keeps tv_nsec
// below one thousand million, as ppoll demands.
timespec ToTimespec(uint64_t microseconds)
{
    timespec ts;
    ts.tv_sec = time_t(microseconds / 1000000);
    ts.tv_nsec = long(microseconds % 1000000) * 1000;
    return ts;
}

// What select would have reported: errors and hang-ups count as readable,
// errors as writable.
constexpr short kReadEvents = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// POLLERR is in both masks, so a failed socket shows as readable and writable, while a hang-up
// alone shows as readable only.
uint32_t Readiness(short revents)
{
    return ((revents & kReadEvents) ? kReadable : 0) | ((revents & kWriteEvents) ? kWritable : 0);
}

// Waits on the entries; -1 on failure, with errno. A descriptor that is not
// open fails the whole wait with EBADF, as select does.
int Wait(pollfd* entries, std::size_t count, uint64_t timeoutMicroseconds)
{
    const timespec ts = ToTimespec(timeoutMicroseconds);
    const int n = ppoll(entries, nfds_t(count), &ts, nullptr);
    // A time-out (0) and a failure (-1, also when a signal interrupts) leave nothing to inspect
    // and pass straight through.
    if (n <= 0) return n;
    // ppoll counts a closed descriptor among the ready ones, so a positive result has to be
    // searched for it.
    for (std::size_t i = 0; i < count; ++i)
        if (entries[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    return n;
}

// Poll entries on the stack for the usual few sockets, on the heap beyond.
class Entries {
public:
    // 64 entries still fit inline and 65 go to the heap. The entries start uninitialised, so the
    // caller must fill each one before waiting.
    explicit Entries(std::size_t count)
        : entries_(count <= kInline ? inline_
                                    : static_cast<pollfd*>(CORVALDE_ALLOC(count * sizeof(pollfd))))
    {
    }
    ~Entries()
    {
        if (entries_ != inline_) Memory::Free(entries_);
    }
    // A copied pointer would lead into the other object's inline array, or free the same heap
    // block twice.
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    pollfd& operator[](std::size_t i) { return entries_[i]; }
    pollfd* data() { return entries_; }

private:
    static constexpr std::size_t kInline = 64;
    pollfd inline_[kInline];
    pollfd* entries_;
};

// The list must end with kNoSocket; a null list counts as empty.
std::size_t ListLength(const Socket* list)
{
    std::size_t n = 0;
    if (list != nullptr)
        while (list[n] != kNoSocket) ++n;
    return n;
}

}  // namespace

// POSIX sockets need no process-wide set-up, so this cannot fail.
bool Startup()
{
    return true;
}

bool Cleanup()
{
    return true;
}

// Close-on-exec is set in the same call, so no child started by another thread can inherit the
// descriptor in between. The buffer sizes are set before connect or listen, because TCP settles
// its window scaling during the handshake.
bool CreateSocket(Socket& out, int32_t receiveSize, int32_t sendSize)
{
    out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (out == kNoSocket) return false;
    SetBufferSize(out, SO_RCVBUF, receiveSize);
    SetBufferSize(out, SO_SNDBUF, sendSize);
    return true;
}

bool SetBlocking(Socket socket)
{
    return SetFlag(socket, false);
}

bool SetNonBlocking(Socket socket)
{
    return SetFlag(socket, true);
}

// Keeps errno, so Listen and ConnectSocket can close after a failure and still leave its cause to
// the caller. Resetting the handle turns a second call into a no-op.
bool CloseSocket(Socket& socket)
{
    if (socket == kNoSocket) return true;
    const int saved = errno;
    SetBlocking(socket);
    close(socket);
    socket = kNoSocket;
    errno = saved;
    return true;
}

// The port is in host order here, unlike the one in an address record. SO_REUSEADDR has to precede
// bind to have an effect on it. The listener ends up non-blocking, and after a failure out is
// kNoSocket.
bool Listen(uint16_t port, Socket& out, bool reuseAddress, int32_t backlog, int32_t receiveSize,
            int32_t sendSize)
{
    if (!CreateSocket(out, receiveSize, sendSize)) return false;
    const int on = 1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((reuseAddress && setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        !SetNonBlocking(out) || bind(out, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
        listen(out, backlog) != 0) {
        CloseSocket(out);
        return false;
    }
    return true;
}

bool Accept(Socket listening, Socket& out, Address& address)
{
    // On Linux an accepted socket does not inherit O_NONBLOCK, so the listener's mode is read and
    // passed on explicitly.
    const int listenerFlags = fcntl(listening, F_GETFL);
    const int flags = SOCK_CLOEXEC | (listenerFlags != -1 && (listenerFlags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    out = accept4(listening, reinterpret_cast<sockaddr*>(&sin), &length, flags);
    if (out == kNoSocket) return false;
    FromSystem(sin, address);
    return true;
}

// Writes the family into the caller's record. With blocking false, a false result may just mean
// that the connection is still being made; out then holds an open socket.
bool Connect(Address& address, Socket& out, int32_t receiveSize, int32_t sendSize, bool blocking)
{
    address.family = kFamilyIPv4;
    if (!CreateSocket(out, receiveSize, sendSize)) return false;
    if (!(blocking ? SetBlocking(out) : SetNonBlocking(out))) {
        CloseSocket(out);
        return false;
    }
    return ConnectSocket(out, address);
}

// False has two meanings. While the connection is in progress the socket stays open, and the
// caller can wait for it to become writable and then ask GetPendingError. After other errors it is
// closed and set to kNoSocket.
bool ConnectSocket(Socket& socket, const Address& address)
{
    const sockaddr_in sin = ToSystem(address);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
    if (TranslateError(kCallConnect) != kErrorInProgress) CloseSocket(socket);
    return false;
}

// Works on the errno of the latest call, so it must run before anything else can change that. The
// call kind matters: EAGAIN is translated for send and receive only, EINPROGRESS for connect only,
// and other values are returned raw.
int32_t TranslateError(int32_t callKind)
{
    const int e = errno;
    if (e == 0) return 0;
    if ((callKind == kCallSend || callKind == kCallReceive) && (e == EWOULDBLOCK || e == EAGAIN))
        return kErrorWouldBlock;
    if (callKind == kCallConnect && e == EINPROGRESS) return kErrorInProgress;
    return e;
}

// Returns 0 when the socket is not ready, 1 when it is ready without error, and -1 with the cause
// in errno. Reading SO_ERROR also clears it, so a second call may no longer see the same failure.
int32_t GetPendingError(Socket socket, uint32_t readiness)
{
    if ((readiness & (kReadable | kWritable)) == 0) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return 1;
    errno = error;
    return -1;
}

bool Poll(const Socket* sockets, uint32_t* results, uint32_t& count, uint64_t timeoutMicroseconds)
{
    Entries entries(count);
    for (uint32_t i = 0; i < count; ++i) entries[i] = {sockets[i], POLLIN | POLLOUT, 0};
    const int n = Wait(entries.data(), count, timeoutMicroseconds);
    for (uint32_t i = 0; i < count; ++i) results[i] = n > 0 ? Readiness(entries[i].revents) : 0;
    // count is the input length until here, so it may change only after the results are written.
    // With 5 sockets of which 2 are ready, five results are set and count becomes 2.
    count = n > 0 ? uint32_t(n) : 0;
    return count > 0;
}

// Both lists share one array, reads first and writes from index reads on. A socket named in both
// gets two entries. The lists are rewritten in place.
bool Select(Socket* readList, Socket* writeList, uint64_t timeoutMicroseconds)
{
    const std::size_t reads = ListLength(readList), writes = ListLength(writeList);
    Entries entries(reads + writes);
    for (std::size_t i = 0; i < reads; ++i) entries[i] = {readList[i], POLLIN, 0};
    for (std::size_t i = 0; i < writes; ++i) entries[reads + i] = {writeList[i], POLLOUT, 0};
    const int n = Wait(entries.data(), reads + writes, timeoutMicroseconds);

    // Keeps the ready sockets of a list in order; a failed wait empties it.
    auto keepReady = [&](Socket* list, std::size_t first, std::size_t length, short events) {
        // kept never passes i, so no unread socket is overwritten, and the end mark fits within
        // the old list: 5, 7, 9 with only 7 ready becomes 7 and the mark.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < length && n > 0; ++i)
            if (entries[first + i].revents & events) list[kept++] = list[i];
        if (list != nullptr) list[kept] = kNoSocket;
    };
    keepReady(readList, 0, reads, kReadEvents);
    keepReady(writeList, reads, writes, kWriteEvents);
    return n > 0;
}

// count brings in the room in records and takes out the number filled, 0 on failure. A null name
// stands for this machine. Only the address bytes are set; family, length and port stay 0.
bool ResolveHostName(const char* name, Address* records, uint32_t& count)
{
    const uint32_t capacity = count;
    count = 0;
    char host[256];
    if (name == nullptr) {
        if (gethostname(host, sizeof host) != 0) return false;
        // POSIX does not promise a terminator when the name is cut to fit.
        host[sizeof host - 1] = '\0';
        name = host;
    }

    uint32_t inlineAddresses[64];
    uint32_t* addresses = capacity <= 64 ? inlineAddresses
                                         : static_cast<uint32_t*>(CORVALDE_ALLOC(capacity * sizeof(uint32_t)));
    uint32_t n = capacity;
    const bool resolved = capacity > 0 && Platform::ResolveIPv4Addresses(name, addresses, n) && n > 0;
    if (resolved) {
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(&records[i], 0, sizeof records[i]);
            std::memcpy(records[i].addr, &addresses[i], sizeof records[i].addr);
        }
    }
    if (addresses != inlineAddresses) Memory::Free(addresses);
    if (!resolved) return false;

    // Sorting first makes the outcome depend only on the set of addresses
    // and the clock, not on the resolver's order.
    auto hostOrder = [](const Address& a) {
        uint32_t v;
        std::memcpy(&v, a.addr, sizeof v);
        return ntohl(v);
    };
    std::sort(records, records + n,
              [&](const Address& a, const Address& b) { return hostOrder(a) < hostOrder(b); });
    std::srand(Time::GetMilliseconds());
    for (int i = 0; i < 5; ++i) std::rand();
    // Each position draws from itself and those after it: with 3 records the first picks among 3,
    // the second among 2, and the last has no choice left.
    for (uint32_t i = 0; i + 1 < n; ++i) std::swap(records[i], records[i + uint32_t(std::rand()) % (n - i)]);
    count = n;
    return true;
}

// Takes the first shuffled record, so repeated calls can yield different addresses of one host.
// Port and family in address are left alone.
bool ResolveIPv4(const char* name, Address& address)
{
    Address records[64];
    uint32_t count = 64;
    if (!ResolveHostName(name, records, count)) return false;
    std::memcpy(address.addr, records[0].addr, sizeof address.addr);
    return true;
}

}  // namespace Corvalde::Net
