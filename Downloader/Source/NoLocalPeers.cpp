#include "NoLocalPeers.h"

#include "BitTorrentSession.h"

namespace Corvalde::Downloader {

void NoLocalPeers::ConnectQueuedPeers()
{
    std::lock_guard lock(session_.GetPeerQueueLock());
    SessionConnections* connections = session_.GetConnections();
    // Shutdown clears running under this lock before it deletes the manager.
    if (!session_.IsRunning() || connections == nullptr)
        return;
    std::deque<PeerAddress>& queue = session_.GetNewPeers();
    if (queue.empty() || connections->IsAtConnectionLimit())
        return;
    const PeerAddress peer = queue.front();
    const uint32_t attempts = session_.GetSettings().connectsPerTick;
    for (uint32_t i = 0; i < attempts; ++i)
        connections->StartConnection(peer);
    queue.pop_front();
}

bool NoLocalPeers::RegisterLocalPeer()
{
    session_.PeerLog("local peer registration: not found");
    return false;
}

}  // namespace Corvalde::Downloader
