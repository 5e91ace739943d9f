// The two background download threads.
//
// 1. Each waits up to 100 ms for the work event, then up to 5 ms for its
//    own event, and serves until nothing is left: the foreground group and
//    class 3 always, the background group while background downloading is
//    on.
// 2. An idle peer is woken while work remains; after a background request
//    the thread pauses on the foreground event for the pacing time, so a
//    foreground request cuts the pause short. Classes 3 to 6 are served by
//    one thread at a time, through its pause, so that the pause spaces
//    them out; the other thread serves the foreground meanwhile.
// 3. The shutdown stops every transfer in flight and completes every
//    waiter; a thread that wakes on the stop passes the wake on, so both
//    leave within a wait. Should they still not leave, the state they use
//    stays allocated.
#include <cstdio>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Time.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kPopPattern[6] = {0, 1, 0, 2, 0, 1};
constexpr uint32_t kForegroundBase = 0;
constexpr uint32_t kBackgroundBase = 4;
constexpr uint32_t kWorkWait = 100;
constexpr uint32_t kThreadWait = 5;
constexpr uint32_t kLeaveLimit = 30000;
const char* const kThreadNames[2] = {"Stream BG DL 0", "Stream BG DL 1"};

struct ThreadStart {
    StreamingLayer* layer;
    uint32_t index;
};

uint32_t BackgroundDownloadThreadMain(void* parameter)
{
    auto* start = static_cast<ThreadStart*>(parameter);
    StreamingLayer* layer = start->layer;
    const uint32_t index = start->index;
    delete start;
    layer->BackgroundLoop(index);
    return 0;
}

}  // namespace

bool StreamingLayer::StartBackground()
{
    if (backgroundStarted_.load()) return true;
    stop_.store(false);
    workEvent_.Create();
    foregroundEvent_.Create();
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        for (uint32_t i = 0; i < 2; ++i) {
            current_[i] = nullptr;
            threadEvents_[i].Create();
        }
    }
    backgroundStarted_.store(true);
    for (uint32_t i = 0; i < 2; ++i) {
        auto* start = new ThreadStart{this, i};
        // Alive before it runs: a stop that comes first waits for it.
        aliveMask_.fetch_or(1u << i);
        // Joinable, so that the stop waits until the thread has ended whole
        // (its thread-local state freed), not just left the layer.
        if (!Thread::Create(&BackgroundDownloadThreadMain, start, &threads_[i], kThreadNames[i])) {
            threads_[i] = nullptr;
            aliveMask_.fetch_and(~(1u << i));
            delete start;
            StopBackground();
            return false;
        }
    }
    return true;
}

uint32_t StreamingLayer::AliveMask() { return aliveMask_.load(); }

bool StreamingLayer::StopBackground()
{
    if (!backgroundStarted_.load()) return true;
    stop_.store(true);
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        for (Request* request : current_)
            if (request != nullptr) request->stop.store(true);
    }
    workEvent_.Signal();
    foregroundEvent_.Signal();
    for (Thread::Event& event : threadEvents_) event.Signal();
    CompleteAllWaiters();
    const uint32_t started = Time::GetMilliseconds();
    while (AliveMask() != 0) {
        if (Time::GetMilliseconds() - started >= kLeaveLimit) {
            std::fprintf(stderr, "streaming: the background download threads did not stop\n");
            return false;
        }
        Thread::Sleep(10);
    }
    for (Thread::ThreadRecord*& thread : threads_) {
        if (thread == nullptr) continue;
        Thread::Join(thread);
        Thread::Release(thread);
        thread = nullptr;
    }
    backgroundStarted_.store(false);
    workEvent_.Destroy();
    foregroundEvent_.Destroy();
    for (Thread::Event& event : threadEvents_) event.Destroy();
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (Request*& request : current_) {
        delete request;
        request = nullptr;
    }
    for (auto& queue : queues_) {
        for (Request* request : queue) delete request;
        queue.clear();
    }
    requestMap_.clear();
    return true;
}

void StreamingLayer::WakeIdlePeer()
{
    bool remains = false;
    for (const auto& queue : queues_) remains = remains || !queue.empty();
    if (!remains) return;
    for (uint32_t i = 0; i < 2; ++i) {
        if ((aliveMask_.load() & (1u << i)) != 0 && (busyMask_ & (1u << i)) == 0) {
            threadEvents_[i].Signal();
            return;
        }
    }
}

Request* StreamingLayer::TakeNext(uint32_t slot)
{
    if (slot >= 2) return nullptr;
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    auto fromGroup = [&](uint32_t group, uint32_t base) -> Request* {
        for (int tries = 0; tries < 6; ++tries) {
            const uint32_t requestClass = base + kPopPattern[rotation_[group]];
            rotation_[group] = (rotation_[group] + 1) % 6;
            if (!queues_[requestClass].empty()) {
                Request* request = queues_[requestClass].front();
                queues_[requestClass].pop_front();
                return request;
            }
        }
        return nullptr;
    };
    // One thread at a time serves and paces classes 3 to 6, so that the
    // pause spaces them out; the other serves the foreground meanwhile.
    const bool backgroundTurn = backgroundOwner_ < 0 || backgroundOwner_ == int32_t(slot);
    Request* request = fromGroup(0, kForegroundBase);
    if (request == nullptr && backgroundTurn && !queues_[3].empty()) {
        request = queues_[3].front();
        queues_[3].pop_front();
    }
    if (request != nullptr) {
        pacing_.pause = 0;
    } else if (backgroundTurn && background_.load()) {
        request = fromGroup(1, kBackgroundBase);
    }
    if (request != nullptr && request->requestClass > 2) backgroundOwner_ = int32_t(slot);
    if (request != nullptr) current_[slot] = request;
    return request;
}

void StreamingLayer::SetBackgroundFetch(Fetch fetch)
{
    std::lock_guard<std::mutex> lock(fetchMutex_);
    backgroundFetch_ = fetch ? std::make_shared<Fetch>(std::move(fetch)) : nullptr;
}

Fetch StreamingLayer::BackgroundFetch()
{
    std::lock_guard<std::mutex> lock(fetchMutex_);
    if (backgroundFetch_) return *backgroundFetch_;
    return [](const FetchRequest& request) { return Transport::FetchRange(request); };
}

void StreamingLayer::SetServeTrace(ServeTrace trace)
{
    std::lock_guard<std::mutex> lock(fetchMutex_);
    serveTrace_ = trace ? std::make_shared<ServeTrace>(std::move(trace)) : nullptr;
}

void StreamingLayer::BackgroundLoop(uint32_t index)
{
    const uint32_t bit = 1u << index;
    while (!stop_.load()) {
        if (workEvent_.WaitTimeout(kWorkWait) == nullptr && threadEvents_[index].WaitTimeout(kThreadWait) == nullptr) {
            std::lock_guard<Thread::Mutex> guard(requestMutex_);
            busyMask_ &= ~bit;
            continue;
        }
        while (!stop_.load()) {
            Request* request;
            {
                std::lock_guard<Thread::Mutex> guard(requestMutex_);
                busyMask_ |= bit;
                request = TakeNext(index);
                if (request == nullptr) {
                    busyMask_ &= ~bit;
                    break;
                }
                WakeIdlePeer();
            }
            const uint32_t requestClass = request->requestClass;
            std::shared_ptr<ServeTrace> trace;
            {
                std::lock_guard<std::mutex> lock(fetchMutex_);
                trace = serveTrace_;
            }
            if (trace) (*trace)(requestClass);
            if (ServeRequest(request, index, BackgroundFetch())) meter_.TakeSample();
            Error::SetChain(nullptr);
            if (requestClass > 2) {
                // A signal left from a foreground request already served
                // must not cut this pause; one still queued does.
                bool foregroundQueued = false;
                {
                    std::lock_guard<Thread::Mutex> guard(requestMutex_);
                    for (uint32_t c = 0; c < 3; ++c) foregroundQueued = foregroundQueued || !queues_[c].empty();
                }
                if (!foregroundQueued) foregroundEvent_.WaitTimeout(0);
                if (!stop_.load() && !foregroundQueued) foregroundEvent_.WaitTimeout(PacingTime(requestClass));
                std::lock_guard<Thread::Mutex> guard(requestMutex_);
                if (backgroundOwner_ == int32_t(index)) backgroundOwner_ = -1;
                // The peer may have left background work for this turn.
                WakeIdlePeer();
            }
        }
    }
    // The wake that ended this loop may be the peer's too.
    workEvent_.Signal();
    foregroundEvent_.Signal();
    for (Thread::Event& event : threadEvents_) event.Signal();
    {
        std::lock_guard<Thread::Mutex> guard(requestMutex_);
        busyMask_ &= ~bit;
    }
    // The last touch of the layer: it may be freed at once.
    aliveMask_.fetch_and(~bit);
}

}  // namespace Corvalde::Streaming
