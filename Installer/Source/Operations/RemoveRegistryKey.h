// remove_registry_key: deletes one value of the settings store in the
// postflight phase. The value's file is read first, so a value that an
// earlier run stored is deleted from its file at the next flush.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class RemoveRegistryKey : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<RemoveRegistryKey>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    InstallerResult SetKey(const char* value);
    InstallerResult SetValue(const char* value);
    // The root flags as a decimal number (1, 2 or 4), not the keywords of
    // registry_key.
    InstallerResult SetFlags(const char* value);
    InstallerResult SetOptional(const char* value);

    STL::String key;
    STL::String value;
    uint32_t flags = 0;
    bool optional = false;
};

}  // namespace Corvalde::Installer
