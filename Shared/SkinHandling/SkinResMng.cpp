/*
 * Keeps one skin archive open for the whole process and reads files out of it. Open settles the
 * archive name, resolves a path and takes the handle; LoadFile works through that handle and
 * yields null until Open has succeeded. Buffers from LoadFile belong to the caller and go back
 * through FreeFile.
 */
#include "SkinHandling/SkinResMng.h"

#include <sys/stat.h>

#include <cstring>

#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Skin {

namespace {
constexpr const char* kDefaultArchiveName = "CVskin.qpk";

bool IsExistingFile(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool CopyText(char* out, std::size_t size, const char* text) {
    std::size_t length = std::strlen(text);
    // The terminator needs a byte too, so 1023 characters is the most that fits in 1024 bytes. A
    // refused text leaves out unchanged.
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}
}  // namespace

SkinResMng& SkinResMng::Instance() {
    static SkinResMng manager;
    return manager;
}

bool SkinResMng::SetArchiveName(const char* name) {
    if (!name || !*name) name = kDefaultArchiveName;
    return CopyText(archiveName_, sizeof archiveName_, name);
}

bool SkinResMng::Open(const char* folder) {
    // An open archive stays in use whatever folder is passed; switching to another needs Close
    // first.
    if (opened_) return true;
    if (!archiveName_[0]) SetArchiveName(nullptr);
    char bundleFolder[1024];
    if (!folder) {
        if (!Process::GetBundleDirectory(bundleFolder, sizeof bundleFolder)) return false;
        folder = bundleFolder;
    }
    char joined[1024];
    // A path that does not fit is not tried: it would name another file.
    if (File::JoinPath(joined, sizeof joined, folder, archiveName_) && IsExistingFile(joined)) {
        CopyText(archivePath_, sizeof archivePath_, joined);
    } else if (!Process::GetBundlePath(archivePath_, sizeof archivePath_)) {
        archivePath_[0] = '\0';
        return false;
    }
    ArchiveHandle handle = nullptr;
    if (QFileOpenArchive(archivePath_, 0, 0, &handle)) {
        archive_ = handle;
        opened_ = true;
    }
    return opened_;
}

void SkinResMng::Close() {
    if (archive_) QFileCloseArchive(archive_);
    archive_ = nullptr;
    opened_ = false;
    // archiveName_ is kept, so a later Open looks for the same archive name again.
    archivePath_[0] = '\0';
}

void* SkinResMng::LoadFile(const char* path, uint64_t* outSize) const {
    if (!opened_ || !path) return nullptr;
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!QFileLoadFile(archive_, path, &buffer, &size, 0, 0)) return nullptr;
    if (outSize) *outSize = size;
    return buffer;
}

void SkinResMng::FreeFile(void* buffer) {
    if (buffer) QFileUnloadFile(buffer);
}

}  // namespace Corvalde::Skin
