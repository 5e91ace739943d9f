// registry_key: stores one value of the settings store in the postflight
// phase, after the pass is carried out, so a stored value is never rolled
// back. Validation adds the remove_registry_key line that lets an
// uninstaller delete the value again, even when the store fails later.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class CreateRegistryKey : public FileOperation {
public:
    // What the value attributes store; the last one given wins.
    enum Kind : int32_t {
        kKindNone = 0,
        kKindString = 1,
        kKindNumber = 2,
        kKindTargetPath = 3,
        kKindTargetAlias = 4,
    };

    static const AttributeEntry<AttributeHandler<CreateRegistryKey>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    InstallerResult SetKeyName(const char* value);
    InstallerResult SetValueName(const char* value);
    // "user", "nexlink" or "machine", matched exactly and not expanded.
    InstallerResult SetRegistryDestination(const char* value);
    InstallerResult SetString(const char* value);
    // Decimal, held at the store's signed 32-bit limits so what is stored
    // reads back as written.
    InstallerResult SetNumber(const char* value);
    InstallerResult SetTargetPath(const char* value);
    InstallerResult SetTargetAlias(const char* value);

    // The uninstall line of a key, value name and root flags; no length
    // limit, so an escaped name is never cut.
    static STL::String MakeUninstallLine(const STL::String& key, const STL::String& name, uint32_t flags);

    STL::String keyName;
    STL::String valueName;
    uint32_t flags = 0;
    STL::String text;
    uint32_t number = 0;
    int32_t kind = kKindNone;

private:
    // Stores the alias record of the path in text.
    InstallerResult SaveAlias();
};

}  // namespace Corvalde::Installer
