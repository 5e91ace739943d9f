/*
 * Owns the download object of each connection and holds what they share: the settings' bounds, the
 * meters and the endgame's request set. MakeDownload and RemoveDownload bracket a download's life,
 * and the listing methods return snapshots of plain pointers for loops over the peers.
 * RerequestPiece reopens a piece in the picker and then asks for its blocks, by a way that depends
 * on whether the storage is in its endgame.
 */
#include "PieceRequester.h"

#include "DownloadProgressMeter.h"
#include "DownloadSettings.h"
#include "DownloaderRandom.h"
#include "PiecePicker.h"
#include "StorageWrapper.h"
#include "SwarmHost.h"

namespace Corvalde::Downloader {

// The settings are copied once, so a later change to them does not reach this object.
PieceRequester::PieceRequester(SwarmHost& host, StorageWrapper& storage, PiecePicker& picker, uint32_t pieceCount,
                               const RequesterMeters& meters)
    : host_(host),
      storage_(storage),
      picker_(picker),
      requestBacklog_(host.GetSettings().requestBacklog),
      maxRequests_(host.GetSettings().maxRequests),
      rateWindow_(double(host.GetSettings().rateWindow)),
      pieceCount_(pieceCount),
      snubTime_(host.GetSettings().requesterTimeout),
      requestSize_(host.GetSettings().requestSize),
      meters_(meters)
{
}

PieceRequester::~PieceRequester() = default;

// The map owns the object through a pointer, so the reference stays valid while other downloads
// come and go, until RemoveDownload.
PeerDownload& PieceRequester::MakeDownload(PeerLink& link)
{
    const uint64_t sequence = nextSequence_++;
    auto download = std::make_unique<PeerDownload>(*this, link, sequence);
    PeerDownload& made = *download;
    downloads_.emplace(sequence, std::move(download));
    return made;
}

void PieceRequester::RemoveDownload(PeerDownload& download)
{
    // A download that still holds requests gives them back first.
    download.LetGo();
    downloads_.erase(download.GetSequence());
}

// The pointers are not owned, and one dangles once its download is removed.
std::vector<PeerDownload*> PieceRequester::Downloads() const
{
    std::vector<PeerDownload*> list;
    list.reserve(downloads_.size());
    for (const auto& [sequence, download] : downloads_) list.push_back(download.get());
    return list;
}

std::vector<PeerDownload*> PieceRequester::UnchokedDownloads() const
{
    std::vector<PeerDownload*> list;
    for (const auto& [sequence, download] : downloads_)
        if (!download->IsChoked()) list.push_back(download.get());
    return list;
}

std::vector<PeerDownload*> PieceRequester::ShuffledUnchoked(const PeerDownload* except) const
{
    std::vector<PeerDownload*> unchoked = UnchokedDownloads();
    std::vector<uint32_t> order = MakeIndexList(uint32_t(unchoked.size()));
    Shuffle(order);
    std::vector<PeerDownload*> list;
    // The exception is left out after the shuffle, so the result may be empty but the random order
    // is drawn over all unchoked downloads.
    for (const uint32_t i : order)
        if (unchoked[i] != except) list.push_back(unchoked[i]);
    return list;
}

void PieceRequester::TakeIntoEndgame(uint32_t piece)
{
    while (storage_.HasInactiveRequests(piece)) {
        const BlockRequest block = storage_.NewRequest(piece);
        // An empty block means the storage gave nothing out; stopping here keeps the loop from
        // running on without progress.
        if (block.length == 0) break;
        allRequests_.insert({piece, block.begin, block.length});
    }
}

void PieceRequester::AddProgressBytes(uint64_t bytes)
{
    if (meters_.progress) meters_.progress->Add(bytes);
}

void PieceRequester::RerequestPiece(uint32_t piece)
{
    if (piece >= pieceCount_) return;
    // Comes first, so that the picker can offer the piece again even when no peer can be asked
    // below.
    picker_.Uncomplete(piece);
    if (storage_.IsEndgame()) {
        // The endgame asks only for what allRequests holds.
        TakeIntoEndgame(piece);
        for (PeerDownload* d : Downloads()) d->FixEndgame();
        return;
    }
    // Only a peer that has the piece and does not choke us may be asked:
    // anything else is what standard peers count as abuse.
    for (PeerDownload* d : Downloads()) {
        // The first match in creation order gets the request and the loop ends, so the piece is
        // not asked of several peers at once.
        if (d->IsChoked() || !d->GetHave().Test(piece) || d->GetLink().IsClosed()) continue;
        d->RequestMore({piece});
        return;
    }
}

}  // namespace Corvalde::Downloader
