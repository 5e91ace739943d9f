// Piece arrival: placement (holes, moves), assembly, read-back
// verification, and what a bad copy does per source.
#include <algorithm>
#include <cstring>
#include <new>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Time.h"
#include "DownloadProgressMeter.h"
#include "DownloaderLog.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "StorageWrapperCounters.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {

namespace {

// Takes arriving blocks to disk and decides whether a finished piece counts as had. PieceCameIn
// drives it: it checks the block, has Place find a location, and lets Store gather blocks in
// memory until WritePiece can write the piece whole. The SHA-1 is compared, and a mismatch goes
// through BadPiece and LosePiece, which make the piece requestable again. The steps share places_
// (piece to place) and holes_ (free places), and source_ must be set before PieceCameIn because it
// selects the checks and the penalties.
constexpr uint32_t kMovePauseMs = 100;
constexpr uint32_t kFillPauseMs = 20;
constexpr uint32_t kBackOffMs = 3600000;
constexpr uint32_t kLongBackOffExtraMs = 10800000;

}  // namespace

// Returns the same buffer for a piece until ReleaseBuffer. A reused buffer still holds old bytes,
// so it may be written out only once the piece's blocks have all come in. Null when memory runs
// out.
uint8_t* StorageWrapper::AssemblyBuffer(uint32_t i)
{
    auto found = assembling_.find(i);
    if (found != assembling_.end()) return found->second.get();
    std::unique_ptr<uint8_t[]> block;
    if (!freeBlocks_.empty()) {
        block = std::move(freeBlocks_.back());
        freeBlocks_.pop_back();
    } else {
        block.reset(new (std::nothrow) uint8_t[poolBlockSize_]);
        if (!block) return nullptr;
    }
    uint8_t* raw = block.get();
    assembling_[i] = std::move(block);
    return raw;
}

// Does nothing for a piece without a buffer: Store relies on this when BadPiece, called inside
// WritePiece, has already released it.
void StorageWrapper::ReleaseBuffer(uint32_t i)
{
    auto found = assembling_.find(i);
    if (found == assembling_.end()) return;
    freeBlocks_.push_back(std::move(found->second));
    assembling_.erase(found);
}

bool StorageWrapper::Move(uint32_t fromPlace, uint32_t toPlace, uint32_t length)
{
    std::string data = ReadPiece(fromPlace, 0, length, 0);
    return data.size() == length && storage_->Write(PlaceOffset(toPlace, 0), data.data(), length);
}

// Takes the first hole n and leaves i with a place, in one of three ways: piece n lies elsewhere
// and goes home, freeing its old place; i's own place is already in use, so its occupant moves to
// n; or i settles at n.
bool StorageWrapper::Place(uint32_t i)
{
    if (holes_.empty()) return false;
    const uint32_t n = holes_.front();
    holes_.pop_front();
    // What a failed write puts back, so that a retry finds places as before.
    const std::map<uint32_t, uint32_t> before = places_;
    auto fail = [&] {
        ioError_ = true;
        places_ = before;
        holes_.push_front(n);
        return false;
    };
    auto at = places_.find(n);
    if (at != places_.end()) {
        Pause(kMovePauseMs);
        const uint32_t oldpos = at->second;
        const uint32_t lengthN = GetPieceLength(n);
        std::string data = ReadPiece(oldpos, 0, lengthN, 0);
        uint8_t digest[20];
        Hash::SHA1::Compute(digest, data.data(), data.size());
        // Only a had piece can be judged by its hash; an unfinished one has no full data yet. A
        // lost piece keeps its place and is still moved below.
        if (have_.Test(n) && std::memcmp(digest, hashes_ + std::size_t(n) * 20, 20) != 0) {
            host_->AddCondition(kConditionBroken);
            LosePiece(n, false, false);
        }
        Pause(kMovePauseMs);
        if (data.size() != lengthN || !storage_->Write(PlaceOffset(n, 0), data.data(), lengthN)) return fail();
        places_[n] = n;
        if (oldpos == i || IsHole(i)) {
            places_[i] = oldpos;
        } else {
            uint32_t p = 0;
            // Looked up before places_[i] is set, or i itself could be found. Example: n = 4 lies
            // at 1, i = 2, and piece 7 lies at 2: piece 4 goes to 4, piece 7 to 1, and 2 is free
            // for i.
            const bool found = FindPieceAt(i, p);
            places_[i] = i;
            if (found) {
                places_[p] = oldpos;
                Pause(kMovePauseMs);
                if (!Move(i, oldpos, GetPieceLength(p))) return fail();
            }
        }
        return true;
    }
    // n is no longer in holes_, so i == n needs its own test; there nothing has to move. Example:
    // n = 5, i = 2 and piece 7 at 2: piece 7 moves to 5 and i takes 2.
    if (!IsHole(i) && i != n) {
        uint32_t p = 0;
        const bool found = FindPieceAt(i, p);
        places_[i] = i;
        if (found) {
            places_[p] = n;
            Pause(kMovePauseMs);
            if (!Move(i, n, GetPieceLength(p))) return fail();
        }
        return true;
    }
    if (!HasPieceSpace(n)) {
        const uint32_t length = GetPieceLength(n);
        const std::string fill(std::min(requestSize_, length), '\xFF');
        // Example: 40000 bytes with a request size of 16384 are filled as 16384, 16384 and 7232.
        // Initialize replaces a request size of 0, so the step cannot be 0.
        for (uint32_t x = 0; x < length; x += static_cast<uint32_t>(fill.size())) {
            Pause(kFillPauseMs);
            const uint32_t chunk = std::min<uint32_t>(static_cast<uint32_t>(fill.size()), length - x);
            if (!storage_->Write(PlaceOffset(n, x), fill.data(), chunk)) return fail();
        }
    }
    places_[i] = n;
    return true;
}

bool StorageWrapper::PieceCameIn(uint32_t i, uint32_t begin, const uint8_t* data, uint32_t length, bool alreadyStored)
{
    if (i >= pieceCount_) {
        Log("PieceCameIn: piece %u is beyond the %u pieces\n", i, pieceCount_);
        return false;
    }
    if (have_.Test(i)) return true;
    const uint32_t pieceLength = GetPieceLength(i);
    const uint64_t key = (uint64_t(begin) << 32) | length;
    if (source_ == kSourcePeer) {
        if (std::find(outstanding_[i].begin(), outstanding_[i].end(), key) == outstanding_[i].end()) {
            Log("PieceCameIn: block %u+%u of piece %u was not handed out\n", begin, length, i);
            return false;
        }
    } else if (source_ == kSourceStreaming &&
               (length == 0 || begin > pieceLength || length > pieceLength - uint64_t(begin))) {
        // begin is compared first, so the subtraction cannot wrap. Example: in a piece of 100
        // bytes, begin 60 leaves 40, so length 50 is refused.
        Log("PieceCameIn: block %u+%u does not lie inside piece %u\n", begin, length, i);
        return false;
    }
    if (source_ == kSourceHttp) {
        uint8_t digest[20];
        Hash::SHA1::Compute(digest, data, length);
        if (std::memcmp(digest, badRecords_[i].digest.data(), 20) == 0) {
            host_->AddCondition(kConditionBadHttp);
            BadPiece(i, digest);
            return false;
        }
        if (length != pieceLength || begin != 0) {
            BadPiece(i, digest);
            return false;
        }
    }
    if (alreadyStored && places_.count(i) == 0) {
        Log("PieceCameIn: piece %u is stored but has no place\n", i);
        return false;
    }
    // Comes before the block is taken off the list, so that a failed Place leaves it still handed
    // out.
    if (!alreadyStored && places_.count(i) == 0 && !Place(i)) return false;
    Pause(kMovePauseMs);
    if (source_ == kSourcePeer) {
        TakeOutstanding(i, key);
        numActive_[i] -= 1;
    }
    if (!alreadyStored && !Store(i, begin, data, length)) return false;
    const bool morePending = HasInactiveRequests(i) || numActive_[i] != 0;
    // A whole piece in one delivery ends the wait even while blocks of it are still out.
    if (morePending && length != pieceLength) {
        host_->CheckDiskSpace();
        return true;
    }
    const bool streaming = storage_->IsStreaming();
    if (!streaming) {
        uint8_t digest[20];
        std::string back = ReadPiece(places_[i], 0, pieceLength, 1);
        Hash::SHA1::Compute(digest, back.data(), back.size());
        if (back.size() != pieceLength || std::memcmp(digest, hashes_ + std::size_t(i) * 20, 20) != 0) {
            BadPiece(i, digest);
            return false;
        }
    }
    ReleaseBuffer(i);
    have_.Set(i);
    host_->AppendChangedPiece(i);
    inactiveRequests_[i].unbuilt = false;
    inactiveRequests_[i].Clear();
    std::vector<uint64_t>().swap(outstanding_[i]);
    wasChecked_[i] = true;
    amountLeft_ -= pieceLength;
    Publish(false);
    ClearBadRecord(i);
    if (DownloaderLogConfig::Get().GetLevel() != 0) {
        PieceSourceCounters& counters = GetPieceSourceCounters();
        (source_ == kSourceHttp ? counters.http : source_ == kSourceStreaming ? counters.streaming : counters.peer)++;
    }
    // False means the re-check in Complete lost pieces, so the download goes on although this
    // piece was good.
    if (amountLeft_ == 0 && !Complete()) return false;
    host_->CheckDiskSpace();
    return true;
}

bool StorageWrapper::Store(uint32_t i, uint32_t begin, const uint8_t* data, uint32_t length)
{
    const uint32_t pieceLength = GetPieceLength(i);
    if (length == 0) length = pieceLength;
    const uint32_t place = places_[i];
    if (length != pieceLength || begin != 0) {
        uint8_t* buffer = AssemblyBuffer(i);
        if (!buffer) {
            ioError_ = true;
            return false;
        }
        std::memcpy(buffer + begin, data, length);
        // Must stay the same test as morePending in PieceCameIn, or that would read back a piece
        // not yet written.
        if (HasInactiveRequests(i) || numActive_[i] != 0) return true;
        const bool written = WritePiece(i, buffer, pieceLength, place);
        ReleaseBuffer(i);
        return written;
    }
    const bool written = WritePiece(i, data, length, place);
    ReleaseBuffer(i);
    return written;
}

// For streaming storage the hash is checked before the write, so bad data does not reach the
// storage; otherwise PieceCameIn checks by reading back.
bool StorageWrapper::WritePiece(uint32_t i, const uint8_t* data, uint32_t length, uint32_t place)
{
    if (storage_->IsStreaming()) {
        uint8_t digest[20];
        Hash::SHA1::Compute(digest, data, length);
        if (std::memcmp(digest, hashes_ + std::size_t(i) * 20, 20) != 0) {
            BadPiece(i, digest);
            return false;
        }
    }
    if (!storage_->Write(PlaceOffset(place, 0), data, length)) {
        ioError_ = true;
        return false;
    }
    return true;
}

// Counts the failure, makes the piece requestable again and then acts by source. For HTTP, a bad
// copy with a new digest is recorded; the same digest next time makes BackOff delay the piece.
void StorageWrapper::BadPiece(uint32_t i, const uint8_t* digest)
{
    failCount_[i] += 1;
    if (failCount_[i] > 3) host_->AddCondition(kConditionBadHttp);
    LosePiece(i, true, storage_->IsStreaming());
    if (host_->IsTestMode()) host_->LogPrintf(1, "downloader-testmode.log", "Bad piece %d\n", static_cast<int>(i));
    if (source_ == kSourceHttp) {
        Log("Bad piece(%d) was found from HTTP.\n", static_cast<int>(i));
        BadPieceRecord& record = badRecords_[i];
        if (std::memcmp(digest, record.digest.data(), 20) == 0) {
            BackOff(i);
        } else {
            std::memcpy(record.digest.data(), digest, 20);
            openHttpBad_ += 1;
            httpBadRun_ += 1;
            if (httpBadRun_ > 2) {
                Log("Found many of bad pieces through HttpDirect...\n");
                for (uint32_t j = 0; j < pieceCount_; ++j) {
                    BackOff(j);
                    badRecords_[j].httpCount += 1;
                }
                httpBadRun_ = 0;
            }
        }
        if (stats_) stats_->httpBadPieces += 1;
    } else if (source_ == kSourcePeer) {
        if (stats_) stats_->peerBadPieces += 1;
    } else if (stats_) {
        stats_->streamingBadPieces += 1;
    }
    ReleaseBuffer(i);
}

// The count is read before it is raised: at 0, 1 or 2 the delay is 3600000 ms, from 3 on it is
// 3600000 + 10800000 = 14400000 ms.
void StorageWrapper::BackOff(uint32_t i)
{
    BadPieceRecord& record = badRecords_[i];
    record.retryAtMs = Time::GetMilliseconds() + kBackOffMs;
    if (record.httpCount > 2) {
        record.retryAtMs += kLongBackOffExtraMs;
        Log("The bad piece(%d) was found three times and more from the HTTP direct server...\n", static_cast<int>(i));
    }
    record.httpCount += 1;
}

void StorageWrapper::ClearBadRecord(uint32_t i)
{
    BadPieceRecord& record = badRecords_[i];
    if (record.httpCount != 0) {
        record.httpCount = 0;
        if (openHttpBad_ > 0) openHttpBad_ -= 1;
        if (openHttpBad_ == 0 && host_->HasCondition(kConditionBadHttp)) host_->RemoveCondition(kConditionBadHttp);
    }
    // LosePiece raises openBroken_ once per piece however often it breaks, so one step down
    // matches; the condition goes with the last open piece.
    if (record.brokenCount != 0) {
        record.brokenCount = 0;
        if (openBroken_ > 0) openBroken_ -= 1;
        if (openBroken_ == 0 && host_->HasCondition(kConditionBroken)) host_->RemoveCondition(kConditionBroken);
    }
}

// With duringDownload the piece was not had yet: it goes back to the inactive amount and
// amountLeft_ stays. Otherwise a had piece is withdrawn: have_ and amountLeft_ are undone and it
// is requested anew.
void StorageWrapper::LosePiece(uint32_t i, bool duringDownload, bool streaming)
{
    ResetPending(i);
    const uint32_t length = GetPieceLength(i);
    amountInactive_ += length;
    if (duringDownload) {
        if (DownloadProgressMeter* meter = host_->GetProgressMeter()) meter->Refund(length);
        return;
    }
    if (!have_.Test(i)) return;
    host_->AppendChangedPiece(~i);
    amountLeft_ += length;
    host_->SetAmountLeft(amountLeft_);
    have_.Clear(i);
    if (!streaming) {
        if (host_->RestartOnVerifyError()) {
            Log("A broken piece is found. restarting(%d)...\n", static_cast<int>(i));
            restartRequested_ = true;
        } else {
            Log("A broken piece is found(%d)...\n", static_cast<int>(i));
        }
    }
    host_->RerequestPiece(i);
    metaDataEnabled_ = false;
    // Makes Complete, except with streaming storage, re-hash the pieces whose wasChecked_ is still
    // false before the download may finish.
    recheckPending_ = true;
    badRecords_[i].brokenCount += 1;
    if (badRecords_[i].brokenCount == 1) openBroken_ += 1;
    if (stats_) stats_->brokenPieces += 1;
}

}  // namespace Corvalde::Downloader
