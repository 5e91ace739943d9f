/*
 * Produces the XML file that an uninstaller reads. The conflict check registers the file with the
 * conflict manager; the execute phase asks the manager for its working path in the same pass and
 * appends the localisation table, the net file and folder changes and the lines other operations
 * left in the installer state. Both phases build the full path from the current target folder, so
 * folder and pass number have to be the same in both for the lookup to find the registered file.
 */
#include "Operations/CreateUninstallData.h"

#include "Engine/ConflictManager.h"
#include "Engine/ConflictResolution.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/LineWriter.h"
#include "Engine/StringUtilities.h"
#include "Engine/UninstallInfo.h"
#include "Operations/UninstallEntries.h"

namespace Corvalde::Installer {
namespace {

// Flat estimates: the entries are only collected in Execute, so neither value follows the real
// size of the list.
constexpr uint64_t kByteCount = 65536;
constexpr float kWeight = 262144.0f;

uint32_t CurrentPass()
{
    const int32_t pass = GetInstallerState().passNumber;
    // Without the test the cast would turn a pass of -1 into 4294967295; zero and negative numbers
    // all give pass 0.
    return pass > 0 ? static_cast<uint32_t>(pass) : 0;
}

}  // namespace

const AttributeEntry<AttributeHandler<CreateUninstallData>> CreateUninstallData::kAttributes[] = {
    {"path", &CreateUninstallData::SetPath},
    {nullptr, nullptr},
};

InstallerResult CreateUninstallData::SetPath(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateUninstallData::Validate()
{
    if (path.empty())
        return {kResultError,
                FormatLocalizedMessage("Path not specified. {ContactTechSupport} (CreateUninstallData::Validate)")};
    return {};
}

InstallerResult CreateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = kByteCount;
    weight = kWeight;
    return {};
}

InstallerResult CreateUninstallData::ConflictCheck()
{
    const STL::String full = GetInstallerState().targetPath + path;
    return GetConflictManager().AddFileOptional(CurrentPass(), full.c_str(), UninstallInfo::Defer(),
                                                ConflictResolution::Replace(), false);
}

InstallerResult CreateUninstallData::Execute()
{
    ConflictManager& manager = GetConflictManager();
    const STL::String full = GetInstallerState().targetPath + path;
    const STL::String working = manager.GetWorkingPath(CurrentPass(), full.c_str());

    LineWriter writer;
    InstallerResult result = writer.OpenForAppend(working.c_str());
    // A failed open ends the phase here. Later failures are folded into one result while writing
    // goes on, so the closing tag and Close are still reached.
    if (IsFailure(result)) return result;

    STL::String product = Global::InstallerProductData().Expand("{AddRemoveProgramsKey}");
    // The key ends up inside a double-quoted attribute, where a raw quote or ampersand would break
    // the XML.
    EscapeXML(product);
    FoldResult(result, writer.WriteLine(kUninstallXMLDeclaration));
    FoldResult(result, writer.WriteLine("<uninstall product=\"" + product + "\">"));
    FoldResult(result, writer.WriteLine("<localization>"));
    FoldResult(result, Global::InstallerLocalization().WriteTable(writer));
    FoldResult(result, writer.WriteLine("</localization>"));

    // Replaced objects go into the same maps as new ones: an uninstaller
    // removes both.
    ConflictManager::UninstallMap files;
    ConflictManager::UninstallMap folders;
    // The call below fills the two removed sets as well, but nothing of them is written.
    ConflictManager::PathSet removedFiles;
    ConflictManager::PathSet removedFolders;
    manager.CollectNetChanges(1, files, files, removedFiles, folders, folders, removedFolders);
    FoldResult(result, WriteUninstallEntries(writer, files, folders));

    for (const STL::String& line : GetInstallerState().uninstallEntries) FoldResult(result, writer.WriteLine(line));
    FoldResult(result, writer.WriteLine("</uninstall>"));
    // Folded in too, so that an error that shows up only on closing still reaches the caller.
    FoldResult(result, writer.Close());
    return result;
}

}  // namespace Corvalde::Installer
