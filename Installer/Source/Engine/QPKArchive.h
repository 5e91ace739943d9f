// One open archive, with the archive library's answers turned into results
// that name the archive.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class QPKArchive {
public:
    QPKArchive() = default;
    QPKArchive(const QPKArchive&) = delete;
    QPKArchive& operator=(const QPKArchive&) = delete;
    ~QPKArchive();

    bool IsOpen() const { return handle != nullptr; }
    // A held archive is left as it is and the open fails.
    InstallerResult Open(const char* path, int32_t priority, uint32_t flags);
    // Opens the archive over a disk unit of its own; the archive keeps the
    // unit open.
    InstallerResult OpenFromFile(const char* path, int32_t priority, uint32_t flags);
    // A refused close keeps the handle, so a later Close tries again.
    InstallerResult Close();
    Quarry::Archive* GetHandle() const { return handle; }

    // Users pass it straight to the archive library.
    Quarry::Archive* handle = nullptr;
};

}  // namespace Corvalde::Installer
