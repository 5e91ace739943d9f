// One file opened inside an archive, or found in any open archive.
//
// The digest is the MD5 of the wanted content as the archive records it;
// all zero means any content.
#pragma once

#include <array>
#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerResult.h"

struct QFileHandle;

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

using ContentDigest = std::array<uint8_t, 16>;

class QPKFile {
public:
    QPKFile() = default;
    QPKFile(const QPKFile&) = delete;
    QPKFile& operator=(const QPKFile&) = delete;
    ~QPKFile() { Close(); }

    // A null archive searches every open archive.
    static InstallerResult OpenFromArchive(const char* name, const ContentDigest& digest, Quarry::Archive* archive,
                                           uint32_t flags, QFileHandle** out);
    // The file stays readable after its archive is closed.
    static InstallerResult OpenFromArchiveDetached(const char* name, const ContentDigest& digest,
                                                   Quarry::Archive* archive, uint32_t flags, QFileHandle** out);
    InstallerResult OpenWithDigest(const char* name, const ContentDigest& digest, Quarry::Archive* archive);
    InstallerResult Open(const char* name, Quarry::Archive* archive);
    InstallerResult OpenInAnyArchive(const char* name, const ContentDigest& digest = ContentDigest{});
    // Opens nothing; a miss is code 3 with an empty message.
    InstallerResult LocateInArchive(const char* name, const ContentDigest& digest, Quarry::Archive* archive);

    bool IsOpen() const { return handle != nullptr; }
    QFileHandle* GetHandle() const { return handle; }
    InstallerResult GetSize(uint32_t& size);
    // 4 GB or more is an error and leaves size alone.
    static InstallerResult GetFileSize(uint32_t& size, QFileHandle* file);
    // Empty when the name cannot be had whole.
    STL::String GetName() const;
    // "<unknown>" without an archive.
    STL::String GetArchiveName() const;
    uint32_t GetFileCRC() const;
    // No retry: callers that retry media errors do it around this.
    InstallerResult Read(uint32_t count, void* destination);
    void Close();
    InstallerResult CloseWithResult();

    // The whole file into buffer; on failure the buffer is left empty.
    static InstallerResult ReadWholeFile(const char* name, Quarry::Archive* archive, Util::Buffer<0, uint8_t>& buffer);
    static InstallerResult ReadWholeFileAnyArchive(const char* name, Util::Buffer<0, uint8_t>& buffer);

    Quarry::Archive* archive = nullptr;
    QFileHandle* handle = nullptr;
};

}  // namespace Corvalde::Installer
