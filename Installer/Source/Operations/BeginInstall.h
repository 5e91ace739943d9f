// The frame of a script: `install` and `multipass_install` open it, and
// their end tag closes it.
//
// 1. BeginInstall writes the first line of the HTML install log in the
//    preflight phase: product, install folder and time.
// 2. FinishInstall registers the install log's file with the conflict
//    manager in the conflict check, so that the run's rollback and the
//    uninstall data know it, and reports the installation's success in
//    postflight.
// 3. Neither touches a file itself.
#pragma once

#include "Engine/FileOperation.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class BeginInstall : public FileOperation {
public:
    static constexpr const char kUnrecognizedAttributeMessage[] =
        "Unrecognized attribute. {ContactTechSupport} (BeginInstall::Create)";

    InstallerResult Validate() override;
    // Appends the log header; cannot fail.
    InstallerResult Preflight() override;
    InstallerResult Execute() override;
};

class FinishInstall : public FileOperation {
public:
    InstallerResult Validate() override;
    // Registers the install log's file, created in pass 1, as optional: an
    // existing log is at most a warning, and a warning is dropped here.
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;
    // {1, "{InstallSuccessful}"}.
    InstallerResult Postflight() override;
};

}  // namespace Corvalde::Installer
