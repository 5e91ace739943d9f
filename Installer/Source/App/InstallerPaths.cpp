/*
 * Stores the process-wide paths behind one mutex and searches the disc volumes for one that fits a
 * name and a file. Setters turn null into an empty string, and the installer path and install
 * folder are also converted to installer form before they are stored. The volume search uses none
 * of this state: it passes a search record through the platform's enumeration to a callback, which
 * fills in the root when a volume fits.
 */
#include "App/InstallerPaths.h"

#include <climits>
#include <mutex>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/StringUtilities.h"
#include "Platform/Volumes.h"

namespace Corvalde::Installer {
namespace {

STL::String Text(const char* value) { return STL::String(value != nullptr ? value : ""); }

// The two pointers are borrowed from the caller for the length of the search and must not be null,
// as CheckVolume reads their first character.
struct VolumeSearch {
    const char* name;
    const char* relativePath;
    STL::String root;
};

// Returns true only after filling search.root; a volume that fails a test leaves the record as it
// was.
bool CheckVolume(Platform::VolumeReference reference, const char* name, void* userData)
{
    VolumeSearch& search = *static_cast<VolumeSearch*>(userData);
    // An empty wanted name skips the comparison, and a volume without a name is compared as "".
    if (search.name[0] != '\0' && !String::EqualNoCase(name != nullptr ? name : "", search.name)) return false;
    const std::string root = Platform::GetVolumeRootPath(reference);
    if (root.empty()) return false;
    // Without a relative path the name and a non-empty root are enough, and no file is looked for.
    if (search.relativePath[0] != '\0') {
        char joined[PATH_MAX];
        // A path that does not fit is on no volume.
        if (File::JoinPath(joined, sizeof joined, root.c_str(), search.relativePath) == nullptr ||
            !File::IsFile(joined))
            return false;
    }
    search.root = AppendCharIfMissing(ToInstallerPath(STL::String(root.c_str())), '\\');
    return true;
}

}  // namespace

InstallerPaths& InstallerPaths::Global()
{
    static InstallerPaths paths;
    return paths;
}

STL::String InstallerPaths::GetBundleFolder()
{
    std::lock_guard lock(mutex_);
    // The returned copy is made before the lock is released, so a setter on another thread cannot
    // change the string halfway through.
    return bundleFolder_;
}

void InstallerPaths::SetBundleFolder(const char* folder)
{
    std::lock_guard lock(mutex_);
    bundleFolder_ = Text(folder);
}

STL::String InstallerPaths::GetInstallerLocation()
{
    std::lock_guard lock(mutex_);
    return installerLocation_;
}

void InstallerPaths::SetInstallerLocation(const char* location)
{
    std::lock_guard lock(mutex_);
    installerLocation_ = Text(location);
}

STL::String InstallerPaths::GetInstallerPath()
{
    std::lock_guard lock(mutex_);
    return installerPath_;
}

void InstallerPaths::SetInstallerPath(const char* path)
{
    const STL::String text = Text(path);
    std::lock_guard lock(mutex_);
    // Empty input is stored as empty, without a "\", so that a caller can still tell that the path
    // is not set.
    installerPath_ = text.empty() ? text : AppendCharIfMissing(ToInstallerPath(text), '\\');
}

STL::String InstallerPaths::GetInstallFolder()
{
    std::lock_guard lock(mutex_);
    return installFolder_;
}

void InstallerPaths::SetInstallFolder(const char* folder)
{
    const STL::String text = Text(folder);
    std::lock_guard lock(mutex_);
    installFolder_ = text.empty() ? text : AppendCharIfMissing(ToInstallerPath(text), '\\');
}

bool InstallerPaths::IsAutostartInstall()
{
    std::lock_guard lock(mutex_);
    return autostart_;
}

void InstallerPaths::SetAutostartInstall(bool autostart)
{
    std::lock_guard lock(mutex_);
    autostart_ = autostart;
}

void InstallerPaths::Clear()
{
    // One lock covers the five resets, but a reader that calls two getters locks twice and may see
    // one value from before and one from after.
    std::lock_guard lock(mutex_);
    bundleFolder_.clear();
    installerLocation_.clear();
    installerPath_.clear();
    installFolder_.clear();
    autostart_ = false;
}

STL::String InstallerPaths::FindVolumeByName(const char* volumeName, const char* relativePath)
{
    VolumeSearch search{volumeName != nullptr ? volumeName : "", relativePath != nullptr ? relativePath : "",
                        STL::String()};
    Platform::EnumerateDiscVolumes(&CheckVolume, &search);
    return search.root;
}

}  // namespace Corvalde::Installer
