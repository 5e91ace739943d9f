// The streaming layer's handle and path operations besides Open.
//
// 1. ReadAt of a streamed handle: missing blocks become class-0 requests
//    and the reader waits for them (flags 0 or bit 0), or they are skipped
//    (bit 1 alone: zeros in their place). The count is the bytes copied; a
//    read that crosses the end of the file returns true with error 7, one
//    wholly past it false.
// 2. WriteAt with flag 0x80 (a fill-in) stores whole blocks that are
//    missing or requested; every other write passes down to the container.
// 3. Read (80) has no position on a streamed handle and is refused.
// 4. Flush writes the handle's pending blocks and passes down. Close sends
//    Flush first; only the Close that takes the open count to 0 cancels the
//    handle's requests, closes the record and the container.
// 5. Delete of a file with a stream record answers true and deletes
//    nothing: the layer owns those files for the process.
// 6. GetPathType and GetFileInfo answer for manifest items (size 0: a
//    folder); GetFileInfo of a streamed handle reports the item's size.
// 7. EnumerateDirectory adds the folder's manifest files to what is on
//    disk, merging names without regard to case; the disk's spelling wins.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kFlagWait = 0x1;
constexpr uint32_t kFlagZeroFill = 0x2;
constexpr uint32_t kFlagFillIn = 0x80;

bool Fail(uint32_t code)
{
    File::SetLastError(code);
    return false;
}

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct Listing {
    std::map<std::string, uint32_t, NoCaseLess> names;
    std::string directory;
    bool seenDirectory = false;
};

bool Collect(const File::DirectoryEntry* entry)
{
    auto* listing = static_cast<Listing*>(entry->userData);
    if (!listing->seenDirectory && entry->directory != nullptr) {
        listing->directory = entry->directory;
        listing->seenDirectory = true;
    }
    listing->names.emplace(entry->name, entry->isDirectory);
    return true;
}

}  // namespace

bool StreamingLayer::CopyRanges(File::Handle handle, const std::vector<RangeEntry>& entries,
                                const std::vector<uint64_t>& present, uint64_t start, uint8_t* out, bool wait,
                                bool zeroFill, uint32_t& copied)
{
    StreamRecord* record = StateOf(handle)->record;
    copied = 0;
    for (std::size_t i = 0; i < entries.size();) {
        const RangeEntry& entry = entries[i];
        uint8_t* at = out + (entry.offset - start);
        if (present[i] != 0) {
            // Blocks present at the cut, side by side in the container: one
            // read, outside every lock.
            const uint64_t from = present[i] + (entry.offset % kStreamingBlockSize);
            uint64_t length = entry.length;
            std::size_t next = i + 1;
            while (next < entries.size() && present[next] != 0 && present[next] == from + length) {
                length += entries[next].length;
                ++next;
            }
            uint32_t count = uint32_t(length);
            if (File::StackLayer::ReadAt(Lower(), handle, at, int64_t(from), count) && count == length) {
                copied += uint32_t(length);
                i = next;
                continue;
            }
        }
        bool ok = ReadBlockRange(handle, entry, at);
        if (!ok && wait) {
            // The block ended in another state than present (a download
            // failed, or the store was undone): ask for it once more.
            const BlockEntry block = record->blocks[entry.offset / kStreamingBlockSize];
            const std::vector<RangeEntry> again = CutRange(record, block.fileOffset, block.length, true);
            ok = (again.empty() || again[0].kind < kRangeMissing || RequestAndWait(handle, again)) &&
                 ReadBlockRange(handle, entry, at);
        }
        if (!ok) {
            if (!zeroFill) return false;
            std::memset(at, 0, entry.length);
        }
        copied += entry.length;
        ++i;
    }
    return true;
}

bool StreamingLayer::ReadAt(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    StreamState* state = self->StateOf(block->handle);
    if (state == nullptr || state->record == nullptr) return File::PassDown(layer, block);
    StreamRecord* record = state->record;
    const uint32_t wanted = block->count;
    const bool wait = block->flags == 0 || (block->flags & kFlagWait) != 0;
    const bool zeroFill = !wait && (block->flags & kFlagZeroFill) != 0;
    block->count = 0;
    if (block->offset < 0 || block->buffer == nullptr) return Fail(8);
    const uint64_t offset = uint64_t(block->offset);
    if (wanted == 0) return true;
    if (offset >= record->fileSize) return Fail(7);
    std::vector<uint64_t> present;
    const std::vector<RangeEntry> entries = self->CutRange(record, offset, wanted, true, &present);
    if (entries.empty()) return Fail(7);
    if (wait) {
        bool missing = false;
        for (const RangeEntry& entry : entries) missing = missing || entry.kind >= kRangeMissing;
        if (missing && !self->RequestAndWait(block->handle, entries)) return Fail(4);
    }
    uint32_t copied = 0;
    const bool ok =
        self->CopyRanges(block->handle, entries, present, offset, static_cast<uint8_t*>(block->buffer), wait,
                         zeroFill, copied);
    block->count = copied;
    if (!ok) return Fail(4);
    if (copied < wanted) File::SetLastError(7);
    return true;
}

bool StreamingLayer::WriteAt(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    StreamState* state = self->StateOf(block->handle);
    if ((block->flags & kFlagFillIn) == 0 || state == nullptr || state->record == nullptr)
        return File::PassDown(layer, block);
    if (block->offset < 0 || block->buffer == nullptr) return Fail(8);
    const uint64_t offset = uint64_t(block->offset);
    const auto* data = static_cast<const uint8_t*>(block->buffer);
    bool ok = true;
    for (const RangeEntry& entry : self->CutRange(state->record, offset, block->count, true)) {
        // Only whole blocks: a block is stored whole or not at all.
        if ((entry.kind != kRangeMissing && entry.kind != kRangeRequested) || entry.offset != entry.blockOffset ||
            entry.length != entry.blockLength)
            continue;
        ok = self->StoreBlock(block->handle, data + (entry.offset - offset), entry.offset, entry.length) && ok;
    }
    return ok;
}

bool StreamingLayer::Read(File::StackLayer* layer, File::OperationBlock* block)
{
    if (FromLayer(layer)->IsStreamHandle(block->handle)) {
        block->count = 0;
        return Fail(9);
    }
    return File::PassDown(layer, block);
}

bool StreamingLayer::Flush(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    StreamState* state = self->StateOf(block->handle);
    if (state == nullptr) return File::PassDown(layer, block);
    if (state->record == nullptr) return true;
    const bool written = self->FlushRecord(block->handle);
    return File::PassDown(layer, block) && written;
}

bool StreamingLayer::Close(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    File::Handle handle = block->handle;
    StreamState* state = self->StateOf(handle);
    if (state == nullptr) return File::PassDown(layer, block);
    StreamRecord* record = state->record;
    if (record == nullptr) {
        delete state;
        std::free(handle);
        block->handle = nullptr;
        return true;
    }
    File::OperationBlock flush{};
    flush.code = File::kOpFlush;
    flush.handle = handle;
    const bool flushed = self->stack_.Dispatch(&flush);
    bool closed;
    {
        std::lock_guard<Thread::Mutex> guard(record->mutex);
        if (--record->openCount > 0) return flushed;
        self->CancelHandleRequests(handle);
        closed = self->CloseRecord(handle);
        self->RemoveLiveHandle(handle);
        record->shared = nullptr;
        handle->layerState = nullptr;
        delete state;
    }
    closed = File::PassDown(layer, block) && closed;
    return flushed && closed;
}

bool StreamingLayer::Delete(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    if (self->FindRecord(self->NormalisedName(block->path)) != nullptr) return true;
    return File::PassDown(layer, block);
}

bool StreamingLayer::GetPathType(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    if (block->info == nullptr) block->info = &block->infoStorage;
    if (block->path == nullptr) {
        block->info->type = File::kPathNone;
        return true;
    }
    const Manifests::FileItem* item = self->FindItemByPath(block->path);
    if (item == nullptr) return File::PassDown(layer, block);
    block->info->type = item->size > 0 ? File::kPathFile : File::kPathDirectory;
    block->info->isRegular = item->size > 0 ? 1 : 0;
    return true;
}

bool StreamingLayer::GetFileInfo(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    if (block->path != nullptr) {
        const Manifests::FileItem* item = self->FindItemByPath(block->path);
        if (item == nullptr) return File::PassDown(layer, block);
        if (block->info == nullptr) block->info = &block->infoStorage;
        File::FileInfo& info = *block->info;
        info = File::FileInfo{};
        info.name = block->path;
        info.size = item->size;
        info.attributes = File::kAttributeFile;
        info.isRegular = 1;
        info.type = item->size > 0 ? File::kPathFile : File::kPathDirectory;
        return true;
    }
    StreamState* state = self->StateOf(block->handle);
    if (state == nullptr) return File::PassDown(layer, block);
    if (state->record == nullptr) {
        block->info = &block->handle->info;
        return true;
    }
    if (!File::PassDown(layer, block) || block->info == nullptr) return false;
    block->info->size = state->item->size;
    block->info->name = state->path.c_str();
    return true;
}

bool StreamingLayer::EnumerateDirectory(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    Listing listing;
    File::OperationBlock copy = *block;
    copy.userData = &listing;
    copy.callback = &Collect;
    if (!File::PassDown(layer, &copy)) return false;
    std::string folder = self->NormalisedName(block->path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const auto& [key, item] : self->manifests_.files) {
        if (item->size == 0) continue;
        const std::size_t slash = key.find_last_of('/');
        if (slash == std::string::npos || (slash == 0 ? std::string("/") : key.substr(0, slash)) != folder) continue;
        const std::size_t nameAt = item->localPath.find_last_of('/');
        listing.names.emplace(item->localPath.substr(nameAt + 1), 0);
    }
    const std::string directory = listing.seenDirectory ? listing.directory : std::string(block->path);
    for (const auto& [name, isDirectory] : listing.names) {
        File::DirectoryEntry entry{directory.c_str(), name.c_str(), block->userData, isDirectory};
        if (block->callback == nullptr || !block->callback(&entry)) return false;
    }
    return true;
}

}  // namespace Corvalde::Streaming
