// The streaming layer's calls for other subsystems: block size, preloads,
// the request queues' length, and the downloader's callbacks.
//
// Each call goes to the process-wide layer (StreamingLayer::Global). Before
// the layer exists, they answer as a layer with nothing queued would: 0,
// true, or nothing done.
#pragma once

#include <cstdint>
#include <string>

#include "Corvalde/Sys/File.h"

struct QFileHandle;

namespace Corvalde::Streaming {

// Every streamed file is kept in blocks of this many bytes.
constexpr uint32_t kStreamingBlockSize = 16384;
uint32_t GetStreamingBlockSize();

// Priority classes 0 (blocking reads) to 6 (the repack preload).
constexpr uint32_t kRequestClasses = 7;

// Queues the stored range of an archived file at a class. True at once
// when the stored size is 0 or the archive's file is not streamed; false
// for a null handle and for a failed waiting preload.
bool PreloadArchivedFile(QFileHandle* file, uint32_t requestClass, bool wait);
// The requests in a class's queue, cancelled ones included.
uint32_t GetStreamingQueueLength(uint32_t requestClass);
// Forgets which archived files were preloaded.
void ClearStreamingRequests();

// The downloader's callbacks. They are called with no lock of the layer
// held; the handle is the streamed file's own (keep the pointer, never a
// 32-bit copy of it).
using DataNotice = void (*)(File::Handle handle, uint64_t offset, uint32_t length);
using RangeRequestNotice = void (*)(File::Handle handle, uint64_t offset, uint32_t length);
using ActivityQuery = bool (*)();
// Null values clear them.
void RegisterStreamingCallbacks(DataNotice data, RangeRequestNotice rangeRequest, ActivityQuery activity);

// Starts the layer from a top-level manifest (a path or an http(s) URL):
// storage, two background threads, the layer on top of the process-wide
// stack. True also when it runs already. storageFile must be null or empty;
// strict is accepted and unused. Failures push module-20 records.
bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                         const char* dataDirectory, bool strict);
bool IsStreamingInitialized();
// "b,RATE" and ",NAME,USES,ACTIVE" for each server chosen at least once.
std::string GetStreamingStatistics();
// The archive library's second attempt after a failed read; start-up
// switches it off.
void SetArchiveReadRetry(bool enabled);
// On: classes 4 to 6 are served and the meter runs. Off: classes 3 to 6
// are cancelled, the meter stops and, with resetMeter, starts over.
void SetStreamingBackgroundDownload(bool enable, bool resetMeter);
// The pacing limit L and step L / steps (steps 0 leaves the step).
void SetStreamingRateLimit(uint32_t limit, uint32_t steps);

// base, then ".TAG" when an instance tag is set, ".N" when the instance
// number is above 0, and ".EXTENSION" when the extension is not empty.
// False, with out left empty, when the name needs more than size bytes
// with its terminating zero: a cut name could be another file's.
bool MakeInstanceFileName(char* out, std::size_t size, const char* base, const char* extension);
bool MakeInstanceFileName(std::string& out, std::size_t size, const std::string& base, const char* extension);

}  // namespace Corvalde::Streaming
