// Alias records: stored bytes that name a file or folder, resolved to its
// path later.
//
// Linux form: a small record of our own, little-endian:
//   "CVAL", u16 version (1), u16 volume-name length, u32 path length,
//   then the volume name and the absolute POSIX path, both UTF-8 and
//   without terminators.
// Resolving gives the stored path when something exists there (links are
// not followed, so a dangling link still counts). A record that is shorter
// than its lengths claim, has another magic or version, or holds a path
// that is not absolute (or holds a NUL) does not resolve. Bytes after the
// path are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Platform {

constexpr std::size_t kAliasHeaderSize = 12;
constexpr uint16_t kAliasVersion = 1;

// Writes the record for an absolute path into out and returns its byte
// count. With out null (or too small) nothing is written and the count the
// record needs is returned all the same; 0 when path is not absolute or a
// name is too long for its length field.
std::size_t MakeAliasRecord(const char* volumeName, const char* path, uint8_t* out, std::size_t size);

// The stored parts, pointing into the record's bytes (not terminated).
struct AliasRecordParts {
    const char* volumeName;
    std::size_t volumeNameLength;
    const char* path;
    std::size_t pathLength;
};
bool ParseAliasRecord(const void* record, std::size_t size, AliasRecordParts& out);

// Writes the stored path into out (size counts the NUL). False when the
// record is malformed, nothing exists at its path, or the path does not
// fit; out is then empty when size > 0.
bool ResolveAliasRecord(const void* record, std::size_t size, char* out, std::size_t outSize);

}  // namespace Corvalde::Platform
