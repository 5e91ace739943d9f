// The streaming file layer's process-wide state, as one object.
//
// A StreamingLayer knows the file stack it is pushed on: the process-wide
// one (Global) or a private stack of a test. It holds the stream records
// and the storage queue (the storage), the seven request queues with the
// request map, the downloader's callbacks and the rate meter's counters.
//
// Lock order: a record's mutex, then the request mutex, then the storage
// mutex; never the reverse. Callbacks run, and readers wait, with none of
// them held.
#pragma once

#include <atomic>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Event.h"
#include "Streaming/Manifests.h"
#include "Streaming/RateMeter.h"
#include "Streaming/Streaming.h"
#include "Streaming/Transport.h"

namespace Corvalde::Streaming {

enum BlockState : uint32_t {
    kBlockMissing = 0,
    kBlockRequested = 1,
    kBlockWriting = 2,
    kBlockPresent = 3,
    kBlockDownloading = 4,
};

// What a cut says of the block an entry lies in.
enum RangeKind : uint32_t {
    kRangeReadable = 0,     // present or being written
    kRangeDownloading = 1,
    kRangeMissing = 2,
    kRangeRequested = 3,    // missing and already requested
    kRangeAdded = 4,        // added by the file's flags (not built: the plain cut serves)
};

// One block touched by a byte range. Reads use the part, requests and
// downloads the whole block (filled for kinds 2 to 4 only).
struct RangeEntry {
    uint64_t offset;  // the part of the range inside the block
    uint32_t length;
    uint64_t blockOffset;
    uint32_t blockLength;
    uint32_t kind;
};

struct BlockEntry {
    uint32_t state;
    uint64_t fileOffset;
    uint64_t containerOffset;  // 0: none yet
    uint64_t secondWord;       // carried from and to the container
    uint32_t length;           // min(block size, size - fileOffset)
};

// Item flags.
constexpr uint32_t kFlagCompleteWhenPresent = 1;
constexpr uint32_t kFlagNoContainer = 4;

// One per streamed file, kept for the process. The storage mutex guards
// everything but the open count and the shared handle, which the record's
// own mutex guards.
struct StreamRecord {
    std::string name;  // normalised
    std::string localPath;
    std::string version;
    uint32_t flags = 0;
    uint64_t fileSize = 0;
    uint64_t containerLength = 0;
    uint32_t blockSize = kStreamingBlockSize;
    std::vector<BlockEntry> blocks;
    bool complete = false;
    bool parsed = false;
    bool closing = false;
    int32_t userCount = 0;  // downloads working on the record

    Thread::Mutex mutex;
    int32_t openCount = 0;
    File::Handle shared = nullptr;
};

// A reader's wait for one request.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    bool success = false;
    // A failed fetch's record (module 21), for the reader's own chain.
    std::string error;
    uint32_t errorCode = 0;

    void Complete(bool succeeded);
    // Blocks until completed; the success flag.
    bool Wait();
};

enum RequestKind : uint32_t { kRequestCancelled = 0, kRequestDownload = 1 };

struct Request {
    File::StackLayer* lower;
    uint32_t kind;
    File::Handle handle;
    StreamRecord* record;  // outlives the handle
    RangeEntry range;
    Waiter* waiter;  // owned by the reader
    uint32_t requestClass;
    // Set when the request is cancelled: stops a transfer serving it.
    std::atomic<bool> stop{false};
};

// What a streamed handle's layer-state holder points at.
struct StreamState {
    const void* tag;        // the layer that made the handle
    StreamRecord* record;   // null for a handle without container
    const Manifests::FileItem* item;
    std::string path;       // the caller's path
    std::string containerPath;
    uint64_t containerSize = 0;
};

// The streamed handle: the POSIX layer's record of the container, the
// layer's tag, then the holder. The path text follows the whole record.
struct StreamHandle {
    File::PosixRecord base;
    const void* tag;
    File::LayerStateHolder holder;
};

// Fetches length bytes at offset of a file of fileSize bytes into buffer.
using FetchRequest = Transport::RangeFetch;
using Fetch = std::function<bool(const FetchRequest& request)>;

// Tests and tools: told of every queued request (class and block range).
using RequestTrace = std::function<void(uint32_t requestClass, const RangeEntry& range)>;

class StreamingLayer {
public:
    explicit StreamingLayer(File::Stack& stack, Manifests::Container& manifests = Manifests::Get());
    ~StreamingLayer();
    StreamingLayer(const StreamingLayer&) = delete;
    StreamingLayer& operator=(const StreamingLayer&) = delete;

    // The process-wide instance on Stack::Global(), made by CreateGlobal;
    // null before.
    static StreamingLayer* Global();
    static StreamingLayer& CreateGlobal();

    // The storage: records, queue, storage thread. Once per instance.
    bool StartStorage();
    // Stops the storage thread and frees the queue and the records.
    void ShutdownStorage();
    bool StorageReady() const { return storageReady_; }
    // Pushes the layer record on the stack (once). Its identity is this
    // instance's template, so the layer finds its copy in the stack.
    bool Push();
    // The layer's copy in the stack and the layer beneath it; null before
    // Push.
    File::StackLayer* Record() const;
    File::StackLayer* Lower() const;
    File::Stack& GetStack() const { return stack_; }
    Manifests::Container& GetManifests() const { return manifests_; }

    bool IsStreamHandle(File::Handle handle) const;
    // The state behind a streaming handle; null for any other handle.
    StreamState* StateOf(File::Handle handle) const;
    // The record behind a streaming handle with a container, or null.
    StreamRecord* RecordOf(File::Handle handle) const;

    // The instance tag (at most 1023 characters) and number of the layer's
    // file names.
    void SetInstanceTag(const std::string& tag);
    int32_t InstanceNumber() const { return instanceNumber_.load(); }
    bool MakeInstanceFileName(std::string& out, std::size_t size, const std::string& base,
                              const char* extension) const;

    // The normalised name of a path: absolute, '/' for '\', lower case.
    std::string NormalisedName(const char* path) const;
    bool Normalise(const char* path, std::string& out) const;
    const Manifests::FileItem* FindItem(const std::string& normalised) const;
    const Manifests::FileItem* FindItemByPath(const char* path) const;

    // Stream records.
    StreamRecord* GetOrCreateRecord(const std::string& name, const Manifests::FileItem* item);
    StreamRecord* FindRecord(const std::string& name);
    // Starts the record over from the item, every block missing; under the
    // record's mutex, while its open count is 0.
    void PrepareRecord(StreamRecord* record, const Manifests::FileItem* item);
    bool ParseContainer(File::Handle handle);
    bool WriteFreshContainer(File::Handle handle);
    // Stores one block's data (length bytes at a block start) through the
    // layer beneath; true also when the block's state lets nothing be
    // stored.
    bool StoreBlock(File::Handle handle, const uint8_t* data, uint64_t fileOffset, uint32_t length);
    bool WriteTableEntry(StreamRecord* record, File::Handle handle, std::size_t index);
    // Copies one entry's part into out; a block being downloaded is looked
    // at again until its state changes.
    bool ReadBlockRange(File::Handle handle, const RangeEntry& entry, uint8_t* out);
    // Writes the handle's pending blocks.
    bool FlushRecord(File::Handle handle);
    bool CloseRecord(File::Handle handle);
    // Tests: a block's state and container offset.
    bool GetBlock(StreamRecord* record, std::size_t index, BlockEntry& out);

    // Range bookkeeping.
    // present, when given, receives each entry's container offset when its
    // block is present (0 otherwise); a present block never moves.
    std::vector<RangeEntry> CutRange(StreamRecord* record, uint64_t offset, uint32_t length, bool lock,
                                     std::vector<uint64_t>* present = nullptr);
    enum SetMode : uint32_t {
        kSetNotPresent = 0,  // every block that is not present
        kSetRequest = 1,     // requested, for blocks neither written nor present
        kSetAll = 2,
        kSetRollBack = 3,    // only blocks requested or being downloaded
    };
    bool SetBlockStates(StreamRecord* record, uint64_t offset, uint64_t length, uint32_t state, SetMode mode);
    bool QueueRequest(File::Handle handle, uint32_t requestClass, const RangeEntry& range, Waiter* waiter);
    bool RequestAndWait(File::Handle handle, const std::vector<RangeEntry>& entries);
    bool PreloadArchivedFile(QFileHandle* file, uint32_t requestClass, bool wait);
    bool PreloadRange(File::Handle handle, const std::string& member, uint64_t offset, uint64_t length,
                      uint32_t requestClass, bool wait);
    void CancelClass(uint32_t requestClass);
    // Marks the handle's queued and current requests cancelled.
    void CancelHandleRequests(File::Handle handle);
    uint32_t GetQueueLength(uint32_t requestClass);
    void ClearRequests();
    void RegisterCallbacks(DataNotice data, RangeRequestNotice rangeRequest, ActivityQuery activity);
    ActivityQuery GetActivityQuery() const { return activity_.load(); }
    void SetRequestTrace(RequestTrace trace);
    // Completes every queued or current request that has a waiter with
    // success false, so that no reader stays blocked through a shutdown.
    void CompleteAllWaiters();

    // Serving. TakeRequest takes the front request of the most urgent
    // class in classMask (bit i = class i) into current slot `slot`.
    Request* TakeRequest(uint32_t classMask, uint32_t slot);
    // Downloads a taken request and completes its waiter; the request is
    // requeued (failed, nobody waits) or freed.
    // True when it was requeued after a failure.
    bool ServeRequest(Request* request, uint32_t slot, const Fetch& fetch);
    bool DownloadRange(File::StackLayer* lower, File::Handle handle, const RangeEntry& entry, const Fetch& fetch,
                       const std::atomic<bool>* stop = nullptr);
    // Waits until requests were queued since the last wait, or the time
    // ran out; true when signalled.
    bool WaitForWork(uint32_t milliseconds);
    void SignalWork();

    RateMeter& Meter() { return meter_; }

    // Start-up on this instance's stack (InitializeStreaming's steps) and
    // the shutdown that file-stack Shutdown runs.
    bool Initialize(const char* manifest, const char* storageFile, const char* instanceTag,
                    const char* dataDirectory, bool strict);
    bool Started() const { return started_.load(); }
    void ShutdownStreaming();
    // "b,RATE" and ",NAME,USES,ACTIVE" for each server chosen at least once.
    std::string Statistics();

    // Background downloading: two threads ("Stream BG DL 0" and "1") serve
    // the queues by the pop pattern with the fetch by scheme.
    bool StartBackground();
    // Stops them: the stop flag, the stop of every transfer in flight, the
    // events, the waiters; then waits for the threads to leave, at most
    // 30 s. False (state kept) when they did not.
    bool StopBackground();
    bool BackgroundStarted() const { return backgroundStarted_.load(); }
    // No request queued and none being served.
    bool Idle();
    // Tests: the archived files the request map remembers.
    std::size_t RequestMapSize();
    uint32_t AliveMask();
    bool Stopping() const { return stop_.load(); }
    void SetBackgroundDownload(bool enable, bool resetMeter);
    bool BackgroundDownload() const { return background_.load(); }
    // limit = L; P = min(P, L); S = limit / steps (steps 0 leaves S).
    void SetRateLimit(uint32_t limit, uint32_t steps);
    struct Pacing {
        uint32_t limit;  // L
        uint32_t step;   // S
        uint32_t pause;  // P
    };
    Pacing GetPacing();
    void SetPacingForTesting(const Pacing& pacing);
    // The pause after a request of the class (growing P for class 6 while
    // the downloader is active; else bgpreloadsleep, 100 by default).
    uint32_t PacingTime(uint32_t requestClass);
    // Takes the next request by the pop pattern into slot: the foreground
    // group (classes 0, 1, 0, 2, 0, 1 in turn), class 3, then, while
    // background downloading is on, the background group (4, 5, 4, 6, 4, 5).
    Request* TakeNext(uint32_t slot);
    // Replaces the fetch of the background threads (null: by scheme).
    void SetBackgroundFetch(Fetch fetch);
    // Tools: told of each request a background thread takes.
    using ServeTrace = std::function<void(uint32_t requestClass)>;
    void SetServeTrace(ServeTrace trace);
    // Runs thread i's loop (the threads' entry; tests call it too).
    void BackgroundLoop(uint32_t index);

    // The layer's operations, called through its record.
    static bool Open(File::StackLayer* layer, File::OperationBlock* block);
    static bool Close(File::StackLayer* layer, File::OperationBlock* block);
    static bool Flush(File::StackLayer* layer, File::OperationBlock* block);
    static bool Read(File::StackLayer* layer, File::OperationBlock* block);
    static bool ReadAt(File::StackLayer* layer, File::OperationBlock* block);
    static bool WriteAt(File::StackLayer* layer, File::OperationBlock* block);
    static bool Delete(File::StackLayer* layer, File::OperationBlock* block);
    static bool GetPathType(File::StackLayer* layer, File::OperationBlock* block);
    static bool GetFileInfo(File::StackLayer* layer, File::OperationBlock* block);
    static bool EnumerateDirectory(File::StackLayer* layer, File::OperationBlock* block);
    static bool Shutdown(File::StackLayer* layer, File::OperationBlock* block);

    static StreamingLayer* FromLayer(const File::StackLayer* layer);

private:
    struct StorageJob {
        uint32_t kind;  // 1 write pending, 0 done or cancelled
        File::StackLayer* lower;
        File::Handle handle;
        StreamRecord* record;
        std::vector<uint8_t> data;
        uint64_t fileOffset;
        uint32_t length;
    };
    struct MapEntry {
        uint32_t state;  // 0 none, 1 fully present, 2 queued
        uint32_t requestClass;
    };
    using Key = std::array<uint8_t, 16>;

    static uint32_t StorageThreadMain(void* parameter);
    bool StoreBlockLocked(StreamRecord* record, File::Handle handle, const uint8_t* data, uint64_t fileOffset,
                          uint32_t length);
    void ResetRecord(StreamRecord* record, const Manifests::FileItem* item);
    File::Handle OpenContainer(File::OperationBlock* block, StreamRecord* record, const Manifests::FileItem* item);
    bool CopyRanges(File::Handle handle, const std::vector<RangeEntry>& entries, const std::vector<uint64_t>& present,
                    uint64_t start, uint8_t* out, bool wait, bool zeroFill, uint32_t& copied);
    void RollBack(const Request& request);
    // Marks a request cancelled and stops a transfer serving it; under the
    // request mutex.
    static void Cancel(Request& request);
    // Takes a use of the record behind an open handle; null when there is
    // none or it is closing.
    StreamRecord* TakeUse(File::Handle handle);
    void ReleaseUse(StreamRecord* record);
    void AddLiveHandle(File::Handle handle, StreamRecord* record);
    void RemoveLiveHandle(File::Handle handle);

    File::Stack& stack_;
    Manifests::Container& manifests_;
    // The record's identity: a copy of the template keeps it, and it leads
    // back to this instance.
    struct Identity {
        StreamingLayer* owner;
    };
    Identity identity_;
    File::StackLayer template_;
    std::atomic<File::StackLayer*> record_{nullptr};
    std::string instanceTag_;
    std::atomic<int32_t> instanceNumber_{0};

    // Storage.
    Thread::Mutex storageMutex_;
    std::map<std::string, std::unique_ptr<StreamRecord>> records_;
    // The open streamed handles: a download finds its record here, never
    // through a handle that may have been closed.
    std::map<File::Handle, StreamRecord*> liveHandles_;
    std::deque<StorageJob> storageQueue_;
    bool storageReady_ = false;
    std::atomic<bool> storageStop_{false};
    std::mutex storageEventMutex_;
    std::condition_variable storageEvent_;
    bool storageSignalled_ = false;
    Thread::ThreadRecord* storageThread_ = nullptr;

    // Requests.
    Thread::Mutex requestMutex_;
    std::deque<Request*> queues_[kRequestClasses];
    std::map<Key, MapEntry> requestMap_;
    Request* current_[2] = {nullptr, nullptr};
    std::atomic<DataNotice> dataNotice_{nullptr};
    std::atomic<RangeRequestNotice> rangeNotice_{nullptr};
    std::atomic<ActivityQuery> activity_{nullptr};
    std::mutex traceMutex_;
    std::shared_ptr<RequestTrace> trace_;

    std::mutex workMutex_;
    std::condition_variable work_;
    uint64_t workCount_ = 0;
    uint64_t workSeen_ = 0;

    RateMeter meter_;

    // Background threads and pacing; masks, slots and pacing under the
    // request mutex.
    void WakeIdlePeer();
    // A path operation on this instance's stack; out receives outText,
    // type the path type.
    bool DispatchPath(uint32_t code, const char* path, std::string* out, uint32_t* type);
    std::mutex startMutex_;
    std::atomic<bool> started_{false};
    std::atomic<bool> loadedManifests_{false};
    Fetch BackgroundFetch();
    std::atomic<bool> backgroundStarted_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> background_{true};
    // Set by the start for each thread made, cleared by the thread as the
    // last thing it does with the layer.
    std::atomic<uint32_t> aliveMask_{0};
    uint32_t busyMask_ = 0;
    uint32_t rotation_[2] = {0, 0};
    int32_t backgroundOwner_ = -1;  // the thread serving classes 3 to 6, or -1
    Pacing pacing_{0, 0, 0};
    Thread::Event workEvent_;
    Thread::Event foregroundEvent_;
    Thread::Event threadEvents_[2];
    Thread::ThreadRecord* threads_[2] = {nullptr, nullptr};
    std::mutex fetchMutex_;
    std::shared_ptr<Fetch> backgroundFetch_;
    std::shared_ptr<ServeTrace> serveTrace_;
};

}  // namespace Corvalde::Streaming
