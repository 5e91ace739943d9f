// The meta data a download resumes from: a 256-byte header, the compressed
// places and holes, the packed have block, one CRC-32 over them. It is built
// and parsed in memory and travels as the storage's trailer; nothing of it
// is applied until every count, index and the CRC have been checked.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {

namespace {

// Eight 32-bit fields, 4 bytes apart, so the last one ends at byte 180. Saving and loading both go
// through these offsets; moving one makes trailers already written unreadable.
enum : uint32_t {
    kFieldCrc = 148,
    kFieldStamp = 152,
    kFieldPlaces = 156,
    kFieldHoles = 160,
    kFieldHaveLength = 164,
    kFieldPieces = 168,
    kFieldPlacesBytes = 172,
    kFieldHolesBytes = 176,
};

// Stores the low byte first whatever the machine's own order, and needs no alignment: 0x01020304
// becomes 04 03 02 01.
void Put32(uint8_t* at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

// Each byte is widened to unsigned before the shift; a top byte of 128 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t Get32(const uint8_t* at)
{
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

// The four counts as stored, continuing the chain.
uint32_t CrcOfCounts(const uint8_t* header, uint32_t crc)
{
    // This order is part of the format and is not the order of the offsets. The fields must
    // already stand in the header when the function is called.
    for (uint32_t field : {kFieldHaveLength, kFieldPieces, kFieldPlaces, kFieldHoles})
        crc = Hash::CRC32(header + field, 4, crc);
    return crc;
}

// Works on a buffer of the worst-case size, which compress then replaces in size by the length
// really written; the second resize cuts the unused tail.
bool Compress(const std::string& raw, std::string& out)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out.resize(size);
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
        return false;
    out.resize(size);
    return true;
}

// Exactly expected bytes, or false.
bool Uncompress(const uint8_t* data, uint32_t length, uint64_t expected, std::string& out)
{
    if (expected == 0) return false;
    out.resize(expected);
    uLongf size = static_cast<uLongf>(expected);
    // zlib is given the room in size and fails rather than write past it, so a stream that
    // inflates to more than expected is refused here; one that ends early is caught by the
    // comparison below.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, data, length) != Z_OK) return false;
    return size == expected;
}

}  // namespace

// Disabled meta data, a requested restart and a complete download drop the storage's trailer. The
// other false results leave the trailer that is already there in place.
bool StorageWrapper::SaveMetaData()
{
    if (!metaDataEnabled_ || restartRequested_) {
        storage_->SetTrailer(nullptr, 0);
        return false;
    }
    const uint32_t state = host_->GetState();
    if (state == kStateComplete) {
        storage_->SetTrailer(nullptr, 0);
        return false;
    }
    if (state != kStateDownloading) return false;

    uint8_t header[kMetaHeaderSize] = {};
    std::memcpy(header, kMetaMagic.data(), kMetaMagicSize);
    const std::array<uint8_t, 20> infoHash = host_->GetInfoHash();
    std::memcpy(header + kMetaInfoHashOffset, infoHash.data(), infoHash.size());

    // The CRC covers the uncompressed bytes in the order places, holes, have block, counts.
    // LoadMetaData has to chain them in the same order. An empty list adds nothing to the CRC and
    // takes no bytes in the trailer.
    uint32_t crc = 0;
    std::string places, holes;
    if (!places_.empty()) {
        // Eight bytes for each entry, piece first: piece 3 at place 7 becomes 03 00 00 00 07 00 00
        // 00.
        std::string raw(places_.size() * 8, '\0');
        std::size_t at = 0;
        for (const auto& [piece, place] : places_) {
            Put32(reinterpret_cast<uint8_t*>(raw.data()) + at, piece);
            Put32(reinterpret_cast<uint8_t*>(raw.data()) + at + 4, place);
            at += 8;
        }
        crc = Hash::CRC32(raw.data(), raw.size(), crc);
        if (!Compress(raw, places)) return false;
    }
    if (!holes_.empty()) {
        // The holes keep their order in the queue, and loading appends them in that same order.
        std::string raw(holes_.size() * 4, '\0');
        std::size_t at = 0;
        for (uint32_t hole : holes_) {
            Put32(reinterpret_cast<uint8_t*>(raw.data()) + at, hole);
            at += 4;
        }
        crc = Hash::CRC32(raw.data(), raw.size(), crc);
        if (!Compress(raw, holes)) return false;
    }
    // The closing zero byte is counted in the stored have length and in the CRC, which is why the
    // loader expects one byte more than the packed size.
    std::string haveBlock = have_.Packed();
    haveBlock.push_back('\0');
    crc = Hash::CRC32(haveBlock.data(), haveBlock.size(), crc);
    Put32(header + kFieldHaveLength, static_cast<uint32_t>(haveBlock.size()));
    Put32(header + kFieldPieces, have_.Length());
    Put32(header + kFieldPlaces, static_cast<uint32_t>(places_.size()));
    Put32(header + kFieldHoles, static_cast<uint32_t>(holes_.size()));
    Put32(header + kFieldPlacesBytes, static_cast<uint32_t>(places.size()));
    Put32(header + kFieldHolesBytes, static_cast<uint32_t>(holes.size()));
    // The flush comes before the stamp: loading compares the stored stamp with a newly computed
    // one, and a write landing in between could make them differ.
    storage_->FlushAll();
    Put32(header + kFieldStamp, storage_->ComputeStamp());
    Put32(header + kFieldCrc, CrcOfCounts(header, crc));
    host_->SetStatusText("Saving meta data file...\n");

    const uint64_t size = uint64_t(kMetaHeaderSize) + places.size() + holes.size() + haveBlock.size();
    if (size + kTrailerFooterSize > kMaxTrailerSize) return false;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size + kTrailerFooterSize]);
    if (!block) return false;
    uint8_t* at = block.get();
    std::memcpy(at, header, kMetaHeaderSize);
    at += kMetaHeaderSize;
    // Nothing separates the parts, so the loader finds each one only by adding up the byte counts
    // in the header. The order here must match its reading order.
    for (const std::string* part : {&places, &holes, &haveBlock}) {
        std::memcpy(at, part->data(), part->size());
        at += part->size();
    }
    Put32(at, kTrailerMagic);
    // The negative size is the way back from the footer to the first header byte: a size of 300 is
    // stored as -300, or 0xFFFFFED4.
    Put32(at + 4, static_cast<uint32_t>(-static_cast<int32_t>(size)));
    storage_->SetTrailer(std::move(block), static_cast<uint32_t>(size + kTrailerFooterSize));
    return true;
}

// Cheap tests run first: length, magic, info hash and stamp, then the counts, and only then is
// anything inflated. False means that the places, holes and have bits are as they were before the
// call.
bool StorageWrapper::LoadMetaData()
{
    const uint8_t* trailer = storage_->GetTrailer();
    const uint32_t trailerLength = storage_->GetTrailerLength();
    // The minimum length keeps the header reads inside the trailer and the subtraction below from
    // wrapping.
    if (!metaDataEnabled_ || !trailer || trailerLength < kMetaHeaderSize + kTrailerFooterSize) return false;
    const uint64_t length = trailerLength - kTrailerFooterSize;
    const uint8_t* header = trailer;
    // The magic compares as text up to its zero byte; the rest of the 128 bytes is not read.
    if (std::memcmp(header, kMetaMagic.data(), kMetaMagicSize) != 0) return false;
    const std::array<uint8_t, 20> infoHash = host_->GetInfoHash();
    if (std::memcmp(header + kMetaInfoHashOffset, infoHash.data(), 20) != 0) return false;
    if (Get32(header + kFieldStamp) != storage_->ComputeStamp()) return false;

    const uint32_t placeCount = Get32(header + kFieldPlaces);
    const uint32_t holeCount = Get32(header + kFieldHoles);
    const uint32_t haveLength = Get32(header + kFieldHaveLength);
    const uint32_t pieces = Get32(header + kFieldPieces);
    const uint32_t placesBytes = Get32(header + kFieldPlacesBytes);
    const uint32_t holesBytes = Get32(header + kFieldHolesBytes);
    // The have length is thereby at least 1, so the later haveLength - 1 cannot wrap.
    if (pieces != pieceCount_ || uint64_t(haveLength) != Bitfield::PackedSize(pieceCount_) + 1) return false;
    // Bounds the inflated size before it is allocated: with 1000 pieces the places take at most
    // 8000 bytes.
    if (placeCount > pieceCount_ || holeCount > pieceCount_) return false;
    // A count without bytes, or bytes without a count, would leave entries to read from an empty
    // string or data that nobody parses.
    if ((placeCount == 0) != (placesBytes == 0) || (holeCount == 0) != (holesBytes == 0)) return false;
    // Added in 64 bits, so huge part sizes cannot wrap round to a matching sum. Equality also
    // keeps every later step of the read pointer inside the trailer.
    if (uint64_t(kMetaHeaderSize) + placesBytes + holesBytes + haveLength != length) return false;

    // Everything into temporaries first; nothing of the wrapper changes before the CRC matched.
    const uint8_t* at = trailer + kMetaHeaderSize;
    uint32_t crc = 0;
    std::string rawPlaces, rawHoles;
    if (placesBytes != 0) {
        if (!Uncompress(at, placesBytes, uint64_t(placeCount) * 8, rawPlaces)) return false;
        crc = Hash::CRC32(rawPlaces.data(), rawPlaces.size(), crc);
        at += placesBytes;
    }
    if (holesBytes != 0) {
        if (!Uncompress(at, holesBytes, uint64_t(holeCount) * 4, rawHoles)) return false;
        crc = Hash::CRC32(rawHoles.data(), rawHoles.size(), crc);
        at += holesBytes;
    }
    crc = Hash::CRC32(at, haveLength, crc);
    if (CrcOfCounts(header, crc) != Get32(header + kFieldCrc)) return false;
    if (at[haveLength - 1] != 0) return false;
    Bitfield have;
    if (!have.Unpack(at, haveLength - 1, pieces)) return false;

    // One flag per piece and per place: an index or place seen twice, or a
    // hole that is also a place, refuses the trailer.
    std::vector<uint8_t> seenPiece(pieceCount_, 0), usedPlace(pieceCount_, 0);
    std::map<uint32_t, uint32_t> places;
    for (uint32_t k = 0; k < placeCount; ++k) {
        const uint8_t* pair = reinterpret_cast<const uint8_t*>(rawPlaces.data()) + std::size_t(k) * 8;
        const uint32_t piece = Get32(pair), place = Get32(pair + 4);
        if (piece >= pieceCount_ || place >= pieceCount_ || seenPiece[piece] || usedPlace[place]) return false;
        // A piece sits only at a place long enough for it.
        if (GetPieceLength(place) < GetPieceLength(piece)) return false;
        seenPiece[piece] = usedPlace[place] = 1;
        places.emplace_hint(places.end(), piece, place);  // saved in increasing piece order
    }
    std::deque<uint32_t> holes;
    for (uint32_t k = 0; k < holeCount; ++k) {
        const uint32_t hole = Get32(reinterpret_cast<const uint8_t*>(rawHoles.data()) + std::size_t(k) * 4);
        if (hole >= pieceCount_ || usedPlace[hole]) return false;
        usedPlace[hole] = 1;
        holes.push_back(hole);
    }
    // Each piece we have needs a place. The reverse is allowed: a place may belong to a piece
    // whose have bit is not set.
    for (uint32_t i = 0; i < pieceCount_; ++i)
        if (have.Test(i) && !seenPiece[i]) return false;

    // No step from here on returns false, so the wrapper is not left half loaded by a refusal.
    places_ = std::move(places);
    holes_ = std::move(holes);
    // Reports about every fifth: 12 pieces give a step of 2 and six reports. Below five pieces the
    // step is 0 and each piece reports, which also avoids a modulo by zero.
    const uint32_t step = pieces / 5;
    for (uint32_t i = 0; i < pieces; ++i) {
        if (have.Test(i)) {
            // The bitfield is not assigned as a whole; each bit goes through MarkHave, and the
            // progress is published after each one.
            MarkHave(i, false);
            host_->PublishProgress(amountLeft_, Percent(), false);
        }
        if (step == 0 || (i + 1) % step == 0) host_->ReportStatus();
    }
    host_->ReportStatus();
    host_->SetStatusText("Loading meta data file...\n");
    return true;
}

}  // namespace Corvalde::Downloader
