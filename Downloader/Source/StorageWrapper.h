// Pieces over the torrent's byte space: which pieces the download has, where
// each one's data lies, which blocks are still to request, and the SHA-1
// verification of every piece.
//
// 1. A piece that arrives takes the first free place (hole); pieces move to
//    their own place when that place is needed. At completion every piece
//    sits at its own place.
// 2. Every offset is place * pieceLength + begin in 64 bits.
// 3. Indices, blocks and upload ranges from outside (peers, HTTP servers,
//    the streaming layer) are checked before anything is read or written; a
//    peer block must be one that was handed out for that piece.
// 4. Blocks assemble in pool buffers of max(262144, pieceLength) bytes, so a
//    piece is written and verified in one go, then read back and hashed.
// 5. The meta data (where pieces lie, which are had) travels as the
//    storage's trailer, built and parsed in memory; a trailer is applied only
//    after every field, size, index and its CRC have been checked.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bitfield.h"
#include "Corvalde/Sys/File.h"
#include "StorageWrapperHost.h"

namespace Corvalde::Downloader {

class CReportParameter;
class TorrentStorage;

struct BadPieceRecord {
    std::array<uint8_t, 20> digest{};  // SHA-1 of the last bad copy from an HTTP server
    int32_t httpCount = 0;
    int32_t brokenCount = 0;
    uint32_t retryAtMs = 0;
};

struct BlockRequest {
    uint32_t begin = 0;
    uint32_t length = 0;
    bool operator==(const BlockRequest&) const = default;
};

enum : uint32_t { kSourcePeer = 0, kSourceHttp = 1, kSourceStreaming = 2 };
enum : uint32_t { kConditionBadHttp = 5, kConditionBroken = 10 };
enum : uint32_t { kStateChecking = 2, kStateDownloading = 3, kStateComplete = 4, kStateRechecking = 6 };

// The 256-byte header of the meta data.
constexpr uint32_t kMetaHeaderSize = 256;

class StorageWrapper {
public:
    StorageWrapper();
    ~StorageWrapper();
    StorageWrapper(const StorageWrapper&) = delete;
    StorageWrapper& operator=(const StorageWrapper&) = delete;

    // hashes: 20 bytes per piece, kept (not copied) while the wrapper lives.
    void Initialize(StorageWrapperHost* host, TorrentStorage* storage, uint32_t requestSize, const uint8_t* hashes,
                    uint32_t pieceCount, int32_t pieceLength, uint32_t wrapperParameter, bool checkHashes,
                    const volatile uint8_t* stopFlag, bool background, bool metaDataEnabled, CReportParameter* stats);

    uint32_t GetPieceCount() const { return pieceCount_; }
    // 0 for an index beyond the pieces.
    uint32_t GetPieceLength(uint32_t i) const;
    uint64_t GetAmountLeft() const { return amountLeft_; }
    uint64_t GetAmountInactive() const { return amountInactive_; }
    uint64_t GetTotalLength() const { return totalLength_; }
    bool HavePiece(uint32_t i) const { return have_.Test(i); }
    bool HasAnything() const { return amountLeft_ < totalLength_; }
    bool IsEndgame() const { return endgame_; }
    std::string GetHaveBitfield() const { return have_.Packed(); }
    const Bitfield& GetHave() const { return have_; }
    bool HasIOError() const { return ioError_; }
    bool NeedsRestart() const { return restartRequested_; }
    void ClearRestart() { restartRequested_ = false; }
    void SetBackground(bool background) { background_ = background; }
    bool IsPieceActive(uint32_t i) const { return i < pieceCount_ && numActive_[i] > 0; }
    bool HasPieceSpace(uint32_t i) const;
    bool WasChecked(uint32_t i) const { return i < pieceCount_ && wasChecked_[i]; }
    bool MetaDataLoaded() const { return metaDataLoaded_; }
    bool IsMetaDataEnabled() const { return metaDataEnabled_; }
    const std::map<uint32_t, uint32_t>& GetPlaces() const { return places_; }
    const std::deque<uint32_t>& GetHoles() const { return holes_; }
    const BadPieceRecord& GetBadRecord(uint32_t i) const { return badRecords_[i]; }
    uint32_t GetFailCount(uint32_t i) const { return static_cast<uint32_t>(failCount_[i]); }

    // length 0 reads the whole piece whose index equals the place.
    std::string ReadPiece(uint32_t place, uint64_t offset, uint32_t length, uint32_t readFlags);
    int32_t ReadPieceInto(uint32_t place, uint8_t* buffer, uint64_t offset, uint32_t length, uint32_t readFlags);

    // {0, 0} for an index beyond the pieces or a piece with nothing to request.
    BlockRequest NewRequest(uint32_t i);
    // False (nothing changed) unless the block is out for piece i.
    bool RequestLost(uint32_t i, uint32_t begin, uint32_t length);
    bool HasInactiveRequests(uint32_t i) const;
    uint32_t CountInactiveRequests(uint32_t i) const;

    // Who delivers the piece being handled (kSource...).
    void SetSource(uint32_t source) { source_ = source; }
    bool PieceCameIn(uint32_t i, uint32_t begin, const uint8_t* data, uint32_t length, bool alreadyStored);

    bool GetPiece(uint32_t i, uint32_t begin, uint32_t length, uint8_t* buffer);
    bool IsHttpAllowed(uint32_t i) const;
    std::vector<uint32_t> FilePieces(File::Handle handle, uint64_t offset, uint64_t length) const;

    bool SaveMetaData();
    bool LoadMetaData();

private:
    // Blocks still to request, first come first: taken from the front,
    // returned at the back. A vector with a read position, because a
    // download holds one per piece and most are never built.
    struct PendingBlocks {
        std::vector<BlockRequest> list;
        uint32_t head = 0;
        bool unbuilt = true;  // the {1, 0} marker: the list is not built yet

        bool Empty() const { return head == list.size(); }
        std::size_t Size() const { return list.size() - head; }
        void Clear()
        {
            list.clear();
            head = 0;
        }
        BlockRequest TakeFront()
        {
            const BlockRequest block = list[head++];
            // Taken entries go once they are half the list, so that blocks
            // lost and requested again do not grow it without end.
            if (head == list.size()) {
                Clear();
            } else if (head >= 16 && head * 2 >= list.size()) {
                list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            return block;
        }
    };

    uint64_t PlaceOffset(uint32_t place, uint64_t begin) const { return uint64_t(place) * uint64_t(pieceLength_) + begin; }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Pause(uint32_t milliseconds) const;
    float Percent() const;
    void Publish(bool withCallback);
    void MarkGot(uint32_t i, uint32_t place, bool checked);
    // MarkGot for a piece whose place is already set.
    void MarkHave(uint32_t i, bool checked);
    void ResetPending(uint32_t i);
    bool DigestOf(uint32_t place, uint32_t length, uint32_t readFlags, uint8_t* digest);
    bool IsHole(uint32_t place) const;
    bool FindPieceAt(uint32_t place, uint32_t& piece) const;
    // Takes the block off the piece's handed-out list; false when it is not there.
    bool TakeOutstanding(uint32_t i, uint64_t key);

    // Start-up check and completion (StorageWrapperCheck.cpp).
    void Check(bool checkHashes);
    bool Complete();

    // Arrival (StorageWrapperArrival.cpp).
    bool Place(uint32_t i);
    bool Move(uint32_t fromPlace, uint32_t toPlace, uint32_t length);
    bool Store(uint32_t i, uint32_t begin, const uint8_t* data, uint32_t length);
    bool WritePiece(uint32_t i, const uint8_t* data, uint32_t length, uint32_t place);
    void BadPiece(uint32_t i, const uint8_t* digest);
    void BackOff(uint32_t i);
    void ClearBadRecord(uint32_t i);
    void LosePiece(uint32_t i, bool duringDownload, bool streaming);
    uint8_t* AssemblyBuffer(uint32_t i);
    void ReleaseBuffer(uint32_t i);

    StorageWrapperHost* host_ = nullptr;
    TorrentStorage* storage_ = nullptr;
    uint32_t requestSize_ = 0;
    int32_t pieceLength_ = 0;
    uint32_t pieceCount_ = 0;
    uint64_t totalLength_ = 0;
    uint64_t amountInactive_ = 0;
    uint64_t amountLeft_ = 0;
    bool endgame_ = false;
    bool ioError_ = false;
    bool restartRequested_ = false;
    std::vector<int32_t> numActive_;
    Bitfield have_;
    const uint8_t* hashes_ = nullptr;
    std::vector<bool> wasChecked_;
    std::vector<PendingBlocks> inactiveRequests_;
    // Blocks handed out and not answered, per piece: begin << 32 | length.
    // Searched in order: no longer than the piece's blocks (plus endgame
    // repeats), and most pieces have none.
    std::vector<std::vector<uint64_t>> outstanding_;
    std::map<uint32_t, uint32_t> places_;
    std::vector<int32_t> failCount_;
    std::deque<uint32_t> holes_;
    const volatile uint8_t* stopFlag_ = nullptr;
    bool background_ = false;
    bool metaDataEnabled_ = false;
    bool metaDataLoaded_ = false;
    uint32_t openHttpBad_ = 0;
    uint32_t openBroken_ = 0;
    uint32_t httpBadRun_ = 0;
    bool recheckPending_ = false;
    std::vector<BadPieceRecord> badRecords_;
    uint32_t source_ = kSourcePeer;
    CReportParameter* stats_ = nullptr;
    uint32_t wrapperParameter_ = 0;
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> assembling_;
    uint32_t poolBlockSize_ = 262144;
    std::vector<std::unique_ptr<uint8_t[]>> freeBlocks_;
};

}  // namespace Corvalde::Downloader
