#include "Patch/FontBlanking.h"

#include <algorithm>
#include <array>
#include <cstdint>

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
    bool found = false;
    uint64_t offset = 0;
    int32_t size = 0;
};

StoredRange FindStoredRange(const char* archivePath, const char* name)
{
    StoredRange range;
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(archivePath, 0, 0, &archive)) return range;
    QFileHandle* file = nullptr;
    if (QFileOpenFile(archive, name, 0, &file) != 0 && file != nullptr) {
        range.found = true;
        range.offset = QFileGetFileOffset(file);
        range.size = static_cast<int32_t>(static_cast<uint32_t>(QFileGetCompressedSize(file)));
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    return range;
}

}  // namespace

bool BlankArchivedFile(const char* archivePath, const char* name)
{
    const StoredRange range = FindStoredRange(archivePath, name);
    if (!range.found || range.size <= 0 || range.offset == 0) return false;
    const STL::String path = ToPosixPath(STL::String(archivePath));
    File::Handle file{};
    if (!File::Open(path.c_str(), kOpenForWriting, file)) return false;
    File::FileInfo info{};
    const uint64_t end = range.offset + static_cast<uint64_t>(range.size);
    bool ok = File::GetFileInfo(file, info) && end <= info.size;
    static const std::array<uint8_t, kWriteChunk> kZeros{};
    for (uint64_t cursor = range.offset; ok && cursor < end;) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kWriteChunk, end - cursor));
        ok = File::WriteAtN(file, kZeros.data(), static_cast<int64_t>(cursor), count, 0);
        cursor += count;
    }
    File::Close(file);
    return ok;
}

bool BlankFontFiles(const char* archivePath, int32_t* blanked)
{
    int32_t count = 0;
    bool ok = true;
    for (const char* font : kFontFiles) {
        if (!(ok = BlankArchivedFile(archivePath, font))) break;
        ++count;
    }
    if (blanked != nullptr) *blanked = count;
    return ok;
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
