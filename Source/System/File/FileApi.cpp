// The file API's front ends: each fills one block on the caller's stack and
// hands it to the top of the process-wide stack. They never reset the last
// error and allocate nothing.
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"

namespace Corvalde::File {

// Read at open time only, so a change affects later opens and leaves files already open as they
// are. An open whose mode has kOpenNoLock, or lacks kOpenWrite, takes no lock.
std::atomic<uint8_t> LockOnWrite{0};

namespace {

const FileInfo kZeroInfo{};

inline bool Run(OperationBlock& block) { return Stack::Global().Dispatch(&block); }

// The path pointer is stored as is and must stay valid until Run returns. Don't point info at
// infoStorage here: the block is returned by value, so callers set that pointer on their own copy.
inline OperationBlock PathBlock(uint32_t code, const char* path)
{
    OperationBlock block{};
    block.code = code;
    block.path = path;
    return block;
}

// path stays null, which is how the POSIX file information handler knows to answer from the open
// record.
inline OperationBlock HandleBlock(uint32_t code, Handle handle)
{
    OperationBlock block{};
    block.code = code;
    block.handle = handle;
    return block;
}

}  // namespace

void SetLastError(uint32_t code) { Error::GetThreadState()->lastError = code; }

uint32_t GetLastError() { return Error::GetThreadState()->lastError; }

bool SetWorkingDirectory(const char* path)
{
    OperationBlock block = PathBlock(kOpSetWorkingDirectory, path);
    return Run(block);
}

bool GetWorkingDirectory(char* buffer, uint32_t size)
{
    // Emptied before dispatch, so the caller has a terminated string even when no layer handles
    // the call.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    OperationBlock block{};
    block.code = kOpGetWorkingDirectory;
    block.outText = buffer;
    block.outSize = size;
    return Run(block);
}

// A callback that returns false stops the walk and makes the result false. With noFollow, symbolic
// links are reported as non-directories instead of being resolved.
bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback, bool noFollow)
{
    OperationBlock block = PathBlock(kOpEnumerateDirectory, path);
    block.userData = userData;
    block.callback = callback;
    block.mode = noFollow ? 1 : 0;
    return Run(block);
}

// The POSIX layer succeeds with type kPathNone for a missing path, so absence and failure look the
// same to the caller.
uint32_t GetPathType(const char* path, bool noFollow, bool* isRegular)
{
    if (isRegular != nullptr) *isRegular = false;
    if (path == nullptr) return kPathNone;
    OperationBlock block = PathBlock(kOpGetPathType, path);
    block.info = &block.infoStorage;
    block.mode = noFollow ? 1 : 0;
    if (!Run(block) || block.info == nullptr) return kPathNone;
    // type alone is not enough: the POSIX layer reports a named pipe as kPathFile with isRegular
    // 0, which gives false here.
    if (isRegular != nullptr) *isRegular = block.info->type == kPathFile && block.info->isRegular != 0;
    return block.info->type;
}

bool IsFile(const char* path) { return GetPathType(path) == kPathFile; }
bool IsDirectory(const char* path) { return GetPathType(path) == kPathDirectory; }

bool Flush(Handle handle)
{
    OperationBlock block = HandleBlock(kOpFlush, handle);
    return Run(block);
}

// out is written only on success. The copy is shallow: the POSIX layer points name at text inside
// the open record, so it must not be used after Close.
bool GetFileInfo(Handle handle, FileInfo& out)
{
    OperationBlock block = HandleBlock(kOpGetFileInfo, handle);
    block.infoWord = -1;
    if (!Run(block) || block.info == nullptr) return false;
    out = *block.info;
    return true;
}

bool GetFileSize(Handle handle, uint64_t& out)
{
    OperationBlock block = HandleBlock(kOpGetFileInfo, handle);
    block.infoWord = -1;
    // Lets the POSIX layer skip fstat when it already knows the length, as after SetEndOfFile to
    // 4096 from the beginning. The other fields may then be stale, so only size is read.
    block.attributeMask = kQuerySizeOnly;
    if (!Run(block) || block.info == nullptr) return false;
    out = block.info->size;
    return true;
}

// Never returns null; on failure the result is a shared zero record, so size 0 does not prove an
// empty file. The pointer outlives the block only because the POSIX layer answers handle queries
// from the open record. It ends with Close, and later queries may change what it shows.
const FileInfo* GetFileInfoPtr(Handle handle)
{
    OperationBlock block = HandleBlock(kOpGetFileInfo, handle);
    block.infoWord = -1;
    if (!Run(block) || block.info == nullptr) return &kZeroInfo;
    return block.info;
}

bool GetFileInfoByPath(const char* path, FileInfo& out)
{
    OperationBlock block = PathBlock(kOpGetFileInfo, path);
    block.info = &block.infoStorage;
    block.infoWord = -1;
    if (!Run(block) || block.info == nullptr) return false;
    out = *block.info;
    return true;
}

// The byte count comes back in offset. A result of 0 means either failure or no space left.
uint64_t GetFreeSpace(const char* path)
{
    OperationBlock block = PathBlock(kOpGetFreeSpace, path);
    if (!Run(block)) return 0;
    return static_cast<uint64_t>(block.offset);
}

bool GetPosition(Handle handle, uint64_t& out)
{
    OperationBlock block = HandleBlock(kOpGetPosition, handle);
    block.origin = kFromCurrent;
    if (!Run(block)) return false;
    out = static_cast<uint64_t>(block.offset);
    return true;
}

bool SetPosition(Handle handle, int64_t offset, uint32_t origin)
{
    OperationBlock block = HandleBlock(kOpSetPosition, handle);
    block.offset = offset;
    block.origin = origin;
    return Run(block);
}

// Also moves the file position to the new end. At position 100, offset -20 from kFromCurrent
// leaves both position and length at 80.
bool SetEndOfFile(Handle handle, int64_t offset, uint32_t origin)
{
    OperationBlock block = HandleBlock(kOpSetEndOfFile, handle);
    block.offset = offset;
    block.origin = origin;
    return Run(block);
}

uint32_t GetRootLength(const char* path)
{
    OperationBlock block = PathBlock(kOpGetRootLength, path);
    if (!Run(block)) return 0;
    return static_cast<uint32_t>(block.offset);
}

bool IsRootedPath(const char* path)
{
    OperationBlock block = PathBlock(kOpIsRootedPath, path);
    return Run(block);
}

bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize, bool resolveLinks)
{
    OperationBlock block = PathBlock(kOpMakeAbsolutePath, path);
    block.outText = out;
    block.outSize = outSize;
    block.resolveLinks = resolveLinks ? 1 : 0;
    return Run(block);
}

// False also covers a missing path or a directory. In the POSIX layer any failure of the probe
// open counts as locked, and an unlocked file still sets the last error to 8.
bool IsLocked(const char* path)
{
    OperationBlock block = PathBlock(kOpIsLocked, path);
    return Run(block);
}

bool CreateDirectory(const char* path, bool recursive) { return CreateDirectoryEx(path, recursive, false); }

bool CreateDirectoryEx(const char* path, bool recursive, bool flag2)
{
    OperationBlock block = PathBlock(kOpCreateDirectory, path);
    block.recursive = recursive ? 1 : 0;
    block.createFlag2 = flag2 ? 1 : 0;
    return Run(block);
}

bool RemoveDirectory(const char* path)
{
    OperationBlock block = PathBlock(kOpRemoveDirectory, path);
    return Run(block);
}

bool Move(const char* source, const char* destination)
{
    OperationBlock block = PathBlock(kOpMove, source);
    block.path2 = destination;
    return Run(block);
}

bool Copy(const char* source, const char* destination, bool overwrite)
{
    OperationBlock block = PathBlock(kOpCopy, source);
    block.path2 = destination;
    block.overwrite = overwrite ? 1 : 0;
    return Run(block);
}

bool Delete(const char* path)
{
    OperationBlock block = PathBlock(kOpDelete, path);
    return Run(block);
}

bool RemoveEntryAt(int directory, const char* name, bool isDirectory)
{
    OperationBlock block = PathBlock(kOpRemoveEntryAt, name);
    // offset carries the directory descriptor here, not a file position. The name must be a single
    // component: the POSIX handler rejects an empty one or one containing "/".
    block.offset = directory;
    block.mode = isDirectory ? 1 : 0;
    return Run(block);
}

bool Open(const char* path, uint32_t mode, Handle& out)
{
    OperationBlock block = PathBlock(kOpOpen, path);
    block.mode = mode;
    if (!Run(block)) return false;
    out = block.handle;
    return true;
}

// An existing file keeps its contents unless mode asks for truncation.
bool CreateEmpty(const char* path, uint32_t mode)
{
    OperationBlock block = PathBlock(kOpOpen, path);
    block.mode = mode;
    if (!Run(block)) return false;
    // The open left its handle in the block, so changing the code is enough to close it.
    block.code = kOpClose;
    Run(block);
    return true;
}

// The handle is passed by value: the record is freed, but the caller's copy keeps its old value
// and must not be used again.
bool Close(Handle handle)
{
    OperationBlock block = HandleBlock(kOpClose, handle);
    return Run(block);
}

bool Read(Handle handle, void* buffer, uint32_t& count)
{
    OperationBlock block = HandleBlock(kOpRead, handle);
    block.buffer = buffer;
    block.count = count;
    block.offset = -1;
    // Must follow the copy into block.count, or the request would be for 0 bytes. A failed read
    // therefore reports 0, even if some bytes reached the buffer.
    count = 0;
    if (!Run(block)) return false;
    count = block.count;
    return true;
}

bool ReadExact(Handle handle, void* buffer, uint32_t count)
{
    uint32_t got = count;
    // A short read still succeeds: asking for 100 bytes with 30 left returns true with got 30, so
    // the counts must be compared. Those 30 bytes are consumed all the same.
    return Read(handle, buffer, got) && got == count;
}

bool ReadAt(Handle handle, void* buffer, int64_t offset, uint32_t& count, uint32_t flags)
{
    OperationBlock block = HandleBlock(kOpReadAt, handle);
    block.buffer = buffer;
    block.count = count;
    block.offset = offset;
    block.flags = flags;
    count = 0;
    if (!Run(block)) return false;
    count = block.count;
    return true;
}

// Unlike Read, a failure leaves count at the requested amount, so it must not be taken as the
// number of bytes written. The POSIX layer returns false for a partial write.
bool Write(Handle handle, const void* data, uint32_t& count)
{
    OperationBlock block = HandleBlock(kOpWrite, handle);
    block.buffer = const_cast<void*>(data);
    block.count = count;
    block.offset = -1;
    if (!Run(block)) return false;
    count = block.count;
    return true;
}

// The by-value count serves as the in-out argument, and the written amount is dropped.
bool WriteN(Handle handle, const void* data, uint32_t count) { return Write(handle, data, count); }

bool WriteAt(Handle handle, const void* data, int64_t offset, uint32_t& count, uint32_t flags)
{
    OperationBlock block = HandleBlock(kOpWriteAt, handle);
    block.buffer = const_cast<void*>(data);
    block.count = count;
    block.offset = offset;
    block.flags = flags;
    if (!Run(block)) return false;
    count = block.count;
    return true;
}

bool WriteAtN(Handle handle, const void* data, int64_t offset, uint32_t count, uint32_t flags)
{
    return WriteAt(handle, data, offset, count, flags);
}

bool SetCaching(Handle handle, bool noCache)
{
    OperationBlock block = HandleBlock(kOpSetCaching, handle);
    block.mode = noCache ? kOpenNoCache : 0;
    return Run(block);
}

// Succeeds only if every bit in mask was handled. In the POSIX layer the modification time needs a
// handle and read-only needs a path; asking for both with a null path sets the time and still
// returns false.
bool SetFileInfo(const char* path, Handle handle, const FileInfo& info, uint32_t mask)
{
    OperationBlock block = PathBlock(kOpSetFileInfo, path);
    block.handle = handle;
    block.infoStorage = info;
    block.info = &block.infoStorage;
    block.attributeMask = mask;
    return Run(block);
}

// Reads the record directly without dispatching, so the handle must be null or still open.
bool HasLayerState(Handle handle)
{
    return handle != nullptr && handle->layerState != nullptr && handle->layerState->object != nullptr;
}

}  // namespace Corvalde::File
