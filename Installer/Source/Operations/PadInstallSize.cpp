/*
 * Adds a number of megabytes to the operation's size figures without installing anything: the
 * attribute is expanded and parsed, checked against a limit, and converted to bytes in the
 * disk-space phase.
 */
#include "Operations/PadInstallSize.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Engine/Symbols.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<PadInstallSize>> PadInstallSize::kAttributes[] = {
    {"megabytes", &PadInstallSize::SetMegabytes},
    {nullptr, nullptr},
};

InstallerResult PadInstallSize::SetMegabytes(const char* value)
{
    // The cast wraps negative input, so "-1" becomes 4294967295 before Validate compares it.
    megabytes = static_cast<uint32_t>(ReadDecimal(Global::Symbols().Expand(value).c_str()));
    return {};
}

InstallerResult PadInstallSize::Validate()
{
    if (megabytes > kMaxMegabytes)
        return {kResultError, FormatLocalizedMessage("Amount of padding is unspecified or too large. "
                                                     "{ContactTechSupport} (PadInstallSize::Validate)")};
    return {};
}

InstallerResult PadInstallSize::CalculateDiskSpaceAndInstallDuration()
{
    weight = 0.0f;
    // Widened before the shift: 4096 megabytes give 4294967296 bytes, which 32 bits would cut to
    // 0.
    byteCount = static_cast<uint64_t>(megabytes) << 20;
    return {};
}

InstallerResult PadInstallSize::Execute() { return {}; }

}  // namespace Corvalde::Installer
