// The base folder of a script's repack inputs: a relative prefix that the
// repack operation puts before each input's name. The start tag sets it and
// the end tag empties it, in the phases that open archives and read inputs.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class OpenBasePath : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<OpenBasePath>> kAttributes[];

    InstallerResult SetPathText(const char* value);

    InstallerResult Validate() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;

    // Expanded, stored as the script gives it (no separator added: it is a
    // prefix of names, not a folder of its own).
    STL::String path;

private:
    InstallerResult SetBase();
};

class CloseBasePath : public FileOperation {
public:
    InstallerResult Validate() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;

private:
    static InstallerResult ClearBase();
};

}  // namespace Corvalde::Installer
