/*
 * Packs a volume name and an absolute path into a byte record, and turns such a record back into a
 * path. MakeAliasRecord and ParseAliasRecord must agree on the offsets: magic at 0, version at 4,
 * the lengths at 6 and 8, the names from 12. ResolveAliasRecord copies only parts that passed the
 * parser's checks.
 */
#include "Platform/AliasRecord.h"

#include <sys/stat.h>

#include <cstring>

namespace Corvalde::Platform {
namespace {

constexpr uint8_t kMagic[4] = {'C', 'V', 'A', 'L'};

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p)
{
    // Each byte is widened before its shift: as an int, a top byte of 0x80 or more would not fit
    // after a shift by 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void Write16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Write32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::size_t MakeAliasRecord(const char* volumeName, const char* path, uint8_t* out, std::size_t size)
{
    if (path == nullptr || path[0] != '/') return 0;
    const std::size_t volumeLength = volumeName != nullptr ? std::strlen(volumeName) : 0;
    const std::size_t pathLength = std::strlen(path);
    if (volumeLength > UINT16_MAX || pathLength > UINT32_MAX) return 0;
    const std::size_t total = kAliasHeaderSize + volumeLength + pathLength;
    // Success returns the same total, so a caller must compare it with size to tell whether
    // anything was written. "Disk" and "/a/b" need 12 + 4 + 4 = 20 bytes.
    if (out == nullptr || size < total) return total;
    std::memcpy(out, kMagic, sizeof kMagic);
    Write16(out + 4, kAliasVersion);
    Write16(out + 6, static_cast<uint16_t>(volumeLength));
    Write32(out + 8, static_cast<uint32_t>(pathLength));
    if (volumeLength != 0) std::memcpy(out + kAliasHeaderSize, volumeName, volumeLength);
    std::memcpy(out + kAliasHeaderSize + volumeLength, path, pathLength);
    return total;
}

bool ParseAliasRecord(const void* record, std::size_t size, AliasRecordParts& out)
{
    const auto* bytes = static_cast<const uint8_t*>(record);
    if (bytes == nullptr || size < kAliasHeaderSize) return false;
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || Read16(bytes + 4) != kAliasVersion) return false;
    const std::size_t volumeLength = Read16(bytes + 6);
    const std::size_t pathLength = Read32(bytes + 8);
    // Subtracting step by step cannot wrap: size is at least 12 here, and the second difference is
    // formed only when the volume name fits.
    if (size - kAliasHeaderSize < volumeLength || size - kAliasHeaderSize - volumeLength < pathLength) return false;
    const char* path = reinterpret_cast<const char*>(bytes + kAliasHeaderSize + volumeLength);
    // The length is tested first, because an empty path may leave no byte to look at.
    if (pathLength == 0 || path[0] != '/' || std::memchr(path, '\0', pathLength) != nullptr) return false;
    out.volumeName = reinterpret_cast<const char*>(bytes + kAliasHeaderSize);
    out.volumeNameLength = volumeLength;
    out.path = path;
    out.pathLength = pathLength;
    return true;
}

bool ResolveAliasRecord(const void* record, std::size_t size, char* out, std::size_t outSize)
{
    if (out == nullptr || outSize == 0) return false;
    out[0] = '\0';
    AliasRecordParts parts;
    if (!ParseAliasRecord(record, size, parts) || parts.pathLength + 1 > outSize) return false;
    std::memcpy(out, parts.path, parts.pathLength);
    out[parts.pathLength] = '\0';
    struct stat st;
    // lstat needs the terminated copy, so out is filled before the path is known to exist and is
    // emptied again on failure.
    if (::lstat(out, &st) != 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace Corvalde::Platform
