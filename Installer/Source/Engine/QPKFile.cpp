/*
 * Opens files in archives through the archive library, then measures, reads and closes them. The
 * static opens hand a bare handle to the caller, who has to close it; the member opens keep theirs
 * in the object until Close or the destructor. Reading a whole file runs open, size and read on a
 * temporary object and stops at the first failure. Archives are borrowed: closing a file forgets
 * the archive pointer but does not close the archive.
 */
#include "Engine/QPKFile.h"

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {
namespace {

constexpr uint32_t kNameBufferSize = 1024;
// Search every open archive.
constexpr uint32_t kOpenAnyArchive = 0x1;
constexpr uint64_t k4GB = 0x100000000ull;

STL::String Posix(const char* text) { return ToPosixPath(STL::String(text != nullptr ? text : "")); }

bool AllZero(const ContentDigest& digest)
{
    for (uint8_t byte : digest)
        if (byte != 0) return false;
    return true;
}

}  // namespace

InstallerResult QPKFile::OpenFromArchive(const char* name, const ContentDigest& digest, Quarry::Archive* archive,
                                         uint32_t flags, QFileHandle** out)
{
    if (name == nullptr) name = "";
    // The search flag is added to the caller's flags, so their other bits still reach the library.
    if (archive == nullptr) flags |= kOpenAnyArchive;
    // The handle goes through a local, so *out keeps its old value when the open fails.
    QFileHandle* opened = nullptr;
    if (QFileOpenFileEx(archive, name, AllZero(digest) ? nullptr : digest.data(), flags, &opened) == 0)
        return InstallerResult{
            kResultError,
            FormatLocalizedMessage("{Error%dOpening%sInArchive%s} {ContactTechSupport} (QPKFile::OpenFromArchive)",
                                   QFileGetLastError(), Posix(name), ToPosixPath(GetArchiveDisplayName(archive)))};
    *out = opened;
    return InstallerResult{};
}

InstallerResult QPKFile::OpenFromArchiveDetached(const char* name, const ContentDigest& digest,
                                                 Quarry::Archive* archive, uint32_t flags, QFileHandle** out)
{
    InstallerResult result = OpenFromArchive(name, digest, archive, flags, out);
    // Detaching needs the new handle, and *out holds one only after a successful open.
    if (!IsFailure(result)) QFileDetachFileArchive(QFileGetUnit(*out));
    return result;
}

InstallerResult QPKFile::OpenWithDigest(const char* name, const ContentDigest& digest, Quarry::Archive* from)
{
    QFileHandle* opened = nullptr;
    // The new file is opened before the old one is closed, so a failed open leaves the object with
    // the file and archive it had.
    InstallerResult result = OpenFromArchive(name, digest, from, 0, &opened);
    if (IsFailure(result)) return result;
    // A file already held is let go rather than leaked.
    Close();
    handle = opened;
    // After a search of all open archives this stays null, and GetArchiveName then answers
    // "<unknown>".
    archive = from;
    return InstallerResult{};
}

InstallerResult QPKFile::Open(const char* name, Quarry::Archive* from) { return OpenWithDigest(name, ContentDigest{}, from); }

InstallerResult QPKFile::OpenInAnyArchive(const char* name, const ContentDigest& digest)
{
    return OpenWithDigest(name, digest, nullptr);
}

InstallerResult QPKFile::LocateInArchive(const char* name, const ContentDigest& digest, Quarry::Archive* from)
{
    Quarry::Archive* found = nullptr;
    if (QFileLocateFile(from, name != nullptr ? name : "", AllZero(digest) ? nullptr : digest.data(), 0, &found) == 0)
        return InstallerResult{kResultError, STL::String()};
    // When the library reports no archive of its own for the hit, the one that was searched is
    // recorded.
    archive = found != nullptr ? found : from;
    return InstallerResult{};
}

InstallerResult QPKFile::GetSize(uint32_t& size) { return GetFileSize(size, handle); }

InstallerResult QPKFile::GetFileSize(uint32_t& size, QFileHandle* file)
{
    // A null file takes the same path as a library failure: both give a negative answer, which the
    // signed 64-bit type can hold beside large sizes.
    const int64_t answer = file != nullptr ? QFileGetFileSize(file) : -1;
    const STL::String name = file != nullptr ? Posix(IOUnitGetName(file)) : STL::String();
    if (answer < 0)
        return InstallerResult{kResultError, FormatLocalizedMessage("{Error%dGettingSizeOf%s} (QPKFile::GetFileSize)",
                                                                    QFileGetLastError(), name)};
    // The result has 32 bits: 4294967295 bytes still fit, while 4294967296 would be cut to 0 by
    // the cast below.
    if (static_cast<uint64_t>(answer) >= k4GB)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{File%sIsOver4GB} (QPKFile::GetCompressedFileSize)", name)};
    size = static_cast<uint32_t>(answer);
    return InstallerResult{};
}

STL::String QPKFile::GetName() const
{
    if (handle == nullptr) return STL::String();
    // One byte more than the buffer shows a name that would not fit.
    char name[kNameBufferSize + 1];
    // A name of 1023 characters passes and one of 1024 is refused, so what is returned fits a
    // 1024-byte buffer with its terminator.
    if (!QFileGetFileName(handle, name, sizeof name) || std::strlen(name) >= kNameBufferSize) return STL::String();
    return STL::String(name);
}

STL::String QPKFile::GetArchiveName() const
{
    if (archive == nullptr) return STL::String("<unknown>");
    return GetArchiveDisplayName(archive);
}

// Zero is also the answer when no file is open.
uint32_t QPKFile::GetFileCRC() const { return handle != nullptr ? QFileGetFileCRC(handle) : 0; }

InstallerResult QPKFile::Read(uint32_t count, void* destination)
{
    uint32_t done = 0;
    // A short read is a failure even if the library call succeeds: 60 bytes for a count of 100
    // ends in the error below, and destination may then be partly filled.
    if (handle != nullptr && QFileReadFile(handle, destination, count, &done) && done == count) return InstallerResult{};
    // Fetched before the path and message work below, which could make system calls that replace
    // it.
    const uint32_t error = File::GetLastError();
    const STL::String archiveName = ToPosixPath(GetArchiveName());
    return InstallerResult{
        kResultError,
        FormatLocalizedMessage("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (QPKFile::Read)", error,
                               Posix(handle != nullptr ? IOUnitGetName(handle) : ""), archiveName,
                               GetDiskNameForPath(archiveName))};
}

void QPKFile::Close()
{
    // The null test and the resets below let Close run more than once, as it does when the
    // destructor follows an explicit Close.
    if (handle != nullptr) QFileCloseFile(handle);
    handle = nullptr;
    archive = nullptr;
}

InstallerResult QPKFile::CloseWithResult()
{
    Close();
    return InstallerResult{};
}

InstallerResult QPKFile::ReadWholeFile(const char* name, Quarry::Archive* from, Util::Buffer<0, uint8_t>& buffer)
{
    QPKFile file;
    InstallerResult result = file.Open(name, from);
    if (!IsFailure(result)) {
        uint32_t size = 0;
        FoldResult(result, file.GetSize(size));
        if (!IsFailure(result)) {
            buffer.Resize(size);
            // An empty file skips the read and succeeds with an empty buffer.
            if (size != 0) FoldResult(result, file.Read(size, buffer.data));
        }
    }
    // Drops the bytes of a partial read, so a caller cannot take them for the file's content.
    if (IsFailure(result)) buffer.Resize(0);
    file.Close();
    return result;
}

InstallerResult QPKFile::ReadWholeFileAnyArchive(const char* name, Util::Buffer<0, uint8_t>& buffer)
{
    return ReadWholeFile(name, nullptr, buffer);
}

}  // namespace Corvalde::Installer
