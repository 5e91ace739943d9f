// Checking an archive against what it says about itself: the whole-file
// CRC-32 and MD5 that "(attributes)" keeps for each block, and whether the
// listfile names every file the hash table holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/Archive.h"

namespace Corvalde::Quarry {

// The digests a block record holds, taken from a file's bytes as they pass.
class FileDigestCheck {
public:
    // Checks nothing until Begin.
    FileDigestCheck() = default;
    // Takes each digest the record holds (a zero CRC-32 or an all-zero MD5
    // means none); without md5 only the CRC-32.
    void Begin(const BlockRecord& record, bool md5 = true);
    bool Active() const { return crc_ || md5_; }
    bool TakesMD5() const { return md5_; }
    void Update(const void* data, std::size_t size);
    // Instead of Update, for a file read in pieces elsewhere: the CRC-32 of
    // the next piece in order and its length (the MD5 cannot be combined).
    void AppendPiece(uint32_t crc, uint64_t length);
    // Null when every digest taken matches, else the name of the first that
    // differs ("CRC-32", "MD5"). Once per file.
    const char* Mismatch();

private:
    bool crc_ = false;
    bool md5_ = false;
    uint32_t wantCRC_ = 0;
    uint32_t crcValue_ = 0;
    uint8_t wantMD5_[16] = {};
    Hash::MD5::Context md5Context_{};
};

// The record whose digests describe the bytes a read of the open file
// gives; false when none do (the raw patch data of an archive opened with
// flag 0x2000, or no record).
bool GetCheckedRecord(QFileHandle* file, BlockRecord& out);

// Reads the whole open file from its start in pieces of buffer's size,
// handing each to take (false from take stops with false). False when a
// read fails; with exact, also when fewer than size bytes come.
bool ReadWholeFile(QFileHandle* file, uint64_t size, bool exact, std::vector<uint8_t>& buffer,
                   const std::function<bool(const uint8_t* data, uint32_t count)>& take);

struct NameCensus {
    uint32_t unnamed = 0;  // live blocks that no listed or special name reaches
    uint32_t unknown = 0;  // listed names that no hash entry holds
};
// Over the archive's full hash table (tables loaded, lock held) and the
// listfile's bytes (null when there is none to read); lines are taken as
// the name loader takes them. Without a full hash table both stay 0.
NameCensus CountNames(const Archive* archive, const uint8_t* listfile, std::size_t size);

struct VerifyCounts {
    uint32_t files = 0;  // listed files checked
    uint32_t bad = 0;    // listed files and special files that failed
    uint32_t unnamed = 0;
    uint32_t unknown = 0;
};
// Checks every listed file, "(listfile)" and "(attributes)" (readable, the
// digests "(attributes)" holds, its layout), and counts the names. Each
// problem is one line to say. True when nothing failed and every live block
// is named; unknown names alone do not fail, since a listfile may name more
// than the archive holds.
bool VerifyArchive(ArchiveHandle archive, const std::function<void(const std::string& line)>& say,
                   VerifyCounts& counts);

}  // namespace Corvalde::Quarry
