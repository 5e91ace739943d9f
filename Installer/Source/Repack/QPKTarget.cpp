/*
 * Writes repack outputs as members of one archive. The archive is opened on first need and then
 * shared: Open, OpenCompressor and DoQPKCopy get it through GetQPKArchive, which holds archiveLock
 * while it checks or opens. A member goes through Open, Write and then Close, or Abort, which
 * removes it again; DoQPKCopy brings a whole member over in one call. ReleaseTarget comes last: it
 * waits for the jobs, closes the archive, adds its growth to the consumed disk space and deletes
 * the object.
 */
#include "Repack/QPKTarget.h"

#include <strings.h>

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/TargetPaths.h"

namespace Corvalde::Installer {

namespace {

constexpr int32_t kArchivePriority = 2000;
constexpr uint32_t kOpenArchiveFlags = 0x10;
constexpr uint32_t kSectorSize = 16384;
// Disk unit modes: write, and write with the system cache off and verified
// aligned writing.
constexpr uint32_t kUnitWrite = 0x4;
constexpr uint32_t kUnitVerifiedWrite = 0xC4;
// The archive's write mode: the sums its members get.
constexpr uint32_t kChecksumCrc = 1;
constexpr uint32_t kChecksumCrcAndMd5 = 5;
constexpr uint32_t kMemberFlag = 0x1;
// ShouldCompress sets this by the member's name; DoQPKCopy passes it for every copy, whatever the
// name.
constexpr uint32_t kCompressFlag = 0x200;
constexpr uint32_t kCompressorFlag = 0x4;

using RepackTargetPaths::CurrentPass;

// Only a non-empty text counts as given, and its content does not matter: "0" switches an option
// on as well.
bool OptionGiven(uint32_t index)
{
    const char* value = GetOption(index);
    return value != nullptr && value[0] != '\0';
}

// Data of these kinds is compressed already; packing it again gains nothing.
bool IsStoredAsIs(const char* name)
{
    static const char* const kExtensions[] = {"qpk", "avi", "zip", "mp3", "smk", "bik"};
    if (name == nullptr) return false;
    // The folders are cut off first, so a dot in a folder name is not taken for an extension:
    // "a.zip/readme" has none and gets compressed.
    const char* file = name;
    for (const char* at = name; *at != '\0'; ++at)
        if (*at == '\\' || *at == '/') file = at + 1;
    // The last dot decides, and case does not: "intro.BIK" is stored as it is, while "a.zip.txt"
    // is compressed.
    const char* dot = strrchr(file, '.');
    if (dot == nullptr) return false;
    for (const char* extension : kExtensions)
        if (strcasecmp(dot + 1, extension) == 0) return true;
    return false;
}

// Names a member in error texts: "Data/a.qpk" and "x.txt" give "Data/a.qpk : x.txt". A null name
// leaves the part after the colon empty.
STL::String MemberPath(const STL::String& path, const char* name)
{
    STL::String text = path;
    text += " : ";
    text += name != nullptr ? name : "";
    return ToPosixPath(text);
}

// The archive's file name up to and including its first ".qpk".
STL::String ProgressName(Quarry::Archive* archive)
{
    STL::String name = GetArchiveDisplayName(archive);
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != STL::String::npos) name = name.substr(slash + 1);
    // Adding 4 to at, rather than taking 4 from the unsigned size, keeps names shorter than four
    // characters from wrapping. "Data/base.QPK.tmp" ends up as "base.QPK"; a name without the
    // extension is returned whole.
    for (std::size_t at = 0; at + 4 <= name.size(); ++at)
        if (strncasecmp(name.c_str() + at, ".qpk", 4) == 0) return name.substr(0, at + 4);
    return name;
}

}  // namespace

// Touches no file, so a target that is never written to leaves nothing to close. The last text is
// ignored; member options arrive with each Open.
QPKTarget* QPKTarget::Create(const char* path, const ConflictResolution& conflict, UninstallInfo* uninstall,
                             const char*)
{
    return new QPKTarget(path, conflict, uninstall);
}

QPKTarget::QPKTarget(const char* path, const ConflictResolution& conflict, UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall), path(path != nullptr ? path : "")
{
}

// Members are not registered one by one; ConflictCheckTarget registers the archive file that holds
// them.
InstallerResult QPKTarget::ConflictCheckFile(const char*) { return {}; }

InstallerResult QPKTarget::ConflictCheckTarget()
{
    return GetConflictManager().AddFileOptional(CurrentPass(), path.c_str(), uninstall, conflict, false);
}

uint32_t QPKTarget::ShouldCompress(const char* name, uint32_t flags)
{
    // Only ever adds the bit: with flags 1, "a.txt" gives 0x201 and "a.zip" stays at 1.
    return IsStoredAsIs(name) ? flags : flags | kCompressFlag;
}

InstallerResult QPKTarget::GetQPKArchive(Quarry::Archive** out)
{
    // The lock spans both the check and the open, so two callers arriving together cannot open the
    // archive twice. After a failed open the archive is still null: out receives null, and the
    // next call tries again.
    std::lock_guard<std::mutex> hold(archiveLock);
    InstallerResult result = archive != nullptr ? InstallerResult{} : OpenArchiveLocked();
    if (out != nullptr) *out = archive;
    return result;
}

// The caller must hold archiveLock, since this sets archive and sizeAtOpen.
InstallerResult QPKTarget::OpenArchiveLocked()
{
    // The file opened is the conflict manager's working path for this pass, while the error texts
    // name the target's own path.
    const STL::String working = GetConflictManager().GetWorkingPath(CurrentPass(), path.c_str());
    const STL::String posix = ToPosixPath(working);
    const bool nondestructive = OptionGiven(kOptionNondestructive);
    // Verified writing is used only when neither option is given; either one is enough to turn it
    // off.
    const uint32_t mode = nondestructive || OptionGiven(kOptionNoVerify) ? kUnitWrite : kUnitVerifiedWrite;
    QFileHandle* unit = nullptr;
    if (posix.empty() || !QFileOpenDiskIOUnit(posix.c_str(), mode, nullptr, 0, &unit))
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport} (QPKTarget::Open/IOUnit)",
                                                      ToPosixPath(path))};
    const int64_t size = QFileGetFileSize(unit);
    if (size < 0) {
        // Read before the unit is closed, because closing may change the last error.
        const uint32_t error = File::GetLastError();
        QFileCloseFile(unit);
        return InstallerResult{
            kResultError, FormatLocalizedMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (QPKTarget::Open)",
                                                 error, ToPosixPath(path))};
    }
    Quarry::Archive* opened = nullptr;
    bool ok;
    // An empty file has no archive in it yet, so one is created with 16384-byte sectors; anything
    // longer is opened as an existing archive and added to.
    if (size == 0) {
        Quarry::ArchiveCreationOptions options;
        options.sectorSize = kSectorSize;
        ok = QFileCreateArchiveOnIOUnit(unit, posix.c_str(), kArchivePriority, 0, &opened, &options);
    } else {
        ok = QFileOpenArchiveFromIOUnit(unit, posix.c_str(), kArchivePriority, kOpenArchiveFlags, &opened);
    }
    // The archive holds a reference of its own.
    QFileCloseFile(unit);
    if (!ok || opened == nullptr)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport} (QPKTarget::Open/QFile)",
                                                      ToPosixPath(path))};
    // A nondestructive run keeps CRC-32 sums only and stores members as they
    // come; otherwise members get CRC-32 and MD5 sums and zlib level 1.
    static const uint8_t kPairs[] = {2, 2};
    if (nondestructive) {
        QFileSetChecksumFlags(opened, kChecksumCrc);
        QFileSetArchiveCompression(opened, 0, nullptr);
    } else {
        QFileSetChecksumFlags(opened, kChecksumCrcAndMd5);
        QFileSetArchiveCompression(opened, 1, kPairs);
    }
    // The base line from which ReportConsumedDiskSpace works out the growth.
    sizeAtOpen = size;
    // Set last, once checksums and compression are configured, so no other caller gets a
    // half-prepared archive.
    archive = opened;
    return {};
}

RepackTarget::OpenResult QPKTarget::Open(const char* name, const char*, uint32_t size, const char* options,
                                         uint32_t flags)
{
    OpenResult open;
    Quarry::Archive* into = nullptr;
    const InstallerResult got = GetQPKArchive(&into);
    uint32_t creation = flags | kMemberFlag;
    if (got.code == kResultSuccess) {
        creation = ShouldCompress(name, creation);
        const char* walked = options != nullptr ? options : "";
        // Options are key/value pairs split at "/": in "delete_marker/1/other/2", pair 0 is tokens
        // 0 and 1, pair 1 is tokens 2 and 3, and pair 2 is empty and ends the loop. A key without
        // a value ends it too. The marker's value is not looked at, but it must not be empty.
        for (uint32_t pair = 0;; ++pair) {
            const STL::String key = GetToken(walked, '/', 2 * pair);
            const STL::String value = GetToken(walked, '/', 2 * pair + 1);
            if (key.empty() || value.empty()) break;
            // A marker first hides the member in the archives below this one.
            if (key == "delete_marker" && name != nullptr && name[0] != '\0') QFileCreateDeleteMarker(into, name);
        }
    }
    if (name == nullptr || name[0] == '\0') {
        open.result = InstallerResult{
            kResultError,
            FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport} (QPKTarget::Open/path)", "<unknown>")};
        return open;
    }
    QFileHandle* member = nullptr;
    // When the archive could not be opened, into is null and the test stops before QFileCreateFile
    // is called.
    if (into == nullptr || !QFileCreateFile(into, name, size, creation, &member) || member == nullptr) {
        open.result = InstallerResult{
            kResultError, FormatLocalizedMessage("{Error%dOpening%s} {ContactTechSupport} (QPKTarget::Write/QFileCreateFile)",
                                                 QFileGetLastError(), MemberPath(path, name))};
        return open;
    }
    open.handle = member;
    return open;
}

InstallerResult QPKTarget::Write(QFileHandle* handle, const void* bytes, uint32_t size)
{
    // A null handle is reported as a failed write, with the member's name left empty.
    if (handle != nullptr && QFileWriteFile(handle, bytes, size)) return {};
    return InstallerResult{
        kResultError, FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (QPKTarget::Write/QFileWriteFile)",
                                             MemberPath(path, handle != nullptr ? IOUnitGetName(handle) : ""))};
}

InstallerResult QPKTarget::Close(QFileHandle* handle)
{
    if (handle == nullptr) return {};
    // Copied now because the handle is gone after the close, and the error text still needs the
    // name.
    const STL::String name = IOUnitGetName(handle) != nullptr ? IOUnitGetName(handle) : "";
    // Closing reports success even when the last write-back fails, so the
    // flush is where a failure shows.
    const bool flushed = IOUnitFlush(handle);
    // Saved before the close, which runs even after a failed flush so that the handle is not
    // leaked. If both fail, the flush's error is the one reported.
    const uint32_t flushError = flushed ? 0 : QFileGetLastError();
    const bool closed = QFileCloseFile(handle);
    if (flushed && closed) return {};
    const uint32_t error = flushed ? QFileGetLastError() : flushError;
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{Error%dClosing%s} {ContactTechSupport} (QPKTarget::Close)", error,
                                                  MemberPath(path, name.c_str()))};
}

InstallerResult QPKTarget::Abort(QFileHandle* handle)
{
    if (handle == nullptr) return {};
    const STL::String name = IOUnitGetName(handle) != nullptr ? IOUnitGetName(handle) : "";
    // The partly written member is closed before it is removed, and its name was copied first
    // because the removal goes by name.
    QFileCloseFile(handle);
    Quarry::Archive* from = nullptr;
    {
        std::lock_guard<std::mutex> hold(archiveLock);
        // Reads the pointer directly instead of calling GetQPKArchive, so an abort never opens an
        // archive.
        from = archive;
    }
    if (from != nullptr && !name.empty()) QFileRemoveFile(from, name.c_str(), 0);
    return {};
}

// Preparation and clean-up of single members have nothing to do here; the work on the archive as a
// whole is done in ReleaseTarget.
InstallerResult QPKTarget::PreflightFile(const char*) { return {}; }

InstallerResult QPKTarget::PostflightFile(const char*) { return {}; }

InstallerResult QPKTarget::OpenCompressor(uint32_t size, uint32_t flags, QFileHandle** out)
{
    // Cleared first, so the caller finds null after any failure.
    if (out != nullptr) *out = nullptr;
    Quarry::Archive* into = nullptr;
    InstallerResult result = GetQPKArchive(&into);
    if (result.code >= kResultError) return result;
    QFileHandle* compressor = nullptr;
    if (!QFileOpenQuarryCompressor(into, size, flags | kCompressorFlag, &compressor) || compressor == nullptr)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{Error%dOpening%s} {ContactTechSupport} (QPKTarget::OpenCompressor)",
                                                      QFileGetLastError(), ToPosixPath(path))};
    // Without an out pointer nobody could close the compressor, so it is closed here and the call
    // only shows whether one can be opened.
    if (out != nullptr)
        *out = compressor;
    else
        QFileCloseFile(compressor);
    return result;
}

InstallerResult QPKTarget::DoQPKCopy(QFileHandle* source, const char* name)
{
    Quarry::Archive* into = nullptr;
    InstallerResult result = GetQPKArchive(&into);
    if (result.code >= kResultError) return result;
    uint32_t size = 0;
    // The size itself is not used; the query ends the copy early when the source cannot even give
    // its size.
    FoldResult(result, QPKFile::GetFileSize(size, source));
    if (result.code >= kResultError) return result;
    if (QFileCopyFile(source, into, name, kCompressFlag, 0)) return result;
    const uint32_t error = QFileGetLastError();
    // A read failure concerns the source, so the text names the source member, its archive and its
    // disk. The other two failures name the member in this archive.
    if (error == Quarry::QFILE_ERROR_COPY_READ_FAILED) {
        Quarry::Archive* from = QFileGetFileArchive(source);
        // Room for 1024 characters and the terminator. If the name cannot be had, the disk is
        // looked up with an empty path.
        char stored[1025] = {};
        const STL::String storedName =
            from != nullptr && QFileGetArchiveName(from, stored, sizeof(stored)) ? STL::String(stored) : STL::String();
        return InstallerResult{
            kResultError,
            FormatLocalizedMessage("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (QPKTarget::DoQPKCopy)",
                                   error, ToPosixPath(STL::String(IOUnitGetName(source))),
                                   ToPosixPath(GetArchiveDisplayName(from)), GetDiskNameForPath(storedName))};
    }
    if (error == Quarry::QFILE_ERROR_COPY_WRITE_FAILED)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (QPKTarget::DoQPKCopy)",
                                                      MemberPath(path, name))};
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{Error%dWriting%s} {ContactTechSupport} (QPKTarget::DoQPKCopy)",
                                                  error, MemberPath(path, name))};
}

bool QPKTarget::GetArchiveFile(Quarry::Archive* of, QFileHandle** out) { return QFileGetArchiveFileHandle(of, out); }

InstallerResult QPKTarget::ReportConsumedDiskSpace(QFileHandle* file)
{
    const int64_t size = QFileGetFileSize(file);
    if (size < 0)
        return InstallerResult{
            kResultError,
            FormatLocalizedMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (QPKTarget::ReportConsumedDiskSpace)",
                                   File::GetLastError(), ToPosixPath(path))};
    // The total is unsigned: a shrinking file must not wrap it.
    if (size > sizeAtOpen) GetInstallerState().consumedDiskSpace += static_cast<uint64_t>(size - sizeAtOpen);
    // Moves even when the file shrank, so a later call counts only further growth. Opened at 1000
    // bytes and now 1500, the file adds 500; at 900 it adds nothing, and the base line becomes
    // 900.
    sizeAtOpen = size;
    return {};
}

// Deletes the object on every path, so the caller must not touch the target afterwards, whatever
// the result.
InstallerResult QPKTarget::ReleaseTarget()
{
    Quarry::Archive* open = nullptr;
    {
        // Held only to copy the pointer. Keeping it during the wait below could deadlock, because
        // a job still running takes the same lock when it opens a member.
        std::lock_guard<std::mutex> hold(archiveLock);
        open = archive;
    }
    if (open == nullptr) {
        delete this;
        return {};
    }
    // No job may touch the archive while it closes.
    InstallerResult result = InstallerEngine::WaitForJobs(false);
    SetProgressMessage(FormatLocalizedMessage("{Installing%s}", ProgressName(open)).c_str(), "", 1);
    const bool stopped = InstallerEngine::IsStopRequested();
    // After a stop the cached writes are dropped without a flush, and no disk space is counted.
    if (stopped) {
        QFileCloseArchiveDiscardCache(open);
    } else {
        // Fetched while the archive is still open, because the size is read through this handle
        // after the archive has closed. It is this method's to close.
        QFileHandle* file = nullptr;
        if (!GetArchiveFile(open, &file) || file == nullptr) {
            // Never leave the archive open with unwritten buffers: the caller
            // forgets the target whatever this returns.
            const InstallerResult failure{
                kResultError,
                FormatLocalizedMessage(
                    "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (QPKTarget::ReleaseTarget)",
                    ToPosixPath(path))};
            QFileCloseArchiveDiscardCache(open);
            delete this;
            return failure;
        }
        // The first error wins: the flush and the close run even when a job has failed, but they
        // do not replace its result.
        if (!QFileFlushArchive(open) && result.code < kResultError)
            result = InstallerResult{kResultError,
                                     FormatLocalizedMessage("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                            ToPosixPath(path), GetDiskNameForPath(path))};
        if (!QFileCloseArchive(open) && result.code < kResultError)
            result = InstallerResult{kResultError, FormatLocalizedMessage("{Error%dClosing%s} {ContactTechSupport}",
                                                                          QFileGetLastError(), ToPosixPath(path))};
        // Measured after the close, so that what the close itself writes is counted. The stop is
        // asked for again because it may have come during the flush or the close.
        if (result.code < kResultError && !InstallerEngine::IsStopRequested())
            FoldResult(result, ReportConsumedDiskSpace(file));
        QFileCloseFile(file);
    }
    delete this;
    return result;
}

}  // namespace Corvalde::Installer
