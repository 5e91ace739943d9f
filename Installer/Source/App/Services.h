// The application's services: the engine's questions about the installer's
// own paths, disc volumes, free space and folder clean-up, answered by the
// application. Every other call keeps its stand-in.
#pragma once

#include "Engine/ApplicationServices.h"

namespace Corvalde::Installer {

class Services : public StandInApplicationServices {
public:
    // Free space of the part of the path that exists.
    InstallerResult CheckFreeDiskSpace(const char* path, const char* productName, const char* key,
                                       uint64_t bytes) override;
    // The stand-in's refusals, and the root "/" as a base as well; the
    // sub-folder goes through the removal walk by descriptor, links as
    // themselves. The first failure is reported as code 3; the walk goes on.
    InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t flags) override;
    // The installer path of start-up; until start-up sets it, the
    // stand-in's answer.
    STL::String GetInstallerPath() override;
    // Over the disc volumes of Platform/Volumes.
    STL::String FindVolumeByName(const char* volumeName, const char* relativePath) override;
    // Checks that others may write to the install folder and, when they may
    // not, leaves it so with a log line: nothing is made writable by
    // everyone. Always {0, ""}.
    InstallerResult EnsureInstallFolderPermissions() override;

    // The installer's own download.
    void EndInstallerDownload() override;
    void PauseInstallerDownload() override;
    // The data files of the open archives and the temporary data folder.
    STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract) override;
    // The flag is accepted and unused.
    InstallerResult ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase,
                                             int32_t flag) override;
    InstallerResult OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t flag) override;
    STL::String GetTempDataFolder() override;
    void DeleteTempDataFolder() override;
    STL::String GetInstallLogPath(HtmlInstallLog& log) override;
    STL::String GetInstallScriptPath() override;
    InstallerResult LoadInstallLogTemplates(HtmlInstallLog& log, const char* path) override;
    // The flag that start-up took from the product data.
    bool IsAutostartInstall() override;
};

// Installs the one Services object, the launcher connection's factory and
// the data-file finder; returns the services it replaced.
ApplicationServices* InstallApplicationServices();

}  // namespace Corvalde::Installer
