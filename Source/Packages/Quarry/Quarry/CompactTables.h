// Compact in-memory tables of read-only archives: bit-packed block records
// and a name table keyed by a 64-bit hash of each listed name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

// Fields of any width from 0 to 64 bits at any bit offset; bit i is bit
// (i mod 8) of byte i / 8. Buffers carry 8 spare bytes at the end so that a
// field is always read with one 8-byte load plus at most one byte.
namespace BitArray {
constexpr std::size_t kPadding = 8;
inline std::size_t BytesFor(uint64_t bits) { return std::size_t((bits + 7) / 8) + kPadding; }
uint64_t Read(const uint8_t* data, uint64_t offset, uint32_t width);
void Write(uint8_t* data, uint64_t offset, uint32_t width, uint64_t value);
}  // namespace BitArray

// The number of bits up to the highest set bit (0 for 0).
uint32_t BitLength(uint64_t value);

class CompactBlockTable {
public:
    enum Field : uint32_t { kPosition, kFileSize, kStoredSize, kFlagsIndex, kCheckMD5, kFieldCount };

    // Packs the records, keeping the attributes that openFlags ask for.
    // False when memory for it cannot be had.
    bool Build(const TableVector<BlockRecord>& records, uint32_t openFlags);
    // False for an index past the end or a flags index outside the dictionary.
    bool Read(uint32_t index, BlockRecord& out) const;

    uint32_t EntryCount() const { return entryCount_; }
    uint32_t OpenFlags() const { return openFlags_; }
    uint32_t FieldWidth(Field f) const { return widths_[f]; }
    uint32_t EntryBits() const { return totalBits_; }
    const std::vector<uint32_t>& FlagsDictionary() const { return flagsDictionary_; }

    // The name-hash field of each block (width 0 until set).
    bool SetNameHashWidth(uint32_t width);
    uint32_t NameHashWidth() const { return nameHashWidth_; }
    uint64_t NameHash(uint32_t index) const;
    void SetNameHash(uint32_t index, uint64_t value);

    // Attribute setters store only what the open flags keep; false when the
    // attribute is not kept (or the index is out of range).
    bool SetFileCRC(uint32_t index, uint32_t crc);
    bool SetFileTime(uint32_t index, uint64_t time);
    bool SetFileMD5(uint32_t index, const uint8_t* md5);
    bool SetDeltaFlag(uint32_t index, bool set);

    std::size_t MemoryBytes() const;

private:
    std::vector<uint32_t> flagsDictionary_;
    uint32_t totalBits_ = 0;
    uint32_t offsets_[kFieldCount] = {};
    uint32_t widths_[kFieldCount] = {};
    uint32_t nameHashWidth_ = 0;
    Bytes nameHashes_;
    Bytes entries_;
    uint32_t entryCount_ = 0;
    TableVector<uint64_t> fileTimes_;
    TableVector<uint32_t> crcs_;
    Bytes md5s_;
    Bytes deltaFlags_;
    uint32_t openFlags_ = 0;
};

class CompactNameTable {
public:
    // False for 0 entries (an empty archive keeps its full hash table) or
    // when memory cannot be had.
    bool Create(uint32_t entryCount, uint32_t keyWidth);
    // Stores the key's low part in the block's name-hash field. False when
    // the key is already present or the table is full.
    bool Insert(uint64_t key, uint32_t blockIndex, CompactBlockTable& blocks);
    // The block index, or -1.
    int64_t Find(uint64_t key, const CompactBlockTable& blocks) const;

    uint64_t SlotCount() const { return slotCount_; }
    std::size_t MemoryBytes() const { return tags_.size() + slots_.size(); }

private:
    struct Parts {
        uint64_t slot;
        uint8_t tag;
        uint64_t low;
    };
    Parts Split(uint64_t key) const;

    uint64_t slotCount_ = 0;
    Bytes tags_;
    Bytes slots_;
    uint32_t valueWidth_ = 0;
    uint32_t keyWidth_ = 64;
    uint64_t keyMask_ = 0;
    uint64_t topBit_ = 0;
};

}  // namespace Corvalde::Quarry
