/*
 * Collects a product name and two relative paths from script attributes, checks them, and passes
 * the joined paths to the platform in postflight. A second operation passes on just a product and
 * a version. The setters expand symbols at once, so a value reflects the symbols as they stood
 * when its attribute was read. They must run before Validate, which also queues the uninstall line
 * in the shared installer state. The target and uninstall folders are read from that state only in
 * postflight.
 */
#include "Operations/CreateAddRemoveProgramsEntry.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/PlatformHooks.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {
namespace {

constexpr uint64_t kByteCount = 1024;
constexpr float kDurationWeight = 32768.0f;

STL::String Expanded(const char* value) { return Global::Symbols().Expand(value); }

}  // namespace

// The null pair closes the table, so a new attribute goes above it.
const AttributeEntry<AttributeHandler<CreateAddRemoveProgramsEntry>> CreateAddRemoveProgramsEntry::kAttributes[] = {
    {"product", &CreateAddRemoveProgramsEntry::SetProduct},
    {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
    {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
    {nullptr, nullptr},
};

InstallerResult CreateAddRemoveProgramsEntry::SetProduct(const char* value)
{
    product = Expanded(value);
    return {};
}

InstallerResult CreateAddRemoveProgramsEntry::SetIconPath(const char* value)
{
    iconPath = Expanded(value);
    return {};
}

InstallerResult CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value)
{
    uninstallerPath = Expanded(value);
    return {};
}

// Escapes a copy, so the product field stays unescaped for Postflight. The name sits between
// double quotes, where a raw quote would end the attribute early.
STL::String CreateAddRemoveProgramsEntry::MakeUninstallLine(const STL::String& product)
{
    STL::String escaped = product;
    STL::String line = "<uninstall_add_remove_programs product=\"";
    line += EscapeXML(escaped);
    line += "\" />";
    return line;
}

InstallerResult CreateAddRemoveProgramsEntry::Validate()
{
    // The checks stop at the first missing field.
    if (product.empty())
        return {kResultError, FormatLocalizedMessage("Product name left unspecified. {ContactTechSupport} "
                                                     "(CreateAddRemoveProgramsEntry::Validate)")};
    if (iconPath.empty())
        return {kResultError, FormatLocalizedMessage("Path to icon file left unspecified. {ContactTechSupport} "
                                                     "(CreateAddRemoveProgramsEntry::Validate)")};
    if (uninstallerPath.empty())
        return {kResultError, FormatLocalizedMessage("Path to uninstaller left unspecified. {ContactTechSupport} "
                                                     "(CreateAddRemoveProgramsEntry::Validate)")};
    // Reached only with all three fields filled, so a rejected entry leaves no uninstall line.
    // Each successful call appends one more, so validating the same operation twice would list it
    // twice.
    GetInstallerState().uninstallEntries.push_back(MakeUninstallLine(product));
    return {};
}

InstallerResult CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = kByteCount;
    weight = kDurationWeight;
    return {};
}

InstallerResult CreateAddRemoveProgramsEntry::Execute() { return {}; }

InstallerResult CreateAddRemoveProgramsEntry::Postflight()
{
    STL::String displayedVersion;
    PageLocalization& page = Global::PageLocalization();
    // Without this symbol the version stays empty and the platform receives "".
    if (page.Contains("DisplayedInstallerVersion")) displayedVersion = page.Expand("{DisplayedInstallerVersion}");
    const InstallerState& state = GetInstallerState();
    // Joined as it stands: a target path of D:/App/ and an icon path of app.ico give
    // D:/App/app.ico. No separator is added here, while the uninstall folder below goes through
    // FolderWithSeparator.
    const STL::String icon = state.targetPath + iconPath;
    const STL::String uninstaller = FolderWithSeparator(state.uninstallFolder.c_str()).c_str() + uninstallerPath;
    return PlatformCreateAddRemoveProgramsEntry(product.c_str(), icon.c_str(), uninstaller.c_str(),
                                                state.targetPath.c_str(), displayedVersion.c_str());
}

const AttributeEntry<AttributeHandler<UpdateAddRemoveProgramsVersion>> UpdateAddRemoveProgramsVersion::kAttributes[] =
    {
        {"product", &UpdateAddRemoveProgramsVersion::SetProduct},
        {"version", &UpdateAddRemoveProgramsVersion::SetVersion},
        {nullptr, nullptr},
};

InstallerResult UpdateAddRemoveProgramsVersion::SetProduct(const char* value)
{
    product = Expanded(value);
    return {};
}

InstallerResult UpdateAddRemoveProgramsVersion::SetVersion(const char* value)
{
    version = Expanded(value);
    return {};
}

InstallerResult UpdateAddRemoveProgramsVersion::Validate() { return {}; }

InstallerResult UpdateAddRemoveProgramsVersion::Execute() { return {}; }

// The platform's result is returned unchanged, so its severity becomes the operation's own.
InstallerResult UpdateAddRemoveProgramsVersion::Postflight()
{
    return PlatformUpdateAddRemoveProgramsVersion(product.c_str(), version.c_str());
}

}  // namespace Corvalde::Installer
