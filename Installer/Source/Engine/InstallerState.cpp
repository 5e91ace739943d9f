#include "Engine/InstallerState.h"

#include "Engine/InstallerData.h"
#include "Engine/MessageFormat.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

void InstallerState::PushCommonArchive(Quarry::Archive* archive)
{
    archiveViewDirty = true;
    commonArchives.push_back(ArchiveStackEntry{archive, 0xFFFFFFFFu});
}

InstallerResult InstallerState::PopCommonArchives()
{
    while (!commonArchives.empty()) {
        const ArchiveStackEntry entry = commonArchives.back();
        archiveViewDirty = true;
        commonArchives.pop_back();
        if (entry.archive == nullptr) continue;
        const STL::String name = GetArchiveDisplayName(entry.archive);
        if (!QFileCloseArchive(entry.archive))
            return InstallerResult{
                kResultError, FormatLocalizedMessage("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                                                     QFileGetLastError(), name)};
    }
    return InstallerResult{};
}

InstallerState& GetInstallerState()
{
    static InstallerState state;
    return state;
}

namespace {
// Built before main, as every other global of the engine.
[[maybe_unused]] const InstallerState& gBuiltBeforeMain = GetInstallerState();
}  // namespace

}  // namespace Corvalde::Installer
