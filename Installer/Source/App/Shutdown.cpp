/*
 * Gathers paths to delete while the process runs, removes them in one pass at its end, and carries
 * out the last steps of the run. Whatever is to go passes through ScheduleDeletion into one list
 * behind a mutex. WalkAndSchedule and its folder callback call each other, which is how a tree
 * enters the list from the bottom up. InstallerShutdown only adds to the list, so
 * EmptyDeletionList has to run after it.
 */
#include "App/Shutdown.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "App/InstallerDataFiles.h"
#include "App/InstallerPaths.h"
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Engine/DownloaderServices.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StatusReport.h"
#include "Engine/StringUtilities.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

constexpr std::size_t kPathSize = 1024;

// Guards the list below. It is held just to append, copy or swap, not during file system calls.
std::mutex gListMutex;
std::vector<std::string> gDeletionList;

// False when the joined path does not fit; the callbacks then skip the entry and go on.
bool Join(const File::DirectoryEntry* entry, char (&joined)[kPathSize])
{
    return File::JoinPath(joined, sizeof joined, entry->directory, entry->name) != nullptr;
}

// A real folder, not a link to one.
bool IsRealFolder(const char* path)
{
    struct stat info{};
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Recurses through RecursiveFolderWalkEntry. A folder "/t/d" that holds only "s/f" is listed as
// "/t/d/s/f", "/t/d/s", "/t/d".
void WalkAndSchedule(const char* path)
{
    if (IsRealFolder(path)) File::EnumerateDirectory(path, nullptr, &RecursiveFolderWalkEntry, true);
    ScheduleDeletion(path);
}

}  // namespace

InstallerResult ScheduleDeletion(const char* path)
{
    std::lock_guard lock(gListMutex);
    // A null path becomes an empty string, which EmptyDeletionList passes over.
    gDeletionList.emplace_back(path != nullptr ? path : "");
    return InstallerResult{};
}

std::vector<std::string> GetDeletionList()
{
    std::lock_guard lock(gListMutex);
    return gDeletionList;
}

void EmptyDeletionList()
{
    std::vector<std::string> list;
    {
        // Taking the list out lets the deletions run without the lock; a path scheduled meanwhile
        // waits for the next call.
        std::lock_guard lock(gListMutex);
        list.swap(gDeletionList);
    }
    for (std::string& path : list) {
        struct stat info{};
        if (path.empty() || lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        ::unlink(path.c_str());
        // An emptied string marks an entry as handled, so the second pass sees only what was left
        // over.
        path.clear();
    }
    // rmdir removes only empty folders. Children stand before their parents in the list, so one
    // pass clears nested folders, and a folder that still holds something stays.
    for (const std::string& path : list)
        if (!path.empty() && IsRealFolder(path.c_str())) ::rmdir(path.c_str());
}

bool RecursiveFolderWalkEntry(const File::DirectoryEntry* entry)
{
    char joined[kPathSize];
    if (!Join(entry, joined)) return true;
    WalkAndSchedule(joined);
    return true;
}

bool MatchingFolderEntry(const File::DirectoryEntry* entry)
{
    char joined[kPathSize];
    if (!Join(entry, joined) || std::strstr(entry->name, kBootstrapMarker) == nullptr) return true;
    const STL::String bundle = ToPosixPath(InstallerPaths::Global().GetBundleFolder());
    // The running copy's path is part of the bundle folder's path, so it is recognised here and
    // spared.
    if (std::strstr(bundle.c_str(), joined) != nullptr) return true;
    // Another user's copy is theirs to remove.
    struct stat info{};
    if (lstat(joined, &info) != 0 || info.st_uid != geteuid()) return true;
    WalkAndSchedule(joined);
    return true;
}

void ScheduleBootstrapSiblings(const char* bundleFolder)
{
    // Without the marker the parent could be an ordinary folder of the user's, so nothing in it is
    // looked at.
    if (bundleFolder == nullptr || std::strstr(bundleFolder, kBootstrapMarker) == nullptr) return;
    STL::String copy = ToPosixPath(STL::String(bundleFolder));
    StripTrailingChar(copy, '/');
    const std::size_t slash = copy.find_last_of('/');
    if (slash == STL::String::npos) return;
    // Keeps the slash: "/tmp/copy" gives "/tmp/", and a copy directly under the root gives "/",
    // not an empty path.
    const STL::String parent = copy.substr(0, slash + 1);
    File::EnumerateDirectory(parent.c_str(), nullptr, &MatchingFolderEntry, true);
}

STL::String GetPassthroughParams()
{
    STL::String text(GetOption(kOptionPassthroughParams));
    return RemoveCharacter(text, '"');
}

void InstallerShutdown()
{
    Error::SetTracking(0);
    const STL::String command = GetInstallerState().launchOnShutdownCommand;
    if (!command.empty()) {
        const STL::String arguments = GetPassthroughParams();
        // A failed launch is shown to the user, and the shutdown goes on regardless.
        if (!Process::LaunchApplication(command.c_str(), arguments.c_str(), nullptr, nullptr, false))
            ShowStatusMessage(InstallerStatus{kResultError, FormatLocalizedMessage("{CouldntOpenFile%s}", command)},
                              FormatLocalizedMessage("{UnableToLoadData}").c_str(),
                              FormatLocalizedMessage("{OK}").c_str(), nullptr, 1);
    }
    // Every download ends and writes its meta data before the registry is
    // flushed and the core modules shut down.
    Downloader_Shutdown();
    QRegFlush();
    STL::String folder = ToPosixPath(DataFiles::GetTempDataFolder());
    if (!folder.empty()) {
        StripTrailingChar(folder, '/');
        WalkAndSchedule(folder.c_str());
        DataFiles::ForgetTempDataFolder();
    }
    // Closes the run's archives while the symbol tables still stand.
    InstallerEngine::Reset();
}

}  // namespace Corvalde::Installer
