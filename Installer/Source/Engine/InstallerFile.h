// The installer's handle on one plain file on disk.
//
// Files are reached through the archive library's disk units, so a plain
// file and an archived one read alike. Paths come in installer form and are
// kept in POSIX form. Every failure is a result whose localised message
// names the file; the object stays usable after any failure.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Buffer.h"
#include "Engine/InstallerResult.h"

struct QFileHandle;

namespace Corvalde::Installer {

class InstallerFile {
public:
    InstallerFile() = default;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    virtual ~InstallerFile();

    bool IsOpen() const { return !path.empty(); }
    // The POSIX path, or "<unknown>" when nothing is open.
    STL::String GetName() const;

    // Creates or truncates the file. A file already held is closed first
    // (its close result folded in), so its handle and cache are not lost.
    InstallerResult Create(const char* path);
    // Creates a file that must not exist yet: anything at the name, a
    // symbolic link included, makes it fail. For working files.
    InstallerResult CreateNew(const char* path);
    // Read and write, else read only.
    InstallerResult Open(const char* path);
    // Takes over other's open file; other is left closed. A file this one
    // holds is closed first, its close result folded in.
    InstallerResult Adopt(InstallerFile& other);
    // The resource fork, as "PATH/..namedfork/rsrc".
    InstallerResult OpenRF(const char* path);
    InstallerResult Read(uint32_t count, void* destination);
    InstallerResult Overwrite(uint32_t count, const void* data);
    static InstallerResult OverwriteHandle(QFileHandle* file, uint32_t count, const void* data);
    // 4 GB or more: 0xFFFFFFFF and a warning.
    InstallerResult GetFileSize(uint32_t& size);
    InstallerResult Resize(uint32_t size);
    // Virtual so that Create over a held file runs a subclass's close
    // (a line writer flushes its text to the file it was written for).
    virtual InstallerResult Close();
    // Drops unwritten cached data and closes; the path stays set.
    void CloseQuietly();
    InstallerResult SetFinderFlags(uint16_t flags);
    InstallerResult SetTypeAndCreator(uint32_t fileType, uint32_t creator);

    // The whole file into buffer; on failure the buffer is left empty. A
    // file of 4 GB or more is an error, never a truncated read.
    static InstallerResult ReadWholeFile(const char* path, Util::Buffer<0, uint8_t>& buffer);

    QFileHandle* GetHandle() const { return handle; }

protected:
    InstallerResult CreateWithFlags(const char* path, uint32_t flags, const char* message);

    STL::String path;
    QFileHandle* handle = nullptr;
};

}  // namespace Corvalde::Installer
