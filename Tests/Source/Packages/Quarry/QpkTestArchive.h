// Builds small QPK containers in memory for the tests: stored files, plain
// special files, enciphered tables, optional junk and user data in front.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Quarry/ArchiveNames.h"
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry::QpkTest {

// The data goes into the container as given, so the stored size and the file size in its block
// record are equal whatever flags says.
struct TestFile {
    std::string name;
    std::string data;
    uint32_t flags = 0x80000000;
};

// Set the fields, call Build, then read back the positions it filled in. Build works on a copy of
// the file list and leaves the settings alone.
struct TestArchive {
    std::vector<TestFile> files;
    uint32_t junk = 0;              // bytes of other data in front
    bool userData = false;          // a user-data block at the first 512 boundary after the junk
    // Has no effect unless userData is set.
    uint32_t headerOffset = 512;    // from the user-data block
    uint16_t version = 1;
    // Changes only the size written in the header, not the number of bytes laid out, so a test can
    // make the two disagree.
    uint32_t headerSize = 0;        // 0: the version's size
    uint32_t hashCount = 0;         // 0: the smallest power of two above 2 x files
    bool listfile = true;
    std::string listfileText;       // used instead of the names when not empty
    bool attributes = true;
    uint32_t attributeFlags = 0x1;  // CRC-32 by default
    std::vector<uint64_t> times;    // per file, for flag 0x2
    std::vector<uint8_t> deltaBits; // per block, for flag 0x8
    bool wideDelta = false;         // 4 n bytes instead of the bit array
    int attributesExtraBytes = 0;

    // Filled by Build: where things went.
    uint64_t archiveStart = 0;
    // This and archiveStart count from the start of the container, whereas hashPos and blockPos
    // count from archiveStart, as the header stores them.
    uint64_t headerPos = 0;
    uint32_t blockCount = 0;
    uint64_t hashPos = 0;
    uint64_t blockPos = 0;

    std::vector<uint8_t> Build()
    {
        std::vector<TestFile> all = files;
        std::string names = listfileText;
        if (names.empty())
            for (const TestFile& f : files) names += f.name + "\r\n";
        if (listfile) all.push_back({kListfileName, names});
        // The attributes file has a block of its own and n counts it. That is why it is added
        // empty first and gets its data only when the list is complete.
        const uint32_t n = uint32_t(all.size() + (attributes ? 1 : 0));
        if (attributes) all.push_back({kAttributesName, ""});
        blockCount = n;
        if (attributes) all.back().data = AttributesBytes(all, n);

        std::vector<uint8_t> out(junk, 'j');
        if (userData) {
            // Rounds up to a multiple of 512: 1000 gives 1024, and 0 stays 0.
            uint64_t at = (junk + 511) / 512 * 512;
            out.resize(at + 12, 0);
            WriteLE32(&out[at], kUserDataMagic);
            WriteLE32(&out[at + 4], 0);
            WriteLE32(&out[at + 8], headerOffset);
            archiveStart = at + headerOffset;
        } else {
            archiveStart = (junk + 511) / 512 * 512;
        }
        // Fills the gap and leaves room for the longer header in all versions, so files start at
        // the same offset in version 0 too. The header itself is written last, when the table
        // positions are known.
        out.resize(archiveStart + kHeaderSizeV1, 0);
        headerPos = archiveStart;
        std::vector<uint64_t> positions;
        for (const TestFile& f : all) {
            // Must be taken before the data is appended, while the end of the buffer is still the
            // file's start.
            positions.push_back(out.size() - archiveStart);
            out.insert(out.end(), f.data.begin(), f.data.end());
        }
        uint32_t hc = hashCount;
        if (hc == 0) {
            // Starts at 4 and doubles until there are at least two slots per file: one file plus
            // the two special files makes 3, which needs 6 and gets 8.
            hc = 4;
            while (hc < 2 * all.size()) hc *= 2;
        }
        std::vector<HashEntry> hash(hc);
        std::memset(hash.data(), 0xFF, hc * sizeof(HashEntry));
        // A test may ask for a count that is not a power of two. The table is then written with
        // free slots only, as no name is inserted.
        if ((hc & (hc - 1)) == 0)
            for (uint32_t i = 0; i < all.size(); ++i)
                InsertHashEntry(hash.data(), hc, all[i].name.data(), all[i].name.size(), i);
        hashPos = out.size() - archiveStart;
        std::vector<uint8_t> hashBytes(hc * 16);
        for (uint32_t i = 0; i < hc; ++i) {
            // Fields are written one by one at their stored offsets, so the bytes do not depend on
            // the layout of HashEntry in memory.
            WriteLE32(&hashBytes[16 * i], hash[i].checkA);
            WriteLE32(&hashBytes[16 * i + 4], hash[i].checkB);
            WriteLE16(&hashBytes[16 * i + 8], hash[i].locale);
            hashBytes[16 * i + 10] = hash[i].platform;
            hashBytes[16 * i + 11] = hash[i].reserved;
            WriteLE32(&hashBytes[16 * i + 12], hash[i].blockIndex);
        }
        EncipherBytes(hashBytes.data(), hashBytes.size(), HashTableKey());
        out.insert(out.end(), hashBytes.begin(), hashBytes.end());
        blockPos = out.size() - archiveStart;
        std::vector<uint8_t> blockBytes(all.size() * 16);
        for (uint32_t i = 0; i < all.size(); ++i) {
            WriteLE32(&blockBytes[16 * i], uint32_t(positions[i]));
            WriteLE32(&blockBytes[16 * i + 4], uint32_t(all[i].data.size()));
            WriteLE32(&blockBytes[16 * i + 8], uint32_t(all[i].data.size()));
            WriteLE32(&blockBytes[16 * i + 12], all[i].flags);
        }
        EncipherBytes(blockBytes.data(), blockBytes.size(), BlockTableKey());
        out.insert(out.end(), blockBytes.begin(), blockBytes.end());

        ArchiveHeader h{};
        h.magic = kHeaderMagic;
        h.headerSize = headerSize ? headerSize : (version == 0 ? kHeaderSizeV0 : kHeaderSizeV1);
        // Taken after both tables are appended, so it covers the archive but not the junk or user
        // data in front.
        h.archiveSize = uint32_t(out.size() - archiveStart);
        h.formatVersion = version;
        h.sectorShift = 3;
        h.hashTablePos = uint32_t(hashPos);
        h.blockTablePos = uint32_t(blockPos);
        h.hashTableCount = hc;
        h.blockTableCount = uint32_t(all.size());
        uint8_t header[kHeaderSizeV1];
        EncodeHeader(h, header);
        // For version 0 only the short header is copied, and the rest of the reserved room stays
        // zero.
        std::memcpy(&out[archiveStart], header, version == 0 ? kHeaderSizeV0 : kHeaderSizeV1);
        return out;
    }

    // The parts follow the 8-byte head in the order of their flag bits, and a part whose bit is
    // clear takes no room. The last of the n entries belongs to the attributes file itself.
    std::string AttributesBytes(const std::vector<TestFile>& all, uint32_t n) const
    {
        std::vector<uint8_t> a(8);
        WriteLE32(&a[0], 100);
        WriteLE32(&a[4], attributeFlags);
        auto crcOf = [](const std::string& s) {
            // A stand-in checksum: the tests only compare what was stored.
            uint32_t c = 0x1234567u;
            for (unsigned char ch : s) c = c * 31 + ch;
            return s.empty() ? 0u : c;
        };
        if (attributeFlags & 0x1)
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t w[4];
                // The last entry is 0, because the attributes file cannot hold a checksum of its
                // own contents.
                WriteLE32(w, i < all.size() && i + 1 < n ? crcOf(all[i].data) : 0);
                a.insert(a.end(), w, w + 4);
            }
        if (attributeFlags & 0x2)
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t w[8];
                WriteLE64(w, i < times.size() ? times[i] : 0);
                a.insert(a.end(), w, w + 8);
            }
        // 16 bytes per block, numbered on so that blocks can be told apart: block 0 has 1 to 16,
        // block 1 has 17 to 32. The last block gets zeros.
        if (attributeFlags & 0x4)
            for (uint32_t i = 0; i < n; ++i)
                for (int k = 0; k < 16; ++k) a.push_back(i + 1 < n ? uint8_t(i * 16 + k + 1) : 0);
        if (attributeFlags & 0x8) {
            // The bit array leaves out the attributes file's own block: for n = 9 it needs 8 bits,
            // so 1 byte, while the wide form takes 36.
            std::size_t bytes = wideDelta ? 4 * std::size_t(n) : (n - 1 + 7) / 8;
            std::vector<uint8_t> bits(bytes, 0);
            // Bits fill a byte from the lowest up, so block 10 is bit 2 of byte 1. Flags beyond
            // the array are dropped.
            for (uint32_t i = 0; i < deltaBits.size() && i / 8 < bytes; ++i)
                if (deltaBits[i]) bits[i / 8] |= uint8_t(1u << (i % 8));
            a.insert(a.end(), bits.begin(), bits.end());
        }
        if (attributesExtraBytes > 0) a.insert(a.end(), std::size_t(attributesExtraBytes), 0);
        // A negative count cuts bytes off the end and must not exceed the length built so far.
        if (attributesExtraBytes < 0) a.erase(a.end() - std::ptrdiff_t(-attributesExtraBytes), a.end());
        return std::string(a.begin(), a.end());
    }
};

// Expected CRC of a test file (the stand-in above).
inline uint32_t TestCRC(const std::string& s)
{
    // Has to stay the same calculation as crcOf in AttributesBytes, or the comparisons fail. The
    // sum wraps at 32 bits, and empty data gives 0 instead of the start value.
    uint32_t c = 0x1234567u;
    for (unsigned char ch : s) c = c * 31 + ch;
    return s.empty() ? 0u : c;
}

}  // namespace Corvalde::Quarry::QpkTest
