// What a BitTorrent session asks of its connection manager. The session
// builds one through a process-wide factory during set-up: the connection
// manager by default, a stand-in in tests that must not talk to peers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MetaInfo.h"
#include "PeerConnection.h"

namespace Corvalde::Downloader {

class BitTorrentSession;
class HttpPieceSource;

class SessionConnections {
public:
    virtual ~SessionConnections() = default;

    virtual bool Listen(uint16_t port, bool exactPort) = 0;
    virtual void Reopen() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() const = 0;

    // False when the storage side needs the session's attention (an I/O
    // error or a restart request).
    virtual bool ProcessConnections() = 0;
    virtual void Rechoke() = 0;

    virtual std::vector<PeerInfo> CollectPeerRecords(bool downloadingAllowed, HttpPieceSource* source) = 0;
    virtual void DumpConnectionInfo() = 0;

    virtual uint32_t CountConnections() const = 0;
    virtual uint32_t CountIncoming() const = 0;
    virtual uint32_t CountInterested() const = 0;
    // An incoming connection from a peer not found by local-peer discovery
    // completed its handshake.
    virtual bool HadIncoming() const = 0;
    virtual uint32_t GetSeenPeerCount() const = 0;

    virtual void SetUploadLimit(uint32_t limit) = 0;
    virtual void SetDownloadLimit(uint32_t limit) = 0;

    virtual bool StartConnection(const PeerAddress& peer) = 0;
    virtual bool IsAtConnectionLimit() const = 0;
};

using SessionConnectionsFactory = std::unique_ptr<SessionConnections> (*)(BitTorrentSession& session);

// Installs the factory that set-up uses; null restores the connection
// manager. Returns the previous factory.
SessionConnectionsFactory SetConnectionsFactory(SessionConnectionsFactory factory);
std::unique_ptr<SessionConnections> MakeSessionConnections(BitTorrentSession& session);

}  // namespace Corvalde::Downloader
