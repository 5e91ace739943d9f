// How the uninstall data treats one installed file or folder.
//
// Script operations own their instances; two program-wide ones live for the
// whole run. The conflict manager keeps pointers to them, reads only the
// type, and never owns them.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

class UninstallInfo {
public:
    enum Type : uint32_t {
        kNormal = 0,
        kSkip = 1,
        kDefer = 2,
        kRecursive = 3,
    };

    explicit UninstallInfo(uint32_t type = kNormal) : type(type) {}

    // The default of every record (type 0).
    static UninstallInfo* Normal();
    // What the uninstall-data operations register their own files with (type 2).
    static UninstallInfo* Defer();

    uint32_t type;
};

}  // namespace Corvalde::Installer
