// Asynchronous mode: one process-wide URL thread runs every asynchronous
// transfer on a libcurl multi handle.
//
// 1. DownloadURL builds the easy handle on the caller's thread, queues it
//    and wakes the thread (curl_multi_wakeup). The thread starts with the
//    first request.
// 2. Every response-side operation runs on the URL thread, one at a time:
//    the header callback runs HandleURLResponse at the end of the final
//    block; the write callback calls OnData, then IsCancelled; libcurl's
//    progress callback asks IsCancelled about twice a second while
//    nothing arrives, so a cancelled stalled transfer ends soon.
// 3. A transfer we stop ourselves ends with the code we chose (5, 9, or
//    none when HandleURLResponse already completed it); any other failure
//    of the transfer is 1. OnComplete runs exactly once, and afterwards
//    nothing touches the callback again.
// 4. Connections are shared and kept alive in the multi handle, at most 8
//    per host; further transfers wait inside libcurl. Finished easy
//    handles are kept, and reset by the next caller that takes one.
// 5. Module "Corvalde::URL" shuts down after "Corvalde::File" (whose
//    shutdown stops the streaming layer): it ends every transfer left with
//    9 when its callback is cancelled and 1 otherwise, then the thread.
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "Corvalde/Sys/Using.h"
#include "URL/UrlRequest.h"
#include "URL/UrlResponse.h"

namespace Corvalde::URL {
namespace {

constexpr const char* kModule = "Corvalde::URL";
constexpr long kMaxHostConnections = 8;
// Idle connections kept for reuse. libcurl's default follows the number of
// transfers in flight, so a lull would close connections a burst reopens.
constexpr long kMaxCachedConnections = 32;
constexpr int kIdleWaitMs = 1000;
constexpr uint32_t kCancelAskInterval = 500;
constexpr std::size_t kSpareHandles = 32;
constexpr long kReceiveBuffer = 64 << 10;

struct Transfer {
    DownloadCallback* callback = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool isHttp = true;
    ResponseReader reader{true};
    bool responded = false;  // HandleURLResponse let the download go on
    bool completed = false;  // OnComplete has run
    int32_t endCode = -1;    // the code of a transfer we stopped ourselves
    uint32_t lastCancelAsk = 0;  // Time::GetMilliseconds, which wraps
    std::size_t slot = 0;  // index in the active list
};

// Lives for the whole process: the module's shutdown runs during exit,
// after the static objects of this file are gone.
struct UrlThread {
    Thread::Mutex mutex;
    std::vector<Transfer*> queued;  // under mutex
    std::vector<CURL*> spare;       // under mutex: reset handles to reuse
    bool started = false;           // under mutex
    bool stopping = false;          // under mutex
    std::atomic<bool> shutDown{false};
    CURLM* multi = nullptr;
    Thread::ThreadRecord* record = nullptr;
    std::vector<Transfer*> active;  // URL thread only
};

UrlThread& State()
{
    static UrlThread* state = new UrlThread;
    return *state;
}

void FreeTransfer(Transfer* transfer)
{
    if (transfer->easy != nullptr) {
        UrlThread& state = State();
        std::unique_lock<Thread::Mutex> lock(state.mutex);
        if (state.spare.size() < kSpareHandles && !state.stopping) {
            state.spare.push_back(transfer->easy);
        } else {
            lock.unlock();
            curl_easy_cleanup(transfer->easy);
        }
    }
    curl_slist_free_all(transfer->headers);
    delete transfer;
}

CURL* TakeHandle()
{
    UrlThread& state = State();
    CURL* easy = nullptr;
    {
        std::lock_guard<Thread::Mutex> lock(state.mutex);
        if (!state.spare.empty()) {
            easy = state.spare.back();
            state.spare.pop_back();
        }
    }
    if (easy == nullptr) return curl_easy_init();
    // On the caller's thread: the URL thread is the one that is busy.
    curl_easy_reset(easy);
    return easy;
}

void Complete(Transfer* transfer, int32_t code)
{
    if (transfer->completed) return;
    transfer->completed = true;
    transfer->callback->OnComplete(code);
}

bool Stopped(const Transfer* transfer)
{
    return transfer->completed || transfer->endCode >= 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (Stopped(transfer)) return 0;
    switch (transfer->reader.AddLine(data, length)) {
    case ResponseReader::Step::kMalformed: transfer->endCode = kUrlFailure; return 0;
    case ResponseReader::Step::kFinal:
        if (!HandleURLResponse(transfer->reader.response(), transfer->callback)) {
            transfer->completed = true;
            return 0;
        }
        transfer->responded = true;
        break;
    default: break;
    }
    return length;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (length == 0) return 0;
    if (Stopped(transfer)) return 0;
    if (!transfer->responded) {
        transfer->endCode = kUrlFailure;
        return 0;
    }
    const bool accepted = transfer->callback->OnData(data, static_cast<uint32_t>(length));
    const bool cancelled = transfer->callback->IsCancelled();
    transfer->lastCancelAsk = Time::GetMilliseconds();
    if (cancelled)
        transfer->endCode = kUrlCancelled;
    else if (!accepted)
        transfer->endCode = kUrlDataRefused;
    return transfer->endCode >= 0 ? 0 : length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (Stopped(transfer)) return 1;
    const uint32_t now = Time::GetMilliseconds();
    if (now - transfer->lastCancelAsk < kCancelAskInterval) return 0;
    transfer->lastCancelAsk = now;
    if (!transfer->callback->IsCancelled()) return 0;
    transfer->endCode = kUrlCancelled;
    return 1;
}

void Activate(UrlThread& state, Transfer* transfer)
{
    if (!transfer->isHttp) {
        URLResponse notHttp;
        notHttp.isHttp = false;
        HandleURLResponse(notHttp, transfer->callback);
        FreeTransfer(transfer);
        return;
    }
    transfer->lastCancelAsk = Time::GetMilliseconds();
    if (curl_multi_add_handle(state.multi, transfer->easy) != CURLM_OK) {
        Complete(transfer, kUrlFailure);
        FreeTransfer(transfer);
        return;
    }
    transfer->slot = state.active.size();
    state.active.push_back(transfer);
}

void Deactivate(UrlThread& state, Transfer* transfer)
{
    curl_multi_remove_handle(state.multi, transfer->easy);
    Transfer* last = state.active.back();
    state.active[transfer->slot] = last;
    last->slot = transfer->slot;
    state.active.pop_back();
}

void Finish(UrlThread& state, Transfer* transfer, CURLcode result)
{
    Deactivate(state, transfer);
    if (transfer->endCode >= 0)
        Complete(transfer, transfer->endCode);
    else if (result == CURLE_OK && transfer->responded)
        Complete(transfer, kUrlDone);
    else
        Complete(transfer, kUrlFailure);
    FreeTransfer(transfer);
}

uint32_t Run(void*)
{
    UrlThread& state = State();
    std::vector<Transfer*> taken;
    for (;;) {
        bool stopping;
        {
            std::lock_guard<Thread::Mutex> lock(state.mutex);
            taken.swap(state.queued);
            stopping = state.stopping;
        }
        for (Transfer* transfer : taken) Activate(state, transfer);
        taken.clear();
        if (stopping) break;

        int running = 0;
        curl_multi_perform(state.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(state.multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* user = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
            Finish(state, static_cast<Transfer*>(user), message->data.result);
        }
        curl_multi_poll(state.multi, nullptr, 0, kIdleWaitMs, nullptr);
    }
    while (!state.active.empty()) {
        Transfer* transfer = state.active.back();
        Deactivate(state, transfer);
        if (!Stopped(transfer)) transfer->endCode = transfer->callback->IsCancelled() ? kUrlCancelled : kUrlFailure;
        Complete(transfer, transfer->endCode >= 0 ? transfer->endCode : kUrlFailure);
        FreeTransfer(transfer);
    }
    return 0;
}

void Shutdown()
{
    UrlThread& state = State();
    bool started;
    {
        std::lock_guard<Thread::Mutex> lock(state.mutex);
        state.stopping = true;
        started = state.started;
    }
    state.shutDown = true;
    // A callback that ends the process from the URL thread cannot wait for
    // its own thread; the transfers then end with the process.
    if (!started || Thread::GetCurrent() == state.record) return;
    curl_multi_wakeup(state.multi);
    Thread::Join(state.record);
    Thread::Release(state.record);
    state.record = nullptr;
    for (CURL* easy : state.spare) curl_easy_cleanup(easy);
    state.spare.clear();
    curl_multi_cleanup(state.multi);
    state.multi = nullptr;
}

struct Module {
    Using::GlobalUse use{kModule, Shutdown};
    Module()
    {
        Using::AddDependency("Corvalde::File", kModule);
        // What the shutdown itself uses must still be there.
        Using::AddDependency(kModule, "Corvalde::Thread");
        Using::AddDependency(kModule, "Corvalde::Memory");
    }
};
Module g_module;

// The caller's half of a transfer: the easy handle with every option set.
Transfer* MakeTransfer(const Request& request, DownloadCallback* callback)
{
    auto* transfer = new Transfer;
    transfer->callback = callback;
    transfer->isHttp = request.isHttp;
    if (!request.isHttp) return transfer;
    transfer->easy = TakeHandle();
    if (transfer->easy == nullptr) {
        delete transfer;
        return nullptr;
    }
    CURL* easy = transfer->easy;
    transfer->headers = ConfigureHandle(easy, request);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    // One thread reads for every transfer: fewer, larger reads.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    return transfer;
}

}  // namespace

bool IsURLModuleShutDown()
{
    return State().shutDown.load();
}

bool StartAsync(const Request& request, DownloadCallback* callback)
{
    Transfer* transfer = MakeTransfer(request, callback);
    if (transfer == nullptr) return false;
    UrlThread& state = State();
    {
        std::lock_guard<Thread::Mutex> lock(state.mutex);
        if (state.stopping) {
            FreeTransfer(transfer);
            return false;
        }
        if (!state.started) {
            state.multi = curl_multi_init();
            if (state.multi == nullptr) {
                FreeTransfer(transfer);
                return false;
            }
            curl_multi_setopt(state.multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
            curl_multi_setopt(state.multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
            if (!Thread::Create(Run, nullptr, &state.record, "Corvalde URL")) {
                curl_multi_cleanup(state.multi);
                state.multi = nullptr;
                FreeTransfer(transfer);
                return false;
            }
            state.started = true;
        }
        state.queued.push_back(transfer);
        // Under the lock: the shutdown cleans the multi handle up only
        // after it has set stopping.
        curl_multi_wakeup(state.multi);
    }
    return true;
}

}  // namespace Corvalde::URL
