// Compact tables: block records packed into fields exactly as wide as the
// archive's largest values, and an open-addressing name table of tag bytes
// and block indices.
//
// 1. Each block entry holds position, file size, stored size, an index into
//    the dictionary of distinct flag words (no bits when there is only one)
//    and, when kept, the check-MD5 flag.
// 2. A name key k (top bit forced on) picks slot k mod slots; its top byte is
//    the slot's tag and the rest is stored in the block's name-hash field, so
//    a tag match is confirmed against the block it points at.
// 3. Only the attributes the open flags keep are stored; the rest read as 0.
#include "Quarry/CompactTables.h"

#include <cstring>

#include "Quarry/QFile.h"

namespace Corvalde::Quarry {

namespace BitArray {

// Loads eight bytes from the byte holding the first bit, shifts and masks. At offset 13 and width
// 6 it loads from byte 1 and shifts by 5. The load is eight bytes whatever the width, so the array
// must extend past its last field. The lowest bit comes first, which matches Write on a
// little-endian machine.
uint64_t Read(const uint8_t* data, uint64_t offset, uint32_t width)
{
    // A field of no width touches no memory, so it can be read even from an empty array.
    if (width == 0) return 0;
    const uint8_t* p = data + offset / 8;
    const uint32_t shift = uint32_t(offset % 8);
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t value = word >> shift;
    // A field that starts inside a byte can reach into a ninth: shift 7 and width 60 need 67 bits.
    // Since width is at most 64, shift is at least 1 here and the left shift stays below 64.
    if (shift + width > 64) value |= uint64_t(p[8]) << (64 - shift);
    // Shifting a 64-bit value by 64 is undefined, so the full width skips the mask.
    return width == 64 ? value : value & ((uint64_t(1) << width) - 1);
}

// Changes only the bits of this field, one at a time, so neighbours sharing a byte keep theirs.
// Bits of value above width are dropped.
void Write(uint8_t* data, uint64_t offset, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t bit = offset + i;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if ((value >> i) & 1)
            data[bit / 8] |= mask;
        else
            data[bit / 8] &= uint8_t(~mask);
    }
}

}  // namespace BitArray

// The number of bits needed to hold value: 1000 gives 10. Zero is handled apart because
// __builtin_clzll is undefined for it.
uint32_t BitLength(uint64_t value) { return value == 0 ? 0 : 64 - uint32_t(__builtin_clzll(value)); }

// Goes over the records twice: first to find the largest values and the distinct flag words, which
// fix the field widths, then to pack each record. False means an array could not be sized, and the
// table is then not filled.
bool CompactBlockTable::Build(const TableVector<BlockRecord>& records, uint32_t openFlags)
{
    openFlags_ = openFlags;
    entryCount_ = uint32_t(records.size());
    uint64_t maxPosition = 0, maxFileSize = 0, maxStoredSize = 0;
    flagsDictionary_.clear();
    for (const BlockRecord& r : records) {
        maxPosition = std::max(maxPosition, r.position);
        maxFileSize = std::max(maxFileSize, r.fileSize);
        maxStoredSize = std::max(maxStoredSize, r.storedSize);
        bool known = false;
        for (uint32_t f : flagsDictionary_)
            if (f == r.flags) {
                known = true;
                break;
            }
        if (!known) flagsDictionary_.push_back(r.flags);
    }
    widths_[kPosition] = BitLength(maxPosition);
    widths_[kFileSize] = BitLength(maxFileSize);
    widths_[kStoredSize] = BitLength(maxStoredSize);
    // The width comes from the count of flag words: three of them take 2 bits. With one, the field
    // has no bits and Read gets index 0, which is that word.
    widths_[kFlagsIndex] = flagsDictionary_.size() >= 2 ? BitLength(flagsDictionary_.size()) : 0;
    widths_[kCheckMD5] = HasAny(openFlags, ArchiveOpenFlags::CompactKeepCheckMD5) ? 1 : 0;
    totalBits_ = 0;
    for (uint32_t f = 0; f < kFieldCount; ++f) {
        offsets_[f] = totalBits_;
        totalBits_ += widths_[f];
    }

    // The product is taken in 64 bits, since entry bits times entries can pass 32 bits in a large
    // archive.
    if (!TryResize(entries_, BitArray::BytesFor(uint64_t(totalBits_) * entryCount_))) return false;
    std::fill(entries_.begin(), entries_.end(), 0);
    const bool keepTime = HasAny(openFlags, ArchiveOpenFlags::CompactKeepTime);
    const bool keepCRC = HasAny(openFlags, ArchiveOpenFlags::CompactKeepCRC);
    const bool keepMD5 = HasAny(openFlags, ArchiveOpenFlags::CompactKeepMD5);
    const bool keepDelta = HasAny(openFlags, ArchiveOpenFlags::CompactKeepDelta);
    if ((keepTime && !TryResize(fileTimes_, entryCount_)) || (keepCRC && !TryResize(crcs_, entryCount_)) ||
        (keepMD5 && !TryResize(md5s_, std::size_t(entryCount_) * 16)) ||
        (keepDelta && !TryResize(deltaFlags_, (std::size_t(entryCount_) + 7) / 8)))
        return false;
    std::fill(deltaFlags_.begin(), deltaFlags_.end(), 0);

    for (uint32_t i = 0; i < entryCount_; ++i) {
        const BlockRecord& r = records[i];
        const uint64_t base = uint64_t(i) * totalBits_;
        BitArray::Write(entries_.data(), base + offsets_[kPosition], widths_[kPosition], r.position);
        BitArray::Write(entries_.data(), base + offsets_[kFileSize], widths_[kFileSize], r.fileSize);
        BitArray::Write(entries_.data(), base + offsets_[kStoredSize], widths_[kStoredSize], r.storedSize);
        if (widths_[kFlagsIndex] != 0) {
            // The search needs no end test, because the first pass put every record's flag word in
            // the dictionary.
            uint32_t index = 0;
            while (flagsDictionary_[index] != r.flags) ++index;
            BitArray::Write(entries_.data(), base + offsets_[kFlagsIndex], widths_[kFlagsIndex], index);
        }
        BitArray::Write(entries_.data(), base + offsets_[kCheckMD5], widths_[kCheckMD5], r.checkMD5 ? 1 : 0);
        if (keepTime) fileTimes_[i] = r.fileTime;
        if (keepCRC) crcs_[i] = r.crc32;
        if (keepMD5) std::memcpy(&md5s_[std::size_t(i) * 16], r.md5, 16);
        if (keepDelta && r.deltaFlag) deltaFlags_[i / 8] |= uint8_t(1u << (i % 8));
    }
    return true;
}

bool CompactBlockTable::Read(uint32_t index, BlockRecord& out) const
{
    if (index >= entryCount_ || flagsDictionary_.empty()) return false;
    const uint64_t base = uint64_t(index) * totalBits_;
    const uint8_t* e = entries_.data();
    uint64_t flagsIndex = BitArray::Read(e, base + offsets_[kFlagsIndex], widths_[kFlagsIndex]);
    // The field can hold more values than there are flag words: 2 bits over three words can read
    // as 3.
    if (flagsIndex >= flagsDictionary_.size()) return false;
    std::memset(&out, 0, sizeof out);
    out.position = BitArray::Read(e, base + offsets_[kPosition], widths_[kPosition]);
    out.fileSize = BitArray::Read(e, base + offsets_[kFileSize], widths_[kFileSize]);
    out.storedSize = BitArray::Read(e, base + offsets_[kStoredSize], widths_[kStoredSize]);
    out.flags = flagsDictionary_[flagsIndex];
    out.checkMD5 = uint8_t(BitArray::Read(e, base + offsets_[kCheckMD5], widths_[kCheckMD5]));
    if (!crcs_.empty()) out.crc32 = crcs_[index];
    if (!md5s_.empty()) std::memcpy(out.md5, &md5s_[std::size_t(index) * 16], 16);
    if (!fileTimes_.empty()) out.fileTime = fileTimes_[index];
    if (!deltaFlags_.empty()) out.deltaFlag = (deltaFlags_[index / 8] >> (index % 8)) & 1;
    return true;
}

// Clears every stored name hash, so it must come before the first Insert. The width must cover the
// key bits left after the tag, keyWidth - 8, or Insert and Find would compare against a cut value.
bool CompactBlockTable::SetNameHashWidth(uint32_t width)
{
    nameHashWidth_ = width;
    if (!TryResize(nameHashes_, BitArray::BytesFor(uint64_t(width) * entryCount_))) return false;
    std::fill(nameHashes_.begin(), nameHashes_.end(), 0);
    return true;
}

// Zero is also a possible hash, so it does not mark a bad index; Insert and Find check the index
// before they call.
uint64_t CompactBlockTable::NameHash(uint32_t index) const
{
    if (index >= entryCount_) return 0;
    return BitArray::Read(nameHashes_.data(), uint64_t(index) * nameHashWidth_, nameHashWidth_);
}

void CompactBlockTable::SetNameHash(uint32_t index, uint64_t value)
{
    if (index < entryCount_)
        BitArray::Write(nameHashes_.data(), uint64_t(index) * nameHashWidth_, nameHashWidth_, value);
}

// False means nothing was stored. The open flag tested is the one Build used to decide whether to
// size the array, so without it there is no element to write. The time and MD5 setters work the
// same way.
bool CompactBlockTable::SetFileCRC(uint32_t index, uint32_t crc)
{
    if (index >= entryCount_ || !HasAny(openFlags_, ArchiveOpenFlags::CompactKeepCRC)) return false;
    crcs_[index] = crc;
    return true;
}

bool CompactBlockTable::SetFileTime(uint32_t index, uint64_t time)
{
    if (index >= entryCount_ || !HasAny(openFlags_, ArchiveOpenFlags::CompactKeepTime)) return false;
    fileTimes_[index] = time;
    return true;
}

bool CompactBlockTable::SetFileMD5(uint32_t index, const uint8_t* md5)
{
    if (index >= entryCount_ || !HasAny(openFlags_, ArchiveOpenFlags::CompactKeepMD5)) return false;
    std::memcpy(&md5s_[std::size_t(index) * 16], md5, 16);
    return true;
}

bool CompactBlockTable::SetDeltaFlag(uint32_t index, bool set)
{
    // Only a set flag is stored: the array starts cleared.
    if (index >= entryCount_ || !set || !HasAny(openFlags_, ArchiveOpenFlags::CompactKeepDelta)) return false;
    deltaFlags_[index / 8] |= uint8_t(1u << (index % 8));
    return true;
}

std::size_t CompactBlockTable::MemoryBytes() const
{
    return flagsDictionary_.size() * sizeof(uint32_t) + nameHashes_.size() + entries_.size() +
           fileTimes_.size() * sizeof(uint64_t) + crcs_.size() * sizeof(uint32_t) + md5s_.size() +
           deltaFlags_.size();
}

// A key needs at least 9 bits: 8 go to the tag and at least one must remain for the block's name
// hash.
bool CompactNameTable::Create(uint32_t entryCount, uint32_t keyWidth)
{
    if (entryCount == 0 || keyWidth < 9 || keyWidth > 64) return false;
    // Leaves about a quarter of the slots empty to keep probe runs short: 300 entries get 400
    // slots. Very small tables can be full, as one entry gets one slot.
    slotCount_ = uint64_t(entryCount) * 100 / 75;
    valueWidth_ = BitLength(entryCount);
    keyWidth_ = keyWidth;
    keyMask_ = keyWidth == 64 ? ~uint64_t(0) : (uint64_t(1) << keyWidth) - 1;
    topBit_ = uint64_t(1) << (keyWidth - 1);
    if (!TryResize(tags_, std::size_t(slotCount_))) return false;
    std::fill(tags_.begin(), tags_.end(), 0);
    if (!TryResize(slots_, BitArray::BytesFor(slotCount_ * valueWidth_))) return false;
    // All ones is never a valid block index, since it is at least entryCount at this width: 3
    // entries use 2 bits, and an unused slot reads as 3.
    std::fill(slots_.begin(), slots_.end(), 0xFF);
    return true;
}

// With 16-bit keys and 4 slots, key 0x1234 becomes 0x9234: slot 0, tag 0x92, low part 0x34. The
// forced top bit makes every tag at least 0x80, which leaves 0 free to mark an empty slot.
CompactNameTable::Parts CompactNameTable::Split(uint64_t key) const
{
    const uint64_t k = (key & keyMask_) | topBit_;
    return {k % slotCount_, uint8_t(k >> (keyWidth_ - 8)), k & (keyMask_ >> 8)};
}

// Probes forward from the key's slot to the first empty one. False means a bad index, a full
// table, or a key already present; keys that agree after masking and the forced top bit count as
// the same.
bool CompactNameTable::Insert(uint64_t key, uint32_t blockIndex, CompactBlockTable& blocks)
{
    if (slotCount_ == 0 || blockIndex >= blocks.EntryCount()) return false;
    const Parts parts = Split(key);
    uint64_t slot = parts.slot;
    while (tags_[slot] != 0) {
        if (tags_[slot] == parts.tag) {
            uint64_t x = BitArray::Read(slots_.data(), slot * valueWidth_, valueWidth_);
            if (x < blocks.EntryCount() && blocks.NameHash(uint32_t(x)) == parts.low) return false;
        }
        slot = (slot + 1) % slotCount_;
        if (slot == parts.slot) return false;
    }
    BitArray::Write(slots_.data(), slot * valueWidth_, valueWidth_, blockIndex);
    tags_[slot] = parts.tag;
    blocks.SetNameHash(blockIndex, parts.low);
    return true;
}

// Follows the same probe path as Insert and returns the block index, or -1.
int64_t CompactNameTable::Find(uint64_t key, const CompactBlockTable& blocks) const
{
    if (slotCount_ == 0) return -1;
    const Parts parts = Split(key);
    uint64_t slot = parts.slot;
    do {
        const uint8_t tag = tags_[slot];
        // Insert would have used this empty slot, and no method here empties a slot again, so the
        // key cannot lie further on.
        if (tag == 0) return -1;
        if (tag == parts.tag) {
            uint64_t x = BitArray::Read(slots_.data(), slot * valueWidth_, valueWidth_);
            if (x < blocks.EntryCount() && blocks.NameHash(uint32_t(x)) == parts.low) return int64_t(x);
        }
        if (++slot == slotCount_) slot = 0;
    } while (slot != parts.slot);
    // Reached only after a full circle, when no slot is empty.
    return -1;
}

}  // namespace Corvalde::Quarry
