// What the streaming bridge asks of the download it serves, and the record
// it hands over.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Downloader {

enum : uint32_t { kStreamingRangeRequested = 0, kStreamingRangeStored = 1 };

// One notice of the streaming layer. The handle is the layer's own, a
// pointer: a 32-bit copy would match no file of the storage.
struct StreamingBridgeRecord {
    uint32_t kind = kStreamingRangeRequested;
    File::Handle handle = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
};

class StreamingBridgeHost {
public:
    // The owner asked the download to stop; any thread, no lock.
    virtual bool IsStreamingStopRequested() const = 0;
    // The session lock, held for each pass of the session's loop.
    virtual Thread::Mutex& GetStreamingLock() = 0;
    // The next three under that lock.
    virtual uint32_t GetStreamingState() const = 0;
    virtual uint32_t GetStreamingDownloadRate() const = 0;
    virtual void MergeStreamingPriorities() = 0;
    // Without any lock of the bridge; takes the session lock itself.
    // lastPiece is the bridge's last piece for the record's kind (-1: none).
    virtual void ServeStreamingRecord(const StreamingBridgeRecord& record, int64_t& lastPiece) = 0;

protected:
    ~StreamingBridgeHost() = default;
};

}  // namespace Corvalde::Downloader
