// The AppleDouble (version 2) sidecar DIR/._NAME that carries the Finder
// information and the resource fork of DIR/NAME.
//
// Layout, big-endian: magic 0x00051607, version 0x00020000, 16 filler
// bytes, a 16-bit entry count, then per entry a 12-byte descriptor (32-bit
// id, offset, length) followed by the entry data.
//
// A sidecar comes from disk and is outside input: a link at its name is
// never followed (ELOOP), only a regular file is read (EINVAL otherwise),
// and its header must be sound (every entry inside the file and past the
// descriptors, no two entries overlapping; EINVAL otherwise). Nothing is
// ever written into a sidecar that was refused. Failures return false (or
// -1) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Platform::Sidecar {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr std::size_t kHeaderSize = 26;
constexpr std::size_t kDescriptorSize = 12;
constexpr uint32_t kResourceForkEntry = 2;
constexpr uint32_t kFinderInfoEntry = 9;
// The resource fork's data starts on a page boundary: its writes are then
// whole pages, which the system takes at the speed of a plain file's.
constexpr uint32_t kForkAlignment = 4096;

struct Entry {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
};

uint32_t Get32(const uint8_t* p);
void Put32(uint8_t* p, uint32_t value);

// DIR/._NAME of DIR/NAME (either separator); false (EINVAL) when the path
// has no name or the sidecar's name would break the system's limits.
bool PathOf(const char* file, std::string& out);

// Checks a header against the size of its sidecar. bytes holds at least
// the fixed header and every descriptor it counts (else EINVAL).
bool ParseHeader(const uint8_t* bytes, std::size_t size, uint64_t fileSize, std::vector<Entry>& entries);

// Opens an existing sidecar with the access flags (O_RDONLY or O_RDWR)
// under the rules above and reads its header. Returns the descriptor, or
// -1 with errno (ENOENT when there is none).
int OpenExisting(const std::string& path, int access, std::vector<Entry>& entries, uint64_t& fileSize);

// One entry of a sidecar being written: its bytes in memory, or (data
// null) length bytes at sourceOffset of the source sidecar.
struct Piece {
    uint32_t id;
    const uint8_t* data;
    uint64_t sourceOffset;
    uint32_t length;
};

// Writes a whole new sidecar beside path and moves it into place, so that
// a failed write never leaves a half-written one. The resource fork, when
// among the pieces, goes last (so that it can grow) and aligned. source is the old
// sidecar's descriptor (or -1 when every piece has its data).
bool WriteNew(const std::string& path, int source, std::vector<Piece> pieces);

// The pieces that keep every entry of an existing sidecar as it is.
std::vector<Piece> Keep(const std::vector<Entry>& entries);

// The entry of DIR/NAME's sidecar; found is false (and the result true)
// when there is no sidecar or no such entry.
bool ReadEntry(const char* file, uint32_t id, std::vector<uint8_t>& out, bool& found);

// Sets the entry of DIR/NAME's sidecar, making the sidecar when there is
// none. An entry of the same length is rewritten in place; otherwise the
// sidecar is rebuilt with the other entries kept.
bool WriteEntry(const char* file, uint32_t id, const uint8_t* data, uint32_t length);

}  // namespace Corvalde::Platform::Sidecar
