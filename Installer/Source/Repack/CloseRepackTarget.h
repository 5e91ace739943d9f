// The repack_into element's end tag: releases the block's target, which
// for an archive target flushes, verifies, closes and measures the archive.
//
// 1. Every phase but validation releases; the write-cache backup path of
//    the block's archive is forgotten first.
// 2. With no current target (its start tag failed to make one) the release
//    is a success.
// 3. The default sync flags hold: the engine drains the jobs before the
//    execute phase's release, and the archive target drains again itself.
#pragma once

#include "Engine/FileOperation.h"

namespace Corvalde::Installer {

class CloseRepackTarget : public FileOperation {
public:
    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

private:
    InstallerResult Release();
};

}  // namespace Corvalde::Installer
