// A fixed amount of disk space that the installation claims on top of what
// its files need, at most 4000 megabytes per element.
#pragma once

#include <cstdint>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class PadInstallSize : public FileOperation {
public:
    static constexpr uint32_t kNotGiven = 0xFFFFFFFFu;
    static constexpr uint32_t kMaxMegabytes = 4000;

    static const AttributeEntry<AttributeHandler<PadInstallSize>> kAttributes[];

    InstallerResult SetMegabytes(const char* value);

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult Execute() override;

    // Read as a signed number and kept unsigned, so a negative one is too
    // large.
    uint32_t megabytes = kNotGiven;
};

}  // namespace Corvalde::Installer
