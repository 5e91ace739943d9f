/*
 * Parses the games explorer elements into members and installer state; the validate, execute and
 * register steps return an empty result. The guid is the one value that passes between elements:
 * SetGuid leaves it in the shared state, and the GamesExplorerTask constructor picks it up from
 * there.
 */
#include "Operations/RegisterInGamesExplorer.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<RegisterInGamesExplorer>> RegisterInGamesExplorer::kAttributes[] = {
    {"guid", &RegisterInGamesExplorer::SetGuid},
    {"executable", &RegisterInGamesExplorer::SetExecutable},
    {nullptr, nullptr},
};

// The guid has no member here, so a second element overwrites the first one's text, while tasks
// already created keep the copy they took.
InstallerResult RegisterInGamesExplorer::SetGuid(const char* value)
{
    GetInstallerState().gamesExplorerText = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterInGamesExplorer::SetExecutable(const char* value)
{
    executable = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterInGamesExplorer::Validate() { return {}; }

InstallerResult RegisterInGamesExplorer::Execute() { return {}; }

GamesExplorerTask::GamesExplorerTask() : gameGuid(GetInstallerState().gamesExplorerText) {}

// An unchanged text is the sign that the symbols had nothing to replace: a plain "Play" comes back
// as "Play" and goes on to the product data, while a text with a known symbol returns at once. The
// page texts come last, and their result is returned as it is, even when empty.
STL::String GamesExplorerTask::ExpandTaskText(const char* value)
{
    STL::String text = Global::Symbols().Expand(value);
    if (text != value) return text;
    text = Global::InstallerProductData().Expand(value);
    if (text.empty()) text = Global::PageLocalization().Expand(value);
    return text;
}

InstallerResult GamesExplorerTask::SetName(const char* value)
{
    name = ExpandTaskText(value);
    return {};
}

InstallerResult GamesExplorerTask::SetFile(const char* value)
{
    file = ExpandTaskText(value);
    return {};
}

InstallerResult GamesExplorerTask::SetAllUsers(const char* value)
{
    allUsers = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult GamesExplorerTask::Validate() { return {}; }

InstallerResult GamesExplorerTask::Execute() { return {}; }

// The base class's member pointers convert to ones of this class, which lets the table mix
// inherited and own setters.
const AttributeEntry<AttributeHandler<GamesExplorerPlayTask>> GamesExplorerPlayTask::kAttributes[] = {
    {"name", &GamesExplorerTask::SetName},
    {"file", &GamesExplorerTask::SetFile},
    {"args", &GamesExplorerPlayTask::SetArgs},
    {"working_dir", &GamesExplorerPlayTask::SetWorkingDir},
    {"all_users", &GamesExplorerTask::SetAllUsers},
    {nullptr, nullptr},
};

InstallerResult GamesExplorerPlayTask::SetArgs(const char* value)
{
    args = Global::Symbols().Expand(value);
    return {};
}

InstallerResult GamesExplorerPlayTask::SetWorkingDir(const char* value)
{
    workingDir = Global::Symbols().Expand(value);
    return {};
}

InstallerResult GamesExplorerPlayTask::RegisterTask() { return {}; }

const AttributeEntry<AttributeHandler<GamesExplorerSupportTask>> GamesExplorerSupportTask::kAttributes[] = {
    {"name", &GamesExplorerTask::SetName},
    {"file", &GamesExplorerTask::SetFile},
    {"all_users", &GamesExplorerTask::SetAllUsers},
    {nullptr, nullptr},
};

InstallerResult GamesExplorerSupportTask::RegisterTask() { return {}; }

}  // namespace Corvalde::Installer
