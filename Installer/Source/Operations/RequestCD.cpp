/*
 * Picks the folder that serves as the source for the operations of a disc block and stores it in
 * the installer state. Execute tries a mounted volume, then the installer's own folder, then the
 * user, and the first hit ends the search; Preload takes the installer's folder without looking
 * further. CloseCD clears in both phases what the block set, so the source does not outlast the
 * block.
 */
#include "Operations/RequestCD.h"

#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

// The trailing separator lets callers append a relative path directly, as Execute does with
// checkFile.
STL::String AsSourceFolder(const STL::String& folder)
{
    const std::string text = FolderWithSeparator(folder.c_str());
    return STL::String(text.data(), text.size());
}

// The source and the disc go together, whichever phase ends the block.
InstallerResult Forget()
{
    InstallerState& state = GetInstallerState();
    state.sourcePath.clear();
    state.ClearCurrentDisc();
    return MakeSuccessResult();
}

}  // namespace

const AttributeEntry<AttributeHandler<RequestCD>> RequestCD::kAttributes[] = {
    {"with_file", &RequestCD::SetCheckFile},
    {"with_title", &RequestCD::SetTitle},
    {"name", &RequestCD::SetName},
    {nullptr, nullptr},
};

InstallerResult RequestCD::SetCheckFile(const char* value)
{
    checkFile = Global::Symbols().Expand(value);
    return MakeSuccessResult();
}

InstallerResult RequestCD::SetTitle(const char* value)
{
    title = Global::Symbols().Expand(value);
    return MakeSuccessResult();
}

InstallerResult RequestCD::SetName(const char* value)
{
    name = Global::Symbols().Expand(value);
    return MakeSuccessResult();
}

InstallerResult RequestCD::Validate()
{
    if (name.empty())
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("CD name left unspecified. {ContactTechSupport} "
                                                      "(RequestCD::Validate)")};
    // One of the two is enough to recognise a disc; with both empty, the volume search would have
    // nothing to go by.
    if (title.empty() && checkFile.empty())
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("CD title and check file left unspecified. "
                                                      "{ContactTechSupport} (RequestCD::Validate)")};
    return MakeSuccessResult();
}

InstallerResult RequestCD::Preload()
{
    GetInstallerState().sourcePath = AsSourceFolder(GetInstallerPath());
    return MakeSuccessResult();
}

// Sets source and disc together, for a volume found by the search and for one the user supplied;
// the installer's folder does not come through here.
InstallerResult RequestCD::UseDisc(const STL::String& root)
{
    InstallerState& state = GetInstallerState();
    state.sourcePath = AsSourceFolder(root);
    state.SetCurrentDisc(checkFile, title, name);
    return MakeSuccessResult();
}

InstallerResult RequestCD::Execute()
{
    // An empty result means that no volume matched.
    const STL::String volume = FindVolumeByName(title.c_str(), checkFile.c_str());
    if (!volume.empty()) return UseDisc(volume);

    // Discs copied beside the installer need no disc. The check file is
    // joined as it is, however long the two are. An unknown installer
    // folder would make the check file relative to the working folder, so
    // it is no candidate.
    const STL::String installerFolder = AsSourceFolder(GetInstallerPath());
    if (!installerFolder.empty() && !checkFile.empty() &&
        File::IsFile(ToInstallerPath(installerFolder + checkFile).c_str())) {
        // Not a disc: the current disc stays as it was.
        GetInstallerState().sourcePath = installerFolder;
        return MakeSuccessResult();
    }

    // The answer is used as a volume root, and an empty one counts as a cancelled request.
    const STL::String answer = RequestDisc(title.c_str(), checkFile.c_str(), name.c_str());
    if (!answer.empty()) return UseDisc(answer);
    // Two signals are given: the engine is told to stop, and the caller gets a cancel result with
    // its message.
    InstallerEngine::RequestStop();
    return InstallerResult{kResultCancel, FormatLocalizedMessage("{InstallCanceled}")};
}

InstallerResult CloseCD::Validate() { return MakeSuccessResult(); }

InstallerResult CloseCD::Preload() { return Forget(); }

InstallerResult CloseCD::Execute() { return Forget(); }

}  // namespace Corvalde::Installer
