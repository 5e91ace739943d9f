/*
 * Checks that a file or folder the script depends on is there. Validate insists on a path and a
 * type and settles which failure to report; ConflictCheck then searches the visible archives or,
 * if there are none, the target folder, and returns that failure through Missing. Validate must
 * run first: without it, a script that gave no warning or error text would get code 0, a success,
 * for a missing item.
 */
#include "Operations/MustExist.h"

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Engine/Symbols.h"

namespace Corvalde::Installer {
namespace {

// Channel 0's view holds the common archives too, so it is what every
// lookup without a channel sees.
bool AnArchiveIsVisible()
{
    // OpenArchive pushes a null archive when it cannot open one. Such an entry does not count, so
    // if nothing else is open the check goes to the target folder.
    for (const ArchiveStackEntry* entry : GetInstallerState().GetArchiveView(0))
        if (entry != nullptr && entry->archive != nullptr) return true;
    return false;
}

}  // namespace

const AttributeEntry<AttributeHandler<MustExist>> MustExist::kAttributes[] = {
    {"path", &MustExist::SetPathText},
    {"type", &MustExist::SetItemType},
    {"warning", &MustExist::SetWarning},
    {"error", &MustExist::SetError},
    {nullptr, nullptr},
};

InstallerResult MustExist::SetPathText(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult MustExist::SetItemType(const char* value)
{
    // Compared exactly and without symbol expansion, unlike the other attributes: "File" is
    // refused.
    if (std::strcmp(value, "file") == 0) {
        type = kTypeFile;
        return {};
    }
    if (std::strcmp(value, "folder") == 0) {
        type = kTypeFolder;
        return {};
    }
    return {kResultError, FormatLocalizedMessage(
                              "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", value)};
}

// The script's own texts are shown as they are, never used as a format.
InstallerResult MustExist::SetWarning(const char* value)
{
    failureCode = kResultWarning;
    failureText = Global::Symbols().Expand(value);
    return {};
}

InstallerResult MustExist::SetError(const char* value)
{
    failureCode = kResultError;
    failureText = Global::Symbols().Expand(value);
    return {};
}

InstallerResult MustExist::Validate()
{
    if (path.empty())
        return {kResultError, FormatLocalizedMessage("Path not specified. {ContactTechSupport} (MustExist::Validate)")};
    if (type == kTypeNotGiven)
        return {kResultError, FormatLocalizedMessage("Type not specified. {ContactTechSupport} (MustExist::Validate)")};
    // A code below warning means that neither text was given. The test is on the code, so an empty
    // warning or error text still counts as given and is not replaced by the default.
    if (failureCode < kResultWarning) {
        const STL::String native = ToPosixPath(path);
        failureCode = kResultError;
        failureText = type == kTypeFile ? FormatLocalizedMessage("{RequiredFile%sMissing}", native)
                                        : FormatLocalizedMessage("{RequiredFolder%sMissing}", native);
    }
    return {};
}

InstallerResult MustExist::ConflictCheck()
{
    if (!AnArchiveIsVisible()) {
        const STL::String full = GetInstallerState().targetPath + path;
        // The kind has to match as well: a folder with the name of a required file counts as
        // missing.
        const bool present = type == kTypeFile ? File::IsFile(full.c_str()) : File::IsDirectory(full.c_str());
        return present ? InstallerResult{} : Missing();
    }
    if (type != kTypeFile)
        return {kResultError, FormatLocalizedMessage("Only 'file' type is supported with an archive. "
                                                     "{ContactTechSupport} (MustExist::ConflictCheck)")};
    QPKFile file;
    // The path goes in without the target folder, since the search is by name inside the archives.
    const InstallerResult opened = file.OpenInAnyArchive(path.c_str());
    // Only whether the file opens matters, so it is closed at once, before the result is judged.
    file.Close();
    // A warning from the open already counts as missing; only lower codes mean found.
    return opened.code < kResultWarning ? InstallerResult{} : Missing();
}

InstallerResult MustExist::Execute() { return {}; }

}  // namespace Corvalde::Installer
