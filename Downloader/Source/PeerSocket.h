// The one connection of the connection layer that a peer connection talks
// over. The layer's handle is the real one; the wire's tests and fuzz
// targets record the bytes instead.
#pragma once

#include <cstdint>
#include <memory>

#include "Glue/NetConn.h"

namespace Corvalde::Downloader {

class PeerSocket {
public:
    virtual ~PeerSocket() = default;

    virtual void Send(const void* data, uint32_t length) = 0;
    virtual void Close() = 0;
    // True once the layer no longer has the connection.
    virtual bool IsClosed() const = 0;
    // Leaves out untouched when the connection has no socket.
    virtual void GetAddresses(Net::Conn::AddressPair& out) const = 0;
    // Bytes queued in the layer and not yet sent.
    virtual uint64_t GetPendingBytes() const = 0;
    virtual NetConnHandle GetHandle() const = 0;
};

std::unique_ptr<PeerSocket> MakeNetConnSocket(NetConnHandle handle);

}  // namespace Corvalde::Downloader
