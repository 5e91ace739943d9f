// The POSIX file layer: performs every file operation with POSIX calls.
//
// 1. It sits right above the empty layer and sets all 29 slots, so it never
//    passes an operation down.
// 2. Paths are converted ("\" to "/", never cut; PosixPath.cpp) and found
//    in any letter case: exactly first, then through the case fall-back.
//    New objects land in existing folder variants. Inside an answer batch
//    (FolderCache.cpp) the folder's listing names the object instead, and
//    every change of a name made here is told to the batch.
// 3. One record per open file (PosixRecord), named by the path actually
//    opened. While LockOnWrite is set, files opened for writing are locked
//    exclusively against other processes.
// 4. Reads and writes retry when interrupted. A read at the end of the
//    file returns true with a short count and leaves code 7.
// 5. Composed operations (IsLocked, SetCaching, SetEndOfFile, Copy, Move)
//    send their steps to the top of the stack, so layers above take part.
// 6. Move, Copy and Delete carry a file's sidecar (Sidecar.cpp). Copy with
//    overwrite writes a temporary file and renames it over the destination
//    only once it is complete; Move never replaces a destination.
// 7. Failures set the thread's last file error; opens, reads and writes
//    also push an error record of module 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/String.h"
#include "PosixPath.h"

namespace Corvalde::File {

namespace {

using Posix::PathBuffer;

constexpr uint32_t kModuleFile = 1;
constexpr uint32_t kCopyChunk = 0xA00000;
constexpr int64_t kEpochOffsetSeconds = 946684800;  // 1970-01-01 to 2000-01-01
constexpr int64_t kNanosecondsPerSecond = 1000000000;

bool Fail(uint32_t code)
{
    SetLastError(code);
    return false;
}

bool FailPush(uint32_t code, const char* format, const char* detail)
{
    SetLastError(code);
    if (detail == nullptr) {
        Error::Push(code, format, kModuleFile);
        return false;
    }
    char text[PATH_MAX + 64];
    String::Format(text, sizeof text, format, detail);
    Error::Push(code, text, kModuleFile);
    return false;
}

int64_t ToTimestamp(int64_t unixSeconds) { return (unixSeconds - kEpochOffsetSeconds) * kNanosecondsPerSecond; }

timespec ToTimespec(int64_t timestamp)
{
    int64_t seconds = timestamp / kNanosecondsPerSecond;
    int64_t nanos = timestamp % kNanosecondsPerSecond;
    if (nanos < 0) {
        nanos += kNanosecondsPerSecond;
        --seconds;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds + kEpochOffsetSeconds);
    t.tv_nsec = static_cast<long>(nanos);
    return t;
}

bool Top(OperationBlock& block) { return Stack::Global().Dispatch(&block); }

// Changes of names go through these, so that an answer batch of the folder
// cache sees them without reading the event queue.
int Unlink(const char* path)
{
    const int rc = unlink(path);
    if (rc == 0) Posix::NoteRemoved(path);
    return rc;
}

int Rename(const char* from, const char* to)
{
    const int rc = rename(from, to);
    if (rc == 0) Posix::NoteRenamed(from, to);
    return rc;
}

int MakeFolder(const char* path)
{
    const int rc = mkdir(path, 0777);
    if (rc == 0) Posix::NoteAdded(path);
    return rc;
}

// Runs call(path) on the exact path and, when it fails with a missing
// component, once more on the case variant. callIsLstat: the call's failure
// already shows that lstat of the path fails. In an answer batch the
// folder's listing names the object first, and nothing there fails the
// call as a missing object would.
template <typename Call>
int WithFallBack(PathBuffer& path, Call call, bool callIsLstat = false)
{
    const Posix::Listed listed = Posix::ResolveInBatch(path);
    if (listed == Posix::Listed::kAbsent) {
        errno = ENOENT;
        return -1;
    }
    if (listed != Posix::Listed::kUnknown) return call(path.text);
    int result = call(path.text);
    if (result != 0 && Posix::IsMissing(errno) && Posix::ResolveCase(path, callIsLstat)) result = call(path.text);
    return result;
}

// A layer above keeps the size of this record itself.
bool SizeHeldAbove(const PosixRecord* record)
{
    return record->layerState != nullptr && record->layerState->object != nullptr;
}

// The file's length is now size, as far as this layer can tell.
void KnowSize(PosixRecord* record, uint64_t size)
{
    if (SizeHeldAbove(record)) return;
    record->info.size = size;
    record->sizeExact = 1;
}

// Moves the descriptor where a truncation left it owed.
bool ApplyPendingPosition(PosixRecord* record)
{
    if (!record->positionPending) return true;
    if (lseek(record->descriptor, record->pendingPosition, SEEK_SET) < 0) return false;
    record->positionPending = 0;
    return true;
}

bool Refresh(PosixRecord* record, const struct stat* known)
{
    if (record->infoValid) return true;
    struct stat st;
    if (known == nullptr) {
        if (fstat(record->descriptor, &st) != 0) {
            record->info.type = kPathNone;
            return false;
        }
        known = &st;
    }
    KnowSize(record, static_cast<uint64_t>(known->st_size));
    record->info.times[0] = record->info.times[1] = ToTimestamp(known->st_mtim.tv_sec);
    record->infoValid = 1;
    record->info.type = S_ISDIR(known->st_mode) ? kPathDirectory : kPathFile;
    return true;
}

void AdviseNoCache(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// ---- handlers ---------------------------------------------------------

bool SetWorkingDirectoryHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    return WithFallBack(path, [](const char* p) { return chdir(p); }) == 0;
}

bool CloseHandler(StackLayer*, OperationBlock* block)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    if (record->noCache) AdviseNoCache(record->descriptor);
    close(record->descriptor);
    std::free(record);
    block->handle = nullptr;
    return true;
}

bool ReservedHandler(StackLayer*, OperationBlock*) { return Fail(9); }

bool GetWorkingDirectoryHandler(StackLayer*, OperationBlock* block)
{
    if (block->outText == nullptr || block->outSize == 0) return Fail(8);
    block->outText[0] = '\0';
    if (getcwd(block->outText, block->outSize) != nullptr) return true;
    block->outText[0] = '\0';
    return errno == ERANGE ? Fail(8) : false;
}

struct Enumeration {
    OperationBlock* block;
    const char* directory;
};

bool EnumerateDirectoryHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    DIR* dir = opendir(path.text);
    if (dir == nullptr && Posix::IsMissing(errno) && Posix::ResolveCase(path)) dir = opendir(path.text);
    if (dir == nullptr) return Fail(8);
    const bool noFollow = (block->mode & 0xFF) != 0;
    bool result = true;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char kind = entry->d_type;
        if (kind == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            kind = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        uint32_t isDirectory;
        if (kind == DT_REG) {
            isDirectory = 0;
        } else if (kind == DT_DIR) {
            isDirectory = 1;
        } else if (kind == DT_LNK) {
            if (noFollow) {
                isDirectory = 0;
            } else {
                PathBuffer full = path;
                if (full.length > 0 && full.text[full.length - 1] != '/' && !Posix::Append(full, "/")) continue;
                if (!Posix::Append(full, name)) continue;
                char* target = realpath(full.text, nullptr);
                if (target == nullptr) continue;
                uint32_t type = File::GetPathType(target);
                std::free(target);
                if (type == kPathNone) continue;
                isDirectory = type == kPathDirectory ? 1 : 0;
            }
        } else {
            continue;
        }
        if (!isDirectory && Posix::IsAttachedSidecar(path.text, name)) continue;
        DirectoryEntry record{path.text, name, block->userData, isDirectory};
        if (block->callback == nullptr || !block->callback(&record)) {
            result = false;
            break;
        }
    }
    closedir(dir);
    return result;
}

bool GetPathTypeHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    // The no-follow byte asks about a symbolic link itself (a file-like
    // object), never about what it points to.
    const bool noFollow = (block->mode & 0xFF) != 0;
    struct stat st;
    int rc = noFollow ? WithFallBack(path, [&st](const char* p) { return lstat(p, &st); }, true)
                      : WithFallBack(path, [&st](const char* p) { return stat(p, &st); });
    uint32_t type = rc != 0 ? kPathNone : S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
    if (block->info == nullptr) block->info = &block->infoStorage;
    block->info->type = type;
    block->info->isRegular = rc == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    return true;
}

bool FlushHandler(StackLayer*, OperationBlock* block)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    if (fsync(record->descriptor) != 0) return false;
    if (record->noCache) AdviseNoCache(record->descriptor);
    return true;
}

bool GetFileInfoHandler(StackLayer*, OperationBlock* block)
{
    if (block->path != nullptr) {
        if (block->info == nullptr) block->info = &block->infoStorage;
        FileInfo& info = *block->info;
        PathBuffer path;
        if (!Posix::Convert(block->path, path)) {
            info.type = kPathNone;
            return false;
        }
        struct stat st;
        if (WithFallBack(path, [&st](const char* p) { return stat(p, &st); }) != 0) {
            info.type = kPathNone;
            return Fail(8);
        }
        const bool directory = S_ISDIR(st.st_mode);
        info.name = nullptr;
        info.size = static_cast<uint64_t>(st.st_size);
        info.attributes = directory ? kAttributeDirectory : kAttributeFile;
        info.times[0] = info.times[1] = ToTimestamp(st.st_mtim.tv_sec);
        info.type = directory ? kPathDirectory : kPathFile;
        info.isRegular = S_ISREG(st.st_mode) ? 1 : 0;
        return true;
    }
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    if ((block->attributeMask & kQuerySizeOnly) != 0 && record->sizeExact && !SizeHeldAbove(record)) {
        block->info = &record->info;
        if (record->info.name == nullptr) record->info.name = record->name;
        return true;
    }
    Refresh(record, nullptr);
    block->info = &record->info;
    if (record->info.name == nullptr) record->info.name = record->name;
    return record->infoValid != 0;
}

bool GetFreeSpaceHandler(StackLayer*, OperationBlock* block)
{
    block->offset = 0;
    if (block->path == nullptr || block->path[0] == '\0') return Fail(8);
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    // The nearest existing ancestor answers for a path not made yet.
    while (path.text[0] != '\0') {
        struct statvfs vfs;
        if (statvfs(path.text, &vfs) == 0) {
            block->offset = static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
            return true;
        }
        char* slash = std::strrchr(path.text, '/');
        if (slash == nullptr) return Fail(8);
        if (slash == path.text) {
            if (path.text[1] == '\0') return Fail(8);
            slash[1] = '\0';
        } else {
            slash[0] = '\0';
        }
    }
    return Fail(8);
}

bool GetPositionHandler(StackLayer*, OperationBlock* block)
{
    if (block->handle == nullptr) return Fail(8);
    if (block->handle->positionPending) {
        block->offset = block->handle->pendingPosition;
        return true;
    }
    off_t position = lseek(block->handle->descriptor, 0, SEEK_CUR);
    if (position < 0) return Fail(8);
    block->offset = position;
    return true;
}

bool SetPositionHandler(StackLayer*, OperationBlock* block)
{
    if (block->handle == nullptr) return Fail(8);
    int whence = block->origin == 0 ? SEEK_SET : block->origin == 1 ? SEEK_CUR : SEEK_END;
    if (whence == SEEK_CUR && !ApplyPendingPosition(block->handle)) return Fail(8);
    if (lseek(block->handle->descriptor, block->offset, whence) < 0) return Fail(8);
    block->handle->positionPending = 0;
    return true;
}

bool IsLockedHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    if (File::GetPathType(path.text) != kPathFile) return Fail(8);
    Handle handle = nullptr;
    if (!File::Open(path.text, kModeProbeWrite, handle)) return true;
    File::Close(handle);
    return Fail(8);
}

bool MakeDirectory(const char* path)
{
    if (MakeFolder(path) == 0) return true;
    // Someone else made it in the meantime.
    struct stat st;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    Posix::ResolveForCreate(path);
    if (!block->recursive) {
        if (File::GetPathType(path.text) == kPathDirectory) return true;
        return MakeFolder(path.text) == 0;
    }
    char* s = path.text;
    for (uint32_t i = 0; i <= path.length; ++i) {
        if (i < path.length && s[i] != '/') continue;
        if (i == path.length && (i == 0 || s[i - 1] == '/')) break;
        // The prefix up to and including this "/" (or the whole path).
        uint32_t cut = i < path.length ? i + 1 : i;
        char saved = s[cut];
        s[cut] = '\0';
        bool ok = File::GetPathType(s) == kPathDirectory || MakeDirectory(s);
        s[cut] = saved;
        if (!ok) return Fail(8);
    }
    return true;
}

bool OpenHandler(StackLayer*, OperationBlock* block);

bool ReadLoop(OperationBlock* block, bool positioned)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    if (block->count == 0) return true;
    auto* buffer = static_cast<char*>(block->buffer);
    if (buffer == nullptr) return Fail(8);
    if (!positioned && !ApplyPendingPosition(record)) return Fail(8);
    uint32_t done = 0;
    int64_t position = block->offset;
    while (done < block->count) {
        ssize_t got = positioned ? pread(record->descriptor, buffer + done, block->count - done, position)
                                 : read(record->descriptor, buffer + done, block->count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            block->count = done;
            return FailPush(100 + static_cast<uint32_t>(error), "Posix Read - %s", record->name);
        }
        if (got == 0) {
            FailPush(7, "Posix Read - End of File - %s", record->name);
            break;
        }
        done += static_cast<uint32_t>(got);
        position += got;
    }
    block->count = done;
    return true;
}

bool WriteLoop(OperationBlock* block, bool positioned)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    const auto* data = static_cast<const char*>(block->buffer);
    if (data == nullptr || block->count == 0) return true;
    record->infoValid = 0;
    if (!positioned) {
        record->sizeExact = 0;
        if (!ApplyPendingPosition(record)) return Fail(8);
    }
    uint32_t done = 0;
    int64_t position = block->offset;
    while (done < block->count) {
        ssize_t put = positioned ? pwrite(record->descriptor, data + done, block->count - done, position)
                                 : write(record->descriptor, data + done, block->count - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            FailPush(100 + static_cast<uint32_t>(errno), "Posix Write - %s", record->name);
            break;
        }
        if (put == 0) {
            FailPush(6, "Posix Write - %s", record->name);
            break;
        }
        done += static_cast<uint32_t>(put);
        position += put;
    }
    if (positioned && record->sizeExact && static_cast<uint64_t>(position) > record->info.size)
        KnowSize(record, static_cast<uint64_t>(position));
    bool all = done == block->count;
    block->count = done;
    return all;
}

bool ReadHandler(StackLayer*, OperationBlock* block) { return ReadLoop(block, false); }
bool ReadAtHandler(StackLayer*, OperationBlock* block) { return ReadLoop(block, true); }
bool WriteHandler(StackLayer*, OperationBlock* block) { return WriteLoop(block, false); }
bool WriteAtHandler(StackLayer*, OperationBlock* block) { return WriteLoop(block, true); }

bool RemoveDirectoryHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    if (WithFallBack(path, [](const char* p) { return rmdir(p); }) != 0) return false;
    Posix::NoteRemoved(path.text);
    return true;
}

bool SetCachingHandler(StackLayer*, OperationBlock* block)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    OperationBlock flush{};
    flush.code = kOpFlush;
    flush.handle = record;
    Top(flush);
    record->noCache = (block->mode & kOpenNoCache) != 0 ? 1 : 0;
    if (record->noCache) AdviseNoCache(record->descriptor);
    return true;
}

bool SetEndOfFileHandler(StackLayer*, OperationBlock* block)
{
    PosixRecord* record = block->handle;
    if (record == nullptr) return Fail(8);
    // From the start the new end is known: one truncation, and the
    // descriptor's move is left until its position is used, which the
    // positioned reads and writes of the archive layers never do.
    if (block->origin == kFromBeginning && block->offset >= 0) {
        if (ftruncate(record->descriptor, block->offset) != 0) return Fail(8);
        record->infoValid = 0;
        record->pendingPosition = block->offset;
        record->positionPending = 1;
        KnowSize(record, static_cast<uint64_t>(block->offset));
        return true;
    }
    OperationBlock move{};
    move.code = kOpSetPosition;
    move.handle = record;
    move.offset = block->offset;
    move.origin = block->origin;
    if (!Top(move)) return Fail(8);
    OperationBlock where{};
    where.code = kOpGetPosition;
    where.handle = record;
    where.origin = kFromCurrent;
    if (!Top(where)) return Fail(8);
    block->offset = where.offset;
    if (ftruncate(record->descriptor, where.offset) != 0) return Fail(8);
    record->infoValid = 0;
    KnowSize(record, static_cast<uint64_t>(where.offset));
    return true;
}

bool SetFileInfoHandler(StackLayer*, OperationBlock* block)
{
    uint32_t mask = block->attributeMask;
    const FileInfo* info = block->info != nullptr ? block->info : &block->infoStorage;
    if ((mask & kSetModificationTime) != 0 && block->handle != nullptr) {
        timespec times[2];
        times[0] = times[1] = ToTimespec(info->times[1]);
        if (futimens(block->handle->descriptor, times) != 0) return Fail(8);
        block->handle->info.times[1] = info->times[1];
        mask &= ~kSetModificationTime;
    }
    if ((mask & kSetReadOnly) != 0 && block->path != nullptr) {
        PathBuffer path;
        if (!Posix::Convert(block->path, path)) return false;
        struct stat st;
        if (WithFallBack(path, [&st](const char* p) { return stat(p, &st); }) == 0) {
            mode_t mode = st.st_mode & 07777;
            // Clearing read-only gives write access to the owner only.
            mode = (info->attributes & kAttributeReadOnly) != 0 ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
            if (chmod(path.text, mode) != 0) return Fail(8);
            mask &= ~kSetReadOnly;
        }
    }
    return mask == 0;
}

bool ShutdownHandler(StackLayer*, OperationBlock*) { return true; }

// ---- Delete, Copy, Move -----------------------------------------------

bool DeleteHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    if (WithFallBack(path, [](const char* p) { return unlink(p); }) != 0) return false;
    Posix::NoteRemoved(path.text);
    PathBuffer sidecar;
    if (Posix::FindSidecar(path, sidecar) && Unlink(sidecar.text) != 0)
        FailPush(8, "Posix Delete - Sidecar - %s", sidecar.text);
    return true;
}

bool RemoveEntryAtHandler(StackLayer*, OperationBlock* block)
{
    if (block->path == nullptr || block->path[0] == '\0' || std::strchr(block->path, '/') != nullptr ||
        block->offset < 0 || block->offset > INT32_MAX)
        return Fail(9);
    if (unlinkat(static_cast<int>(block->offset), block->path, block->mode != 0 ? AT_REMOVEDIR : 0) != 0) {
        const int error = errno;
        FailPush(Posix::IsMissing(error) ? 2 : 8, "Posix RemoveEntryAt - %s", block->path);
        errno = error;
        return false;
    }
    return true;
}

// Copies the user. extended attributes (where the Finder information
// lives) as far as the target accepts them.
void CopyAttributes(const char* source, const char* target)
{
    ssize_t size = listxattr(source, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = listxattr(source, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t length = getxattr(source, name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<std::size_t>(length) + 1);
        length = getxattr(source, name, value.data(), value.size());
        if (length < 0) continue;
        setxattr(target, name, value.data(), static_cast<std::size_t>(length), 0);
    }
}

// Copies source into target, which must not exist; on failure the target
// is deleted. Steps go through the top of the stack.
bool CopyData(const char* source, const char* target)
{
    Handle in = nullptr;
    if (!File::Open(source, kModeReadExisting, in)) return Fail(2);
    Handle out = nullptr;
    if (!File::Open(target, 0xC02, out)) {
        File::Close(in);
        return Fail(4);
    }
    // Without the source's size nothing can be copied: an empty copy must
    // not pass for a complete one (Move would then delete the source).
    uint64_t size = 0;
    bool ok = true;
    {
        OperationBlock query{};
        query.code = kOpGetFileInfo;
        query.handle = in;
        query.infoWord = -1;
        if (Top(query) && query.info != nullptr)
            size = query.info->size;
        else
            ok = Fail(8);
    }
    std::size_t chunk = static_cast<std::size_t>(size < kCopyChunk ? size : kCopyChunk);
    void* buffer = chunk > 0 ? CORVALDE_ALLOC(chunk) : nullptr;
    uint64_t position = 0;
    while (ok && position < size) {
        uint64_t remaining = size - position;
        uint32_t want = static_cast<uint32_t>(remaining < chunk ? remaining : chunk);
        uint32_t got = want;
        if (!StackLayer::ReadAt(Stack::Global().Top(), in, buffer, static_cast<int64_t>(position), got)) {
            ok = false;
            break;
        }
        // A source that shrank while it was copied must not loop for ever.
        if (got == 0) {
            ok = Fail(7);
            break;
        }
        uint32_t put = got;
        if (!StackLayer::WriteAt(Stack::Global().Top(), out, buffer, static_cast<int64_t>(position), put) ||
            put != got) {
            ok = false;
            break;
        }
        position += put;
    }
    Memory::Free(buffer);
    File::Close(in);
    File::Close(out);
    if (!ok) File::Delete(target);
    return ok;
}

// A fresh name "<destination>.%08x.temp" beside the destination.
bool TemporaryName(const PathBuffer& destination, PathBuffer& out)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.temp", arc4random());
    out = destination;
    return Posix::Append(out, suffix);
}

// Copies source into a temporary file beside destination; the caller
// renames it into place. On failure nothing is left.
bool CopyToTemporary(const char* source, const PathBuffer& destination, PathBuffer& temporary)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!TemporaryName(destination, temporary)) return false;
        struct stat st;
        if (lstat(temporary.text, &st) == 0) continue;
        if (!CopyData(source, temporary.text)) return false;
        CopyAttributes(source, temporary.text);
        return true;
    }
    return Fail(8);
}

// A copy of a file's sidecar, made beside the destination's sidecar name
// and renamed into place only once the file itself is in place.
struct SidecarCopy {
    bool present = false;
    PathBuffer to;
    PathBuffer temporary;
};

// True when there is nothing to carry.
bool PrepareSidecar(const PathBuffer& source, const PathBuffer& destination, SidecarCopy& copy)
{
    PathBuffer from;
    if (!Posix::FindSidecar(source, from)) return true;
    if (!Posix::SidecarPath(destination, copy.to)) return Fail(8);
    Posix::ResolveForCreate(copy.to);
    if (!CopyToTemporary(from.text, copy.to, copy.temporary)) return false;
    copy.present = true;
    return true;
}

void DiscardSidecar(const SidecarCopy& copy)
{
    if (copy.present) Unlink(copy.temporary.text);
}

// Replaces a stale sidecar at the destination.
bool CommitSidecar(const SidecarCopy& copy)
{
    if (!copy.present || Rename(copy.temporary.text, copy.to.text) == 0) return true;
    DiscardSidecar(copy);
    return Fail(8);
}

bool CopyHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer source;
    PathBuffer destination;
    if (!Posix::Convert(block->path, source) || !Posix::Convert(block->path2, destination)) return false;
    Posix::ResolveExisting(source);
    Posix::ResolveForCreate(destination);
    if (block->overwrite) {
        // The old destination stays until the copy is complete.
        PathBuffer temporary;
        if (!CopyToTemporary(source.text, destination, temporary)) return false;
        SidecarCopy sidecar;
        if (!PrepareSidecar(source, destination, sidecar)) {
            Unlink(temporary.text);
            return false;
        }
        if (Rename(temporary.text, destination.text) != 0) {
            Unlink(temporary.text);
            DiscardSidecar(sidecar);
            return Fail(8);
        }
        return CommitSidecar(sidecar);
    }
    if (!CopyData(source.text, destination.text)) return false;
    CopyAttributes(source.text, destination.text);
    SidecarCopy sidecar;
    if (!PrepareSidecar(source, destination, sidecar) || !CommitSidecar(sidecar)) {
        File::Delete(destination.text);
        return false;
    }
    return true;
}

int RenameNoReplace(const char* from, const char* to)
{
    int rc = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc == 0) Posix::NoteRenamed(from, to);
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
    // The file system cannot rename without replacing: check, then rename.
    struct stat st;
    if (stat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return Rename(from, to);
}

bool MoveHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer source;
    PathBuffer destination;
    if (!Posix::Convert(block->path, source) || !Posix::Convert(block->path2, destination)) return false;
    // The source as written is tried first; only a source not there is
    // looked for in another letter case. The sidecar is found in any case.
    Posix::ResolveForCreate(destination);
    PathBuffer sourceSidecar;
    const bool hasSidecar = Posix::FindSidecar(source, sourceSidecar);
    int renamed = RenameNoReplace(source.text, destination.text);
    if (renamed != 0 && Posix::IsMissing(errno)) {
        const PathBuffer written = source;
        Posix::ResolveExisting(source);
        if (std::strcmp(written.text, source.text) != 0)
            renamed = RenameNoReplace(source.text, destination.text);
        else
            errno = ENOENT;
    }
    if (renamed == 0) {
        if (!hasSidecar) return true;
        PathBuffer destinationSidecar;
        bool moved = Posix::SidecarPath(destination, destinationSidecar);
        if (moved) {
            Posix::ResolveForCreate(destinationSidecar);
            // A sidecar already there has no file beside it: it is stale.
            moved = Rename(sourceSidecar.text, destinationSidecar.text) == 0;
        }
        if (!moved) {
            // Nothing is half-moved: the file goes back.
            Rename(destination.text, source.text);
            return Fail(8);
        }
        return true;
    }
    if (errno != EXDEV) return Fail(8);
    OperationBlock copy{};
    copy.code = kOpCopy;
    copy.path = source.text;
    copy.path2 = destination.text;
    if (!Top(copy)) return Fail(8);
    File::Delete(source.text);
    return true;
}

// ---- Open ---------------------------------------------------------------

bool Lock(int fd)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return flock(fd, LOCK_EX | LOCK_NB) == 0;
    return false;
}

bool OpenHandler(StackLayer*, OperationBlock* block)
{
    PathBuffer path;
    if (!Posix::Convert(block->path, path)) return false;
    const uint32_t mode = block->mode;
    const bool readable = (mode & (kOpenRead | kOpenNoLock)) != 0;
    const bool writable = (mode & (kOpenWrite | kOpenWriteNoLock)) != 0;
    int flags;
    if (readable && writable) {
        flags = O_RDWR;
    } else if (readable) {
        flags = O_RDONLY;
    } else if (writable) {
        flags = O_WRONLY;
    } else {
        return FailPush(8, "Posix Open - Bad file mode - %s", path.text);
    }
    if (mode & kOpenCreateTruncate) flags |= O_CREAT | O_TRUNC;
    if (mode & kOpenExclusive) flags |= O_EXCL;
    if (mode & kOpenTruncate) flags |= O_TRUNC;
    if (!(mode & kOpenExisting)) flags |= O_CREAT;
    flags |= O_CLOEXEC;
    const bool lock = LockOnWrite.load(std::memory_order_relaxed) != 0 && !(mode & kOpenNoLock) && (mode & kOpenWrite);
    // A locked file is truncated only once the lock is ours, so that a file
    // someone else holds keeps its contents.
    const bool truncateAfterLock = lock && (flags & O_TRUNC) != 0 && (flags & O_EXCL) == 0;
    if (truncateAfterLock) flags &= ~O_TRUNC;
    const bool creating = (flags & O_CREAT) != 0;
    const bool created = (flags & O_EXCL) != 0;
    int fd = -1;
    if (creating && !created) {
        // A file there as written is the one a create would open; only a
        // missing one needs its letter case resolved before it is made.
        fd = open(path.text, flags & ~O_CREAT, 0666);
        if (fd < 0 && Posix::IsMissing(errno)) {
            Posix::ResolveForCreate(path);
            fd = open(path.text, flags, 0666);
            if (fd >= 0) Posix::NoteAdded(path.text);
        }
    } else if (creating) {
        Posix::ResolveForCreate(path);
        fd = open(path.text, flags, 0666);
        if (fd >= 0 && created) Posix::NoteAdded(path.text);
    } else {
        const Posix::Listed listed = Posix::ResolveInBatch(path);
        if (listed == Posix::Listed::kAbsent) {
            errno = ENOENT;
        } else {
            fd = open(path.text, flags, 0666);
            if (fd < 0 && listed == Posix::Listed::kUnknown && Posix::IsMissing(errno) && Posix::ResolveCase(path))
                fd = open(path.text, flags, 0666);
        }
    }
    if (fd < 0) {
        if (errno == EISDIR && !writable) return FailPush(2, "Posix Read - File not found - %s", path.text);
        return FailPush(4, "Posix Open - %s", path.text);
    }
    auto abandon = [&](uint32_t code, const char* format, const char* detail) {
        close(fd);
        if (created) Unlink(path.text);
        return FailPush(code, format, detail);
    };
    if (lock && !Lock(fd)) return abandon(4, "Posix Open", nullptr);
    if (truncateAfterLock && ftruncate(fd, 0) != 0) return abandon(4, "Posix Open - %s", path.text);
    // What the exclusive create made is an empty regular file: it is at its
    // end already, and its information is read when first asked for.
    // A folder cannot be opened for writing, so only a read-only open
    // must look at what it opened.
    struct stat st;
    const bool look = !created && (!writable || (mode & kOpenAtEnd) != 0);
    if (look) {
        if (mode & kOpenAtEnd) lseek(fd, 0, SEEK_END);
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
            return abandon(2, "Posix Read - File not found - %s", path.text);
    }
    if (mode & kOpenNoCache) AdviseNoCache(fd);
    if (mode & kOpenDeleteOnOpen) Unlink(path.text);
    PosixRecord* record = block->handle;
    if (record == nullptr) {
        record = static_cast<PosixRecord*>(
            Memory::Allocate(sizeof(PosixRecord) + path.length + 1, Memory::kZeroFill, __FILE__, __LINE__, nullptr));
        char* name = reinterpret_cast<char*>(record + 1);
        std::memcpy(name, path.text, path.length + 1);
        record->name = name;
        record->mode = mode;
    }
    record->descriptor = fd;
    record->noCache = (mode & kOpenNoCache) != 0 ? 1 : 0;
    record->infoValid = 0;
    record->sizeExact = 0;
    record->positionPending = 0;
    record->info.name = record->name;
    // An exclusive create or a truncation leaves an empty file.
    if (created || (flags & O_TRUNC) != 0 || truncateAfterLock) KnowSize(record, 0);
    if (look) Refresh(record, &st);
    block->handle = record;
    return true;
}

constexpr StackLayer MakePosixLayer(const void* identity)
{
    StackLayer layer{};
    layer.identity = identity;
    layer.next = nullptr;
    Handler handlers[kSlotCount] = {
        SetWorkingDirectoryHandler,    // 8
        CloseHandler,                  // 12
        ReservedHandler,               // 16
        GetWorkingDirectoryHandler,    // 20
        EnumerateDirectoryHandler,     // 24
        GetPathTypeHandler,            // 28
        FlushHandler,                  // 32
        GetFileInfoHandler,            // 36
        GetFreeSpaceHandler,           // 40
        GetPositionHandler,            // 44
        Posix::HandleGetRootLength,    // 48
        Posix::HandleIsRootedPath,     // 52
        IsLockedHandler,               // 56
        Posix::HandleMakeAbsolutePath, // 60
        CreateDirectoryHandler,        // 64
        MoveHandler,                   // 68
        CopyHandler,                   // 72
        OpenHandler,                   // 76
        ReadHandler,                   // 80
        ReadAtHandler,                 // 84
        RemoveDirectoryHandler,        // 88
        SetCachingHandler,             // 92
        SetEndOfFileHandler,           // 96
        SetFileInfoHandler,            // 100
        SetPositionHandler,            // 104
        DeleteHandler,                 // 108
        WriteHandler,                  // 112
        WriteAtHandler,                // 116
        ShutdownHandler,               // 120
        RemoveEntryAtHandler,          // 124
    };
    for (std::size_t k = 0; k < kSlotCount; ++k) layer.slots[k] = handlers[k];
    return layer;
}

}  // namespace

// Constant-initialised, so that a file operation from any static
// initialiser finds it complete.
constinit const StackLayer PosixLayer = MakePosixLayer(&PosixLayer);

}  // namespace Corvalde::File
