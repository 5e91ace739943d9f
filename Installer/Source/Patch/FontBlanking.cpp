#include "Patch/FontBlanking.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Engine/InstallerOptions.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchPlanState.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer::PatchList {

namespace {

constexpr uint32_t kWriteChunk = 32768;
constexpr uint32_t kOpenForWriting = 0x1002;

struct StoredRange {
    uint64_t offset = 0;
    uint32_t size = 0;
};

// The stored ranges of names in the archive, all of them or none: false when
// the archive does not open or a name is missing or stored without data.
bool FindStoredRanges(const char* archivePath, const char* const* names, std::size_t count, StoredRange* ranges)
{
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(archivePath, 0, 0, &archive)) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i) {
        QFileHandle* file = nullptr;
        ok = QFileOpenFile(archive, names[i], 0, &file) != 0 && file != nullptr;
        if (!ok) break;
        ranges[i].offset = QFileGetFileOffset(file);
        // The low 32 bits as a signed count: a size of 2 GiB or more is no
        // size at all.
        const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(QFileGetCompressedSize(file)));
        QFileCloseFile(file);
        ok = size > 0 && ranges[i].offset > 0;
        ranges[i].size = static_cast<uint32_t>(size);
    }
    QFileCloseArchive(archive);
    return ok;
}

// Zeroes every range; nothing is written unless each lies inside the file.
bool ZeroRanges(const char* archivePath, const StoredRange* ranges, std::size_t count, int32_t* blanked)
{
    const STL::String path = ToPosixPath(STL::String(archivePath));
    File::Handle file{};
    if (!File::Open(path.c_str(), kOpenForWriting, file)) return false;
    File::FileInfo info{};
    bool ok = File::GetFileInfo(file, info);
    for (std::size_t i = 0; ok && i < count; ++i) ok = ranges[i].offset + ranges[i].size <= info.size;
    static const std::array<uint8_t, kWriteChunk> kZeros{};
    for (std::size_t i = 0; ok && i < count; ++i) {
        const uint64_t end = ranges[i].offset + ranges[i].size;
        for (uint64_t cursor = ranges[i].offset; ok && cursor < end;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWriteChunk, end - cursor));
            ok = File::WriteAtN(file, kZeros.data(), static_cast<int64_t>(cursor), n, 0);
            cursor += n;
        }
        if (ok && blanked != nullptr) ++*blanked;
    }
    File::Close(file);
    return ok;
}

}  // namespace

bool BlankArchivedFile(const char* archivePath, const char* name)
{
    StoredRange range;
    return FindStoredRanges(archivePath, &name, 1, &range) && ZeroRanges(archivePath, &range, 1, nullptr);
}

bool BlankFontFiles(const char* archivePath, int32_t* blanked)
{
    if (blanked != nullptr) *blanked = 0;
    // Every font is found before the first is touched, so a missing one
    // leaves the archive as it was.
    constexpr std::size_t kCount = std::size(kFontFiles);
    StoredRange ranges[kCount];
    return FindStoredRanges(archivePath, kFontFiles, kCount, ranges) &&
           ZeroRanges(archivePath, ranges, kCount, blanked);
}

bool FontBlankingAllowed()
{
    if (!GetPatchPlanState().patchArchivesVerified) {
        Log::Printf(0, "Installer.log", "FixFonts: the patch archives are not authenticated; fonts left alone\n");
        return false;
    }
    if (GetOption(kOptionNondestructive)[0] != '\0') {
        Log::Printf(0, "Installer.log", "FixFonts: nondestructive mode; fonts left alone\n");
        return false;
    }
    return true;
}

}  // namespace Corvalde::Installer::PatchList
