// A connection manager that only listens.
//
// 1. Listen opens the port through the connection layer; every connection
//    it accepts is closed at once, so no peer ever talks to the session.
// 2. It starts no connection and reports zero counts and no incoming
//    connection; limits and rechokes have nothing to act on.
// 3. Close idles the listener and Reopen opens it again.
//
// It serves sessions that must never talk to peers.
#pragma once

#include "SessionConnections.h"

namespace Corvalde::Downloader {

class ListenOnlyConnections final : public SessionConnections {
public:
    ListenOnlyConnections() = default;
    ~ListenOnlyConnections() override;
    ListenOnlyConnections(const ListenOnlyConnections&) = delete;
    ListenOnlyConnections& operator=(const ListenOnlyConnections&) = delete;

    bool Listen(uint16_t port, bool exactPort) override;
    void Reopen() override;
    void Close() override;
    bool IsClosed() const override { return closed_; }
    bool ProcessConnections() override { return true; }
    void Rechoke() override {}
    std::vector<PeerInfo> CollectPeerRecords(bool, HttpPieceSource*) override { return {}; }
    void DumpConnectionInfo() override {}
    uint32_t CountConnections() const override { return 0; }
    uint32_t CountIncoming() const override { return 0; }
    uint32_t CountInterested() const override { return 0; }
    bool HadIncoming() const override { return false; }
    uint32_t GetSeenPeerCount() const override { return 0; }
    void SetUploadLimit(uint32_t) override {}
    void SetDownloadLimit(uint32_t) override {}
    bool StartConnection(const PeerAddress&) override { return false; }
    bool IsAtConnectionLimit() const override { return true; }

    uint16_t GetPort() const { return port_; }

private:
    static void OnEvent(Net::Conn::Handle handle, const Net::Conn::AddressPair* addresses, uint32_t event, void* user,
                        const uint8_t* data, uint32_t* length);

    uint16_t port_ = 0;
    bool exactPort_ = false;
    bool listening_ = false;
    bool closed_ = false;
};

}  // namespace Corvalde::Downloader
