/*
 * Picks the folder of a patch archive that fits an installed component. The cumulative folder is
 * preferred when its target build is newer than the component; otherwise the folder named after
 * the exact version is taken, or an empty string when that has no command file either.
 */
#include <charconv>

#include "Patch/GeneratePatchFileList.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Version/VersionNumber.h"

namespace Corvalde::Installer::PatchList {

namespace {

bool HoldsCommandFile(Quarry::Archive* archive, const STL::String& folder)
{
    const STL::String name = folder + "\\patch.cmd";
    return QFileHasFile(archive, name.c_str(), 0, nullptr) != 0;
}

// The build text as a decimal number; false for anything else.
bool ReadBuild(const std::string& text, int64_t& build)
{
    // The whole text must be used up: "12340" is read, while "12340b", an empty text or a number
    // too large for 64 bits is refused.
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, build);
    return error == std::errc() && stop == end;
}

}  // namespace

STL::String FindComponentPatchFolder(const STL::String& installFolder, const Version::Component& component,
                                     Quarry::Archive* archive)
{
    const std::string code = component.product.ToString();
    const std::string platform = component.name.ToString();
    const STL::String prefix = STL::String(code.c_str()) + "." + platform.c_str() + ".";
    const STL::String cumulative = prefix + "All";

    PatchPlanState& state = GetPatchPlanState();
    // The insert comes first, so a cumulative folder is tried once per plan state, whatever the
    // outcome. A later call with the same prefix goes straight to the exact version.
    if (state.triedCumulativeFolders.insert(cumulative).second && HoldsCommandFile(archive, cumulative)) {
        // The parse fills a scratch copy of the settings; the target version is then read from the
        // shared plan state.
        PatchSettings scratch = MakeInitialPatchSettings();
        const STL::String command = cumulative + "\\patch.cmd";
        const InstallerResult parsed = ParsePatchCmd(installFolder.c_str(), archive, scratch, command.c_str());
        const Version::VersionNumber target = Version::VersionNumber::Parse(std::string_view(state.targetVersion));
        int64_t build = 0;
        if (parsed.code <= kResultMessage && target.IsValid() && ReadBuild(component.version, build) &&
            build < target.parts[3])
            return cumulative;
    }
    const STL::String exact = prefix + component.version.c_str();
    return HoldsCommandFile(archive, exact) ? exact : STL::String();
}

}  // namespace Corvalde::Installer::PatchList
