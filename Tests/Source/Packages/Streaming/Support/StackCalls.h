// The file API's front ends on a given stack, for tests and benchmarks
// that push layers on a private stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"

namespace StreamingTest::StackCalls {

namespace File = Corvalde::File;

// The braces zero the whole block, so a field that neither this nor the caller sets reaches the
// layers as zero or null. The path is only borrowed, and the caller's string must live until
// Dispatch returns.
inline File::OperationBlock Block(uint32_t code, const char* path = nullptr, File::Handle handle = nullptr)
{
    File::OperationBlock block{};
    block.code = code;
    block.path = path;
    block.handle = handle;
    return block;
}

// The layer that opens the file leaves the new handle in the block. On failure out keeps its old
// value.
inline bool Open(File::Stack& stack, const std::string& path, uint32_t mode, File::Handle& out)
{
    File::OperationBlock block = Block(File::kOpOpen, path.c_str());
    block.mode = mode;
    if (!stack.Dispatch(&block)) return false;
    out = block.handle;
    return true;
}

inline bool Close(File::Stack& stack, File::Handle handle)
{
    File::OperationBlock block = Block(File::kOpClose, nullptr, handle);
    return stack.Dispatch(&block);
}

inline bool Flush(File::Stack& stack, File::Handle handle)
{
    File::OperationBlock block = Block(File::kOpFlush, nullptr, handle);
    return stack.Dispatch(&block);
}

// count is the wanted size on entry and what the layers left in the block on return. It is copied
// back on failure too, unlike in Read, which then reports 0.
inline bool ReadAt(File::Stack& stack, File::Handle handle, void* buffer, uint64_t offset, uint32_t& count,
                   uint32_t flags)
{
    File::OperationBlock block = Block(File::kOpReadAt, nullptr, handle);
    block.buffer = buffer;
    block.offset = int64_t(offset);
    block.count = count;
    block.flags = flags;
    const bool ok = stack.Dispatch(&block);
    count = block.count;
    return ok;
}

inline bool WriteAt(File::Stack& stack, File::Handle handle, const void* data, uint64_t offset, uint32_t count,
                    uint32_t flags)
{
    File::OperationBlock block = Block(File::kOpWriteAt, nullptr, handle);
    // Reads and writes share one buffer field that is not const, so the cast is needed to pass
    // constant data through it.
    block.buffer = const_cast<void*>(data);
    block.offset = int64_t(offset);
    block.count = count;
    block.flags = flags;
    return stack.Dispatch(&block);
}

inline bool Read(File::Stack& stack, File::Handle handle, void* buffer, uint32_t& count)
{
    File::OperationBlock block = Block(File::kOpRead, nullptr, handle);
    block.buffer = buffer;
    block.count = count;
    // Read takes no offset from its caller; -1 stands in the field where ReadAt puts a real
    // position.
    block.offset = -1;
    const bool ok = stack.Dispatch(&block);
    count = ok ? block.count : 0;
    return ok;
}

inline uint32_t PathType(File::Stack& stack, const std::string& path)
{
    File::OperationBlock block = Block(File::kOpGetPathType, path.c_str());
    // The result is to be written into the block's own storage. A layer may still change the
    // pointer, so it is tested again after the call; a failed call and a missing result both count
    // as kPathNone.
    block.info = &block.infoStorage;
    if (!stack.Dispatch(&block) || block.info == nullptr) return File::kPathNone;
    return block.info->type;
}

inline bool InfoByPath(File::Stack& stack, const std::string& path, File::FileInfo& out)
{
    File::OperationBlock block = Block(File::kOpGetFileInfo, path.c_str());
    block.info = &block.infoStorage;
    block.infoWord = -1;
    if (!stack.Dispatch(&block) || block.info == nullptr) return false;
    // Copied out while the block is alive, because info may point into the block itself, which
    // ends with this function.
    out = *block.info;
    return true;
}

// Unlike the lookup by path, this leaves info null, so the layer that answers has to supply the
// pointer. Success without one is reported as false.
inline bool InfoByHandle(File::Stack& stack, File::Handle handle, File::FileInfo& out)
{
    File::OperationBlock block = Block(File::kOpGetFileInfo, nullptr, handle);
    block.infoWord = -1;
    if (!stack.Dispatch(&block) || block.info == nullptr) return false;
    out = *block.info;
    return true;
}

inline bool Delete(File::Stack& stack, const std::string& path)
{
    File::OperationBlock block = Block(File::kOpDelete, path.c_str());
    return stack.Dispatch(&block);
}

// Holds its own copy of the name, so a listing does not depend on the directory entry after the
// callback returns.
struct Listed {
    std::string name;
    uint32_t isDirectory;
};

// Entries are appended to whatever out already holds, and those delivered before a failure remain
// there.
inline bool List(File::Stack& stack, const std::string& path, std::vector<Listed>& out)
{
    File::OperationBlock block = Block(File::kOpEnumerateDirectory, path.c_str());
    block.userData = &out;
    // The lambda captures nothing; the vector travels through userData in the block and comes back
    // in each entry.
    block.callback = [](const File::DirectoryEntry* entry) {
        static_cast<std::vector<Listed>*>(entry->userData)->push_back({entry->name, entry->isDirectory});
        return true;
    };
    return stack.Dispatch(&block);
}

}  // namespace StreamingTest::StackCalls
