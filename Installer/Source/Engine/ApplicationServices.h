// What the engine asks of the installer application besides the user
// interface: free space, folder clean-up, installer data files, the internal
// archive, the temporary data folder, the install log's path, the autostart
// flag, the installer's own folder and the mounted disc volumes.
//
// The application installs its own implementation at start-up; until then
// the stand-in below answers. The free functions forward to whichever is
// installed, so engine code never names an implementation. Every call may
// come from the engine, install or main thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class HtmlInstallLog;
class QPKArchive;

class ApplicationServices {
public:
    virtual ~ApplicationServices() = default;

    // Code 3 with key formatted with the product name, the free and the
    // needed size when the volume holding path has less free than bytes.
    virtual InstallerResult CheckFreeDiskSpace(const char* path, const char* productName, const char* key,
                                               uint64_t bytes) = 0;
    // Deletes base's sub-folder name with everything in it.
    virtual InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t flags) = 0;
    virtual InstallerResult EnsureInstallFolderPermissions() = 0;
    virtual void EndInstallerDownload() = 0;
    virtual void PauseInstallerDownload() = 0;
    // The local path of a named installer data file; a failed extraction
    // is written into status.
    virtual STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract) = 0;
    virtual InstallerResult ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase,
                                                     int32_t flag) = 0;
    // Phase 2 main user-interface data, 3 installer data.
    virtual InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t flag) = 0;
    // Made on first use; ends in a separator. Empty when it cannot be made.
    virtual STL::String GetTempDataFolder() = 0;
    // Deletes the temporary data folder and forgets it; the next
    // GetTempDataFolder makes a new one.
    virtual void DeleteTempDataFolder() = 0;
    // Empty when the product keeps no install log.
    virtual STL::String GetInstallLogPath(HtmlInstallLog& log) = 0;
    // Empty when no install script was generated.
    virtual STL::String GetInstallScriptPath() = 0;
    virtual InstallerResult LoadInstallLogTemplates(HtmlInstallLog& log, const char* path) = 0;
    virtual bool IsAutostartInstall() = 0;
    // The folder the installer runs from, in installer form ending in "\".
    virtual STL::String GetInstallerPath() = 0;
    // The root, in installer form ending in "\", of the first mounted
    // volume whose name equals volumeName ignoring case (an empty name
    // matches every volume) and, when relativePath is not empty, on which
    // that path is a file; "" when no volume fits.
    virtual STL::String FindVolumeByName(const char* volumeName, const char* relativePath) = 0;
    // Replaces whatever file stands at shortcut (installer form) with a
    // shortcut to target. Code 1 with the created message, or code 2: a
    // shortcut never fails the install. The tooltip may go unused.
    virtual InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut,
                                                    const char* tooltip) = 0;
};

// One mounted volume: its name and its root folder (a POSIX path).
struct MountedVolume {
    STL::String name;
    STL::String root;
};
using MountedVolumeList = std::vector<MountedVolume, Memory::AllocSTL<MountedVolume>>;

// What FindVolumeByName walks, in the order it walks it.
class VolumeLister {
public:
    virtual ~VolumeLister() = default;
    virtual MountedVolumeList ListVolumes() = 0;
};

// Every sub-folder of one folder is a volume named after that folder, with
// the folder as its root, listed in byte order of the names. Without a
// folder nothing is mounted. Stands in for the machine's volumes in tests
// and in the developer tool.
class FolderVolumeLister : public VolumeLister {
public:
    // Null or empty: nothing is mounted.
    void SetFolder(const char* folder);
    MountedVolumeList ListVolumes() override;

private:
    Thread::Mutex mutex_;
    STL::String folder_;
};

// What answers until the application installs its own. Free space and the
// folder clean-up are real; installer data comes from a configured map and
// data folder; nothing is ever extracted. Fakes may derive from it and
// override single calls.
class StandInApplicationServices : public ApplicationServices {
public:
    StandInApplicationServices() = default;
    ~StandInApplicationServices() override;

    InstallerResult CheckFreeDiskSpace(const char* path, const char* productName, const char* key,
                                       uint64_t bytes) override;
    // Refuses (does nothing, logs, returns {0, ""}) a base that is empty,
    // relative or still holds an unexpanded "{": such a base would point
    // outside the installation. A missing sub-folder is no error. Symbolic
    // links are removed, never followed. flags is accepted and unused: the
    // whole tree goes.
    InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t flags) override;
    // Nothing is ever made writable by everyone: logs and returns {0, ""}.
    InstallerResult EnsureInstallFolderPermissions() override;
    // No download session exists yet.
    void EndInstallerDownload() override {}
    void PauseInstallerDownload() override {}
    // The mapped file; else the file of that name in the data folder; else
    // the name itself. status is left as it is.
    STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract) override;
    // Code 3 "Nothing to extract. (ExtractInstallerDataFile)".
    InstallerResult ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase,
                                             int32_t flag) override;
    // The configured archive at priority 2000, whatever the phase; code 3
    // "No internal archive. (OpenInternalArchive)" when none is configured.
    InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t flag) override;
    // A private (0700) folder under the temporary-items folder.
    STL::String GetTempDataFolder() override;
    void DeleteTempDataFolder() override;
    STL::String GetInstallLogPath(HtmlInstallLog& log) override;
    STL::String GetInstallScriptPath() override;
    InstallerResult LoadInstallLogTemplates(HtmlInstallLog& log, const char* path) override;
    // InstallerProductData holds "AutostartInstall" whose value starts
    // with a non-zero number.
    bool IsAutostartInstall() override;
    // The configured folder; else the folder that holds the application
    // bundle; "" when neither is known.
    STL::String GetInstallerPath() override;
    // Over the installed volume lister, by default the folder lister.
    STL::String FindVolumeByName(const char* volumeName, const char* relativePath) override;
    // A symbolic link whose text is the target's absolute POSIX path in
    // the letter case it has on disk, so that the link works on a
    // case-sensitive file system. A folder at the shortcut path is kept
    // and refused; a file or link there is deleted first (a link itself,
    // never what it points to). The tooltip is not used.
    InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut, const char* tooltip) override;

    // Configuration, for tests and the developer tool. Names compare
    // without regard to case; a null or empty path removes the mapping.
    void MapInstallerData(const char* name, const char* path);
    void SetInstallerDataFolder(const char* folder);
    void SetInternalArchivePath(const char* path);
    void SetInstallLogPath(const char* path);
    void SetInstallScriptPath(const char* path);
    // Given in either form; kept in installer form ending in "\". Null or
    // empty restores the bundle's folder.
    void SetInstallerPath(const char* folder);
    // The folder whose sub-folders the built-in lister mounts.
    void SetVolumesFolder(const char* folder);
    // Installs a lister (which must outlive its installation) and returns
    // the previous one. Null restores the built-in folder lister.
    VolumeLister* SetVolumeLister(VolumeLister* lister);
    // Forgets the whole configuration (the temporary data folder stays);
    // the built-in folder lister is installed again, with no folder.
    void ClearConfiguration();

private:
    using DataMap = std::map<STL::String, STL::String, STL::CaseInsensitive,
                             Memory::AllocSTL<std::pair<const STL::String, STL::String>>>;

    Thread::Mutex mutex_;
    DataMap dataFiles_;
    STL::String dataFolder_;
    STL::String internalArchivePath_;
    STL::String installLogPath_;
    STL::String installScriptPath_;
    STL::String tempDataFolder_;
    STL::String installerPath_;
    FolderVolumeLister folderLister_;
    VolumeLister* volumeLister_ = nullptr;  // null: folderLister_
};

// The built-in stand-in, for configuring it.
StandInApplicationServices& GetStandInApplicationServices();

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
ApplicationServices* SetApplicationServices(ApplicationServices* services);
ApplicationServices& GetApplicationServices();

// The calls of engine code, forwarded to the installed services.
InstallerResult CheckFreeDiskSpace(const char* path, const char* productName, const char* key, uint64_t bytes);
InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t flags);
InstallerResult EnsureInstallFolderPermissions();
void EndInstallerDownload();
void PauseInstallerDownload();
STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract);
InstallerResult ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase, int32_t flag);
InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t flag);
STL::String GetTempDataFolder();
void DeleteTempDataFolder();
STL::String GetInstallLogPath(HtmlInstallLog& log);
STL::String GetInstallScriptPath();
InstallerResult LoadInstallLogTemplates(HtmlInstallLog& log, const char* path);
bool IsAutostartInstall();
STL::String GetInstallerPath();
STL::String FindVolumeByName(const char* volumeName, const char* relativePath);

// The POSIX path with each component in the letter case it has on disk, as
// the file layer finds it: an entry of exactly that name is kept, else the
// smallest (in byte order) entry equal to it ignoring case; from the first
// component that has neither on, the rest stays as written. Links are not
// followed, so a component that is a link keeps its own name. Paths that
// leave the file layer (link texts, alias records) take this form, so they
// work on a case-sensitive file system.
STL::String InRealLetterCase(const STL::String& path);
InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut, const char* tooltip);

}  // namespace Corvalde::Installer
