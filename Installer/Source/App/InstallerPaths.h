// The installer's process-wide paths and the lookup of a mounted disc
// volume by its name.
//
// Start-up fills the paths on the engine thread while other threads may
// already read them, and the installed-product lookup changes the install
// folder during start-up; so every value sits behind one lock and the
// getters hand out copies.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Installer {

// The name part that marks a bootstrap copy of the installer.
inline constexpr const char kBootstrapMarker[] = "Corvalde Installer Bootstrap - ";

class InstallerPaths {
public:
    static InstallerPaths& Global();

    // The folder that holds the application bundle (POSIX form).
    STL::String GetBundleFolder();
    void SetBundleFolder(const char* folder);
    // The path option when it names something that exists, else the
    // bundle's path (POSIX form).
    STL::String GetInstallerLocation();
    void SetInstallerLocation(const char* location);
    // Installer form ending in "\": the folder of the installer location,
    // or the tomes option. Empty until start-up sets it.
    STL::String GetInstallerPath();
    void SetInstallerPath(const char* path);
    // Installer form ending in "\"; empty when unknown. Given in either
    // form; a "\" is added when missing.
    STL::String GetInstallFolder();
    void SetInstallFolder(const char* folder);
    bool IsAutostartInstall();
    void SetAutostartInstall(bool autostart);

    // Every value back to empty.
    void Clear();

    // The root, in installer form ending in "\", of the first disc volume
    // whose name equals volumeName ignoring ASCII case (an empty name
    // matches every volume) and, when relativePath is not empty, on which
    // the root joined with that path is a file. Empty when none fits.
    static STL::String FindVolumeByName(const char* volumeName, const char* relativePath);

private:
    Thread::Mutex mutex_;
    STL::String bundleFolder_;
    STL::String installerLocation_;
    STL::String installerPath_;
    STL::String installFolder_;
    bool autostart_ = false;
};

}  // namespace Corvalde::Installer
