/*
 * Expands the prefix once, while the start tag is parsed, and copies the stored text into the
 * installer state's shared basePath in both Preload and Execute; the closing operation clears that
 * same field in those two phases.
 */
#include "Operations/OpenBasePath.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/Symbols.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<OpenBasePath>> OpenBasePath::kAttributes[] = {
    {"path", &OpenBasePath::SetPathText},
    {nullptr, nullptr},
};

InstallerResult OpenBasePath::SetPathText(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult OpenBasePath::Validate() { return {}; }

// Only the phases that read inputs need the prefix.
InstallerResult OpenBasePath::Preload() { return SetBase(); }
InstallerResult OpenBasePath::Execute() { return SetBase(); }

InstallerResult OpenBasePath::SetBase()
{
    GetInstallerState().basePath = path;
    return {};
}

InstallerResult CloseBasePath::Validate() { return {}; }
InstallerResult CloseBasePath::Preload() { return ClearBase(); }
InstallerResult CloseBasePath::Execute() { return ClearBase(); }

InstallerResult CloseBasePath::ClearBase()
{
    // No earlier prefix is kept, so after an inner end tag the rest of an outer scope runs with an
    // empty one.
    GetInstallerState().basePath.clear();
    return {};
}

}  // namespace Corvalde::Installer
