// `pass`: numbers the passes in which the conflict manager plans changes.
//
// The engine starts every phase at pass 0, and each OpenPass adds 1 in
// every phase, so the operations after the n-th `pass` see pass n in each
// phase alike. A plain `install` gets one from the parser after its
// BeginInstall and so runs as pass 1.
#pragma once

#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class OpenPass : public FileOperation {
public:
    static constexpr const char kUnrecognizedAttributeMessage[] =
        "Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)";

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

private:
    static InstallerResult NextPass();
};

}  // namespace Corvalde::Installer
