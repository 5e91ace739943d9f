// qpktool io: files through IO units.
//   io copy [--unit-flags F] [--piece N] SRC DST  copies SRC (read through a
//     plain disk unit) into DST through a disk unit opened with flags F
//     (default 0x4), in writes of N bytes (default 65536); prints bytes=.
//   io stat [--unit-flags F] FILE  prints size= and selector= of the unit.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Quarry/QFile.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

// 64 MiB, the 67108864 of the usage text. It bounds the copy buffer and keeps the later cast of
// piece to uint32_t exact.
constexpr uint64_t kMaxPiece = uint64_t(64) << 20;

// Reads the file library's last error, so call it straight after the failing operation, before
// another file call can replace the value. It returns kFailed so that a caller can report and set
// its result in one statement.
int Failed(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s: io %s %s failed (file error %u)\n", ToolName(), what, path.c_str(),
                 Corvalde::File::GetLastError());
    return kFailed;
}

int Copy(const Options& o)
{
    const Arguments& p = o.positional();
    uint64_t flags = 0, piece = 0;
    // The command word is p[0], so a copy has three positionals, with SRC in p[1] and DST in p[2].
    if (p.size() != 3 || !o.GetUnsigned("--unit-flags", flags, 0x4) || flags > UINT32_MAX ||
        !o.GetUnsigned("--piece", piece, 65536) || piece == 0 || piece > kMaxPiece)
        return Usage("io copy [--unit-flags F] [--piece 1..67108864] SRC DST");
    QFileHandle* source = nullptr;
    if (!QFileOpenDiskIOUnit(p[1].c_str(), 0, nullptr, 0, &source)) return BadInput("cannot open %s", p[1].c_str());
    QFileHandle* target = nullptr;
    if (!QFileOpenDiskIOUnit(p[2].c_str(), static_cast<uint32_t>(flags), nullptr, 0, &target)) {
        // The target never opened, so only the source has to be closed on this path.
        QFileCloseFile(source);
        return Failed("open", p[2]);
    }
    int result = kOk;
    std::vector<unsigned char> buffer(piece);
    uint64_t copied = 0;
    // Drops the old content first. Without this, copying 40 bytes over a 100-byte DST would leave
    // its last 60 bytes in place.
    if (!IOUnitSetSize(target, 0)) result = Failed("truncate", p[2]);
    while (result == kOk) {
        uint32_t moved = 0;
        // Reads at the absolute offset copied, while the writes below go through the target's own
        // position. A short read is not taken as the end, only one that moves nothing: with full
        // reads, 150000 bytes at the default piece arrive as 65536, 65536 and 18928, then 0.
        if (!IOUnitReadAt(source, buffer.data(), copied, static_cast<uint32_t>(piece), &moved)) {
            result = BadInput("cannot read %s", p[1].c_str());
            break;
        }
        if (moved == 0) break;
        // A failed write still adds to copied, but it also ends the loop, and the count is printed
        // only for kOk.
        if (!QFileWriteFile(target, buffer.data(), moved)) result = Failed("write", p[2]);
        copied += moved;
    }
    // Flushed before the close so that a failure here can still turn the result into an error.
    if (result == kOk && !IOUnitFlush(target)) result = Failed("flush", p[2]);
    QFileCloseFile(target);
    QFileCloseFile(source);
    if (result == kOk) std::printf("bytes=%" PRIu64 "\n", copied);
    return result;
}

int Stat(const Options& o)
{
    const Arguments& p = o.positional();
    uint64_t flags = 0;
    if (p.size() != 2 || !o.GetUnsigned("--unit-flags", flags, 0) || flags > UINT32_MAX)
        return Usage("io stat [--unit-flags F] FILE");
    QFileHandle* handle = nullptr;
    if (!QFileOpenDiskIOUnit(p[1].c_str(), static_cast<uint32_t>(flags), nullptr, 0, &handle))
        return BadInput("cannot open %s (file error %u)", p[1].c_str(), Corvalde::File::GetLastError());
    std::printf("size=%" PRId64 "\nselector=0x%x\n", IOUnitGetSize(handle), IOUnitGetSelector(handle));
    QFileCloseFile(handle);
    return kOk;
}

int Io(const Arguments& args)
{
    // Parsing starts at index 0, so the command word stays among the positionals, and both
    // commands accept the same set of options.
    Options o(args, 0, {"--unit-flags", "--piece"});
    if (!o.ok()) return Usage("%s", o.error().c_str());
    const Arguments& p = o.positional();
    if (!p.empty() && p[0] == "copy") return Copy(o);
    if (!p.empty() && p[0] == "stat") return Stat(o);
    return Usage("io copy|stat ...");
}

}  // namespace
}  // namespace Toolframe

TOOL_GROUP("io", "IO units: copy|stat", Toolframe::Io);
