#include "Operations/BeginInstall.h"

#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/ConflictResolution.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StatusReport.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"

namespace Corvalde::Installer {

namespace {

// Whatever pass the end tag stands in, the log exists from the first pass.
constexpr uint32_t kInstallLogPass = 1;

// The text after the product name in the log header: the first of the
// migration and full-installer conditions that holds names the installer
// kind; none gives "".
const char* GetInstallerKindSuffix()
{
    struct Kind {
        const char* condition;
        const char* suffix;
    };
    // Tested in this order; the first that holds wins.
    static constexpr Kind kKinds[] = {
        {"MigrationInstallEX", " - 2.x.x Migration Installer"},
        {"24xMigrationInstallEX", " - 2.4.x Migration Installer"},
        {"FullInstallEX", " - Full Installer"},
    };
    Conditions& conditions = GetConditions();
    for (const Kind& kind : kKinds) {
        if (conditions.IsConditionTrue(kind.condition)) return kind.suffix;
    }
    return "";
}

}  // namespace

InstallerResult BeginInstall::Validate() { return {}; }

InstallerResult BeginInstall::Preflight()
{
    const STL::String product = Global::InstallerProductData().Expand("{DisplayProductName}") + GetInstallerKindSuffix();
    const STL::String folder = ToPosixPath(GetInstallerState().installFolder);
    const STL::String time = CurrentTimeText();
    GetHtmlInstallLog().AppendLine(FormatLocalizedMessage("{Installing%sTo%sOn%s}", product, folder, time));
    return {};
}

InstallerResult BeginInstall::Execute() { return {}; }

InstallerResult FinishInstall::Validate() { return {}; }

InstallerResult FinishInstall::ConflictCheck()
{
    const STL::String path = GetInstallLogPath(GetHtmlInstallLog());
    if (path.empty()) return {};
    InstallerResult result = GetConflictManager().AddFileOptional(kInstallLogPass, path.c_str(), UninstallInfo::Defer(),
                                                                  ConflictResolution{}, true);
    if (IsFailure(result)) return result;
    return {};
}

InstallerResult FinishInstall::Execute() { return {}; }

InstallerResult FinishInstall::Postflight()
{
    return {kResultMessage, FormatLocalizedMessage("{InstallSuccessful}")};
}

}  // namespace Corvalde::Installer
