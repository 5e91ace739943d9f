// The `.part` container: the blocks of a streamed file that have arrived.
//
// 1. Layout, little-endian: u32 format version 2; 32 bytes of the item's
//    version text (NUL-terminated, at most 31 characters); u32 the item's
//    flags; u64 the file size; u32 the block size (16384); then one 20-byte
//    table entry per block {u32 state (0 absent, else present), u64 data
//    offset, u64 second word}; then the data of the present blocks, each
//    16384 bytes (the last block padded), in the order they were stored.
// 2. A container is trusted only when everything matches: version 2,
//    block size 16384, the item's version text and size, a whole table, and
//    every present entry at its own block slot behind the table, inside
//    the container. Anything else is written fresh, empty. Data beyond what
//    the table accounts for is cut off.
// 3. A block is stored only while missing, requested or being downloaded.
//    Its data goes to its old slot or is appended, then its table entry is
//    written; a failed entry write undoes the append and leaves the block
//    missing. So a present block's bytes never move or change, and readers
//    take a present block's offset under the storage mutex and read it
//    without holding the mutex.
#include <cstring>
#include <set>

#include "Corvalde/Sys/Error.h"
#include "Quarry/QpkFormat.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kFormatVersion = 2;
constexpr uint64_t kHeaderSize = 52;
constexpr uint64_t kEntrySize = 20;
constexpr std::size_t kVersionField = 32;

void Report(const char* text) { Error::Push(0, text, Error::kModuleStreaming); }

bool ReadExact(File::StackLayer* lower, File::Handle handle, void* buffer, uint64_t offset, uint32_t length)
{
    uint32_t count = length;
    return File::StackLayer::ReadAt(lower, handle, buffer, int64_t(offset), count) && count == length;
}

bool WriteExact(File::StackLayer* lower, File::Handle handle, const void* data, uint64_t offset, uint32_t length)
{
    uint32_t count = length;
    return File::StackLayer::WriteAt(lower, handle, data, int64_t(offset), count) && count == length;
}

bool SetEnd(File::StackLayer* lower, File::Handle handle, uint64_t length)
{
    File::OperationBlock block{};
    block.code = File::kOpSetEndOfFile;
    block.handle = handle;
    block.offset = int64_t(length);
    block.origin = File::kFromBeginning;
    return File::Dispatch(lower, &block);
}

std::string VersionField(const std::string& version) { return version.substr(0, kVersionField - 1); }

uint64_t TableEnd(const StreamRecord& record) { return kHeaderSize + kEntrySize * record.blocks.size(); }

}  // namespace

bool StreamingLayer::WriteFreshContainer(File::Handle handle)
{
    StreamRecord* record = RecordOf(handle);
    if (record == nullptr) return false;
    File::StackLayer* lower = Lower();
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    for (BlockEntry& block : record->blocks) {
        block.state = kBlockMissing;
        block.containerOffset = 0;
        block.secondWord = 0;
    }
    uint8_t header[kHeaderSize] = {};
    Quarry::WriteLE32(header, kFormatVersion);
    const std::string version = VersionField(record->version);
    std::memcpy(header + 4, version.data(), version.size());
    Quarry::WriteLE32(header + 36, record->flags);
    Quarry::WriteLE64(header + 40, record->fileSize);
    Quarry::WriteLE32(header + 48, record->blockSize);
    if (!WriteExact(lower, handle, header, 0, uint32_t(kHeaderSize))) {
        Report("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
        return false;
    }
    static const uint8_t kZeros[64 * 1024] = {};
    const uint64_t end = TableEnd(*record);
    for (uint64_t at = kHeaderSize; at < end;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(sizeof kZeros, end - at));
        if (!WriteExact(lower, handle, kZeros, at, piece)) {
            Report("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
            return false;
        }
        at += piece;
    }
    if (!SetEnd(lower, handle, end)) {
        Report("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
        return false;
    }
    record->containerLength = end;
    record->parsed = true;
    record->complete = false;
    return true;
}

bool StreamingLayer::ParseContainer(File::Handle handle)
{
    StreamState* state = StateOf(handle);
    if (state == nullptr || state->record == nullptr) return false;
    StreamRecord* record = state->record;
    File::StackLayer* lower = Lower();
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    if (record->parsed) return true;
    const uint64_t length = state->containerSize;
    const uint64_t tableEnd = TableEnd(*record);
    if (length < tableEnd) return WriteFreshContainer(handle);
    uint8_t header[kHeaderSize];
    if (!ReadExact(lower, handle, header, 0, uint32_t(kHeaderSize))) return WriteFreshContainer(handle);
    const char* text = reinterpret_cast<const char*>(header + 4);
    const std::string version(text, strnlen(text, kVersionField));
    if (Quarry::ReadLE32(header) != kFormatVersion || Quarry::ReadLE32(header + 48) != kStreamingBlockSize ||
        version != VersionField(record->version) || Quarry::ReadLE64(header + 40) != record->fileSize)
        return WriteFreshContainer(handle);

    const std::size_t count = record->blocks.size();
    std::vector<uint8_t> table(count * kEntrySize);
    for (std::size_t at = 0; at < table.size();) {
        const uint32_t piece = uint32_t(std::min<std::size_t>(1u << 20, table.size() - at));
        if (!ReadExact(lower, handle, table.data() + at, kHeaderSize + at, piece)) return WriteFreshContainer(handle);
        at += piece;
    }
    uint64_t present = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (Quarry::ReadLE32(&table[i * kEntrySize]) != 0) ++present;
    const uint64_t expected = tableEnd + uint64_t(kStreamingBlockSize) * present;
    if (length < expected) return WriteFreshContainer(handle);
    // Each present block in a slot of its own, inside what is kept: an
    // entry that points elsewhere would serve another block's bytes.
    std::set<uint64_t> slots;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* entry = &table[i * kEntrySize];
        BlockEntry& block = record->blocks[i];
        block.secondWord = Quarry::ReadLE64(entry + 12);
        if (Quarry::ReadLE32(entry) == 0) {
            block.state = kBlockMissing;
            block.containerOffset = 0;
            continue;
        }
        const uint64_t offset = Quarry::ReadLE64(entry + 4);
        if (offset < tableEnd || (offset - tableEnd) % kStreamingBlockSize != 0 ||
            offset + kStreamingBlockSize > expected || !slots.insert(offset).second)
            return WriteFreshContainer(handle);
        block.state = kBlockPresent;
        block.containerOffset = offset;
    }
    record->flags = Quarry::ReadLE32(header + 36);
    if (length > expected) {
        if (!SetEnd(lower, handle, expected)) return WriteFreshContainer(handle);
    }
    record->containerLength = expected;
    record->parsed = true;
    return true;
}

bool StreamingLayer::WriteTableEntry(StreamRecord* record, File::Handle handle, std::size_t index)
{
    const BlockEntry& block = record->blocks[index];
    uint8_t entry[kEntrySize];
    Quarry::WriteLE32(entry, block.state == kBlockPresent ? uint32_t(kBlockPresent) : 0u);
    Quarry::WriteLE64(entry + 4, block.containerOffset);
    Quarry::WriteLE64(entry + 12, block.secondWord);
    if (!WriteExact(Lower(), handle, entry, kHeaderSize + kEntrySize * index, uint32_t(kEntrySize))) {
        Report("Failed to write storage information chunk");
        return false;
    }
    return true;
}

bool StreamingLayer::StoreBlock(File::Handle handle, const uint8_t* data, uint64_t fileOffset, uint32_t length)
{
    StreamRecord* record = RecordOf(handle);
    if (record == nullptr) return false;
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    return StoreBlockLocked(record, handle, data, fileOffset, length);
}

bool StreamingLayer::StoreBlockLocked(StreamRecord* record, File::Handle handle, const uint8_t* data,
                                      uint64_t fileOffset, uint32_t length)
{
    meter_.AddStoredBytes(length);
    if ((record->flags & kFlagNoContainer) != 0) return true;
    const uint64_t index = fileOffset / kStreamingBlockSize;
    if (index >= record->blocks.size() || fileOffset % kStreamingBlockSize != 0) return false;
    BlockEntry& block = record->blocks[index];
    if (length != block.length) return false;
    if (block.state != kBlockMissing && block.state != kBlockRequested && block.state != kBlockDownloading)
        return true;
    block.state = kBlockWriting;
    const uint8_t* whole = data;
    std::vector<uint8_t> padded;
    if (length < kStreamingBlockSize) {
        padded.assign(kStreamingBlockSize, 0);
        std::memcpy(padded.data(), data, length);
        whole = padded.data();
    }
    const bool append = block.containerOffset == 0;
    const uint64_t at = append ? record->containerLength : block.containerOffset;
    if (!WriteExact(Lower(), handle, whole, at, kStreamingBlockSize)) {
        block.state = kBlockMissing;
        return false;
    }
    if (append) {
        block.containerOffset = at;
        record->containerLength += kStreamingBlockSize;
    }
    block.state = kBlockPresent;
    if (!WriteTableEntry(record, handle, index)) {
        if (append) {
            block.containerOffset = 0;
            record->containerLength -= kStreamingBlockSize;
        }
        block.state = kBlockMissing;
        return false;
    }
    if ((record->flags & kFlagCompleteWhenPresent) != 0) {
        bool all = true;
        for (const BlockEntry& each : record->blocks) all = all && each.state == kBlockPresent;
        record->complete = all;
    }
    return true;
}

bool StreamingLayer::ReadBlockRange(File::Handle handle, const RangeEntry& entry, uint8_t* out)
{
    StreamRecord* record = RecordOf(handle);
    if (record == nullptr) return false;
    const uint64_t index = entry.offset / kStreamingBlockSize;
    uint32_t blockState;
    uint64_t containerOffset;
    {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        if (index >= record->blocks.size()) return false;
        blockState = record->blocks[index].state;
        containerOffset = record->blocks[index].containerOffset;
    }
    // The downloader writes it soon; look again every millisecond.
    while (blockState == kBlockDownloading) {
        Thread::Sleep(1);
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        blockState = record->blocks[index].state;
        containerOffset = record->blocks[index].containerOffset;
    }
    if (blockState == kBlockWriting) {
        // Only a queued store leaves a block in this state outside the
        // storage mutex: its data is in the queue.
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        for (const StorageJob& job : storageQueue_) {
            if (job.kind != 1 || job.record != record || job.fileOffset != index * kStreamingBlockSize) continue;
            std::memcpy(out, job.data.data() + (entry.offset - job.fileOffset), entry.length);
            return true;
        }
        return false;
    }
    if (blockState != kBlockPresent) return false;
    return ReadExact(Lower(), handle, out, containerOffset + (entry.offset % kStreamingBlockSize), entry.length);
}

bool StreamingLayer::GetBlock(StreamRecord* record, std::size_t index, BlockEntry& out)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    if (record == nullptr || index >= record->blocks.size()) return false;
    out = record->blocks[index];
    return true;
}

}  // namespace Corvalde::Streaming
