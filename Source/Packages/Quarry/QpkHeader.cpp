// Archive header and user-data block: decoding, the table extents check and
// the search for the header inside a container.
//
// 1. Candidates lie at multiples of 512; one is examined only when its 44
//    bytes lie inside the container.
// 2. A user-data block moves the search to the header it points at. One
//    whose header offset is below 12 would point into itself (0 points back
//    at the block), so it is taken as no user-data block at all.
// 3. The user data belongs to the header its block points at; a candidate
//    found any other way has none.
// 4. With "last archive", every valid header is remembered and the search
//    goes on after that archive's end; the last one found wins.
#include <algorithm>
#include <cstring>

#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

ArchiveHeader DecodeHeader(const uint8_t* b, std::size_t size)
{
    uint8_t bytes[kHeaderSizeV1] = {};
    std::memcpy(bytes, b, std::min<std::size_t>(size, kHeaderSizeV1));
    ArchiveHeader h{};
    h.magic = ReadLE32(bytes);
    h.headerSize = ReadLE32(bytes + 4);
    h.archiveSize = ReadLE32(bytes + 8);
    h.formatVersion = ReadLE16(bytes + 12);
    h.sectorShift = ReadLE16(bytes + 14);
    h.hashTablePos = ReadLE32(bytes + 16);
    h.blockTablePos = ReadLE32(bytes + 20);
    h.hashTableCount = ReadLE32(bytes + 24);
    h.blockTableCount = ReadLE32(bytes + 28);
    if (h.formatVersion != 0) {
        h.extBlockTablePos = ReadLE64(bytes + 32);
        h.hashTablePosHigh = ReadLE16(bytes + 40);
        h.blockTablePosHigh = ReadLE16(bytes + 42);
    }
    return h;
}

void EncodeHeader(const ArchiveHeader& h, uint8_t out[kHeaderSizeV1])
{
    WriteLE32(out, h.magic);
    WriteLE32(out + 4, h.headerSize);
    WriteLE32(out + 8, h.archiveSize);
    WriteLE16(out + 12, h.formatVersion);
    WriteLE16(out + 14, h.sectorShift);
    WriteLE32(out + 16, h.hashTablePos);
    WriteLE32(out + 20, h.blockTablePos);
    WriteLE32(out + 24, h.hashTableCount);
    WriteLE32(out + 28, h.blockTableCount);
    WriteLE64(out + 32, h.extBlockTablePos);
    WriteLE16(out + 40, h.hashTablePosHigh);
    WriteLE16(out + 42, h.blockTablePosHigh);
}

bool HeaderSizeIsValid(const ArchiveHeader& h)
{
    if (h.magic != kHeaderMagic) return false;
    if (h.formatVersion == 0) return h.headerSize == kHeaderSizeV0;
    if (h.formatVersion == 1) return h.headerSize == kHeaderSizeV1;
    return h.headerSize >= kHeaderSizeV1;
}

uint64_t CheckTableExtents(const ArchiveHeader& h, uint64_t avail)
{
    const uint64_t H = h.HashTablePosition();
    const uint64_t B = h.BlockTablePosition();
    const uint64_t X = h.extBlockTablePos;
    const uint64_t hc = h.hashTableCount;
    const uint64_t bc = h.blockTableCount;
    if (H == 0 || H > avail) return 0;
    if (B < H || B > H + 16 * hc) return 0;
    if (B > avail) return 0;
    // X is 64 bits wide on disk; keep the sums below from wrapping.
    if (X > avail) return 0;
    if (X != 0 && (X < B || X > B + 16 * bc)) return 0;
    if (X + 2 * bc > avail) return 0;
    return std::min(avail, std::max(B + 16 * bc, X + 2 * bc));
}

bool MemorySource::ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read)
{
    read = 0;
    if (position >= size_) return true;
    read = uint32_t(std::min<uint64_t>(count, size_ - position));
    std::memcpy(buffer, data_ + position, read);
    return true;
}

SearchResult FindArchiveHeader(ByteSource& source, uint32_t openFlags, HeaderLocation& out)
{
    const uint64_t size = source.Size();
    const bool atStartOnly = HasAny(openFlags, ArchiveOpenFlags::HeaderAtStart);
    const bool takeLast = HasAny(openFlags, ArchiveOpenFlags::LastArchive);
    bool remembered = false;

    uint8_t window[kSearchWindow];
    uint64_t windowPos = 0;
    uint32_t windowLength = 0;

    uint64_t pendingUserDataPos = 0;
    uint32_t pendingUserDataSize = 0;
    uint64_t candidate = 0;
    while (candidate <= size && size - candidate >= kHeaderSizeV1) {
        if (candidate < windowPos || candidate + kHeaderSizeV1 > windowPos + windowLength) {
            uint32_t want = uint32_t(std::min<uint64_t>(kSearchWindow, size - candidate));
            if (!source.ReadAt(candidate, window, want, windowLength)) return SearchResult::ReadError;
            windowPos = candidate;
            if (windowLength < kHeaderSizeV1) break;  // the container ends sooner than it said
        }
        const uint8_t* at = window + (candidate - windowPos);
        const uint64_t userDataPos = pendingUserDataPos;
        const uint32_t userDataSize = pendingUserDataSize;
        pendingUserDataPos = 0;
        pendingUserDataSize = 0;

        const uint32_t magic = ReadLE32(at);
        if (magic == kUserDataMagic) {
            uint32_t headerOffset = ReadLE32(at + 8);
            if (headerOffset >= kUserDataBlockSize) {
                pendingUserDataPos = candidate + kUserDataBlockSize;
                pendingUserDataSize = ReadLE32(at + 4);
                candidate += headerOffset;
                continue;
            }
        } else if (magic == kHeaderMagic) {
            ArchiveHeader header = DecodeHeader(at, kHeaderSizeV1);
            uint64_t length = HeaderSizeIsValid(header) ? CheckTableExtents(header, size - candidate) : 0;
            if (length > 0) {
                out.header = header;
                out.archiveStart = candidate;
                out.archiveEnd = candidate + length;
                out.userDataPos = userDataPos;
                out.userDataSize = userDataSize;
                if (!takeLast) return SearchResult::Found;
                remembered = true;
                uint64_t next = (out.archiveEnd + kSearchStep - 1) / kSearchStep * kSearchStep;
                candidate = std::max(next, candidate + kSearchStep);
                continue;
            }
        }
        if (atStartOnly && !remembered) return SearchResult::NotArchive;
        candidate += kSearchStep;
    }
    return remembered ? SearchResult::Found : SearchResult::NotArchive;
}

}  // namespace Corvalde::Quarry
