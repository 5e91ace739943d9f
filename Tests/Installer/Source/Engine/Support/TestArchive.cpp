#include "TestArchive.h"

#include <algorithm>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer::Testing {

bool BuildTestArchive(const std::string& path, const ArchiveContents& files)
{
    // Through the archive library's own writer: each file compressed in
    // sectors, with CRC-32 and MD5 in "(attributes)", as the release tools
    // store them.
    Quarry::ArchiveCreationOptions options;
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) return false;
    QFileSetChecksumFlags(archive, 5);
    bool ok = true;
    for (const auto& [name, bytes] : files) {
        QFileHandle* file = nullptr;
        if (!QFileCreateFile(archive, name.c_str(), bytes.size(), 0x200, &file)) {
            ok = false;
            break;
        }
        for (std::size_t done = 0; ok && done < bytes.size();) {
            const uint32_t piece = uint32_t(std::min<std::size_t>(bytes.size() - done, 1u << 20));
            ok = QFileWriteFile(file, bytes.data() + done, piece);
            done += piece;
        }
        ok = IOUnitFlush(file) && ok;
        QFileCloseFile(file);
        if (!ok) break;
    }
    // Closing commits the changes; a failed build leaves no usable archive.
    if (!ok) {
        QFileCloseArchiveDiscardCache(archive);
        return false;
    }
    return QFileCloseArchive(archive);
}

}  // namespace Corvalde::Installer::Testing
