// The HTTP piece source's servers and thresholds: the parts the tracker's
// announce thread reaches, all under the state's lock.
#include <algorithm>

#include "DownloaderUtil.h"
#include "HttpPieceSource.h"

namespace Corvalde::Downloader {

// The conversion to unsigned turns an end of -1 into 4294967295, so a server with begin 5 and end
// -1 holds piece 5 and every later one.
bool ServerHoldsPiece(const ServerEntry& server, uint32_t piece)
{
    return uint32_t(server.begin) <= piece && piece <= uint32_t(server.end);
}

PieceLocation HttpPieceSource::SplitPiece(const std::string& serverUrl, uint32_t piece, uint32_t pieceLength,
                                          uint32_t currentLength, uint64_t chunkLength)
{
    PieceLocation location;
    // A zero piece length must leave here, as the division below would fail on it. Pieces at least
    // as long as a chunk are files of their own, named by piece number, and first and last stay
    // -1.
    if (pieceLength == 0 || pieceLength >= chunkLength) {
        location.url = JoinTexts({serverUrl, UIntToText(piece)}, "/");
        return location;
    }
    const uint64_t perChunk = chunkLength / pieceLength;
    const uint64_t chunk = piece / perChunk;
    // With pieces of 262144 bytes in chunks of 1048576, perChunk is 4, so piece 10 lies in chunk 2
    // at offset (10 - 8) * 262144 = 524288 and its range ends at 786431. A shorter last piece
    // shortens only the end of the range, since currentLength plays no part in the offset.
    const uint64_t offset = (piece - chunk * perChunk) * pieceLength;
    location.url = serverUrl;
    if (location.url.empty() || location.url.back() != '/') location.url += '/';
    location.url += UInt64ToText(chunk);
    location.first = int64_t(offset);
    location.last = int64_t(offset + currentLength) - 1;
    return location;
}

void HttpPieceSource::SetThresholdCeiling(uint32_t value)
{
    std::lock_guard lock(state_->lock);
    // A ceiling given while throttled is dropped, not kept for later: Throttle(false) puts back
    // the one saved when throttling began.
    if (state_->throttled) return;
    state_->ceiling = value;
    state_->threshold = std::min(state_->threshold, value);
}

uint32_t HttpPieceSource::SetThreshold(uint32_t value)
{
    std::lock_guard lock(state_->lock);
    state_->threshold = std::min(state_->ceiling, value);
    return state_->threshold;
}

// Halves the ceiling and later restores it. From ceiling 100 and threshold 80, on gives 50 and 50;
// off gives ceiling 100, but the threshold stays 50 until SetThreshold raises it.
void HttpPieceSource::Throttle(bool on)
{
    std::lock_guard lock(state_->lock);
    State& s = *state_;
    if (on) {
        // A second on would save the halved ceiling over the real one.
        if (s.throttled || s.ceiling == kNoCeiling) return;
        s.savedCeiling = s.ceiling;
        s.ceiling /= 2;
        s.throttled = true;
    } else {
        if (!s.throttled) return;
        s.ceiling = s.savedCeiling;
        s.throttled = false;
    }
    s.threshold = std::min(s.threshold, s.ceiling);
}

uint32_t HttpPieceSource::GetThreshold() const
{
    std::lock_guard lock(state_->lock);
    return state_->threshold;
}

uint32_t HttpPieceSource::GetCeiling() const
{
    std::lock_guard lock(state_->lock);
    return state_->ceiling;
}

std::string HttpPieceSource::GetServerText() const
{
    std::lock_guard lock(state_->lock);
    return state_->currentServerUrl;
}

bool HttpPieceSource::IsForbidden() const
{
    return state_->forbidden.load();
}

void HttpPieceSource::SetServers(const std::vector<ServerEntry>& servers)
{
    std::lock_guard lock(state_->lock);
    state_->servers.clear();
    for (const ServerEntry& server : servers)
        if (server.url.compare(0, 7, "http://") == 0) state_->servers.push_back(server);
    // The current server may be absent from the new list. This is the state's own ForgetServer,
    // which expects the lock held; the source's method would lock the same non-recursive mutex
    // again.
    state_->ForgetServer();
}

std::vector<ServerEntry> HttpPieceSource::GetServers() const
{
    std::lock_guard lock(state_->lock);
    return state_->servers;
}

void HttpPieceSource::ForgetServer()
{
    std::lock_guard lock(state_->lock);
    state_->ForgetServer();
}

void HttpPieceSource::ResetBackoff()
{
    backoffFactor_ = 0;
    lastSelection_ = 0;
}

int32_t HttpPieceSource::GetCurrentPiece() const
{
    std::lock_guard lock(state_->lock);
    return state_->currentPiece;
}

std::set<std::string> HttpPieceSource::GetServersUsed() const
{
    std::lock_guard lock(state_->lock);
    return state_->serversUsed;
}

}  // namespace Corvalde::Downloader
