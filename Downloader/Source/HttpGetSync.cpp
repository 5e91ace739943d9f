// The synchronous GET of the tracker client, over the asynchronous HTTP
// client.
//
// 1. Each call keeps its answer, status, times and done/abort flags in a
//    state object of its own, found by the request's identifier; the
//    client's callbacks (on the network thread) reach only that object.
//    A callback for a request that has ended finds nothing and does nothing.
// 2. The caller blocks on the state's condition variable until the answer
//    is complete, the deadline passes or the cancel signal is set; the
//    signal's setter wakes it.
// 3. Every request is closed with HttpGetClose when the call ends, also
//    one whose server never answered.
#include <chrono>
#include <cstring>
#include <map>

#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Time.h"
#include "TrackerClient.h"

namespace Corvalde::Downloader {

struct CancelSignal::Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool abort = false;
    uint32_t status = 0;
    uint32_t startMs = 0;
    uint32_t connectMs = 0;
    std::string response;
};

void CancelSignal::Set()
{
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
    if (waiter_) {
        std::lock_guard waiterLock(waiter_->mutex);
        waiter_->wake.notify_all();
    }
}

void CancelSignal::Clear()
{
    set_.store(false, std::memory_order_release);
}

void CancelSignal::Attach(std::shared_ptr<Waiter> waiter)
{
    std::lock_guard lock(mutex_);
    waiter_ = std::move(waiter);
}

void CancelSignal::Detach()
{
    std::lock_guard lock(mutex_);
    waiter_.reset();
}

namespace {

using Waiter = CancelSignal::Waiter;

std::mutex g_requestsMutex;
std::map<uint32_t, std::shared_ptr<Waiter>> g_requests;
uint32_t g_nextRequest = 0;

std::shared_ptr<Waiter> FindRequest(uint32_t id)
{
    std::lock_guard lock(g_requestsMutex);
    auto found = g_requests.find(id);
    return found != g_requests.end() ? found->second : nullptr;
}

void HttpGetSyncCallback(uint32_t kind, uint32_t status, uint32_t user, const uint8_t* data, uint32_t length)
{
    std::shared_ptr<Waiter> waiter = FindRequest(user);
    if (!waiter) return;
    std::lock_guard lock(waiter->mutex);
    if (waiter->done) return;
    const uint32_t now = Time::GetMilliseconds();
    if (kind == kHttpConnected) {
        waiter->connectMs = now - waiter->startMs;
        waiter->startMs = now;
        return;
    }
    if (kind == kHttpConnectFailed) {
        waiter->connectMs = now - waiter->startMs;
        waiter->abort = true;
    } else if (kind == kHttpFinished) {
        // Status 0: the answer was not a complete HTTP answer.
        if (status == 0) waiter->abort = true;
        if (data != nullptr) waiter->response.append(reinterpret_cast<const char*>(data), length);
    } else {
        return;
    }
    waiter->status = status;
    waiter->done = true;
    waiter->wake.notify_all();
}

}  // namespace

bool HttpGetSync(const char* url, HttpGetSyncResult& result, CancelSignal* cancel, HttpRequestHook hook,
                 uint32_t deadlineMs)
{
    result = HttpGetSyncResult();
    auto waiter = std::make_shared<Waiter>();
    waiter->startMs = Time::GetMilliseconds();
    uint32_t id;
    {
        std::lock_guard lock(g_requestsMutex);
        id = ++g_nextRequest;
        g_requests[id] = waiter;
    }
    if (cancel != nullptr) cancel->Attach(waiter);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    const NetConnHandle handle = HttpGet(url, id, HttpGetSyncCallback, hook);
    bool answered = false;
    {
        std::unique_lock lock(waiter->mutex);
        if (handle == 0) {
            waiter->abort = true;
        } else {
            const bool ended = waiter->wake.wait_until(lock, deadline, [&] {
                return waiter->done || (cancel != nullptr && cancel->IsSet());
            });
            if (!ended) result.timedOut = true;
            if (!waiter->done) waiter->abort = true;
        }
        // Later callbacks of this request change nothing.
        waiter->done = true;
        answered = !waiter->abort;
        result.response = std::move(waiter->response);
        result.status = waiter->status;
        result.connectMs = waiter->connectMs;
    }
    if (cancel != nullptr) cancel->Detach();
    {
        std::lock_guard lock(g_requestsMutex);
        g_requests.erase(id);
    }
    HttpGetClose(handle);
    Log::Flush(0);
    return answered;
}

}  // namespace Corvalde::Downloader
