#include "Engine/ApplicationServices.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/String.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/ServiceSlot.h"
#include "Engine/StringUtilities.h"
#include "Platform/Shortcut.h"

namespace Corvalde::Installer {

namespace {

// Size of the joined-path buffers, closing null included. LogLine adds 256 bytes for the words
// around a path; vsnprintf cuts off anything longer.
constexpr std::size_t kPathSize = 1024;
constexpr int32_t kInternalArchivePriority = 2000;

ServiceSlot<ApplicationServices> slot{[]() -> ApplicationServices& { return GetStandInApplicationServices(); }};

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char* format, ...)
{
    char line[kPathSize + 256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The finished line goes in as an argument, so a percent sign in a path is not read as a
    // format a second time.
    Log::Printf(0, "Installer.log", "%s\n", line);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Carried through the whole recursion of DeleteTree; an empty firstFailure means that nothing has
// failed so far.
struct TreeWalk {
    STL::String firstFailure;
};

// Names with their is-a-folder flag, copied out of an enumeration so that they can be used after
// it has ended.
struct Listing {
    std::vector<std::pair<STL::String, bool>, Memory::AllocSTL<std::pair<STL::String, bool>>> entries;
};

// userData must be the Listing that the caller handed to EnumerateDirectory, since the cast is
// unchecked.
bool CollectEntry(const File::DirectoryEntry* entry)
{
    auto* listing = static_cast<Listing*>(entry->userData);
    listing->entries.emplace_back(STL::String(entry->name), entry->isDirectory != 0);
    return true;
}

// Each failure is logged, but only the first is kept for the message. Children go before their
// folder, so a file that can't be deleted is reported rather than the parent that is then not
// empty.
void NoteFailure(TreeWalk& walk, const STL::String& path)
{
    LogLine("DeleteFolderTree: could not delete %s (error %u)", path.c_str(), File::GetLastError());
    if (walk.firstFailure.empty()) walk.firstFailure = path;
}

// Depth-first, without ever following a symbolic link: a link is deleted
// as the object it is. A failure does not stop the rest of the walk.
void DeleteTree(TreeWalk& walk, const STL::String& path, bool isDirectory)
{
    if (!isDirectory) {
        if (!File::Delete(path.c_str())) NoteFailure(walk, path);
        return;
    }
    // The folder is listed completely before anything in it is deleted, so the enumeration never
    // runs over entries that are disappearing.
    Listing listing;
    if (!File::EnumerateDirectory(path.c_str(), &listing, &CollectEntry, true)) {
        NoteFailure(walk, path);
        return;
    }
    for (const auto& [name, childIsDirectory] : listing.entries) {
        STL::String child = path;
        child += '/';
        child += name;
        DeleteTree(walk, child, childIsDirectory);
    }
    // Comes last because a folder must be empty before it can be removed.
    if (!File::RemoveDirectory(path.c_str())) NoteFailure(walk, path);
}

// Deletes what is at path (a missing path is no failure).
InstallerResult DeletePath(const STL::String& path)
{
    const uint32_t type = File::GetPathType(path.c_str(), true);
    if (type == File::kPathNone) return MakeSuccessResult();
    TreeWalk walk;
    DeleteTree(walk, path, type == File::kPathDirectory);
    if (walk.firstFailure.empty()) return MakeSuccessResult();
    // The message names one path; any further failures are in the log.
    return InstallerResult{kResultError,
                           FormatUIString("Could not delete \"%s\". (DeleteFolderTree)", walk.firstFailure)};
}

// The closing slash is removed first, so that a folder target such as "/Apps/Tool/" still yields a
// name and not an empty string.
STL::String TargetFileName(const STL::String& posixTarget)
{
    STL::String name = posixTarget;
    StripTrailingChar(name, '/');
    return STL::String(File::FindFileNameConst(name.c_str()));
}

}  // namespace

// Rebuilds the path from left to right, looking up each name in the folder resolved so far. If the
// disk has "/Games" and "/games/TOOL/x" is asked for, the first name becomes "Games" and the
// search goes on in "/Games".
STL::String InRealLetterCase(const STL::String& path)
{
    STL::String resolved;
    std::size_t at = 0;
    if (!path.empty() && path[0] == '/') {
        resolved = "/";
        at = 1;
    }
    // Turns false at the first name that isn't found; the rest of the path is then copied as
    // given, without further listings.
    bool onDisk = true;
    // The end itself is allowed as a start: after "/a/" one more round adds an empty name, which
    // keeps the closing slash.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == STL::String::npos) end = path.size();
        STL::String name = path.substr(at, end - at);
        // Empty names, "." and ".." are copied as they are, because they don't stand for an entry
        // whose spelling could be corrected.
        if (onDisk && !name.empty() && name != "." && name != "..") {
            Listing listing;
            onDisk = File::EnumerateDirectory(resolved.empty() ? "." : resolved.c_str(), &listing, &CollectEntry, true);
            const STL::String* variant = nullptr;
            bool exact = false;
            // An exact match beats a variant in other letter case. Among several variants the
            // smallest in string order wins, so the result doesn't depend on the order in which
            // the folder is listed.
            for (const auto& entry : listing.entries) {
                if (entry.first == name) {
                    exact = true;
                    break;
                }
                if (String::EqualNoCase(entry.first.c_str(), name.c_str()) &&
                    (variant == nullptr || entry.first < *variant))
                    variant = &entry.first;
            }
            // Copied now because variant points into listing, which ends with this block.
            if (!exact && variant != nullptr) name = *variant;
            onDisk = onDisk && (exact || variant != nullptr);
        }
        resolved += name;
        if (end == path.size()) break;
        resolved += '/';
        at = end + 1;
    }
    return resolved;
}

// ---------------------------------------------------------------------------
// The folder lister.

void FolderVolumeLister::SetFolder(const char* folder)
{
    std::lock_guard lock(mutex_);
    folder_ = ToPosixPath(STL::String(folder != nullptr ? folder : ""));
    StripTrailingChar(folder_, '/');
    // Stripping turns "/" into an empty string, which ListVolumes takes as no folder set, so the
    // root is put back.
    if (folder != nullptr && folder[0] != '\0' && folder_.empty()) folder_ = "/";
}

MountedVolumeList FolderVolumeLister::ListVolumes()
{
    STL::String folder;
    {
        // Only the copy is made under the lock; a slow listing then doesn't hold up SetFolder.
        std::lock_guard lock(mutex_);
        folder = folder_;
    }
    MountedVolumeList volumes;
    if (folder.empty()) return volumes;
    Listing listing;
    if (!File::EnumerateDirectory(folder.c_str(), &listing, &CollectEntry, false)) return volumes;
    // The string order compares bytes as unsigned values.
    std::sort(listing.entries.begin(), listing.entries.end());
    // Each direct sub-folder counts as a volume and plain files are passed over. The sorted order
    // matters to FindVolumeByName, which returns the first match.
    for (const auto& [name, isDirectory] : listing.entries) {
        if (!isDirectory) continue;
        STL::String root = folder;
        // Avoids "//name" when the folder is the root.
        if (root != "/") root += '/';
        root += name;
        volumes.push_back(MountedVolume{name, root});
    }
    return volumes;
}

// ---------------------------------------------------------------------------
// The stand-in.

StandInApplicationServices::~StandInApplicationServices() = default;

InstallerResult StandInApplicationServices::CheckFreeDiskSpace(const char* path, const char* productName,
                                                               const char* key, uint64_t bytes)
{
    const STL::String folder = ToPosixPath(STL::String(path != nullptr ? path : ""));
    // The file layer measures the nearest existing ancestor of a path that
    // is not there yet.
    const uint64_t available = File::GetFreeSpace(folder.c_str());
    // Exactly enough space passes. Otherwise the message gets the product name, the space
    // available and the space needed, in that order.
    if (available >= bytes) return MakeSuccessResult();
    return InstallerResult{kResultError,
                           FormatLocalizedMessage(key != nullptr ? key : "", productName != nullptr ? productName : "",
                                                  FormatSizeText(available, false), FormatSizeText(bytes, false))};
}

// A refused base or sub-folder is logged and reported as success, so it doesn't stop the caller.
// Errors come only from a path that is too long or from a deletion that fails. The flags argument
// is not used.
InstallerResult StandInApplicationServices::DeleteFolderTree(const char* base, const char* name, int32_t)
{
    if (base == nullptr) base = "";
    if (name == nullptr) name = "";
    // An undefined "{OriginalInstallPath}" stays as its key and an empty
    // install folder makes the sub-folder a root folder: either would
    // delete outside the installation.
    if (base[0] == '\0' || !IsSeparator(base[0]) || std::strchr(base, '{') != nullptr) {
        LogLine("DeleteFolderTree: refused base folder \"%s\"", base);
        return MakeSuccessResult();
    }
    // The sub-folder must be below the base, never the base itself.
    if (NamesNoSubFolder(name) || HasParentComponent(name)) {
        LogLine("DeleteFolderTree: refused sub-folder \"%s\" of \"%s\"", name, base);
        return MakeSuccessResult();
    }
    char joined[kPathSize];
    if (File::JoinPath(joined, sizeof joined, base, name) == nullptr)
        return InstallerResult{kResultError, FormatUIString("Path too long: \"%s\". (DeleteFolderTree)", base)};
    STL::String target = ToPosixPath(STL::String(joined));
    // POSIX resolves a link written with a closing slash to its target, while the walk is meant to
    // delete the link itself. DeleteTree also adds its own slash before each child name.
    StripTrailingChar(target, '/');
    return DeletePath(target);
}

InstallerResult StandInApplicationServices::EnsureInstallFolderPermissions()
{
    LogLine("EnsureInstallFolderPermissions: skipped; nothing is made writable by everyone");
    return MakeSuccessResult();
}

// Tries the names set by MapInstallerData first, then a file in the data folder, and finally
// returns the name unchanged. The status argument is never touched, so a caller can't learn from
// it that nothing was found.
STL::String StandInApplicationServices::ResolveInstallerDataPath(const char* name, InstallerResult&, bool)
{
    if (name == nullptr) name = "";
    std::lock_guard lock(mutex_);
    if (auto found = dataFiles_.find(name); found != dataFiles_.end()) return found->second;
    // A data name joined to the data folder must stay inside it.
    if (!dataFolder_.empty() && name[0] != '\0' && !IsSeparator(name[0]) && !HasParentComponent(name)) {
        char joined[kPathSize];
        const STL::String relative = ToPosixPath(STL::String(name));
        if (File::JoinPath(joined, sizeof joined, dataFolder_.c_str(), relative.c_str()) != nullptr &&
            File::IsFile(joined))
            return STL::String(joined);
    }
    return STL::String(name);
}

InstallerResult StandInApplicationServices::ExtractInstallerDataFile(const char*, int32_t, int32_t, int32_t)
{
    return InstallerResult{kResultError, "Nothing to extract. (ExtractInstallerDataFile)"};
}

InstallerResult StandInApplicationServices::OpenInternalArchive(QPKArchive& archive, int32_t, int32_t)
{
    STL::String path;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is free again while the archive is being opened.
        path = internalArchivePath_;
    }
    if (path.empty()) return InstallerResult{kResultError, "No internal archive. (OpenInternalArchive)"};
    return archive.OpenFromFile(path.c_str(), kInternalArchivePriority, 0);
}

// The folder is made on the first call and its path kept, with a closing slash, for later ones.
// The lock is held throughout, so two threads can't each make a folder. A failure returns an empty
// string and stores nothing, so the next call tries again.
STL::String StandInApplicationServices::GetTempDataFolder()
{
    std::lock_guard lock(mutex_);
    if (!tempDataFolder_.empty()) return tempDataFolder_;
    char folder[kPathSize];
    if (!File::GetTemporaryItemsFolder(folder, sizeof folder)) {
        LogLine("GetTempDataFolder: no temporary-items folder");
        return STL::String();
    }
    STL::String pattern = ToPosixPath(STL::String(folder));
    pattern = AppendCharIfMissing(pattern, '/');
    pattern += "Corvalde Installer Temporary Data - XXXXXX";
    if (pattern.size() >= kPathSize) return STL::String();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // ends in a null.
    std::vector<char, Memory::AllocSTL<char>> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes a new folder of mode 0700 under a name nobody can
    // have prepared.
    if (mkdtemp(buffer.data()) == nullptr) {
        LogLine("GetTempDataFolder: could not make a folder in %s (errno %d)", folder, errno);
        return STL::String();
    }
    tempDataFolder_ = buffer.data();
    tempDataFolder_ += '/';
    return tempDataFolder_;
}

// The swap takes the path and clears the member in one step under the lock. A second call
// therefore finds nothing to do, and a later GetTempDataFolder makes a new folder. A failed
// deletion is only logged.
void StandInApplicationServices::DeleteTempDataFolder()
{
    STL::String folder;
    {
        std::lock_guard lock(mutex_);
        folder.swap(tempDataFolder_);
    }
    if (folder.empty()) return;
    StripTrailingChar(folder, '/');
    const InstallerResult result = DeletePath(folder);
    if (IsFailure(result)) LogLine("DeleteTempDataFolder: %s", result.message.c_str());
}

STL::String StandInApplicationServices::GetInstallLogPath(HtmlInstallLog&)
{
    std::lock_guard lock(mutex_);
    return installLogPath_;
}

STL::String StandInApplicationServices::GetInstallScriptPath()
{
    std::lock_guard lock(mutex_);
    return installScriptPath_;
}

InstallerResult StandInApplicationServices::LoadInstallLogTemplates(HtmlInstallLog&, const char*)
{
    return MakeSuccessResult();
}

// True when the value, after leading blanks, starts with digits of which at least one is not zero:
// "1" and "010" are true, while "0", "yes" and "-1" are false. No number is built, so a long row
// of digits can't overflow.
bool StandInApplicationServices::IsAutostartInstall()
{
    const InstallerProductData& data = Global::InstallerProductData();
    if (!data.Contains("AutostartInstall")) return false;
    const STL::String value = data.Expand("{AutostartInstall}");
    std::size_t at = 0;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
        if (value[at] != '0') return true;
    return false;
}

// A path from SetInstallerPath wins over the bundle folder. A result that isn't empty ends in a
// backslash, so callers can append a file name directly.
STL::String StandInApplicationServices::GetInstallerPath()
{
    {
        std::lock_guard lock(mutex_);
        if (!installerPath_.empty()) return installerPath_;
    }
    char folder[PATH_MAX];
    if (!Process::GetBundleDirectory(folder, sizeof folder)) return STL::String();
    return AppendCharIfMissing(ToInstallerPath(STL::String(folder)), '\\');
}

// An empty volumeName fits every volume, and an empty relativePath skips the file test; with both
// empty the first volume listed is returned. No match gives an empty string.
STL::String StandInApplicationServices::FindVolumeByName(const char* volumeName, const char* relativePath)
{
    if (volumeName == nullptr) volumeName = "";
    if (relativePath == nullptr) relativePath = "";
    VolumeLister* lister = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The pointer is used after the lock is released, so a lister that was set must outlive
        // any search still running.
        lister = volumeLister_ != nullptr ? volumeLister_ : &folderLister_;
    }
    for (const MountedVolume& volume : lister->ListVolumes()) {
        if (volumeName[0] != '\0' && !String::EqualNoCase(volume.name.c_str(), volumeName)) continue;
        if (relativePath[0] != '\0') {
            char joined[PATH_MAX];
            // A path that does not fit is on no volume.
            if (File::JoinPath(joined, sizeof joined, volume.root.c_str(), relativePath) == nullptr ||
                !File::IsFile(joined))
                continue;
        }
        return AppendCharIfMissing(ToInstallerPath(volume.root), '\\');
    }
    return STL::String();
}

// Failures come back as warnings, not errors, and the third argument is not used. The order
// counts: a folder at the shortcut's place is refused before anything is deleted, and an old file
// or link is removed only once the target path is known.
InstallerStatus StandInApplicationServices::InstallerCreateShortcut(const char* target, const char* shortcut,
                                                                   const char*)
{
    const STL::String posixTarget = ToPosixPath(STL::String(target != nullptr ? target : ""));
    const STL::String posixShortcut = ToPosixPath(STL::String(shortcut != nullptr ? shortcut : ""));
    const STL::String targetName = TargetFileName(posixTarget);
    if (File::GetPathType(posixShortcut.c_str(), true) == File::kPathDirectory)
        return InstallerStatus{kResultWarning, FormatLocalizedMessage("{CouldntCreateShortcut%s} ", targetName) +
                                                   FormatLocalizedMessage("{Folder%sAlreadyExists}", posixShortcut)};
    // Built once here because three later steps return it.
    const InstallerStatus failed{
        kResultWarning, FormatLocalizedMessage("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", targetName)};
    // A relative target is taken against the working folder; an absolute
    // one is used as it stands.
    STL::String absolute = posixTarget;
    if (absolute.empty() || absolute[0] != '/') {
        char made[PATH_MAX];
        if (!File::MakeAbsolutePath(posixTarget.c_str(), made, sizeof made)) return failed;
        absolute = made;
    }
    // On a file system that tells letter case apart, a link whose text is spelled differently from
    // the disk would lead nowhere.
    const STL::String linkText = InRealLetterCase(absolute);
    const STL::String linkPath = InRealLetterCase(posixShortcut);
    // A link can't be made under a name that is still taken, so whatever is there goes first.
    if (File::GetPathType(linkPath.c_str(), true) != File::kPathNone && !File::Delete(linkPath.c_str())) {
        LogLine("InstallerCreateShortcut: could not delete %s (error %u)", linkPath.c_str(), File::GetLastError());
        return failed;
    }
    if (!Platform::CreateShortcut(linkText.c_str(), linkPath.c_str())) {
        LogLine("InstallerCreateShortcut: could not link %s to %s (errno %d)", linkPath.c_str(), linkText.c_str(),
                errno);
        return failed;
    }
    // Names the shortcut in the letter case of the request, not as InRealLetterCase spelled it.
    return InstallerStatus{kResultMessage, FormatLocalizedMessage("{CreatedShortcut%s}", posixShortcut)};
}

// An empty or null path removes the entry, so ResolveInstallerDataPath goes back to the data
// folder for that name.
void StandInApplicationServices::MapInstallerData(const char* name, const char* path)
{
    if (name == nullptr) return;
    std::lock_guard lock(mutex_);
    if (path == nullptr || path[0] == '\0') dataFiles_.erase(STL::String(name));
    else dataFiles_[STL::String(name)] = path;
}

void StandInApplicationServices::SetInstallerDataFolder(const char* folder)
{
    std::lock_guard lock(mutex_);
    dataFolder_ = folder != nullptr ? folder : "";
}

void StandInApplicationServices::SetInternalArchivePath(const char* path)
{
    std::lock_guard lock(mutex_);
    internalArchivePath_ = path != nullptr ? path : "";
}

void StandInApplicationServices::SetInstallLogPath(const char* path)
{
    std::lock_guard lock(mutex_);
    installLogPath_ = path != nullptr ? path : "";
}

void StandInApplicationServices::SetInstallScriptPath(const char* path)
{
    std::lock_guard lock(mutex_);
    installScriptPath_ = path != nullptr ? path : "";
}

// An empty path stays empty and gets no backslash, because GetInstallerPath reads empty as not set
// and then uses the bundle folder.
void StandInApplicationServices::SetInstallerPath(const char* folder)
{
    STL::String path = ToInstallerPath(STL::String(folder != nullptr ? folder : ""));
    if (!path.empty()) path = AppendCharIfMissing(path, '\\');
    std::lock_guard lock(mutex_);
    installerPath_ = path;
}

void StandInApplicationServices::SetVolumesFolder(const char* folder) { folderLister_.SetFolder(folder); }

// Null selects the built-in folder lister. The return value is never null, so it can be passed
// back later to restore the earlier state. Only the pointer is stored; the caller keeps ownership.
VolumeLister* StandInApplicationServices::SetVolumeLister(VolumeLister* lister)
{
    std::lock_guard lock(mutex_);
    VolumeLister* previous = volumeLister_ != nullptr ? volumeLister_ : &folderLister_;
    volumeLister_ = lister;
    return previous;
}

// tempDataFolder_ is left alone, so DeleteTempDataFolder can still find and remove a folder that
// was already made.
void StandInApplicationServices::ClearConfiguration()
{
    folderLister_.SetFolder(nullptr);
    std::lock_guard lock(mutex_);
    installerPath_.clear();
    volumeLister_ = nullptr;
    dataFiles_.clear();
    dataFolder_.clear();
    internalArchivePath_.clear();
    installLogPath_.clear();
    installScriptPath_.clear();
}

// ---------------------------------------------------------------------------
// Installation and forwarding.

StandInApplicationServices& GetStandInApplicationServices()
{
    // Built on first use, so that static initialisers elsewhere may call.
    static StandInApplicationServices standIn;
    // C++ guarantees that a local static is initialised once, even when several threads arrive
    // here together.
    return standIn;
}

ApplicationServices* SetApplicationServices(ApplicationServices* services) { return slot.Set(services); }

// The forwarders below call this each time and keep no reference, so none of them holds on to a
// service that has been replaced.
ApplicationServices& GetApplicationServices() { return slot.Get(); }

InstallerResult CheckFreeDiskSpace(const char* path, const char* productName, const char* key, uint64_t bytes)
{
    return GetApplicationServices().CheckFreeDiskSpace(path, productName, key, bytes);
}
InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t flags)
{
    return GetApplicationServices().DeleteFolderTree(base, name, flags);
}
InstallerResult EnsureInstallFolderPermissions() { return GetApplicationServices().EnsureInstallFolderPermissions(); }
void EndInstallerDownload() { GetApplicationServices().EndInstallerDownload(); }
void PauseInstallerDownload() { GetApplicationServices().PauseInstallerDownload(); }
STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract)
{
    return GetApplicationServices().ResolveInstallerDataPath(name, status, extract);
}
InstallerResult ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase, int32_t flag)
{
    return GetApplicationServices().ExtractInstallerDataFile(name, extractAll, phase, flag);
}
InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t flag)
{
    return GetApplicationServices().OpenInternalArchive(archive, phase, flag);
}
STL::String GetTempDataFolder() { return GetApplicationServices().GetTempDataFolder(); }
void DeleteTempDataFolder() { GetApplicationServices().DeleteTempDataFolder(); }
STL::String GetInstallLogPath(HtmlInstallLog& log) { return GetApplicationServices().GetInstallLogPath(log); }
STL::String GetInstallScriptPath() { return GetApplicationServices().GetInstallScriptPath(); }
InstallerResult LoadInstallLogTemplates(HtmlInstallLog& log, const char* path)
{
    return GetApplicationServices().LoadInstallLogTemplates(log, path);
}
bool IsAutostartInstall() { return GetApplicationServices().IsAutostartInstall(); }
STL::String GetInstallerPath() { return GetApplicationServices().GetInstallerPath(); }
STL::String FindVolumeByName(const char* volumeName, const char* relativePath)
{
    return GetApplicationServices().FindVolumeByName(volumeName, relativePath);
}
InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut, const char* tooltip)
{
    return GetApplicationServices().InstallerCreateShortcut(target, shortcut, tooltip);
}

}  // namespace Corvalde::Installer
