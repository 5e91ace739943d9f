// An archive's names and per-file attributes: the "(listfile)" line rules,
// the name set built from it, and the "(attributes)" layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

class CompactBlockTable;
class CompactNameTable;

constexpr const char* kListfileName = "(listfile)";
constexpr const char* kAttributesName = "(attributes)";
constexpr const char* kSignatureName = "(signature)";
constexpr const char* kPatchMetadataName = "(patch_metadata)";
constexpr const char* kSpecialNames[] = {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName};

// A line of this length or longer ends the listfile.
constexpr std::size_t kMaxListfileLine = 1024;

// Names in byte order, each with its block index (-1 for a special name or a
// listed name that the compact table does not hold).
using NameSet = std::map<std::string, int32_t>;

// Lines for the full tables: a CR or an LF ends a line, empty lines are
// dropped, text after the last line end is not a line, and a line that
// reaches 1024 bytes ends the reading.
std::vector<std::string> SplitListfile(const uint8_t* data, std::size_t size);
// Lines for the compact tables: CR LF, CR and LF each end one line; empty
// lines are kept; text after the last line end is not a line.
std::vector<std::string> SplitListfileCompact(const uint8_t* data, std::size_t size);

// Fills names from the used hash entries and the listfile (null when the
// archive has none); returns the listfile-complete flag. Unknown lines and a
// missing name are reported on standard error.
bool LoadNamesFromHashTable(const HashEntry* entries, uint32_t count, const Bytes* listfile,
                            const char* archiveName, NameSet& names);
// Fills names from the listfile through the compact name table; complete.
bool LoadNamesFromCompactTable(const CompactNameTable& table, const CompactBlockTable& blocks,
                               const Bytes* listfile, NameSet& names);

// Where the values of "(attributes)" go.
class AttributeSink {
public:
    virtual ~AttributeSink() = default;
    virtual void SetFileCRC(uint32_t index, uint32_t crc) = 0;
    virtual void SetFileTime(uint32_t index, uint64_t time) = 0;
    virtual void SetFileMD5(uint32_t index, const uint8_t* md5) = 0;
    virtual void SetDeltaFlag(uint32_t index, bool set) = 0;
    virtual void ClearCheckMD5Flags() = 0;
};

enum AttributeBlocks : uint32_t {
    kAttributeCRC32 = 0x1,
    kAttributeFileTime = 0x2,
    kAttributeMD5 = 0x4,
    kAttributeDelta = 0x8,
};

// The largest "(attributes)" for n blocks (8 + 512 n, in 64 bits).
inline uint64_t MaxAttributesSize(uint32_t n) { return 8 + 512 * uint64_t(n); }
// Checks the layout for n blocks (n counts the "(attributes)" block itself)
// and hands every value to the sink. False when the file is unusable.
bool ApplyAttributes(const uint8_t* data, std::size_t size, uint32_t n, AttributeSink& sink);

}  // namespace Corvalde::Quarry
