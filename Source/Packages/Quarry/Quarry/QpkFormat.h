// The bytes of a QPK archive: user-data block, header, the cipher, the name
// hashes, the hash and block tables, and the header search.
//
// Everything here works on bytes in memory or on a ByteSource, so that it can
// be tested without files; Archive.cpp backs a ByteSource by the container's
// IO unit. All on-disk integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

struct BlockRecord;

namespace Corvalde::Quarry {



// Data-sized buffers (tables, table images, special files) come from an
// allocator that reports exhaustion instead of stopping the process: their
// sizes come from the archive, and a damaged archive must not end the program.
template <typename T>
struct UncheckedAllocator {
    using value_type = T;
    UncheckedAllocator() = default;
    template <typename U>
    UncheckedAllocator(const UncheckedAllocator<U>&)
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::malloc(n != 0 ? n * sizeof(T) : 1);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    bool operator==(const UncheckedAllocator<U>&) const
    {
        return true;
    }
};

template <typename T>
using TableVector = std::vector<T, UncheckedAllocator<T>>;
using Bytes = TableVector<uint8_t>;

// Resizes v; false (v unchanged) when memory cannot be had.
template <typename V>
bool TryResize(V& v, std::size_t size)
{
    try {
        v.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Flag words. Each word has its own type: the same bit means different
// things in different words, and distinct types keep them apart.

enum class ArchiveOpenFlags : uint32_t {
    None = 0,
    HeaderAtStart = 0x8,
    Writable = 0x10,
    LastArchive = 0x20,
    CompactKeepMD5 = 0x40,
    CompactKeepCRC = 0x80,
    CompactKeepTime = 0x100,
    CompactKeepCheckMD5 = 0x200,
    Compact = 0x400,
    LoadTablesOnOpen = 0x800,
    CompactKeepDelta = 0x1000,
    RawPatchData = 0x2000,
};

enum class FileFlags : uint32_t {
    None = 0,
    Compressed = 0x00000200,
    CompressionMask = 0x0000FF00,  // any nonzero value makes a file sectored
    Enciphered = 0x00010000,
    EncipheredMask = 0x000F0000,
    KeyAdjusted = 0x00020000,
    Patch = 0x00100000,
    PatchMask = 0x00F00000,
    SingleUnit = 0x01000000,
    DeleteMarker = 0x02000000,
    SectorChecksums = 0x04000000,
    Exists = 0x80000000,
};

template <typename E>
struct FlagWord {
    static constexpr bool value = false;
};
template <>
struct FlagWord<ArchiveOpenFlags> {
    static constexpr bool value = true;
};
template <>
struct FlagWord<FileFlags> {
    static constexpr bool value = true;
};

template <typename E>
    requires FlagWord<E>::value
constexpr E operator|(E a, E b)
{
    return E(uint32_t(a) | uint32_t(b));
}
template <typename E>
    requires FlagWord<E>::value
constexpr E operator&(E a, E b)
{
    return E(uint32_t(a) & uint32_t(b));
}
// True when any bit of `bits` is set in `word`.
template <typename E>
    requires FlagWord<E>::value
constexpr bool HasAny(uint32_t word, E bits)
{
    return (word & uint32_t(bits)) != 0;
}

// ---------------------------------------------------------------------------
// On-disk records.

constexpr uint32_t kUserDataMagic = 0x1B4B5051;  // "QPK\x1B"
constexpr uint32_t kHeaderMagic = 0x1A4B5051;    // "QPK\x1A"
constexpr uint32_t kUserDataBlockSize = 12;
constexpr uint32_t kHeaderSizeV0 = 32;
constexpr uint32_t kHeaderSizeV1 = 44;
constexpr uint32_t kSearchStep = 512;
constexpr uint32_t kSearchWindow = 4096;
// Table counts above this are refused before anything is allocated.
#ifdef CORVALDE_FUZZ_SMALL_TABLES
// The fuzz build: a few hundred bytes that claim a compressed table of 16 M
// entries cost seconds of instrumented buffer set-up per open, which starves
// the fuzzer. Full-size claims are covered by the hostile-size tests.
constexpr uint32_t kMaxTableEntries = 1u << 18;
#else
constexpr uint32_t kMaxTableEntries = 1u << 24;
#endif

constexpr uint32_t kHashFree = 0xFFFFFFFF;
constexpr uint32_t kHashDeleted = 0xFFFFFFFE;

struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize;
    uint16_t formatVersion;
    uint16_t sectorShift;
    uint32_t hashTablePos;
    uint32_t blockTablePos;
    uint32_t hashTableCount;
    uint32_t blockTableCount;
    uint64_t extBlockTablePos;
    uint16_t hashTablePosHigh;
    uint16_t blockTablePosHigh;

    uint64_t HashTablePosition() const { return hashTablePos | (uint64_t(hashTablePosHigh) << 32); }
    uint64_t BlockTablePosition() const { return blockTablePos | (uint64_t(blockTablePosHigh) << 32); }
};

struct HashEntry {
    uint32_t checkA;
    uint32_t checkB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

// Decodes up to 44 bytes of a header (a version-0 header leaves the last
// three fields zero; later versions are read through their first 44 bytes).
ArchiveHeader DecodeHeader(const uint8_t* bytes, std::size_t size);
// The 44 header bytes (the caller writes headerSize of them).
void EncodeHeader(const ArchiveHeader& header, uint8_t out[kHeaderSizeV1]);
// Magic and size field agree with the version.
bool HeaderSizeIsValid(const ArchiveHeader& header);

// The table extents check: the archive length, or 0 when the header's
// tables do not fit the container (avail = container size - archive start).
uint64_t CheckTableExtents(const ArchiveHeader& header, uint64_t avail);

// ---------------------------------------------------------------------------
// Cipher and name hashes.

enum class NameHash : uint32_t { Index = 0, CheckA = 1, CheckB = 2, FileKey = 3 };

const uint32_t* CipherTable();  // 1280 words
uint32_t HashTableKey();
uint32_t BlockTableKey();

uint32_t HashName(const char* name, NameHash type);
uint32_t HashName(const char* name, std::size_t length, NameHash type);
// Check A in the low word, check B in the high word.
uint64_t HashNameCheckPair(const char* name, std::size_t length);
// The key of an enciphered file: the file-key hash of the last component.
uint32_t FileKeyOfName(const char* name);

// In place over whole 32-bit words; 1-3 trailing bytes stay as they are.
void DecipherBytes(void* data, std::size_t size, uint32_t key);
void EncipherBytes(void* data, std::size_t size, uint32_t key);

// The compact name key: lookup3 over the name folded to lower case with
// '\' separators (at most 1023 characters), primary hash in the low word.
// Longer names would share the key of their first 1023 characters, so the
// compact tables neither hold nor look them up.
constexpr std::size_t kMaxCompactNameLength = 1023;
uint64_t CompactNameKey(const char* name, std::size_t length);

// ---------------------------------------------------------------------------
// Hash-table primitives. `count` must be a power of two (not 0).

// The slot of the name's entry, or -1.
int64_t FindHashEntry(const HashEntry* table, uint32_t count, const char* name, std::size_t length,
                      uint16_t locale = 0, uint8_t platform = 0);
// The slot filled, or -1 when the table has no free or deleted slot.
int64_t InsertHashEntry(HashEntry* table, uint32_t count, const char* name, std::size_t length,
                        uint32_t blockIndex, uint16_t locale = 0, uint8_t platform = 0);
void RemoveHashEntry(HashEntry* table, uint32_t count, uint32_t slot);

// ---------------------------------------------------------------------------
// Reading the container.

// A container to read from: the archive's IO unit, or bytes in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() = 0;
    // Reads up to count bytes at position. False for a read error; a short
    // read at the end of the container is not one.
    virtual bool ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read) = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t Size() override { return size_; }
    bool ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read) override;

private:
    const uint8_t* data_;
    std::size_t size_;
};

struct HeaderLocation {
    ArchiveHeader header;
    uint64_t archiveStart;
    uint64_t archiveEnd;
    uint64_t userDataPos;  // 0 when there is no user-data block
    uint32_t userDataSize;
};

enum class SearchResult { Found, NotArchive, ReadError };

SearchResult FindArchiveHeader(ByteSource& source, uint32_t openFlags, HeaderLocation& out);

// ---------------------------------------------------------------------------
// Decoding the tables.

// Decompresses a table image: (output, output size, input, input size).
using TableDecompressor = std::function<bool(uint8_t*, uint32_t, const uint8_t*, uint32_t)>;
// The archive library's sector decompressor.
TableDecompressor DefaultTableDecompressor();

struct TableImage {
    uint64_t position;      // absolute
    uint64_t storedLength;  // bytes stored
};
TableImage HashTableImage(const HeaderLocation& at);
TableImage BlockTableImage(const HeaderLocation& at);

// Deciphers and (when stored shorter than count * 16) decompresses a table
// into count 16-byte entries. `compressed` tells which happened. False when
// the table cannot be decoded or memory for it cannot be had.
bool DecodeTableImage(Bytes& stored, uint32_t count, uint32_t key,
                      const TableDecompressor& decompress, Bytes& out, bool& compressed);
// Checks every entry and clears the reserved bytes.
bool DecodeHashEntries(const Bytes& image, uint32_t count, uint32_t blockCount,
                       TableVector<HashEntry>& out);
bool DecodeBlockRecords(const Bytes& image, uint32_t count, uint64_t archiveStart,
                        TableVector<BlockRecord>& out);
// Adds bits 32-47 of each data position from the extended block table.
bool ApplyExtendedBlockTable(const uint8_t* bytes, std::size_t size, TableVector<BlockRecord>& records);

// Little-endian field access.
inline uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ReadLE64(const uint8_t* p) { return ReadLE32(p) | (uint64_t(ReadLE32(p + 4)) << 32); }
inline void WriteLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void WriteLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t v)
{
    WriteLE32(p, uint32_t(v));
    WriteLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace Corvalde::Quarry
