// The end of the process: the launch-on-shutdown command, the registry
// emulation, and one process-wide deletion list that start-up and shutdown
// fill and termination empties.
//
// 1. Paths join the list in walk order, every folder after its contents;
//    nothing is deleted before termination.
// 2. Walks never follow links: a link is a file, deleted as itself and
//    never entered.
// 3. Of a bootstrap copy's siblings only those that carry the marker and
//    belong to the effective user are scheduled; the copy itself never.
#pragma once

#include <string>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/File.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

// Appends a copy of the path; always {0, ""}.
InstallerResult ScheduleDeletion(const char* path);
// The list as it stands, for tests.
std::vector<std::string> GetDeletionList();
// Files first (in list order), then folders that are empty by then (in list
// order); the list is then cleared. Failures are silent.
void EmptyDeletionList();

// Folder walk callbacks; both always go on.
bool RecursiveFolderWalkEntry(const File::DirectoryEntry* entry);
bool MatchingFolderEntry(const File::DirectoryEntry* entry);
// Schedules every sibling of the bootstrap copy that holds the bundle
// folder; nothing when the folder is no bootstrap copy. Either separator.
void ScheduleBootstrapSiblings(const char* bundleFolder);

// The passthroughparams option with every '"' removed.
STL::String GetPassthroughParams();
// Launches the stored command, flushes the registry emulation and
// schedules the temporary data folder. Main thread.
void InstallerShutdown();

}  // namespace Corvalde::Installer
