// A thin layer over IPv4 TCP sockets.
//
// Sockets are plain descriptors; -1 is no socket. Operations report failure
// by their result and keep no error state: the caller reads errno, or
// TranslateError for the codes of an operation that cannot complete yet. A
// socket that fails during Listen, Accept or a connect that is not pending
// is closed and its variable set to -1 before the call returns.
//
// Buffer size arguments: -1 keeps the system's size, 0 means 16384 bytes,
// any other value is the size in bytes. Time-outs are in microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Net {

using Socket = int32_t;
constexpr Socket kNoSocket = -1;

// The 16-byte IPv4 socket address record: port and address in network
// byte order. It is converted to the system's own layout at every call.
struct Address {
    uint8_t length;
    uint8_t family;  // kFamilyIPv4
    uint16_t port;
    uint8_t addr[4];
    uint8_t zero[8];
};
static_assert(sizeof(Address) == 16);

constexpr uint8_t kFamilyIPv4 = 2;
constexpr int32_t kDefaultBufferSize = 16384;

// Call kinds for TranslateError.
constexpr int32_t kCallOther = 0;
constexpr int32_t kCallConnect = 7000;
constexpr int32_t kCallSend = 7001;
constexpr int32_t kCallReceive = 7002;

// What TranslateError gives for a connect in progress and for a send or
// receive that would block.
constexpr int32_t kErrorInProgress = 9000;
constexpr int32_t kErrorWouldBlock = 9001;

// Readiness bits of Poll and GetPendingError.
constexpr uint32_t kReadable = 1;
constexpr uint32_t kWritable = 2;

// Nothing to set up or tear down here; both are true.
bool Startup();
bool Cleanup();

// An IPv4 TCP socket, close-on-exec. A buffer size is set only when it
// differs from the socket's current one. False and out -1 when the socket
// cannot be made.
bool CreateSocket(Socket& out, int32_t receiveSize, int32_t sendSize);
bool SetBlocking(Socket socket);
bool SetNonBlocking(Socket socket);
// Switches the socket back to blocking, closes it, sets the variable to -1
// and keeps the caller's errno. -1 is left alone. Always true.
bool CloseSocket(Socket& socket);

// A non-blocking socket listening at the port on every local address.
bool Listen(uint16_t port, Socket& out, bool reuseAddress, int32_t backlog, int32_t receiveSize,
            int32_t sendSize);
// The accepted socket is close-on-exec, and non-blocking when the listener
// is. Writes to a closed peer fail with EPIPE because the process ignores
// SIGPIPE. False, out -1, when accept fails.
bool Accept(Socket listening, Socket& out, Address& address);
// Sets the record's family, makes a socket (blocking as asked) and connects
// it with ConnectSocket.
bool Connect(Address& address, Socket& out, int32_t receiveSize, int32_t sendSize, bool blocking);
// True when connected at once. A connect in progress gives false with the
// socket kept (TranslateError(kCallConnect) is kErrorInProgress); any other
// failure closes the socket.
bool ConnectSocket(Socket& socket, const Address& address);

// errno, except kErrorWouldBlock after a send or receive that would block
// and kErrorInProgress after a connect in progress.
int32_t TranslateError(int32_t callKind);
// 0 when readiness has neither bit; else 1 when the socket has no pending
// error, -1 with errno set to it when it has.
int32_t GetPendingError(Socket socket, uint32_t readiness);

// Waits until a socket is readable or writable or the time-out passes.
// results[i] gets kReadable + kWritable bits for sockets[i]; count becomes
// the number of ready sockets (0 on error). True when that is above 0.
bool Poll(const Socket* sockets, uint32_t* results, uint32_t& count, uint64_t timeoutMicroseconds);
// The two lists end with -1; either may be null. Each is rewritten to hold
// only its ready sockets, then -1. True when any is ready.
bool Select(Socket* readList, Socket* writeList, uint64_t timeoutMicroseconds);

// Resolves the name (null: this machine's name) into at most `count`
// records, which hold only the address. They are sorted, then shuffled with
// the C random generator reseeded from the millisecond clock, so that
// callers taking the first record spread over all addresses. This restarts
// the sequence of every other rand() user in the process.
bool ResolveHostName(const char* name, Address* records, uint32_t& count);
// The address of the first record of ResolveHostName into `address`.
bool ResolveIPv4(const char* name, Address& address);

}  // namespace Corvalde::Net
