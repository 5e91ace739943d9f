// Walks the names of an archive's files.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Quarry {
class Archive;
class Enumerator;
}  // namespace Corvalde::Quarry

namespace Corvalde::Installer {

class QPKEnumerator {
public:
    QPKEnumerator() = default;
    QPKEnumerator(const QPKEnumerator&) = delete;
    QPKEnumerator& operator=(const QPKEnumerator&) = delete;
    ~QPKEnumerator();

    // An open enumeration is left as it is and the open fails.
    InstallerResult Open(Quarry::Archive* archive, const char* mask, uint32_t flags);
    // The end empties name and leaves done alone; an incomplete listing or a
    // name that does not fit is an error.
    InstallerResult Enumerate(STL::String& name, bool& done);
    // Loop until name comes back empty or the code is above 2.
    InstallerResult Next(STL::String& name);

    Quarry::Enumerator* enumerator = nullptr;
    Quarry::Archive* archive = nullptr;
};

}  // namespace Corvalde::Installer
