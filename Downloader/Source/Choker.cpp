/*
 * Decides which uploads are choked by ranking connections on rate and then walking the list in
 * order. A connection made or lost, a change of interest and the periodic call can each lead to
 * RecomputeChokes, which settles every upload anew from the list, the rates and the host's
 * low-rate state. Entries point to links and downloads they do not own, so ConnectionLost must run
 * while the link still exists.
 */
#include "Choker.h"

#include <algorithm>
#include <tuple>

#include "DownloaderRandom.h"
#include "PeerDownload.h"
#include "SwarmHost.h"

namespace Corvalde::Downloader {

Choker::Choker(SwarmHost& host, uint32_t maxUploads, uint32_t minUploads)
    : host_(host), maxUploads_(maxUploads), minUploads_(minUploads)
{
}

void Choker::ConnectionMade(PeerLink& link, PeerDownload* download)
{
    // Negative draws are clamped to 0, which makes the front likelier than the other places.
    const int32_t p = RandomInRange(-2, int32_t(connections_.size()) + 1);
    const std::size_t at = std::size_t(std::max(p, 0));
    connections_.insert(connections_.begin() + std::ptrdiff_t(at), Entry{&link, download, nextSequence_++});
    RecomputeChokes();
}

void Choker::ConnectionLost(PeerLink& link)
{
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&link](const Entry& entry) { return entry.link == &link; });
    if (found == connections_.end()) return;
    UploadLink& upload = link.GetUpload();
    // Only an interested, unchoked peer was using a slot, so losing another kind needs no new
    // choice.
    const bool wasUnchokedAndInterested = upload.IsInterested() && !upload.IsChoked();
    connections_.erase(found);
    if (wasUnchokedAndInterested) RecomputeChokes();
}

void Choker::Interested(PeerLink& link)
{
    // A choked peer holds no slot; its new interest waits for the next recompute.
    if (!link.GetUpload().IsChoked()) RecomputeChokes();
}

void Choker::NotInterested(PeerLink& link)
{
    if (!link.GetUpload().IsChoked()) RecomputeChokes();
}

void Choker::InterestChanged(PeerLink& link)
{
    if (link.GetUpload().IsInterested())
        Interested(link);
    else
        NotInterested(link);
}

void Choker::Rechoke()
{
    ++rechokeCount_;
    if (rechokeCount_ % 3 == 0) {
        const auto first = std::find_if(connections_.begin(), connections_.end(), [](const Entry& entry) {
            UploadLink& upload = entry.link->GetUpload();
            return upload.IsChoked() && upload.IsInterested();
        });
        // With A B C D and C the first choked, interested one, the list becomes C D A B.
        if (first != connections_.end()) std::rotate(connections_.begin(), first, connections_.end());
    }
    RecomputeChokes();
}

uint32_t Choker::RateOf(const Entry& entry) const
{
    // Once complete, peers rank by upload rate; a negative rate becomes 0, because casting it to
    // unsigned would be undefined.
    if (host_.IsComplete()) return static_cast<uint32_t>(std::max(0.0, entry.link->GetUpload().GetRate()));
    return entry.download ? static_cast<uint32_t>(entry.download->GetRate()) : 0;
}

bool Choker::IsSnubbed(const Entry& entry) const
{
    if (host_.IsComplete() || !entry.download) return false;
    return entry.download->IsSnubbed();
}

void Choker::RecomputeChokes()
{
    // (-rate, creation order, place in the list): the fastest first.
    std::vector<std::tuple<int64_t, uint64_t, std::size_t>> preferred;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        const Entry& entry = connections_[i];
        if (IsSnubbed(entry) || !entry.link->GetUpload().IsInterested()) continue;
        preferred.emplace_back(-int64_t(RateOf(entry)), entry.sequence, i);
    }
    // For maxUploads 4 and six candidates, the three fastest remain after the cut below.
    std::sort(preferred.begin(), preferred.end());
    // One slot stays for the optimistic unchoke; 0 or 1 slots from a
    // tuning map leave none for the preferred.
    if (preferred.size() >= maxUploads_) preferred.resize(std::max<uint32_t>(maxUploads_, 1) - 1);
    std::vector<bool> kept(connections_.size(), false);
    for (const auto& item : preferred) kept[std::get<2>(item)] = true;

    uint32_t count = uint32_t(preferred.size());
    const uint32_t state = host_.GetLowRateState();
    const std::size_t optimistic = connections_.empty() ? 0 : RandomBelow(uint32_t(connections_.size()));
    bool hit = false;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        UploadLink& upload = connections_[i].link->GetUpload();
        if (state == 0) {
            if (kept[i]) {
                upload.Unchoke();
            } else if (count < minUploads_ || (!hit && i == optimistic)) {
                // An uninterested peer is unchoked here without raising count, so with minUploads
                // 3 and two preferred the walk goes on unchoking until an interested one makes
                // three.
                upload.Unchoke();
                if (upload.IsInterested()) {
                    ++count;
                    hit = true;
                }
            } else {
                upload.Choke();
            }
        } else if (state == 2 && !hit && i == optimistic) {
            upload.Unchoke();
            hit = true;
        } else {
            upload.Choke();
        }
    }
}

}  // namespace Corvalde::Downloader
