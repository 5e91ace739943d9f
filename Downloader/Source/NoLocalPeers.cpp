/*
 * Starts queued peers through the shared ConnectFrontPeer helper and turns down local registration
 * with a log line.
 */
#include "NoLocalPeers.h"

#include "BitTorrentSession.h"

namespace Corvalde::Downloader {

void NoLocalPeers::ConnectQueuedPeers() { ConnectFrontPeer(session_); }

bool NoLocalPeers::RegisterLocalPeer()
{
    session_.PeerLog("local peer registration: not found");
    return false;
}

}  // namespace Corvalde::Downloader
