// Range bookkeeping and the request queues.
//
// 1. A cut turns a byte range (clipped to the file) into one entry per
//    block, with the block's state as the entry's kind; requests and
//    downloads always cover whole blocks, the last one as long as the file
//    leaves it.
// 2. A request's blocks are marked requested before the request is queued,
//    so that a server that takes it at once never sees them set back.
// 3. Cancels and failures roll back only the blocks that are requested or
//    being downloaded: a block stored meanwhile stays present.
// 4. Readers wait for their requests on a waiter of their own, with no lock
//    of the layer held; the downloader's notices run with none held either.
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Time.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

// The result is stored before the flag and under the same mutex, so a reader that sees the flag
// also sees the result. The caller must not touch the waiter after this returns, as the reader may
// already have deleted it.
void Waiter::Complete(bool succeeded)
{
    std::lock_guard<std::mutex> lock(mutex);
    success = succeeded;
    completed = true;
    // Notified under the lock: the reader frees the waiter once it has it.
    done.notify_all();
}

// The predicate covers a Complete that came before the wait began. The flag is not reset, so a
// waiter serves one request.
bool Waiter::Wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return completed; });
    return success;
}

// Returns one entry per touched block. With block size B, offset B/2 and length B give two entries
// of B/2 each. With lock false the caller must itself keep the block states from changing. An
// empty result for a bad record or range leaves present as it was.
std::vector<RangeEntry> StreamingLayer::CutRange(StreamRecord* record, uint64_t offset, uint32_t length, bool lock,
                                                 std::vector<uint64_t>* present)
{
    std::vector<RangeEntry> entries;
    if (record == nullptr || length == 0 || offset >= record->fileSize) return entries;
    const uint64_t end = std::min<uint64_t>(offset + length, record->fileSize);
    std::unique_lock<Thread::Mutex> guard(storageMutex_, std::defer_lock);
    if (lock) guard.lock();
    entries.reserve((end - 1) / kStreamingBlockSize - offset / kStreamingBlockSize + 1);
    if (present != nullptr) present->clear();
    for (uint64_t index = offset / kStreamingBlockSize; index * kStreamingBlockSize < end; ++index) {
        const BlockEntry& block = record->blocks[index];
        // One value per block, in step with the entries; 0 stands for a block with no container
        // offset to read from.
        if (present != nullptr)
            present->push_back(block.state == kBlockPresent && block.containerOffset != 0 ? block.containerOffset : 0);
        RangeEntry entry{};
        entry.offset = std::max(offset, block.fileOffset);
        entry.length = uint32_t(std::min<uint64_t>(end, block.fileOffset + block.length) - entry.offset);
        // A complete record counts as present throughout, whatever its block states say.
        const uint32_t state = record->complete ? uint32_t(kBlockPresent) : block.state;
        switch (state) {
        case kBlockMissing: entry.kind = kRangeMissing; break;
        case kBlockRequested: entry.kind = kRangeRequested; break;
        case kBlockDownloading: entry.kind = kRangeDownloading; break;
        default: entry.kind = kRangeReadable; break;
        }
        // Relies on the order of the kinds: those from kRangeMissing upwards need a request and
        // carry the whole block's bounds. Readable entries keep zeros there. PreloadRange and
        // RequestAndWait make the same comparison.
        if (entry.kind >= kRangeMissing) {
            entry.blockOffset = block.fileOffset;
            entry.blockLength = block.length;
        }
        entries.push_back(entry);
    }
    return entries;
}

// Changes every block the range touches, even partly, as far as the mode allows. It takes
// storageMutex_, and some callers already hold requestMutex_, so code that needs both must lock
// requestMutex_ first.
bool StreamingLayer::SetBlockStates(StreamRecord* record, uint64_t offset, uint64_t length, uint32_t state,
                                    SetMode mode)
{
    if (record == nullptr) return false;
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    // A zero length must leave here, or the end computed below would wrap for offset 0.
    if (record->complete || length == 0) return true;
    const uint64_t last = std::min<uint64_t>((offset + length - 1) / kStreamingBlockSize, record->blocks.size() - 1);
    // The second bound matters for a record without blocks, where the size minus one wraps to a
    // huge value.
    for (uint64_t index = offset / kStreamingBlockSize; index <= last && index < record->blocks.size(); ++index) {
        uint32_t& current = record->blocks[index].state;
        switch (mode) {
        case kSetNotPresent:
            if (current != kBlockPresent) current = state;
            break;
        case kSetRequest:
            if (current != kBlockWriting && current != kBlockPresent) current = state;
            break;
        case kSetAll: current = state; break;
        case kSetRollBack:
            if (current == kBlockRequested || current == kBlockDownloading) current = state;
            break;
        }
    }
    return true;
}

// On success the queue owns the request until ServeRequest frees it, and the waiter must live
// until it is completed. On false the waiter was not taken over and the caller still has to delete
// it.
bool StreamingLayer::QueueRequest(File::Handle handle, uint32_t requestClass, const RangeEntry& range, Waiter* waiter)
{
    StreamState* state = StateOf(handle);
    if (state == nullptr || state->record == nullptr || requestClass >= kRequestClasses) return false;
    auto* request = new Request{Lower(), kRequestDownload, handle, state->record, range, waiter, requestClass};
    SetBlockStates(state->record, range.blockOffset, range.blockLength, kBlockRequested, kSetRequest);
    if (RangeRequestNotice notice = rangeNotice_.load()) notice(handle, range.blockOffset, range.blockLength);
    // The shared copy keeps the trace alive while it runs, even if SetRequestTrace replaces it
    // meanwhile, and lets it run without traceMutex_ held.
    std::shared_ptr<RequestTrace> trace;
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        trace = trace_;
    }
    if (trace) (*trace)(requestClass, range);
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        // Nothing serves a request queued once the layer stops.
        if (!stop_.load()) {
            queues_[requestClass].push_back(request);
            // Null marks that the queue has taken ownership; the pointer must not be used from
            // here on, since a server may already have freed the request.
            request = nullptr;
        }
    }
    if (request != nullptr) {
        RollBack(*request);
        delete request;
        return false;
    }
    // A foreground request cuts the background threads' pause short.
    if (requestClass <= 2 && backgroundStarted_.load()) foregroundEvent_.Signal();
    return true;
}

// Joins neighbouring blocks that are not readable into runs, queues each run at class 0 and blocks
// until all are answered. Blocks already requested or downloading are asked for again, so that
// this reader has a waiter for them.
bool StreamingLayer::RequestAndWait(File::Handle handle, const std::vector<RangeEntry>& entries)
{
    std::vector<Waiter*> waiters;
    auto queue = [&](uint64_t start, uint64_t length) {
        auto* waiter = new Waiter();
        RangeEntry range{start, uint32_t(length), start, uint32_t(length), kRangeMissing};
        if (QueueRequest(handle, 0, range, waiter)) {
            waiters.push_back(waiter);
        } else {
            delete waiter;
            // The null entry records the refused request, so the final result is false although
            // nothing is waited for.
            waiters.push_back(nullptr);
        }
    };
    bool open = false;
    uint64_t runStart = 0, runLength = 0;
    uint32_t runBlocks = 0;
    for (const RangeEntry& entry : entries) {
        if (open && entry.kind >= kRangeMissing && entry.blockOffset == runStart + runLength) {
            runLength += entry.blockLength;
            ++runBlocks;
            continue;
        }
        if (open) {
            queue(runStart, runLength);
            open = false;
        }
        if (entry.kind >= kRangeMissing) {
            open = true;
            runStart = entry.blockOffset;
            runLength = entry.blockLength;
            runBlocks = 1;
        }
    }
    if (open) {
        // One long run alone: two halves, which two servers can fetch side
        // by side.
        if (runBlocks >= 4 && waiters.empty()) {
            // The first half takes the odd block: 5 blocks split into 3 and 2. Multiplying by the
            // block size is exact, because only the file's last block can be shorter and it falls
            // in the second half.
            const uint64_t first = uint64_t((runBlocks + 1) / 2) * kStreamingBlockSize;
            queue(runStart, first);
            queue(runStart + first, runLength - first);
        } else {
            queue(runStart, runLength);
        }
    }
    SignalWork();
    bool ok = true;
    // Goes on after a failure, because requests still being served point to the remaining waiters
    // and deleting those early would leave dangling pointers.
    for (Waiter* waiter : waiters) {
        if (waiter == nullptr) {
            ok = false;
            continue;
        }
        const bool done = waiter->Wait();
        if (!done && !waiter->error.empty())
            Error::Push(waiter->errorCode, waiter->error.c_str(), Error::kModuleStreamingRangeFetch);
        ok = done && ok;
        delete waiter;
    }
    return ok;
}

void StreamingLayer::RollBack(const Request& request)
{
    SetBlockStates(request.record, request.range.blockOffset, request.range.blockLength, kBlockMissing,
                   kSetRollBack);
}

// Only marks the request and raises the flag its transfer watches. The request stays where it is
// and ServeRequest frees it later. Callers hold requestMutex_.
void StreamingLayer::Cancel(Request& request)
{
    request.kind = kRequestCancelled;
    request.stop.store(true);
}

// Reaches queued requests only; one already taken into a slot runs on. The blocks go back to
// missing at once, without waiting for a server to reach the request.
void StreamingLayer::CancelClass(uint32_t requestClass)
{
    if (requestClass >= kRequestClasses) return;
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (Request* request : queues_[requestClass]) {
        if (request->kind == kRequestCancelled) continue;
        Cancel(*request);
        RollBack(*request);
    }
    // State 0 matches neither shortcut in PreloadRange, so the next preload of such a file queues
    // its blocks again.
    for (auto& [key, entry] : requestMap_)
        if (entry.state == 2 && entry.requestClass == requestClass) entry.state = 0;
}

// Covers queued and running requests, and returns without waiting for them to end. Their blocks
// are rolled back when ServeRequest finishes each one.
void StreamingLayer::CancelHandleRequests(File::Handle handle)
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (auto& queue : queues_)
        for (Request* request : queue)
            if (request->handle == handle) Cancel(*request);
    for (Request* request : current_)
        if (request != nullptr && request->handle == handle) Cancel(*request);
}

// Taking and requeueing each move a request between queue and slot under one hold of
// requestMutex_, so no request in transit is missed here.
bool StreamingLayer::Idle()
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (const auto& queue : queues_)
        if (!queue.empty()) return false;
    return current_[0] == nullptr && current_[1] == nullptr;
}

std::size_t StreamingLayer::RequestMapSize()
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    return requestMap_.size();
}

// Cancelled requests count until a server takes them; running ones do not.
uint32_t StreamingLayer::GetQueueLength(uint32_t requestClass)
{
    if (requestClass >= kRequestClasses) return 0;
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    return uint32_t(queues_[requestClass].size());
}

// Forgets only what preloads have looked at. Queued and running requests go on.
void StreamingLayer::ClearRequests()
{
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    requestMap_.clear();
}

void StreamingLayer::RegisterCallbacks(DataNotice data, RangeRequestNotice rangeRequest, ActivityQuery activity)
{
    dataNotice_.store(data);
    rangeNotice_.store(rangeRequest);
    activity_.store(activity);
}

void StreamingLayer::SetRequestTrace(RequestTrace trace)
{
    std::lock_guard<std::mutex> lock(traceMutex_);
    trace_ = trace ? std::make_shared<RequestTrace>(std::move(trace)) : nullptr;
}

// Detaching each waiter under requestMutex_, where ServeRequest also takes it, ensures that just
// one side completes it. A second completion could touch a waiter its reader has deleted. The
// requests themselves stay queued.
void StreamingLayer::CompleteAllWaiters()
{
    std::vector<Waiter*> waiting;
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        auto take = [&](Request* request) {
            if (request == nullptr || request->waiter == nullptr) return;
            waiting.push_back(request->waiter);
            request->waiter = nullptr;
        };
        for (auto& queue : queues_)
            for (Request* request : queue) take(request);
        for (Request* request : current_) take(request);
    }
    for (Waiter* waiter : waiting) waiter->Complete(false);
}

// Lower class numbers go first, and within a class the oldest request. With mask 5 and class 0
// empty, class 2 is served and class 1 is passed over.
Request* StreamingLayer::TakeRequest(uint32_t classMask, uint32_t slot)
{
    if (slot >= 2) return nullptr;
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (uint32_t c = 0; c < kRequestClasses; ++c) {
        if ((classMask & (1u << c)) == 0 || queues_[c].empty()) continue;
        Request* request = queues_[c].front();
        queues_[c].pop_front();
        // Set under the same lock as the removal, so that CancelHandleRequests finds the request
        // in either the queue or the slot.
        current_[slot] = request;
        return request;
    }
    return nullptr;
}

// Runs one taken request and settles it. A failed download that nobody waits for and nobody
// cancelled is queued again, and the result is then true; otherwise the request is deleted.
bool StreamingLayer::ServeRequest(Request* request, uint32_t slot, const Fetch& fetch)
{
    bool ok = false;
    if (request->kind == kRequestDownload) ok = DownloadRange(request->lower, request->handle, request->range, fetch, &request->stop);
    bool requeue = false;
    bool cancelled;
    Waiter* waiter;
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        cancelled = request->kind == kRequestCancelled;
        waiter = request->waiter;
        request->waiter = nullptr;
        requeue = !ok && !cancelled && waiter == nullptr;
        // Done before the waiter is completed, so a reader that retries finds the blocks missing.
        // A requeued request leaves their states alone.
        if (!ok && !requeue) RollBack(*request);
    }
    // A failed or cancelled request fails its reader, who gets the fetch's
    // failure record.
    if (waiter != nullptr) {
        if (!ok) {
            std::vector<const Error::Record*> found;
            if (Error::FindByModule(Error::GetChain(), Error::kModuleStreamingRangeFetch, found)) {
                std::lock_guard<std::mutex> lock(waiter->mutex);
                // Text and code are copied into the waiter before Complete, so RequestAndWait can
                // read them once Wait returns.
                waiter->error = found.front()->text != nullptr ? found.front()->text : "";
                waiter->errorCode = found.front()->code;
            }
        }
        waiter->Complete(ok && !cancelled);
    }
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    // The slot is cleared and the request deleted under one lock, otherwise a cancel walking the
    // slots could follow a freed pointer.
    if (slot < 2) current_[slot] = nullptr;
    if (requeue) {
        // Joins the back of its class, so other requests of that class get their turn before the
        // retry.
        queues_[request->requestClass].push_back(request);
    } else {
        delete request;
    }
    return requeue;
}

// Compares counters, so a signal given before the call is not lost and several count as one: with
// count 7 and seen 4 it returns true at once and sets seen to 7. A timeout without news gives
// false.
bool StreamingLayer::WaitForWork(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(workMutex_);
    const bool signalled = work_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                          [this] { return workCount_ != workSeen_; });
    workSeen_ = workCount_;
    return signalled;
}

void StreamingLayer::SignalWork()
{
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        // Raised under the mutex, so the change cannot slip in between a waiter's test of the
        // counters and its sleep.
        ++workCount_;
    }
    work_.notify_all();
    if (backgroundStarted_.load()) workEvent_.Signal();
}

}  // namespace Corvalde::Streaming
