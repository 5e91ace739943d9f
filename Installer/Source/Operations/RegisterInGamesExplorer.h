// register_games_explorer, play_task and support_task: the other desktop
// platform's games explorer, with the game's play and support tasks. This
// desktop has none, so the elements are parsed and checked for scripts
// shared with that platform, and every phase succeeds.
//
// The guid of register_games_explorer becomes the installer state's
// games-explorer text while the element is parsed; each task copies that
// text when it is created, so a task takes the guid of the element before
// it (or of an earlier run, since resets keep the text).
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class RegisterInGamesExplorer : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<RegisterInGamesExplorer>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult Execute() override;

    InstallerResult SetGuid(const char* value);
    InstallerResult SetExecutable(const char* value);

    STL::String executable;
};

class GamesExplorerTask : public FileOperation {
public:
    GamesExplorerTask();

    InstallerResult Validate() override;
    InstallerResult Execute() override;
    // Adds the task to the game's entry.
    virtual InstallerResult RegisterTask() = 0;

    // Expanded through the run's symbols; a text they leave unchanged is
    // taken from the product data instead, and when that has nothing, from
    // the page texts.
    InstallerResult SetName(const char* value);
    InstallerResult SetFile(const char* value);
    InstallerResult SetAllUsers(const char* value);

    static STL::String ExpandTaskText(const char* value);

    STL::String name;
    STL::String file;
    bool allUsers = true;
    STL::String gameGuid;
};

class GamesExplorerPlayTask : public GamesExplorerTask {
public:
    static const AttributeEntry<AttributeHandler<GamesExplorerPlayTask>> kAttributes[];

    InstallerResult RegisterTask() override;

    InstallerResult SetArgs(const char* value);
    InstallerResult SetWorkingDir(const char* value);

    STL::String args;
    STL::String workingDir;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
public:
    static const AttributeEntry<AttributeHandler<GamesExplorerSupportTask>> kAttributes[];

    InstallerResult RegisterTask() override;
};

}  // namespace Corvalde::Installer
