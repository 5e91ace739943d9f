// Hash and block tables: the hash-table walk, and decoding stored tables.
//
// 1. A table is stored plain (enciphered only) when its stored length is
//    exactly count * 16 bytes; otherwise it is enciphered as a whole and then
//    compressed by the sector compressor.
// 2. Hash entries point at a block below the block count or at nothing; a
//    stored "deleted" mark exists only in memory, so reading one is damage.
// 3. The walk wraps with the mask, so the table size must be a power of two;
//    the callers refuse other sizes before they get here.
#include <cstring>

#include "Quarry/QFile.h"
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

// Turns stored table bytes into hash entries and block records, and probes the hash entries by
// name. DecodeTableImage yields plain bytes, the entry decoders fill vectors from them, and
// ApplyExtendedBlockTable then adds the high position bits, so it must follow DecodeBlockRecords.
// A name starts at its Index hash masked by count - 1; two more hashes, the locale and the
// platform settle a match. The walk ends at a free slot but steps over deleted ones, a difference
// RemoveHashEntry has to preserve.
int64_t FindHashEntry(const HashEntry* table, uint32_t count, const char* name, std::size_t length,
                      uint16_t locale, uint8_t platform)
{
    if (count == 0) return -1;
    const uint32_t mask = count - 1;
    const uint32_t start = HashName(name, length, NameHash::Index) & mask;
    const uint32_t checkA = HashName(name, length, NameHash::CheckA);
    const uint32_t checkB = HashName(name, length, NameHash::CheckB);
    uint32_t slot = start;
    do {
        const HashEntry& e = table[slot];
        if (e.blockIndex == kHashFree) return -1;
        if (e.checkA == checkA && e.checkB == checkB && e.blockIndex != kHashDeleted && e.locale == locale &&
            e.platform == platform)
            return slot;
        slot = (slot + 1) & mask;
    } while (slot != start);
    return -1;
}

// Takes the first free or deleted slot from the name's start, wrapping from slot 7 to 0 in a table
// of 8. It does not look for an existing entry, so a repeated name gets a second slot. Returns -1
// when the table is full or empty-sized.
int64_t InsertHashEntry(HashEntry* table, uint32_t count, const char* name, std::size_t length,
                        uint32_t blockIndex, uint16_t locale, uint8_t platform)
{
    if (count == 0) return -1;
    const uint32_t mask = count - 1;
    const uint32_t start = HashName(name, length, NameHash::Index) & mask;
    uint32_t slot = start;
    do {
        HashEntry& e = table[slot];
        if (e.blockIndex == kHashFree || e.blockIndex == kHashDeleted) {
            e.checkA = HashName(name, length, NameHash::CheckA);
            e.checkB = HashName(name, length, NameHash::CheckB);
            e.locale = locale;
            e.platform = platform;
            e.reserved = 0;
            e.blockIndex = blockIndex;
            return slot;
        }
        slot = (slot + 1) & mask;
    } while (slot != start);
    return -1;
}

void RemoveHashEntry(HashEntry* table, uint32_t count, uint32_t slot)
{
    if (count == 0 || slot >= count) return;
    const HashEntry& next = table[(slot + 1) & (count - 1)];
    // A slot may become free only when its neighbour is free, as no probe chain then runs on past
    // it. Otherwise a free mark would hide names stored further along.
    table[slot].blockIndex = next.blockIndex != kHashFree ? kHashDeleted : kHashFree;
}

TableImage HashTableImage(const HeaderLocation& at)
{
    const uint64_t H = at.header.HashTablePosition();
    const uint64_t B = at.header.BlockTablePosition();
    // The stored length is the gap between the tables: 44 and 1068 give 1024 bytes, a plain table
    // of 64 entries.
    return {at.archiveStart + H, uint32_t(B - H)};
}

TableImage BlockTableImage(const HeaderLocation& at)
{
    const uint64_t B = at.header.BlockTablePosition();
    const uint64_t X = at.header.extBlockTablePos;
    // The extended table's position is relative to the archive, while archiveEnd is absolute,
    // hence the subtraction.
    const uint64_t end = X != 0 ? X : at.archiveEnd - at.archiveStart;
    return {at.archiveStart + B, end > B ? end - B : 0};
}

// Works in place: stored is deciphered, and a plain table is swapped into out, so the caller must
// not use stored afterwards.
bool DecodeTableImage(Bytes& stored, uint32_t count, uint32_t key, const TableDecompressor& decompress,
                      Bytes& out, bool& compressed)
{
    const uint64_t expected = uint64_t(count) * sizeof(HashEntry);
    compressed = false;
    // Checked first, so that an oversized count never reaches the allocation.
    if (expected > uint64_t(kMaxTableEntries) * sizeof(HashEntry)) return false;
    DecipherBytes(stored.data(), stored.size(), key);
    if (stored.size() == expected) {
        out.swap(stored);
        return true;
    }
    compressed = true;
    if (!decompress || stored.size() > UINT32_MAX) return false;
    if (!TryResize(out, std::size_t(expected))) return false;
    return decompress(out.data(), uint32_t(expected), stored.data(), uint32_t(stored.size()));
}

bool DecodeHashEntries(const Bytes& image, uint32_t count, uint32_t blockCount, TableVector<HashEntry>& out)
{
    if (image.size() < uint64_t(count) * sizeof(HashEntry)) return false;
    if (!TryResize(out, count)) return false;
    const uint8_t* p = image.data();
    for (uint32_t i = 0; i < count; ++i, p += 16) {
        HashEntry& e = out[i];
        e.checkA = ReadLE32(p);
        e.checkB = ReadLE32(p + 4);
        e.locale = ReadLE16(p + 8);
        e.platform = p[10];
        e.reserved = 0;
        e.blockIndex = ReadLE32(p + 12);
        // On this failure out is already resized and partly filled, so its contents must not be
        // used.
        if (e.blockIndex != kHashFree && e.blockIndex >= blockCount) return false;
    }
    return true;
}

bool DecodeBlockRecords(const Bytes& image, uint32_t count, uint64_t archiveStart, TableVector<BlockRecord>& out)
{
    if (image.size() < uint64_t(count) * 16) return false;
    if (!TryResize(out, count)) return false;
    const uint8_t* p = image.data();
    for (uint32_t i = 0; i < count; ++i, p += 16) {
        BlockRecord& r = out[i];
        // Clears the fields that the 16 stored bytes do not carry, such as crc32.
        std::memset(&r, 0, sizeof r);
        // Makes the position absolute: 32 in an archive starting at 512 becomes 544.
        r.position = ReadLE32(p) + archiveStart;
        r.storedSize = ReadLE32(p + 4);
        r.fileSize = ReadLE32(p + 8);
        r.flags = ReadLE32(p + 12);
    }
    return true;
}

// Each record has a 16-bit high part, so a value of 1 adds 4294967296. Because it adds, a second
// run would shift the positions again. The size is checked before the first change, so a failure
// leaves the records as they were.
bool ApplyExtendedBlockTable(const uint8_t* bytes, std::size_t size, TableVector<BlockRecord>& records)
{
    if (size < records.size() * 2) return false;
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].position += uint64_t(ReadLE16(bytes + 2 * i)) << 32;
    return true;
}

}  // namespace Corvalde::Quarry
