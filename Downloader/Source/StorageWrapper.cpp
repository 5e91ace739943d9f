/*
 * Keeps the books of a download's pieces: blocks still to request, blocks handed out, pieces held
 * and the place where each lies in storage. NewRequest moves a block from the inactive list to the
 * outstanding one, RequestLost moves it back, and MarkHave closes a piece. amountLeft_ counts
 * bytes of pieces not yet held, amountInactive_ those of them not handed out, so these methods
 * must change lists and amounts together. GetPiece serves held pieces and checks a piece's hash
 * before its first use.
 */
#include "StorageWrapper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "DownloaderLog.h"
#include "StorageWrapperCounters.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {

namespace {

constexpr const char* kDownloaderLogFile = "Downloader.log";

// Begin fills the high 32 bits and length the low ones, so a block matches only with both equal:
// 16384+16384 becomes 0x0000400000004000.
uint64_t BlockKey(uint32_t begin, uint32_t length) { return (uint64_t(begin) << 32) | length; }

}  // namespace

PieceSourceCounters& GetPieceSourceCounters()
{
    // One set for the whole process, so the destructor's summary covers the other wrappers' pieces
    // too.
    static PieceSourceCounters counters;
    return counters;
}

StorageWrapper::StorageWrapper() = default;

StorageWrapper::~StorageWrapper()
{
    for (auto& [piece, block] : assembling_) freeBlocks_.push_back(std::move(block));
    assembling_.clear();
    // Log uses host_ unchecked, so a wrapper that has no host must not reach it.
    if (host_ && DownloaderLogConfig::Get().GetLevel() != 0) {
        const PieceSourceCounters& counters = GetPieceSourceCounters();
        const std::string summary = "\n<Summary about downloading>\nFrom Streaming: " +
                                    std::to_string(counters.streaming.load()) +
                                    ", From P2P: " + std::to_string(counters.peer.load()) +
                                    ", From HttpDirect: " + std::to_string(counters.http.load());
        Log("%s\n", summary.c_str());
    }
}

void StorageWrapper::Log(const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    // Longer lines are cut to 1023 characters and a terminator.
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    host_->WriteLog(0, kDownloaderLogFile, line);
}

void StorageWrapper::Pause(uint32_t milliseconds) const
{
    if (background_) Thread::Sleep(milliseconds);
}

uint32_t StorageWrapper::GetPieceLength(uint32_t i) const
{
    if (i >= pieceCount_) return 0;
    if (i + 1 < pieceCount_) return static_cast<uint32_t>(pieceLength_);
    // The last piece takes what remains: 1000 bytes in 4 pieces of 300 leave 100. The product is
    // formed in 64 bits, as it can pass 4 GiB.
    return static_cast<uint32_t>(totalLength_ - uint64_t(pieceCount_ - 1) * uint64_t(pieceLength_));
}

bool StorageWrapper::HasPieceSpace(uint32_t i) const
{
    return i < pieceCount_ && storage_->IsRangeOnDisk(PlaceOffset(i, 0), GetPieceLength(i));
}

float StorageWrapper::Percent() const
{
    // An empty download counts as complete, which also avoids a division by 0.
    if (totalLength_ == 0) return 100.0f;
    return (1.0f - static_cast<float>(amountLeft_) / static_cast<float>(totalLength_)) * 100.0f;
}

void StorageWrapper::Publish(bool withCallback) { host_->PublishProgress(amountLeft_, Percent(), withCallback); }

void StorageWrapper::MarkGot(uint32_t i, uint32_t place, bool checked)
{
    places_[i] = place;
    MarkHave(i, checked);
}

// Call once for a piece, when amountInactive_ includes its full length again: NewRequest has
// already taken off each block it handed out, and the whole length is subtracted here. An empty
// list with unbuilt false then means nothing is left to request.
void StorageWrapper::MarkHave(uint32_t i, bool checked)
{
    have_.Set(i);
    host_->AppendChangedPiece(i);
    const uint32_t length = GetPieceLength(i);
    amountLeft_ -= length;
    amountInactive_ -= length;
    inactiveRequests_[i].unbuilt = false;
    inactiveRequests_[i].Clear();
    // The swap releases the memory, where the clear in ResetPending keeps the capacity for the
    // piece's next round.
    std::vector<uint64_t>().swap(outstanding_[i]);
    wasChecked_[i] = checked;
    host_->SetAmountLeft(amountLeft_);
}

// Makes NewRequest split the piece afresh. The byte amounts and numActive_ are untouched and
// remain the caller's to correct.
void StorageWrapper::ResetPending(uint32_t i)
{
    inactiveRequests_[i].unbuilt = true;
    inactiveRequests_[i].Clear();
    outstanding_[i].clear();
}

int32_t StorageWrapper::ReadPieceInto(uint32_t place, uint8_t* buffer, uint64_t offset, uint32_t length,
                                      uint32_t readFlags)
{
    // Length 0 means the whole piece, measured by the place and not by the piece stored there; the
    // last place may be shorter. A place out of range gives -1.
    if (length == 0) length = GetPieceLength(place);
    if (length == 0) return -1;
    return storage_->Read(PlaceOffset(place, offset), buffer, length, readFlags);
}

std::string StorageWrapper::ReadPiece(uint32_t place, uint64_t offset, uint32_t length, uint32_t readFlags)
{
    if (length == 0) length = GetPieceLength(place);
    std::string data(length, '\0');
    if (length == 0) return data;
    const int32_t got = ReadPieceInto(place, reinterpret_cast<uint8_t*>(data.data()), offset, length, readFlags);
    // A short read gives a shorter string and a failed one an empty string, so callers compare the
    // size with what they asked for.
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

bool StorageWrapper::DigestOf(uint32_t place, uint32_t length, uint32_t readFlags, uint8_t* digest)
{
    std::string data = ReadPiece(place, 0, length, readFlags);
    if (data.size() != length) return false;
    Hash::SHA1::Compute(digest, data.data(), data.size());
    return true;
}

bool StorageWrapper::IsHole(uint32_t place) const
{
    for (uint32_t hole : holes_)
        if (hole == place) return true;
    return false;
}

bool StorageWrapper::FindPieceAt(uint32_t place, uint32_t& piece) const
{
    // Searches the map backwards by value, in linear time; piece is left alone when nothing lies
    // at the place.
    for (const auto& [index, at] : places_)
        if (at == place) {
            piece = index;
            return true;
        }
    return false;
}

bool StorageWrapper::TakeOutstanding(uint32_t i, uint64_t key)
{
    std::vector<uint64_t>& out = outstanding_[i];
    // The last key fills the gap, which is cheap and allowed because the order of outstanding
    // blocks carries no meaning.
    auto found = std::find(out.begin(), out.end(), key);
    if (found == out.end()) return false;
    *found = out.back();
    out.pop_back();
    return true;
}

BlockRequest StorageWrapper::NewRequest(uint32_t i)
{
    if (i >= pieceCount_) return {};
    PendingBlocks& pending = inactiveRequests_[i];
    if (pending.unbuilt) {
        const uint32_t length = GetPieceLength(i);
        uint32_t x = 0;
        // A 40000-byte piece in requests of 16384 gives blocks at 0, 16384 and 32768, the last of
        // 7232 bytes. The strict comparison keeps an exact multiple from ending in an empty block.
        // requestSize_ must not be 0, or the loop would not end.
        while (uint64_t(x) + requestSize_ < length) {
            pending.list.push_back({x, requestSize_});
            x += requestSize_;
        }
        pending.list.push_back({x, length - x});
        pending.unbuilt = false;
    }
    if (pending.Empty()) return {};
    numActive_[i] += 1;
    const BlockRequest block = pending.TakeFront();
    outstanding_[i].push_back(BlockKey(block.begin, block.length));
    amountInactive_ -= block.length;
    // Endgame starts when the last inactive byte is handed out; RequestLost raises the amount
    // again without ending it.
    if (!endgame_ && amountInactive_ == 0) endgame_ = true;
    return block;
}

bool StorageWrapper::RequestLost(uint32_t i, uint32_t begin, uint32_t length)
{
    if (i >= pieceCount_) {
        Log("RequestLost: piece %u is beyond the %u pieces\n", i, pieceCount_);
        return false;
    }
    // The exact begin and length must be outstanding. Otherwise a block reported lost twice would
    // be listed and counted twice.
    if (!TakeOutstanding(i, BlockKey(begin, length))) {
        Log("RequestLost: block %u+%u of piece %u was not handed out\n", begin, length, i);
        return false;
    }
    inactiveRequests_[i].list.push_back({begin, length});
    amountInactive_ += length;
    numActive_[i] -= 1;
    return true;
}

bool StorageWrapper::HasInactiveRequests(uint32_t i) const
{
    return i < pieceCount_ && (inactiveRequests_[i].unbuilt || !inactiveRequests_[i].Empty());
}

uint32_t StorageWrapper::CountInactiveRequests(uint32_t i) const
{
    if (i >= pieceCount_) return 0;
    // A piece not yet split answers 100 whatever its size, so the result is not an exact block
    // count.
    if (inactiveRequests_[i].unbuilt) return 100;
    return static_cast<uint32_t>(inactiveRequests_[i].Size());
}

bool StorageWrapper::GetPiece(uint32_t i, uint32_t begin, uint32_t length, uint8_t* buffer)
{
    // 64-bit bounds: begin + length must not wrap past the piece, and a
    // length of 0 (the internal "whole piece") is never a peer's.
    if (i >= pieceCount_ || !have_.Test(i) || length == 0) return false;
    const uint64_t pieceLength = GetPieceLength(i);
    if (begin > pieceLength || length > pieceLength - begin) return false;
    // Looked up with count first, because operator[] would insert an entry for a piece that has
    // none; such a piece lies at its own index.
    const uint32_t place = places_.count(i) ? places_[i] : i;
    // The first request reads and hashes the whole piece, even for a few bytes; later ones read
    // just their range. A mismatch or short read gives the piece up and leaves the buffer
    // unwritten.
    if (!wasChecked_[i]) {
        std::string data = ReadPiece(place, 0, static_cast<uint32_t>(pieceLength), 0);
        uint8_t digest[Hash::SHA1::kDigestSize];
        Hash::SHA1::Compute(digest, data.data(), data.size());
        if (data.size() == pieceLength && std::memcmp(digest, hashes_ + size_t(i) * 20, 20) == 0) {
            wasChecked_[i] = true;
            std::memcpy(buffer, data.data() + begin, length);
            return true;
        }
        host_->AddCondition(kConditionBroken);
        LosePiece(i, false, storage_->IsStreaming());
        return false;
    }
    return storage_->Read(PlaceOffset(place, begin), buffer, length, 0x8002) == static_cast<int32_t>(length);
}

bool StorageWrapper::IsHttpAllowed(uint32_t i) const
{
    if (i >= pieceCount_) return false;
    const BadPieceRecord& record = badRecords_[i];
    // The signed difference survives a wrap of the millisecond counter: now 5 and retry at
    // 0xFFFFFFF0 give 21, so the time has come. It holds while the two are less than 2^31 ms
    // apart.
    return record.httpCount <= 0 || static_cast<int32_t>(Time::GetMilliseconds() - record.retryAtMs) >= 0;
}

std::vector<uint32_t> StorageWrapper::FilePieces(File::Handle handle, uint64_t offset, uint64_t length) const
{
    std::vector<uint32_t> pieces;
    uint64_t torrentOffset = 0;
    if (length == 0 || pieceLength_ <= 0 || !storage_->FindFileOffset(handle, offset, torrentOffset)) return pieces;
    if (torrentOffset >= totalLength_) return pieces;
    // The last byte, not the end: with pieces of 100, offset 150 and length 50 stop at byte 199,
    // piece 1, where the end 200 would add piece 2.
    const uint64_t last = std::min(torrentOffset + length, totalLength_) - 1;
    for (uint64_t p = torrentOffset / uint64_t(pieceLength_); p <= last / uint64_t(pieceLength_); ++p)
        pieces.push_back(static_cast<uint32_t>(p));
    return pieces;
}

}  // namespace Corvalde::Downloader
