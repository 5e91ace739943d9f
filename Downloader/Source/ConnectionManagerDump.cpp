// The connection table that the session prints when dumpConnectionInfo is
// set. One text per call, written whole, so that its lines never mix with
// the lines of other threads.
#include <cstdio>
#include <sstream>

#include "ConnectionManager.h"
#include "DownloaderUtil.h"

namespace Corvalde::Downloader {

std::string ConnectionManager::FormatConnectionInfo() const
{
    std::ostringstream out;
    std::lock_guard lock(lock_);
    out << "DumpConnectionInfo --> " << connectionCount_.load() << " peers\n";
    for (const auto& [handle, connection] : connections_) {
        const PeerInfo info = connection->GetInfo();
        out << info.addressText << " " << EscapeUnprintable(info.peerId, false)
            << (info.locallyInitiated ? " L" : "  ") << (connection->IsClosed() ? "C" : " ")
            << (info.downloadChoked ? "DC" : "DU") << "-" << (info.uploadChoked ? "UC" : "UU")
            << " u:" << info.uploaded << " " << info.uploadRate << " d:" << info.downloaded << " "
            << static_cast<uint64_t>(info.downloadRate) << " " << static_cast<int64_t>(info.peerCompletion * 100.0)
            << "\n";
    }
    if (connections_.empty()) out << "Not connected to any peers\n";
    out << "\n";
    return out.str();
}

void ConnectionManager::DumpConnectionInfo()
{
    const std::string text = FormatConnectionInfo();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace Corvalde::Downloader
