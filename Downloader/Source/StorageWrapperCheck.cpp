// The start-up check (which pieces the data on disk already holds, also at
// other places than their own) and the completion step with its re-check.
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloaderLog.h"
#include "DownloaderUtil.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {

namespace {

// Finds out at start which pieces the disk already holds, and closes the download when nothing is
// left. Initialize resets the state and runs Check, which either loads the meta data or scans the
// places, filling places_ and holes_ for piece arrival to work on. Complete runs after the last
// missing piece has come in; if a broken piece was met on the way, it first re-hashes the pieces
// not yet verified and may send the download back to work.
constexpr uint32_t kCheckPauseMs = 250;
constexpr uint32_t kRecheckPauseMs = 250;
constexpr uint32_t kRecheckPauseForegroundMs = 10;

using Digest = std::array<uint8_t, 20>;

Digest DigestAt(const uint8_t* hashes, uint32_t i)
{
    Digest digest;
    std::memcpy(digest.data(), hashes + std::size_t(i) * 20, 20);
    return digest;
}

}  // namespace

void StorageWrapper::Initialize(StorageWrapperHost* host, TorrentStorage* storage, uint32_t requestSize,
                                const uint8_t* hashes, uint32_t pieceCount, int32_t pieceLength,
                                uint32_t wrapperParameter, bool checkHashes, const volatile uint8_t* stopFlag,
                                bool background, bool metaDataEnabled, CReportParameter* stats)
{
    host_ = host;
    storage_ = storage;
    requestSize_ = requestSize == 0 ? 16384 : requestSize;
    hashes_ = hashes;
    pieceCount_ = pieceCount;
    pieceLength_ = pieceLength;
    wrapperParameter_ = wrapperParameter;
    stopFlag_ = stopFlag;
    background_ = background;
    metaDataEnabled_ = metaDataEnabled;
    stats_ = stats;
    totalLength_ = storage->GetTotalLength();
    amountInactive_ = amountLeft_ = totalLength_;
    numActive_.assign(pieceCount, 0);
    failCount_.assign(pieceCount, 0);
    badRecords_.assign(pieceCount, BadPieceRecord{});
    // Without hash checks pieces start as unverified, which is what makes Complete hash them in a
    // re-check.
    wasChecked_.assign(pieceCount, checkHashes);
    inactiveRequests_.assign(pieceCount, PendingBlocks{});
    outstanding_.assign(pieceCount, {});
    endgame_ = ioError_ = restartRequested_ = recheckPending_ = false;
    openHttpBad_ = openBroken_ = httpBadRun_ = 0;
    have_ = Bitfield(pieceCount);
    places_.clear();
    holes_.clear();
    // Store copies blocks anywhere within a piece, so a buffer must hold a full piece.
    poolBlockSize_ = std::max<uint32_t>(262144, pieceLength > 0 ? static_cast<uint32_t>(pieceLength) : 0);
    host_->SetPieceCount(pieceCount);
    Check(checkHashes);
}

void StorageWrapper::Check(bool checkHashes)
{
    if (pieceCount_ == 0) {
        host_->OnDownloadCompleted();
        return;
    }
    host_->SetState(kStateChecking);
    metaDataLoaded_ = metaDataEnabled_ && LoadMetaData();
    if (!metaDataLoaded_) {
        // Pieces whose own place is not on disk, by hash. Several pieces may have equal content,
        // so each hash keeps a list, and an entry is used up once.
        std::map<Digest, std::vector<uint32_t>> targets;
        for (uint32_t i = 0; i < pieceCount_; ++i)
            if (!HasPieceSpace(i)) targets[DigestAt(hashes_, i)].push_back(i);
        const uint32_t last = pieceCount_ - 1;
        const uint32_t lastLength = GetPieceLength(last);
        const Digest lastHash = DigestAt(hashes_, last);
        const bool lastPlaceOnDisk = HasPieceSpace(last);
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<uint32_t>(pieceLength_)]);
        DownloaderLog log;
        const std::string folder = host_->GetLogFolder();
        log.Open(folder.empty() ? nullptr : folder.c_str(), "storageinit.log");
        const bool streaming = storage_->IsStreaming();
        for (uint32_t i = 0; i < pieceCount_; ++i) {
            if (stopFlag_ && *stopFlag_) break;
            if (!HasPieceSpace(i)) {
                // Added in rising order, so Place fills the lowest free place first.
                holes_.push_back(i);
                continue;
            }
            if (!checkHashes && !streaming) {
                MarkGot(i, i, false);
                continue;
            }
            if (!storage_->HasExistingData() || !buffer) {
                places_[i] = i;
                continue;
            }
            Pause(kCheckPauseMs);
            const uint32_t length = GetPieceLength(i);
            const int32_t got = ReadPieceInto(i, buffer.get(), 0, length, 0);
            // The buffer is reused, so after a short read it is cleared; otherwise bytes of an
            // earlier place would be hashed as this one's.
            if (got != static_cast<int32_t>(length)) std::memset(buffer.get(), 0, length);
            Hash::SHA1::Context context;
            Hash::SHA1::Init(context);
            // One pass gives two digests: sp over the first lastLength bytes, s over the whole
            // place. Example: with 262144 bytes and a last piece of 100000, sp covers bytes 0 to
            // 99999. The context is copied because Final ends it.
            const uint32_t head = std::min(lastLength, length);
            Hash::SHA1::Update(context, buffer.get(), head);
            Hash::SHA1::Context headContext = context;
            Digest sp, s;
            Hash::SHA1::Final(headContext, sp.data());
            Hash::SHA1::Update(context, buffer.get() + head, length - head);
            Hash::SHA1::Final(context, s.data());
            const Digest own = DigestAt(hashes_, i);
            auto target = targets.find(s);
            const bool usable = target != targets.end() && !target->second.empty() &&
                                GetPieceLength(target->second.back()) == length;
            log.Write(std::to_string(i) + "\t" + HexText(own.data(), 20) + " " + HexText(s.data(), 20) + " " +
                      HexText(sp.data(), 20));
            if (s == own) {
                MarkGot(i, i, checkHashes);
            } else if (usable) {
                // Piece t stays at place i for now; if it is still there when piece i arrives,
                // Place moves it away.
                const uint32_t t = target->second.back();
                target->second.pop_back();
                MarkGot(t, i, checkHashes);
            } else if (!have_.Test(last) && sp == lastHash && (i == last || !lastPlaceOnDisk)) {
                // The shorter last piece at the start of a full-length place, found by sp. If its
                // own place is on disk, only that place counts.
                MarkGot(last, i, checkHashes);
            } else {
                places_[i] = i;
            }
            Publish(true);
        }
    }
    // Also reached when the meta data was loaded; with everything had, no arrival will call
    // Complete.
    if (amountLeft_ == 0) {
        Publish(true);
        storage_->MakeComplete();
        host_->MarkFinished();
        host_->OnDownloadCompleted();
    }
}

// Returns false when the re-check lost pieces; amountLeft_ is then above 0 again and a later last
// piece calls this once more.
bool StorageWrapper::Complete()
{
    const bool streaming = storage_->IsStreaming();
    if (recheckPending_ && !streaming) {
        if (stats_) stats_->rechecks += 1;
        host_->SetState(kStateRechecking);
        host_->SetCheckProgress(0);
        // Progress is reported about ten times, or every 50 pieces in large downloads: 200 pieces
        // give step 20, 1000 give 50. The lower bound of 1 keeps i % step from dividing by zero
        // with fewer than 10 pieces.
        const uint32_t step = std::max<uint32_t>(1, std::min<uint32_t>(pieceCount_ / 10, 50));
        std::string data;
        for (uint32_t i = 0; i < pieceCount_; ++i) {
            if (i % step == 0) {
                host_->SetCheckProgress(
                    static_cast<uint32_t>(static_cast<float>(i) / static_cast<float>(pieceCount_) * 100.0f));
                host_->ReportStatus();
                Thread::Sleep(background_ ? kRecheckPauseMs : kRecheckPauseForegroundMs);
            }
            if (wasChecked_[i]) continue;
            const uint32_t place = places_.count(i) ? places_[i] : i;
            data = ReadPiece(place, 0, GetPieceLength(i), 0);
            uint8_t digest[20];
            Hash::SHA1::Compute(digest, data.data(), data.size());
            if (!data.empty() && data.size() == GetPieceLength(i) &&
                std::memcmp(digest, hashes_ + std::size_t(i) * 20, 20) == 0) {
                wasChecked_[i] = true;
                continue;
            }
            host_->AddCondition(kConditionBroken);
            LosePiece(i, false, false);
            Publish(false);
        }
        // LosePiece may have set this flag again during the loop. It can be cleared, as each piece
        // is now verified or lost, and a lost one is hashed when it arrives.
        recheckPending_ = false;
        if (amountLeft_ != 0) {
            endgame_ = false;
            return false;
        }
        host_->RemoveCondition(kConditionBroken);
        host_->SetCheckProgress(100);
        host_->ReportStatus();
    }
    storage_->MakeComplete();
    host_->OnDownloadCompleted();
    host_->MarkFinished();
    return true;
}

}  // namespace Corvalde::Downloader
