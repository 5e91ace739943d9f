/*
 * Finds the folders that products are installed in and does the path work around them. The base
 * location and the archive count are each computed once behind a once flag and kept in globals,
 * and later calls return the stored value. ReadInstallPathForKey splits its text and gives both
 * halves to ReadInstallPathValue; the free-space check measures the folder that
 * GetExistingFolderPrefix finds. ListFolderTree walks a tree itself, one level per call, while the
 * deletion by extension is left to Platform::RemoveTree.
 */
#include "App/InstallLocations.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Platform/AliasRecord.h"
#include "Platform/TreeRemoval.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

// Counts the final zero, so a path may have 1023 characters at most.
constexpr std::size_t kPathSize = 1024;

Thread::OnceFlag gBaseOnce;
STL::String gBaseLocation;
Thread::OnceFlag gCommonOnce;
int32_t gCommonCount = 1;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Usable when a probe folder can be made in it and removed again.
bool CanCreateFolderIn(const STL::String& candidate)
{
    // Only a name already in use leads to another try with a new random number. The name follows
    // candidate directly, so candidate must end in a separator: "\opt\" and the number 42 give
    // "\opt\Corvalde Installer Temporary - 0000002a".
    for (int attempt = 0; attempt < 4; ++attempt) {
        char probe[kPathSize];
        const int length = std::snprintf(probe, sizeof probe, "%sCorvalde Installer Temporary - %08x",
                                         candidate.c_str(), RandomNumber());
        // snprintf returns the length it needed without the final zero, so 1024 or more means the
        // name was cut.
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof probe) return false;
        // Someone else's folder of that name is never removed.
        if (File::GetPathType(probe, true) != File::kPathNone) continue;
        if (!File::CreateDirectory(probe, false)) return false;
        File::RemoveDirectory(probe);
        return true;
    }
    return false;
}

STL::String HomeFolder()
{
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
        home = value;
    } else {
        // getpwuid_r keeps the strings of entry in this buffer, so pw_dir is copied into home
        // before the buffer goes out of scope.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    // A home that does not fit is refused rather than cut.
    if (home.empty() || home.size() + 1 >= kPathSize) return STL::String();
    // At most 1022 characters pass the test above, which leaves room for this separator and the
    // final zero.
    return AppendCharIfMissing(ToInstallerPath(STL::String(home.c_str())), '\\');
}

void ComputeBaseLocation(void*)
{
    SymbolTable& product = Global::InstallerProductData();
    if (product.Contains("MacOS_BaseInstallLocation")) {
        // The symbol is used just as it expands, with no separator added. An empty text or a
        // failed probe moves on to the fixed folders.
        const STL::String candidate = product.Expand("{MacOS_BaseInstallLocation}");
        if (!candidate.empty() && CanCreateFolderIn(candidate)) {
            gBaseLocation = candidate;
            return;
        }
    }
    // Only the administrator may write to /opt, as with the boot volume's
    // root elsewhere; the root itself is never an install location here.
    for (const char* candidate : {"\\Applications\\", "\\opt\\"}) {
        if (CanCreateFolderIn(STL::String(candidate))) {
            gBaseLocation = candidate;
            return;
        }
    }
    // The last resort is taken without a probe and may be empty, so the base location can be empty
    // too.
    gBaseLocation = HomeFolder();
}

void CountArchives(void* argument)
{
    const char* base = static_cast<const char*>(argument);
    gCommonCount = 1;
    for (const char* name : {"common", "common-2", "common-3"}) {
        bool found = false;
        // base must end in a separator, or be empty, because "Data" or ".." follows it directly. A
        // path too long for the buffer counts as not found.
        for (const char* format : {"%sData\\%s.QPK", "%s..\\Data\\%s.QPK"}) {
            char path[kPathSize];
            const int length = std::snprintf(path, sizeof path, format, base, name);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) continue;
            if (File::IsFile(path)) {
                found = true;
                break;
            }
        }
        // The first gap ends the count. With common and common-3 but no common-2 the result is 2:
        // common raises 1 to 2, and common-3 is never looked for.
        if (!found) return;
        ++gCommonCount;
    }
}

// Carries one folder's walk through the callback's untyped user data. folder is borrowed and must
// outlive the enumeration.
struct Listing {
    const char* folder;
    StringList files;
    StringList folders;
};

// Files one entry under its full path, adding "\" only when the folder does not already end in
// either separator.
bool CollectEntry(const File::DirectoryEntry* entry)
{
    Listing& listing = *static_cast<Listing*>(entry->userData);
    STL::String path(listing.folder);
    if (path.empty() || !IsSeparator(path.back())) path += '\\';
    path += entry->name;
    (entry->isDirectory != 0 ? listing.folders : listing.files).push_back(std::move(path));
    return true;
}

}  // namespace

STL::String GetBaseInstallLocation()
{
    Thread::CallOnce(&gBaseOnce, &ComputeBaseLocation);
    return gBaseLocation;
}

STL::String GetDefaultInstallLocation()
{
    STL::String location = GetBaseInstallLocation();
    const STL::String append = Global::InstallerProductData().Expand("{AppendToInstallLocation}");
    if (append.empty()) return location;
    // Joined without a separator between the two: "\Applications\" and "Suite" give
    // "\Applications\Suite\". With nothing to append, the base is returned above unchanged.
    location += ToInstallerPath(append);
    return AppendCharIfMissing(location, '\\');
}

STL::String GetExistingFolderPrefix(const char* path)
{
    if (path == nullptr) return STL::String();
    const std::size_t rootLength = File::GetRootLength(path);
    const std::size_t length = std::strlen(path);
    // A path that is no longer than its root is returned without asking whether it exists.
    if (rootLength >= length) return STL::String(path, length);
    std::size_t n = length;
    for (;;) {
        const STL::String prefix(path, n);
        if (File::IsDirectory(prefix.c_str())) return prefix;
        // Starting at n - 1 steps over a trailing separator, so each round shortens the prefix.
        // "/opt/x/y" is tried whole, then as "/opt/x/" and then as "/opt/". When no prefix is a
        // folder, the root is returned unchecked; it is empty for a path without one.
        std::size_t separator = n - 1;
        while (separator > 0 && !IsSeparator(path[separator - 1])) --separator;
        // separator is now one past the last separator among the first n - 1
        // characters, or 0 when there is none.
        if (separator == 0 || separator <= rootLength) return STL::String(path, rootLength);
        n = separator;
    }
}

std::pair<STL::String, STL::String> SplitKeyAndValueName(const char* text)
{
    if (text == nullptr) return {};
    const std::size_t length = std::strlen(text);
    std::size_t separator = length;
    // i stays one above the index, since an unsigned index could not count down past 0. In
    // "Software\Suite\InstallPath" the scan stops at index 14, which gives "Software\Suite" and
    // "InstallPath".
    for (std::size_t i = length; i > 0; --i)
        if (IsSeparator(text[i - 1])) {
            separator = i - 1;
            break;
        }
    if (separator == length || separator == 0 || separator + 1 == length) return {STL::String(text), STL::String()};
    return {STL::String(text, separator), STL::String(text + separator + 1)};
}

STL::String ReadInstallPathValue(const char* key, const char* valueName, uint32_t flags)
{
    if (key == nullptr || valueName == nullptr) return STL::String();
    STL::String result;
    uint32_t stored = 0;
    // The value is first tried as an alias record. This call passes no buffer and only asks for
    // the size; the second must read exactly that many bytes, so a value that changed in between
    // is not used.
    if (QRegLoadData(key, valueName, flags, nullptr, 0, &stored) && stored > 0) {
        std::vector<uint8_t> bytes(stored);
        uint32_t read = 0;
        char path[PATH_MAX];
        if (QRegLoadData(key, valueName, flags, bytes.data(), stored, &read) && read == stored &&
            Platform::ResolveAliasRecord(bytes.data(), bytes.size(), path, sizeof path))
            result = ToInstallerPath(STL::String(path));
    }
    if (result.empty()) {
        // One byte more than the value may hold, so that a longer value is
        // seen and refused instead of cut.
        char text[kPathSize + 1] = {};
        // The text form counts only when the path still exists, so a stale entry gives an empty
        // result.
        if (QRegLoadString(key, valueName, flags, text, sizeof text) && std::strlen(text) < kPathSize &&
            File::GetPathType(text) != File::kPathNone)
            result = ToInstallerPath(STL::String(text));
    }
    if (result.empty()) return result;
    if (File::IsDirectory(result.c_str())) result = AppendCharIfMissing(result, '\\');
    // Under this exact value name a path to an application stands for the folder that holds it:
    // "\Applications\Suite.app\" becomes "\Applications\". The trailing separator goes first, or
    // the file name after it would be empty and the extension missed.
    if (std::strcmp(valueName, "InstallPath") == 0) {
        StripTrailingSeparators(result);
        const char* name = File::FindFileNameConst(result.c_str());
        const char* dot = std::strrchr(name, '.');
        if (dot != nullptr && String::EqualNoCase(dot + 1, "app")) result = GetDirectoryPart(result.c_str());
        result = AppendCharIfMissing(result, '\\');
    }
    return result;
}

STL::String ReadInstallPathForKey(const char* text, uint32_t flags)
{
    const auto [key, valueName] = SplitKeyAndValueName(text);
    // Text that cannot be split arrives as the key, with an empty value name.
    return ReadInstallPathValue(key.c_str(), valueName.c_str(), flags);
}

InstallerResult CheckFreeSpaceOfFolder(const char* path, const char* productName, const char* key, uint64_t bytes)
{
    const STL::String posix = ToPosixPath(STL::String(path != nullptr ? path : ""));
    const STL::String folder = GetExistingFolderPrefix(posix.c_str());
    // With no folder to measure, the free space counts as 0, so only a request for 0 bytes
    // succeeds.
    const uint64_t available = folder.empty() ? 0 : File::GetFreeSpace(folder.c_str());
    if (available >= bytes) return MakeSuccessResult();
    return InstallerResult{kResultError,
                           FormatLocalizedMessage(key != nullptr ? key : "", productName != nullptr ? productName : "",
                                                  FormatSizeText(available, false), FormatSizeText(bytes, false))};
}

int32_t CountCommonArchives(const char* base)
{
    // The const is cast away only to fit the untyped argument; CountArchives reads the text and
    // keeps no pointer to it.
    Thread::CallOnce(&gCommonOnce, &CountArchives, const_cast<char*>(base != nullptr ? base : ""));
    return gCommonCount;
}

bool ListFolderTree(const char* folder, StringList& files, StringList& folders, int32_t depth)
{
    if (depth < 1 || folder == nullptr) return false;
    // Every level collects into its own listing, because the recursive calls append to files and
    // folders while the loop below is still running over this level's folders.
    Listing listing{folder, {}, {}};
    if (!File::EnumerateDirectory(folder, &listing, &CollectEntry, true)) return false;
    files.insert(files.end(), listing.files.begin(), listing.files.end());
    folders.insert(folders.end(), listing.folders.begin(), listing.folders.end());
    // The last level lists its folders without entering them: reaching the
    // depth is no failure, and it must not cut off the sibling folders.
    if (depth == 1) return true;
    // A failure below ends the whole walk, and what was appended before it stays in both lists.
    for (const STL::String& sub : listing.folders)
        if (!ListFolderTree(sub.c_str(), files, folders, depth - 1)) return false;
    return true;
}

InstallerResult DeleteFilesWithExtension(const char* folder, const char* extension, int32_t depth)
{
    // Nothing to match or no level to enter means nothing is deleted, and that counts as success.
    if (folder == nullptr || extension == nullptr || extension[0] == '\0' || depth < 1) return MakeSuccessResult();
    Platform::TreeRemoval walk;
    walk.depth = depth;
    walk.extension = extension;
    walk.removeFolders = false;
    // Failures are not the caller's concern: what could not go stays.
    Platform::RemoveTree(ToPosixPath(STL::String(folder)).c_str(), walk);
    return MakeSuccessResult();
}

void ReplaceExtension(STL::String& text, const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) return;
    const char* name = File::FindFileNameConst(text.c_str());
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || !String::EqualNoCase(dot + 1, from)) return;
    // The offset is taken before the text changes, as dot points into its buffer. Only the file
    // name is searched: "\a.b\file.QPK" with "qpk" and "tmp" becomes "\a.b\file.tmp", and a dot in
    // a folder's name is left alone.
    const std::size_t at = static_cast<std::size_t>(dot + 1 - text.c_str());
    text.replace(at, STL::String::npos, to);
}

// Takes no lock, so no other thread may be in the functions that use these values meanwhile.
void ResetInstallLocationsForTesting()
{
    gBaseOnce.done.store(0);
    gBaseOnce.counter.store(0);
    gBaseLocation.clear();
    gCommonOnce.done.store(0);
    gCommonOnce.counter.store(0);
    gCommonCount = 1;
}

}  // namespace Corvalde::Installer
