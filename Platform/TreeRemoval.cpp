/*
 * Removes a folder tree depth first, working on directory descriptors; the path strings serve
 * reports, the hooks and the first open. RemoveTree clears the results, then either opens the
 * target and empties it of files, or opens its parent and treats the target as one entry of it.
 * WalkFolder opens a folder and WalkContents lists it and removes its entries, each calling the
 * other for the levels below, and the emptied folder goes last. Failures gather in the caller's
 * TreeRemoval, which also carries the options.
 */
#include "Platform/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "Corvalde/Sys/File.h"

namespace Corvalde::Platform {
namespace {

std::atomic<void (*)(const std::string&, void*)> gTestHook{nullptr};
std::atomic<void*> gTestHookData{nullptr};

// Opening fails for anything that is not a folder, a link to a folder included. Depending on the
// system, a link shows up as ELOOP or ENOTDIR, which is why WalkFolder tests for both.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
    std::string name;
    bool isFolder;
};

std::string Join(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The link itself is examined, so a link whose target is missing still counts as present.
bool Exists(int folder, const char* name)
{
    struct stat st{};
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void NoteFailure(TreeRemoval& walk, const std::string& path)
{
    if (walk.failures++ == 0) walk.firstFailure = path;
}

// Removes one entry; an entry that is already gone is no failure.
void RemoveEntry(TreeRemoval& walk, int folder, const std::string& folderPath, const std::string& name,
                 bool isFolder)
{
    if (File::RemoveEntryAt(folder, name.c_str(), isFolder)) return;
    if (Exists(folder, name.c_str())) NoteFailure(walk, Join(folderPath, name));
}

// Only the text after the last dot counts: "a.tar.gz" matches "gz" but not "tar.gz", and a name
// without a dot matches no extension. Case matters.
bool Selected(const TreeRemoval& walk, const std::string& name)
{
    if (walk.extension == nullptr || walk.extension[0] == '\0') return true;
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, walk.extension) == 0;
}

bool List(int folder, std::vector<Entry>& out)
{
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's descriptor stays open for the removals. The two share one read position, which is
    // why a folder is listed only once per open.
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems do not report the type with the name. The entry is then examined
        // without following links, so a link to a folder is not taken for a folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st{};
            isFolder = fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(Entry{entry->d_name, isFolder});
    }
    closedir(dir);
    return true;
}

void WalkFolder(TreeRemoval& walk, int parent, const std::string& folderPath, const std::string& name, int depth);

// The entries of the open folder, then (when wanted) nothing else: the
// caller removes the folder itself.
void WalkContents(TreeRemoval& walk, int folder, const std::string& folderPath, int depth)
{
    std::vector<Entry> entries;
    if (!List(folder, entries)) {
        NoteFailure(walk, folderPath);
        return;
    }
    if (walk.afterListing != nullptr) {
        walk.afterListing(folderPath, walk.hookData);
    } else if (auto hook = gTestHook.load()) {
        hook(folderPath, gTestHookData.load());
    }
    // The names as they were listed, so that pairing does not depend on their order: "._a.txt" is
    // passed over when "a.txt" is also listed, and is removed right after it. A sidecar without
    // its file is handled like any other file.
    std::set<std::string> names;
    for (const Entry& entry : entries) names.insert(entry.name);
    for (const Entry& entry : entries) {
        if (entry.isFolder) {
            // At depth 1 a subfolder is neither entered nor removed. Its parent is then not empty,
            // so with removeFolders set the parent stays and counts as a failure.
            if (depth > 1) WalkFolder(walk, folder, folderPath, entry.name, depth - 1);
            continue;
        }
        // A sidecar goes with its file, whether or not the file is chosen.
        if (entry.name.size() > 2 && entry.name.compare(0, 2, "._") == 0 && names.count(entry.name.substr(2)) != 0)
            continue;
        if (!Selected(walk, entry.name)) continue;
        RemoveEntry(walk, folder, folderPath, entry.name, false);
        const std::string sidecar = "._" + entry.name;
        if (names.count(sidecar) != 0) RemoveEntry(walk, folder, folderPath, sidecar, false);
    }
}

void WalkFolder(TreeRemoval& walk, int parent, const std::string& parentPath, const std::string& name, int depth)
{
    const std::string path = Join(parentPath, name);
    const int folder = openat(parent, name.c_str(), kOpenFolder);
    if (folder < 0) {
        const int error = errno;
        if (error == ENOENT) return;
        // A link (or a file) by now: it goes as itself, never entered.
        if (error == ELOOP || error == ENOTDIR) {
            // When folders go as well, the extension is not asked, since this name was listed as a
            // folder.
            if (walk.removeFolders || Selected(walk, name)) RemoveEntry(walk, parent, parentPath, name, false);
            return;
        }
        NoteFailure(walk, path);
        return;
    }
    WalkContents(walk, folder, path, depth);
    close(folder);
    // This works only on an empty folder. Whatever the walk left behind, such as a file with
    // another extension, makes the folder itself a further failure.
    if (walk.removeFolders) RemoveEntry(walk, parent, parentPath, name, true);
}

}  // namespace

void SetTreeRemovalHookForTesting(void (*hook)(const std::string& folder, void* data), void* data)
{
    // The data is stored before the hook, so a walk that loads the new hook also finds the data
    // that belongs to it.
    gTestHookData.store(data);
    gTestHook.store(hook);
}

bool RemoveTree(const char* path, TreeRemoval& walk)
{
    walk.failures = 0;
    walk.firstFailure.clear();
    if (path == nullptr || path[0] == '\0' || walk.depth < 1) return true;
    // Trailing slashes must go before the open: for "link/" the system would follow the link in
    // spite of O_NOFOLLOW.
    std::string target(path);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (!walk.removeFolders) {
        // Only the files below the folder go: the folder is opened, not
        // removed.
        const int folder = open(target.c_str(), kOpenFolder);
        if (folder < 0) {
            if (errno != ENOENT) NoteFailure(walk, target);
            return walk.failures == 0;
        }
        WalkContents(walk, folder, target, walk.depth);
        close(folder);
        return walk.failures == 0;
    }
    const std::size_t slash = target.rfind('/');
    // "/x/a" splits into "/x" and "a", "/a" into "/" and "a", and a bare "a" into "." and "a".
    const std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // The root has no parent to remove it from.
    if (name.empty() || name == "." || name == "..") {
        NoteFailure(walk, target);
        return false;
    }
    // Links on the way to the parent, and the parent itself, are followed; only the target and
    // what lies below it are not. A missing parent means a missing target, which is no failure.
    const int parent = open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        if (errno != ENOENT) NoteFailure(walk, target);
        return walk.failures == 0;
    }
    WalkFolder(walk, parent, parentPath, name, walk.depth);
    close(parent);
    return walk.failures == 0;
}

}  // namespace Corvalde::Platform
