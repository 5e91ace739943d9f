/*
 * Plans the deletion of a file or folder instead of carrying it out. The setters record the kind,
 * the path and the tolerance for missing objects; ConflictCheck joins the path to the source or
 * target folder, asks the conflict manager what the pass will leave there and registers the
 * deletion with it. A preset warning from the script is the starting result, into which the
 * manager's answers are folded. Execute therefore has nothing left to do.
 */
#include "Operations/DeleteFile.h"

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

constexpr float kDeleteWeight = 1024.0f;

struct TypeName {
    const char* name;
    int32_t type;
};
constexpr TypeName kTypeNames[] = {
    {"file", DeleteFile::kFile},
    {"folder", DeleteFile::kFolder},
    {"recursive_folder", DeleteFile::kRecursiveFolder},
};

}  // namespace

const AttributeEntry<AttributeHandler<DeleteFile>> DeleteFile::kAttributes[] = {
    {"type", &DeleteFile::SetType},
    {"path", &DeleteFile::SetPath},
    {"warning", &DeleteFile::SetWarning},
    {"optional", &DeleteFile::SetOptional},
    {"__use_source_path__", &DeleteFile::SetUseSourcePath},
    {nullptr, nullptr},
};

InstallerResult DeleteFile::SetType(const char* value)
{
    // Null becomes an empty string, which matches no entry and ends in the error below instead of
    // reaching strcmp.
    if (value == nullptr) value = "";
    for (const TypeName& entry : kTypeNames) {
        if (std::strcmp(entry.name, value) == 0) {
            type = entry.type;
            return {};
        }
    }
    return InstallerResult{kResultError, FormatUIString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value)};
}

InstallerResult DeleteFile::SetPath(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult DeleteFile::SetWarning(const char* value)
{
    // Stored now, reported later: ConflictCheck starts from this result, so a deletion that
    // succeeds still returns the warning.
    presetResult = InstallerResult{kResultWarning, Global::Symbols().Expand(value)};
    return {};
}

InstallerResult DeleteFile::SetOptional(const char* value)
{
    optional = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult DeleteFile::SetUseSourcePath(const char* value)
{
    useSourcePath = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult DeleteFile::Validate()
{
    // Only a file needs a path. Both folder types pass without one, and ConflictCheck then works
    // on the base folder itself: recursive_folder with no path registers the whole target or
    // source folder.
    if (path.empty() && type == kFile)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("Path not specified. {ContactTechSupport} (DeleteFile::Validate)")};
    return {};
}

InstallerResult DeleteFile::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = 0;
    weight = kDeleteWeight;
    return {};
}

InstallerResult DeleteFile::ConflictCheck()
{
    InstallerState& state = GetInstallerState();
    ConflictManager& manager = GetConflictManager();
    const uint32_t pass = static_cast<uint32_t>(state.passNumber);
    const STL::String fullPath = (useSourcePath ? state.sourcePath : state.targetPath) + path;
    InstallerResult kept = presetResult;

    if (type == kFile) {
        // A plain success is returned here, so the preset warning is dropped when there is nothing
        // to delete.
        if (optional && manager.GetObjectTypeAfterPass(pass, fullPath.c_str()) != File::kPathFile) return {};
        FoldResult(kept, manager.DeleteFile(pass, fullPath.c_str()));
        return kept;
    }
    if (type == kFolder) {
        bool empty = true;
        FoldResult(kept, manager.IsFolderEmptyAfterPass(pass, fullPath.c_str(), empty));
        // The preset is at most a warning, so a higher code can only come from the emptiness
        // check. With optional set, a failed check and a folder that still holds something both
        // end in success without a deletion.
        if (kept.code > kResultWarning || !empty) {
            if (optional) return {};
            // The check itself failed: its own result says why.
            if (empty) return kept;
            return InstallerResult{
                kResultError,
                FormatLocalizedMessage("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                                       ToPosixPath(fullPath))};
        }
    }
    // An empty folder goes as a tree that holds nothing.
    if (optional && manager.GetObjectTypeAfterPass(pass, fullPath.c_str()) != File::kPathDirectory) return {};
    // Without optional the type test above is skipped, so a missing folder is left for the manager
    // to judge.
    FoldResult(kept, manager.DeleteFolder(pass, fullPath.c_str()));
    return kept;
}

InstallerResult DeleteFile::Execute() { return {}; }

}  // namespace Corvalde::Installer
