// `nonfatal`: while its block executes, an error of an operation inside it
// does not stop the installation.
//
// Only the execute phase changes the depth, so errors of the other phases
// inside the block stay fatal. Blocks nest: each start raises the depth by
// one and its end tag lowers it again.
#pragma once

#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class BeginNonfatal : public FileOperation {
public:
    static constexpr const char kUnrecognizedAttributeMessage[] =
        "Unrecognized attribute. {ContactTechSupport} (BeginNonfatal::Create)";

    InstallerResult Validate() override;
    InstallerResult Execute() override;
};

class EndNonfatal : public FileOperation {
public:
    InstallerResult Validate() override;
    InstallerResult Execute() override;
};

}  // namespace Corvalde::Installer
