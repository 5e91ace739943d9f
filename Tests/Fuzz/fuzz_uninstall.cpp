// An old uninstall data file from memory, rewritten by the updater with a
// removed and a created entry of each kind; the text it makes is dropped.
#include <cstddef>
#include <cstdint>

#include "Engine/UninstallInfo.h"
#include "Operations/UpdateUninstallData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace I = Corvalde::Installer;
    static I::UninstallInfo normal;
    I::UninstallXMLUpdater updater;
    updater.removedFiles.emplace("\\t\\Game.lnk");
    updater.removedFolders.emplace("\\t\\Old");
    updater.createdFiles.emplace("\\t\\new.txt", &normal);
    updater.createdFolders.emplace("\\t\\MODS", &normal);
    updater.LoadXMLFromMemory(data, uint32_t(size));
    updater.Close();
    return 0;
}
