/*
 * Writes items into the data or resource fork of a file, with the source's file name choosing the
 * fork. Resource-fork bytes go straight out, while data-fork bytes pass through a 32-byte tail
 * buffer, because the end of the item is not known until Close. Close then lets FinishTail apply
 * or write that tail, flushes, trims the fork to the count of written bytes and resets the state
 * for the next item. Write, Close and Abort accept just the handle of the item now open.
 */
#include "Repack/ForkTarget.h"

#include <strings.h>

#include <cstring>

#include "Engine/ConflictManager.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Repack/TargetPaths.h"
#include "Repack/FileTarget.h"

namespace Corvalde::Installer {

namespace {

constexpr uint64_t k4GB = 0x100000000ull;
constexpr uint32_t kTrailerNotData = 0x1;
constexpr uint32_t kTrailerTypeAndCreator = 0x2;
constexpr uint32_t kTrailerFinderFlags = 0x8;

using RepackTargetPaths::CurrentPass;
using RepackTargetPaths::ItemPath;

// Builds the word byte by byte, so the result does not depend on the machine's byte order or on
// the alignment of the bytes.
uint32_t LittleEndianWord(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The text after the last '/' or '\'.
const char* LastComponent(const char* path)
{
    // A path without a separator is returned whole, and one that ends in a separator gives an
    // empty name.
    const char* last = path;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '/' || *at == '\\') last = at + 1;
    return last;
}

}  // namespace

ForkTarget* ForkTarget::Create(const ConflictResolution& conflict, UninstallInfo* uninstall)
{
    return new ForkTarget(conflict, uninstall);
}

ForkTarget::ForkTarget(const ConflictResolution& conflict, UninstallInfo* uninstall) : RepackTarget(conflict, uninstall) {}

InstallerResult ForkTarget::ConflictCheckFile(const char* name)
{
    return GetConflictManager().AddFileOptional(CurrentPass(), ItemPath(name).c_str(), uninstall, conflict, false);
}

InstallerResult ForkTarget::ConflictCheckTarget() { return {}; }

void ForkTarget::ResetItem()
{
    // Both counts describe a single item. A tail left from an aborted item would otherwise be
    // written at the start of the next one.
    bytesWritten = 0;
    tailSize = 0;
}

RepackTarget::OpenResult ForkTarget::Open(const char* name, const char* sourceName, uint32_t size, const char*,
                                          uint32_t)
{
    OpenResult open;
    // Kept for Close, which books the disk space by the announced size and not by the bytes
    // written.
    expectedSize = size;
    const STL::String path = ItemPath(name);
    // One item at a time: a second open would take the file from under
    // the item being written.
    if (file.IsOpen()) {
        open.result = InstallerResult{
            kResultError, FormatLocalizedMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (ForkTarget::Open)",
                                                 ToPosixPath(path), file.GetName())};
        return open;
    }
    const char* source = sourceName != nullptr ? sourceName : "";
    const char* fileName = LastComponent(source);
    // Just the last component counts: "art/df.icon" selects the data fork, "DF.art/icon" selects
    // none.
    const bool dataFork = strncasecmp(fileName, "DF.", 3) == 0;
    const bool rsrcFork = strncasecmp(fileName, "RF.", 3) == 0;
    if (!dataFork && !rsrcFork) {
        open.result = InstallerResult{
            kResultError,
            FormatLocalizedMessage("Couldn't identify destination fork of \"%s\"; the destination filename wasn't "
                                   "prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
                                   ToPosixPath(source))};
        return open;
    }
    // Set before the file is opened, since the choice of the opening call below depends on it, as
    // do Write and Close later.
    resourceFork = rsrcFork;
    ConflictManager& manager = GetConflictManager();
    // The data fork takes over the handle the working file was created
    // with, if the preparation still holds it, so the file has one writer.
    if (resourceFork)
        open.result = file.OpenRF(manager.GetWorkingPath(CurrentPass(), path.c_str()).c_str());
    else
        open.result = manager.OpenWorkingFile(CurrentPass(), path.c_str(), file);
    if (IsFailure(open.result)) {
        if (file.IsOpen()) file.Close();
        return open;
    }
    // Done once the open has succeeded, so the item starts with an empty tail and a count of 0.
    ResetItem();
    open.handle = file.GetHandle();
    return open;
}

InstallerResult ForkTarget::CheckHandle(QFileHandle* handle, const char* where) const
{
    if (handle != nullptr && file.IsOpen() && handle == file.GetHandle()) return {};
    return InstallerResult{kResultError, FormatLocalizedMessage("{CouldntOpenFile} {ContactTechSupport} (%s)", where)};
}

InstallerResult ForkTarget::WriteBytes(const uint8_t* bytes, uint32_t size)
{
    // FinishTail can come here with an empty tail, and Write with nothing to take from the tail or
    // from the new bytes.
    if (size == 0) return {};
    InstallerResult result = InstallerFile::OverwriteHandle(file.GetHandle(), size, bytes);
    if (!IsFailure(result)) bytesWritten += size;
    return result;
}

InstallerResult ForkTarget::Write(QFileHandle* handle, const void* data, uint32_t size)
{
    InstallerResult result = CheckHandle(handle, "ForkTarget::Write");
    if (IsFailure(result)) return result;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (size == 0) return result;
    // Resource forks carry no trailer, so nothing is held back for them.
    if (resourceFork) return WriteBytes(bytes, size);

    // Everything but the last 32 bytes of what has come so far goes out;
    // those wait, as they may be the item's trailer.
    const uint64_t total = static_cast<uint64_t>(tailSize) + size;
    // Up to 32 bytes in total just collect in the tail: 20 held and 10 new make 30, and nothing is
    // written yet.
    if (total <= kTrailerSize) {
        std::memcpy(tail + tailSize, bytes, size);
        tailSize = static_cast<uint32_t>(total);
        return result;
    }
    // With 20 bytes held and 30 new, the total is 50 and 18 must go out, all of them from the
    // tail. With 32 held and 100 new, 100 go out: the 32 held ones and then 68 of the new.
    const uint64_t out = total - kTrailerSize;
    const uint32_t fromTail = static_cast<uint32_t>(out < tailSize ? out : tailSize);
    // The held bytes came earlier in the item, so they must be written before the new ones.
    FoldResult(result, WriteBytes(tail, fromTail));
    if (IsFailure(result)) return result;
    const uint32_t fromBytes = static_cast<uint32_t>(out - fromTail);
    FoldResult(result, WriteBytes(bytes, fromBytes));
    if (IsFailure(result)) return result;
    // The new tail is put together apart from the old one, whose remaining bytes may overlap their
    // new place. In the case of 20 held and 30 new, 2 old bytes stay and the 30 new ones follow
    // them.
    uint8_t next[kTrailerSize];
    const uint32_t kept = tailSize - fromTail;
    std::memcpy(next, tail + fromTail, kept);
    std::memcpy(next + kept, bytes + fromBytes, kTrailerSize - kept);
    std::memcpy(tail, next, kTrailerSize);
    // From here on the tail stays full until Close, whatever the size of the later writes.
    tailSize = kTrailerSize;
    return result;
}

InstallerResult ForkTarget::FinishTail()
{
    InstallerResult result;
    bool isData = true;
    // An item shorter than 32 bytes never fills the tail, so it cannot have a trailer and its
    // bytes are written as data.
    if (tailSize == kTrailerSize && LittleEndianWord(tail) == kTrailerMagic) {
        const uint32_t flags = LittleEndianWord(tail + 8);
        // A trailer without this flag is content as well: its settings are applied and its 32
        // bytes are still written.
        isData = (flags & kTrailerNotData) == 0;
        if ((flags & kTrailerTypeAndCreator) != 0) {
            FoldResult(result, file.SetTypeAndCreator(LittleEndianWord(tail + 12), LittleEndianWord(tail + 16)));
            if (IsFailure(result)) return result;
        }
        if ((flags & kTrailerFinderFlags) != 0) {
            // Flags of 0x40000009 mean that the trailer is not data and that the Finder flags are
            // 0x4000, taken from the upper half.
            FoldResult(result, file.SetFinderFlags(static_cast<uint16_t>(flags >> 16)));
            if (IsFailure(result)) return result;
        }
    }
    // Without the magic, the held bytes were ordinary content and complete the item here.
    if (isData) FoldResult(result, WriteBytes(tail, tailSize));
    tailSize = 0;
    return result;
}

InstallerResult ForkTarget::Close(QFileHandle* handle)
{
    InstallerResult result = CheckHandle(handle, "ForkTarget::Close");
    if (IsFailure(result)) return result;
    // The tail must go out before the flush and the resize: the flush has to cover these bytes,
    // and the resize uses a count that includes them.
    if (!resourceFork) FoldResult(result, FinishTail());
    // Closing reports success even when the last write-back fails, so the
    // flush is where a full disk shows.
    if (!IsFailure(result) && !IOUnitFlush(handle)) {
        const STL::String name = file.GetName();
        FoldResult(result, InstallerResult{kResultError,
                                           FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (ForkTarget::Close)",
                                                                  name, GetDiskNameForPath(name))});
    }
    // The item may have been sized for more than it holds (a trailer that
    // is not data, a writer that sent less than it announced): the fork
    // keeps what was written.
    const int64_t length = QFileGetFileSize(handle);
    // An item of 100 data bytes and a trailer that is not data is announced as 132; if the fork
    // was sized for that, it is cut back to 100.
    if (!IsFailure(result) && length >= 0 && static_cast<uint64_t>(length) != bytesWritten && bytesWritten < k4GB)
        FoldResult(result, file.Resize(static_cast<uint32_t>(bytesWritten)));
    GetInstallerState().consumedDiskSpace += FileTarget::RoundToBlocks(expectedSize);
    // Comes after the resize, which still needs the byte count.
    ResetItem();
    FoldResult(result, file.Close());
    return result;
}

InstallerResult ForkTarget::Abort(QFileHandle* handle)
{
    InstallerResult result = CheckHandle(handle, "ForkTarget::Abort");
    if (IsFailure(result)) return result;
    // Empties the fork that was opened; the held tail is dropped by the reset below and never
    // written.
    result = file.Resize(0);
    FoldResult(result, file.Close());
    ResetItem();
    return result;
}

InstallerResult ForkTarget::PreflightFile(const char*) { return {}; }

InstallerResult ForkTarget::PostflightFile(const char*) { return {}; }

InstallerResult ForkTarget::ReleaseTarget()
{
    if (InstallerEngine::IsStopRequested()) file.CloseQuietly();
    // Ends the target's life, so the pointer from Create is invalid once this returns.
    delete this;
    return {};
}

}  // namespace Corvalde::Installer
