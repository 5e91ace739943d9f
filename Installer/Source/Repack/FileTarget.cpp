/*
 * Puts repacked items on disk as plain files, one after the other, through a single working file
 * object. Open takes the item's working file from the conflict manager and applies the options,
 * Write adds to a byte count, and Close uses that count to trim the file and to report the disk
 * space. Abort empties the file instead. Write, Close and Abort first check that the handle is the
 * one Open gave out. Preflight waits for a running application to let go of the old file, and
 * postflight touches the installed one.
 */
#include "Repack/FileTarget.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Repack/TargetPaths.h"

namespace Corvalde::Installer {

namespace {

constexpr uint64_t kBlockSize = 4096;
// File sizes from here up do not fit the 32-bit length that Resize is given.
constexpr uint64_t k4GB = 0x100000000ull;
constexpr uint32_t kWaitStepMilliseconds = 500;

using RepackTargetPaths::CurrentPass;
using RepackTargetPaths::ItemPath;

// Four characters, the first in the most significant byte.
uint32_t FourCharacterCode(const char* text)
{
    // "TEXT" becomes 0x54455854. The caller must supply at least four characters.
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<uint8_t>(text[i]);
    return code;
}

void ShowProgress(const char* key)
{
    // An empty key clears the message and skips the lookup of a localized text.
    const STL::String text = key[0] != '\0' ? FormatLocalizedMessage(key) : STL::String();
    SetProgressMessage(text.c_str(), "", 1);
}

}  // namespace

// The constructor is private, so targets come from here and live on the heap, which the delete in
// ReleaseTarget relies on.
FileTarget* FileTarget::Create(const ConflictResolution& conflict, UninstallInfo* uninstall, const char* options)
{
    return new FileTarget(conflict, uninstall, options);
}

FileTarget::FileTarget(const ConflictResolution& conflict, UninstallInfo* uninstall, const char* options)
    : RepackTarget(conflict, uninstall), blockOptions(options != nullptr ? options : "")
{
}

// 0 stays 0, 1 becomes 4096, 4096 stays as it is and 4097 becomes 8192.
uint64_t FileTarget::RoundToBlocks(uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize * kBlockSize; }

InstallerResult FileTarget::ConflictCheckFile(const char* name)
{
    return GetConflictManager().AddFileOptional(CurrentPass(), ItemPath(name).c_str(), uninstall, conflict, false);
}

InstallerResult FileTarget::ConflictCheckTarget() { return {}; }

InstallerResult FileTarget::ApplyOptions(const char* options)
{
    InstallerResult result;
    // Pair 0 is tokens 0 and 1, pair 1 is tokens 2 and 3. For "type_and_creator/TEXTttxt" the type
    // is "TEXT" and the creator "ttxt". An empty key or value ends the walk, while an unknown key
    // or a value of another length is skipped.
    for (uint32_t pair = 0;; ++pair) {
        const STL::String key = GetToken(options, '/', 2 * pair);
        const STL::String value = GetToken(options, '/', 2 * pair + 1);
        if (key.empty() || value.empty()) break;
        if (key != "type_and_creator" || value.size() != 8) continue;
        FoldResult(result, file.SetTypeAndCreator(FourCharacterCode(value.c_str()), FourCharacterCode(value.c_str() + 4)));
    }
    return result;
}

RepackTarget::OpenResult FileTarget::Open(const char* name, const char*, uint32_t, const char* options, uint32_t)
{
    OpenResult open;
    const STL::String path = ItemPath(name);
    // One item at a time: taking over a held working file would close the
    // open item under its writer.
    if (file.IsOpen()) {
        open.result = InstallerResult{
            kResultError, FormatLocalizedMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (FileTarget::Open)",
                                                 ToPosixPath(path), file.GetName())};
        return open;
    }
    open.result = GetConflictManager().OpenWorkingFile(CurrentPass(), path.c_str(), file);
    // A warning is enough to give up here, not just an error. The file may have been opened all
    // the same, and left open it would make the next Open refuse its item.
    if (open.result.code >= kResultWarning) {
        if (file.IsOpen()) file.Close();
        return open;
    }
    // The block's options first, so that the item's own win.
    FoldResult(open.result, ApplyOptions(blockOptions.c_str()));
    FoldResult(open.result, ApplyOptions(options != nullptr ? options : ""));
    open.handle = file.GetHandle();
    // The count belongs to one item; bytes left over from an earlier one would make Close resize
    // this file wrongly.
    bytesWritten = 0;
    return open;
}

InstallerResult FileTarget::CheckHandle(QFileHandle* handle, const char* where) const
{
    // Rejects null, a handle from an item that is already closed, and a handle that belongs to
    // another file.
    if (handle != nullptr && file.IsOpen() && handle == file.GetHandle()) return {};
    return InstallerResult{kResultError, FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (%s)", where)};
}

InstallerResult FileTarget::Write(QFileHandle* handle, const void* bytes, uint32_t size)
{
    InstallerResult result = CheckHandle(handle, "FileTarget::Write");
    if (IsFailure(result)) return result;
    result = InstallerFile::OverwriteHandle(handle, size, bytes);
    // A failed write is not counted, so the count holds just the bytes of writes that succeeded.
    if (!IsFailure(result)) bytesWritten += size;
    return result;
}

InstallerResult FileTarget::Close(QFileHandle* handle)
{
    InstallerResult result = CheckHandle(handle, "FileTarget::Close");
    if (IsFailure(result)) return result;
    // Closing reports success even when the last write-back fails, so the
    // flush is where a full disk shows.
    if (!IOUnitFlush(handle)) {
        const STL::String name = file.GetName();
        FoldResult(result, InstallerResult{kResultError,
                                           FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (FileTarget::Close)",
                                                                  name, GetDiskNameForPath(name))});
    }
    // The item may have been sized for more than was written (a writer
    // that sent less than it announced): the file holds what was written.
    const int64_t length = QFileGetFileSize(handle);
    // An item sized for 10000 bytes that received 6000 is cut to 6000. The resize is skipped after
    // a failure, when the length is unknown, and when the count is too large for the 32-bit
    // argument.
    if (!IsFailure(result) && length >= 0 && static_cast<uint64_t>(length) != bytesWritten && bytesWritten < k4GB)
        FoldResult(result, file.Resize(static_cast<uint32_t>(bytesWritten)));
    GetInstallerState().consumedDiskSpace += RoundToBlocks(bytesWritten);
    // Must follow the resize and the space total, which both read the count.
    bytesWritten = 0;
    FoldResult(result, file.Close());
    return result;
}

InstallerResult FileTarget::Abort(QFileHandle* handle)
{
    InstallerResult result = CheckHandle(handle, "FileTarget::Abort");
    if (IsFailure(result)) return result;
    // Emptied before it is closed, so that no partial content stays in the working file.
    result = file.Resize(0);
    FoldResult(result, file.Close());
    bytesWritten = 0;
    return result;
}

InstallerResult FileTarget::PreflightFile(const char* name)
{
    const STL::String path = ItemPath(name);
    // With nothing at the path before pass 1, no application can be running from it and there is
    // no wait.
    if (GetConflictManager().GetObjectTypeBeforePass(1, path.c_str()) == 0) return {};
    if (!Process::IsWithinRunningApplication(path.c_str())) return {};
    // One round takes about a second: the message shows for half of it and is blank for the other
    // half, so it blinks. A stop request is looked at once a round, and the wait has no other
    // limit than the application closing.
    do {
        ShowProgress("{WaitingForFileClose}");
        Thread::Sleep(kWaitStepMilliseconds);
        ShowProgress("");
        Thread::Sleep(kWaitStepMilliseconds);
        if (InstallerEngine::IsStopRequested())
            return InstallerResult{kResultCancel, FormatLocalizedMessage("{FilesMustBeClosed}")};
    } while (Process::IsWithinRunningApplication(path.c_str()));
    ShowProgress("{PreparingToInstall}");
    return {};
}

InstallerResult FileTarget::PostflightFile(const char* name)
{
    // Postflight runs after the commit: this is the installed file.
    STL::String path = ItemPath(name);
    // Without this, a path ending in a separator would leave an empty last component to compare.
    StripTrailingSeparators(path);
    path = ToPosixPath(path);
    const std::size_t slash = path.find_last_of('/');
    const char* last = path.c_str() + (slash == STL::String::npos ? 0 : slash + 1);
    // Null times set both the access and the modification time to now, and a symbolic link is
    // touched itself rather than its destination. The return value is dropped, so a failed touch
    // does not fail the item.
    if (strcasecmp(last, "Info.plist") == 0) utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return {};
}

InstallerResult FileTarget::ReleaseTarget()
{
    if (InstallerEngine::IsStopRequested()) file.CloseQuietly();
    // The target destroys itself, so the caller must not use its pointer after this call.
    delete this;
    return {};
}

}  // namespace Corvalde::Installer
