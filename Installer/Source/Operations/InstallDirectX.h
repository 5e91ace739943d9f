// install_directx: the other desktop platform's DirectX runtime. Validation
// still looks for the runtime's folder beside the installer, then on the
// disc the script names (asking for it), and otherwise asks the user
// whether to go on without it; going on keeps a message that the execute
// phase reports. The platform step itself does nothing on this desktop.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

// Two hexadecimal numbers separated by ",", as "%x,%x" reads valid input:
// each after optional white space and an optional "0x", its digits held at
// 0xFFFFFFFF. A number that is not there leaves its output as it was.
void ReadHexPair(const char* text, uint32_t& first, uint32_t& second);

class InstallDirectX : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<InstallDirectX>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult Execute() override;

    InstallerResult SetMinimumVersion(const char* value);
    InstallerResult SetVersionString(const char* value);
    InstallerResult SetUsingCdTitle(const char* value);
    InstallerResult SetCdFile(const char* value);
    InstallerResult SetCdName(const char* value);

    InstallerResult storedResult;
    uint32_t minimumVersion[2] = {0, 0};
    STL::String versionString;
    // The disc's volume name, the file that must be on it and the name the
    // user is asked for.
    STL::String usingCdTitle;
    STL::String cdFile;
    STL::String cdName;

private:
    // True when the runtime's folder or disc is there.
    bool FindRuntime();
};

}  // namespace Corvalde::Installer
