// The file API: every file-system operation of the system.
//
// Each front end fills one operation block and hands it to the top layer of
// the process-wide file stack (FileStack.h); callers never see which layer
// answered. Paths are installer paths: either separator may appear, and the
// POSIX layer finds them in any letter case.
//
// Failures return false (or 0) and set the calling thread's last file error
// (GetLastError). Front ends never reset it, so it is meaningful only right
// after a call returned false:
//   2 not found (or a directory where a file was opened)
//   4 open or lock failed
//   6 a write moved no bytes
//   7 a read reached the end of the file (ReadAt then still returns true
//     with a short count)
//   8 bad argument, path beyond the system's limits, or failed system call
//   9 operation not supported
//   100 + errno when a read or write system call failed
#pragma once

#include <atomic>
#include <cstdint>

namespace Corvalde::File {

// File information record, copied by value. A by-path query leaves name
// null; a by-handle query points it at the record's name.
struct FileInfo {
    const char* name;
    uint64_t size;
    uint32_t attributes;  // by path: 32 file, 64 directory; for SetFileInfo 0x1 = read-only
    // Timestamps (nanoseconds since 2000-01-01 00:00:00 UTC). The first two
    // both receive the modification time; the second is the one
    // SetFileInfo writes; the third is left to other layers.
    int64_t times[3];
    uint32_t type;      // 0 nothing there, 1 file, 2 directory
    uint8_t isRegular;  // 1 for a regular file (set by by-path queries)
};

constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeFile = 32;
constexpr uint32_t kAttributeDirectory = 64;

constexpr uint32_t kPathNone = 0;
constexpr uint32_t kPathFile = 1;
constexpr uint32_t kPathDirectory = 2;

// What SetFileInfo changes.
constexpr uint32_t kSetModificationTime = 0x10;
constexpr uint32_t kSetReadOnly = 0x4;

// Handed to the EnumerateDirectory callback.
struct DirectoryEntry {
    const char* directory;  // the directory path as the layer converted it
    const char* name;
    void* userData;
    uint32_t isDirectory;
};
using EnumerateCallback = bool (*)(const DirectoryEntry* entry);

// An open file: the record of the layer that opened it. Every layer's
// record derives from PosixRecord (FileStack.h).
struct PosixRecord;
using Handle = PosixRecord*;

// Open mode bits.
constexpr uint32_t kOpenRead = 0x1;
constexpr uint32_t kOpenWrite = 0x2;  // locked exclusively while LockOnWrite is set (unless kOpenNoLock)
constexpr uint32_t kOpenNoLock = 0x4; // counts as read; suppresses the lock
constexpr uint32_t kOpenWriteNoLock = 0x8;  // counts as write, never locks
constexpr uint32_t kOpenNoCache = 0x40;
constexpr uint32_t kOpenDeleteOnOpen = 0x80;  // the name goes at once; the data lives until Close
constexpr uint32_t kOpenTruncate = 0x100;
constexpr uint32_t kOpenAtEnd = 0x200;
constexpr uint32_t kOpenCreateTruncate = 0x400;
constexpr uint32_t kOpenExclusive = 0x800;  // fail when the file exists (in any letter case)
constexpr uint32_t kOpenExisting = 0x1000;  // without it, a missing file is created

// Modes in use.
constexpr uint32_t kModeCreateOrTruncate = 0x40F;
constexpr uint32_t kModeCreateNew = 0xC03;
constexpr uint32_t kModeProbeWrite = 0x100A;
constexpr uint32_t kModeReadExisting = 0x1005;
constexpr uint32_t kModeWriteExisting = 0x1002;

// Origins of SetPosition and SetEndOfFile.
constexpr uint32_t kFromBeginning = 0;
constexpr uint32_t kFromCurrent = 1;
constexpr uint32_t kFromEnd = 2;

// Process-wide: while set, files opened with kOpenWrite (and without
// kOpenNoLock) are locked exclusively against other processes. The core
// never sets it. The lock is a process-owned record lock: closing any
// descriptor of a locked file in this process drops it, so never open a
// locked file twice in one process.
extern std::atomic<uint8_t> LockOnWrite;

// The calling thread's last file error.
uint32_t GetLastError();

bool SetWorkingDirectory(const char* path);
// Writes "" first, then the working directory.
bool GetWorkingDirectory(char* buffer, uint32_t size);

// Calls the callback once per entry except "." and ".."; links are
// resolved unless noFollow is set (walks that delete pass noFollow). A
// sidecar "._NAME" is not reported when a file NAME is in the same folder.
// False when the folder cannot be opened or the callback returned false.
bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback, bool noFollow);

// 0 nothing (or null path), 1 file, 2 directory. With noFollow a symbolic
// link at the path is not followed: it answers 1, like a file, so that walks
// which delete or roll back treat the link itself as the object. isRegular,
// when given, is set for a regular file (false for a link, a directory, a
// device or nothing).
uint32_t GetPathType(const char* path, bool noFollow = false, bool* isRegular = nullptr);
bool IsFile(const char* path);
bool IsDirectory(const char* path);

bool Flush(Handle handle);

// Copy the record only on success.
bool GetFileInfo(Handle handle, FileInfo& out);
// The open file's length, without asking the system again when the layer
// has kept it since the file was created, truncated or last looked at.
bool GetFileSize(Handle handle, uint64_t& out);
bool GetFileInfoByPath(const char* path, FileInfo& out);
// The layer's own record; on failure a process-wide all-zero record (type 0).
const FileInfo* GetFileInfoPtr(Handle handle);

// Free bytes for an unprivileged user on the volume holding path (or its
// nearest existing ancestor); 0 on failure.
uint64_t GetFreeSpace(const char* path);

bool GetPosition(Handle handle, uint64_t& out);
bool SetPosition(Handle handle, int64_t offset, uint32_t origin);
// Moves there, then truncates or extends the file.
bool SetEndOfFile(Handle handle, int64_t offset, uint32_t origin);

// Textual path queries (no file-system access). GetRootLength: 0 for a
// relative path, 1 for a path starting with a separator, or the length of a
// "/Volumes/<name>/" prefix (length + 1 when the name ends the path).
uint32_t GetRootLength(const char* path);
bool IsRootedPath(const char* path);
// Makes path absolute against the working directory and folds "." and ".."
// in one left-to-right pass ("/a/b/../../c" gives "/a/../c"). False with an
// empty output when the result does not fit outSize, or when a relative
// path meets a working directory that cannot be had.
bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize, bool resolveLinks = false);

// True when someone holds the file (it cannot be opened for writing);
// false (code 8) for a free file, a folder or a missing path.
bool IsLocked(const char* path);

bool CreateDirectory(const char* path, bool recursive);
bool CreateDirectoryEx(const char* path, bool recursive, bool flag2);
bool RemoveDirectory(const char* path);

// Never replaces an existing destination (code 8). Across file systems the
// file is copied and then deleted. A sidecar travels with its file.
bool Move(const char* source, const char* destination);
// With overwrite an existing destination is replaced only once the copy is
// complete; a failed copy leaves it as it was.
bool Copy(const char* source, const char* destination, bool overwrite);
// Deletes one file and its sidecar.
bool Delete(const char* path);
// Removes the entry name of the open folder directory: a folder (which must
// be empty) when isDirectory is set, else a file or a link as itself. The
// step of walks that remove by descriptor, so that no path is looked up
// again between listing and removal. No sidecar and no letter-case
// fall-back: the walk names entries exactly as it listed them.
bool RemoveEntryAt(int directory, const char* name, bool isDirectory);

bool Open(const char* path, uint32_t mode, Handle& out);
// Opens and closes at once.
bool CreateEmpty(const char* path, uint32_t mode);
bool Close(Handle handle);

// count in: bytes wanted; out: bytes read (0 on failure).
bool Read(Handle handle, void* buffer, uint32_t& count);
bool ReadExact(Handle handle, void* buffer, uint32_t count);
bool ReadAt(Handle handle, void* buffer, int64_t offset, uint32_t& count, uint32_t flags);

// count in: bytes to write; out: bytes written (unchanged on failure).
bool Write(Handle handle, const void* data, uint32_t& count);
bool WriteN(Handle handle, const void* data, uint32_t count);
bool WriteAt(Handle handle, const void* data, int64_t offset, uint32_t& count, uint32_t flags);
bool WriteAtN(Handle handle, const void* data, int64_t offset, uint32_t count, uint32_t flags);

// Switches the system cache off for the file (best effort).
bool SetCaching(Handle handle, bool noCache);

// mask: kSetModificationTime (from info.times[1]; needs the handle) and
// kSetReadOnly (from info.attributes & kAttributeReadOnly; needs the path).
bool SetFileInfo(const char* path, Handle handle, const FileInfo& info, uint32_t mask);

// True when the handle carries a layer's private object.
bool HasLayerState(Handle handle);

// Inside an answer batch (one thread; batches nest) the POSIX layer's
// letter-case lookups share one look at the disk: each folder is checked
// once, and its cached listing answers what stands in it, with the changes
// this thread makes through the file stack applied as they are made.
// Changes made elsewhere during a batch may go unseen until the next one,
// so a batch spans one step over a plan, never a whole run.
class AnswerBatch {
public:
    AnswerBatch();
    ~AnswerBatch();
    AnswerBatch(const AnswerBatch&) = delete;
    AnswerBatch& operator=(const AnswerBatch&) = delete;
};

// Sends Shutdown to the stack and frees every layer; afterwards every front
// end returns false.
void ModuleShutdown();

}  // namespace Corvalde::File
