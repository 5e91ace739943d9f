#include "Repack/InstallerErrorsLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"

namespace Corvalde::Installer {

namespace {

constexpr std::size_t kPathSize = 1025;

// The log's folder and file, each joined onto the one before.
const char* const kParts[] = {"Corvalde", "InstallerErrors", "InstallerErrors.log"};

std::once_flag pathOnce;
char logPath[kPathSize];
// The two folders' paths, made when a line is written.
char folderPaths[2][kPathSize];

void ComputePath()
{
    char path[kPathSize] = {};
    if (!File::GetSharedFolder(path, sizeof path)) return;
    char folders[2][kPathSize] = {};
    for (std::size_t part = 0; part < 3; ++part) {
        if (File::JoinPath(path, sizeof path, path, kParts[part]) == nullptr) return;
        if (part < 2) std::memcpy(folders[part], path, sizeof path);
    }
    std::memcpy(folderPaths, folders, sizeof folders);
    std::memcpy(logPath, path, sizeof path);
}

// Only the user may read what the installer failed at.
bool MakeFolders()
{
    for (const char* folder : folderPaths)
        if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    return true;
}

// The core log reads its file name as a template; a '%' of the user's
// path must stay a '%'.
bool EscapeTemplate(const char* path, char* out, std::size_t size)
{
    std::size_t used = 0;
    for (const char* c = path; *c != '\0'; ++c) {
        const std::size_t need = *c == '%' ? 2 : 1;
        if (used + need >= size) return false;
        if (*c == '%') out[used++] = '%';
        out[used++] = *c;
    }
    out[used] = '\0';
    return true;
}

}  // namespace

const char* GetInstallerErrorsLogPath()
{
    std::call_once(pathOnce, ComputePath);
    return logPath;
}

void AppendInstallerErrorsLog(const char* text)
{
    const char* path = GetInstallerErrorsLogPath();
    if (path[0] == '\0' || !MakeFolders()) return;
    char fileTemplate[2 * kPathSize];
    if (!EscapeTemplate(path, fileTemplate, sizeof fileTemplate)) return;
    Log::Printf(0, fileTemplate, "%s", text);
}

}  // namespace Corvalde::Installer
