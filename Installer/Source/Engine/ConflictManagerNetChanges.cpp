// What an installation changed in the end, for the install log and the
// uninstall data.
#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Format.h"
#include "Engine/ConflictManager.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

using Guard = std::lock_guard<Thread::Mutex>;

// One path can hold at most one object, so over the passes it can gain or lose one at the most:
// -1, 0 and 1 pass, while 2 means two creations without a removal to match.
bool OutsideBalance(int32_t count) { return count < -1 || count > 1; }

}  // namespace

// Each path's steps are added up over its passes, so steps that cancel out disappear: a file
// created in pass 1 and removed in pass 2 ends at 0 with no target and enters no collection. The
// collections are added to, not cleared, and the pass number is ignored.
void ConflictManager::CollectNetChanges(int32_t, UninstallMap& createdFiles, UninstallMap& touchedFiles,
                                        PathSet& removedFiles, UninstallMap& createdFolders,
                                        UninstallMap& touchedFolders, PathSet& removedFolders)
{
    Guard guard(mutex_);
    for (const Entry& entry : objects_) {
        const PassRecordList& records = entry.second.records;
        int32_t files = 0;
        int32_t folders = 0;
        // Used just for paths whose counts end at 0, where the last changing step decides. Removed
        // in pass 1 and created in pass 2 gives -1 + 1 = 0 with touchedFiles as target, so the
        // file counts as touched.
        UninstallMap* target = nullptr;
        for (const PassRecord& record : records) {
            switch (record.state) {
            case fileWillBeRemoved:
                --files;
                target = nullptr;
                break;
            case fileWillBeCreated:
                ++files;
                target = &touchedFiles;
                break;
            case fileWillBeReplacedByFile:
                target = &touchedFiles;
                break;
            // The path moves from one count to the other. Left at files -1 and folders +1, it is
            // entered both as a removed file and as a created folder.
            case fileWillBeReplacedByFolder:
                --files;
                ++folders;
                target = &touchedFolders;
                break;
            case folderWillBeRemoved:
                --folders;
                target = nullptr;
                break;
            case folderWillBeCreated:
                ++folders;
                target = &touchedFolders;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                target = &touchedFiles;
                break;
            default:
                break;
            }
        }
        const char* key = entry.first.c_str();
        char line[1024];
        if (OutsideBalance(files)) {
            String::Sprintf(line, "Unbalanced file count %d. path=%s\n", files, key);
            Debug::OutputString(line);
        }
        if (OutsideBalance(folders)) {
            String::Sprintf(line, "Unbalanced folder count %d. path=%s\n", folders, key);
            Debug::OutputString(line);
        }
        // Catches what the two checks above let through: one file and one folder at the same path
        // are each in balance, but add up to 2.
        if (OutsideBalance(files + folders)) {
            String::Sprintf(line, "Unbalanced object count %d+%d. path=%s\n", files, folders, key);
            Debug::OutputString(line);
        }
        // The latest record's uninstall data stands for the path. Without records the counts are 0
        // and the target is null, so the null pointer is not stored.
        UninstallInfo* uninstall = records.empty() ? nullptr : records.back().uninstall;
        // The objects come in the collections' own order, so each goes last.
        if (files < 0) removedFiles.emplace_hint(removedFiles.end(), entry.first);
        if (files > 0) createdFiles.emplace_hint(createdFiles.end(), entry.first, uninstall);
        if (folders < 0) removedFolders.emplace_hint(removedFolders.end(), entry.first);
        if (folders > 0) createdFolders.emplace_hint(createdFolders.end(), entry.first, uninstall);
        if (files == 0 && folders == 0 && target != nullptr) target->emplace_hint(target->end(), entry.first, uninstall);
    }
}

// The mutex is held inside CollectNetChanges and released on its return, so the log is written
// without blocking other users of the manager.
void ConflictManager::LogNetChanges()
{
    UninstallMap createdFiles, touchedFiles, createdFolders, touchedFolders;
    PathSet removedFiles, removedFolders;
    CollectNetChanges(1, createdFiles, touchedFiles, removedFiles, createdFolders, touchedFolders, removedFolders);
    HtmlInstallLog& log = GetHtmlInstallLog();
    const auto list = [&log](const char* format, const auto& collection) {
        for (const auto& item : collection) {
            // Chosen at compile time: the maps yield pairs with the path in first, the sets yield
            // the path itself.
            if constexpr (requires { item.first; })
                log.AppendLine(FormatLocalizedMessage(format, ToPosixPath(item.first)));
            else
                log.AppendLine(FormatLocalizedMessage(format, ToPosixPath(item)));
        }
    };
    // Created and touched objects share a message, so the log does not tell a new file from a
    // replaced one.
    list("{InstalledFolder%s}", createdFolders);
    list("{InstalledFolder%s}", touchedFolders);
    list("{InstalledFile%s}", createdFiles);
    list("{InstalledFile%s}", touchedFiles);
    list("{DeletedFile%s}", removedFiles);
    list("{DeletedFolder%s}", removedFolders);
}

}  // namespace Corvalde::Installer
