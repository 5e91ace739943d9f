/*
 * Stands in for a window's message loop: callbacks are queued, RunMainLoop takes them out in order
 * and runs them, and user-interface requests become text on standard error. The queue, the
 * live-thread count, the quit flag and the main thread's id are guarded by mutex_. The loop and
 * the callers waiting for a result sleep on the same condition variable, so wake-ups use
 * notify_all; notify_one could wake the wrong sleeper.
 */
#include "Engine/HeadlessBridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/ApplicationServices.h"
#include "Engine/StatusReport.h"

namespace Corvalde::Installer {

HeadlessBridge::HeadlessBridge() : mainThread_(std::this_thread::get_id()) {}

HeadlessBridge::~HeadlessBridge() = default;

bool HeadlessBridge::OnMainThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThread_ == std::this_thread::get_id();
}

void HeadlessBridge::RunMainLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !queue_.empty() || liveThreads_ == 0; });
        if (quit_) break;
        if (queue_.empty()) {
            if (liveThreads_ == 0) break;
            continue;
        }
        // Copied out and run without the lock, because the callback may call the bridge again and
        // mutex_ is not recursive.
        Call call = queue_.front();
        queue_.pop_front();
        lock.unlock();
        call.function(call.argument);
        lock.lock();
        if (call.done != nullptr) {
            *call.done = true;
            changed_.notify_all();
        }
    }
    // Cleared so that a later RunMainLoop does not end at once; a quit requested before the loop
    // starts still ends it.
    quit_ = false;
}

int32_t HeadlessBridge::GetLiveThreads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return liveThreads_;
}

void HeadlessBridge::RunOnMainThread(BridgeFunction function, void* argument, bool wait)
{
    if (function == nullptr) return;
    // Waiting for a queued call on the main thread would block the thread that empties the queue.
    // Without wait, even the main thread queues its call, which then runs later from the loop.
    if (wait && OnMainThread()) {
        function(argument);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool done = false;
    // done lives in this stack frame; the pointer stays valid because a waiting caller does not
    // return until the loop has set it.
    queue_.push_back(Call{function, argument, wait ? &done : nullptr});
    changed_.notify_all();
    if (wait) changed_.wait(lock, [&done] { return done; });
}

uint32_t HeadlessBridge::ThreadMain(void* parameter)
{
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    start.function(start.argument);
    std::lock_guard<std::mutex> lock(start.bridge->mutex_);
    --start.bridge->liveThreads_;
    start.bridge->changed_.notify_all();
    return 0;
}

bool HeadlessBridge::StartDetachedThread(BridgeFunction function, void* argument)
{
    if (function == nullptr) return false;
    auto* start = new ThreadStart{this, function, argument};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the thread exists; otherwise the loop could see zero and end before the
        // new thread has done its work.
        ++liveThreads_;
    }
    if (Thread::CreateDetached(&ThreadMain, start, "Installer Thread")) return true;
    // ThreadMain frees the block when it runs, so a failed start must free it here and take back
    // the count.
    delete start;
    std::lock_guard<std::mutex> lock(mutex_);
    --liveThreads_;
    changed_.notify_all();
    return false;
}

void HeadlessBridge::ShowProgressSheet(const char* notesPage)
{
    if (verbose_) std::fprintf(stderr, "progress sheet: %s\n", notesPage);
}

void HeadlessBridge::HideProgressSheet()
{
    if (verbose_) std::fprintf(stderr, "progress sheet hidden\n");
}

void HeadlessBridge::SetProgressMessage(const char* text, const char*, int32_t)
{
    if (verbose_) std::fprintf(stderr, "progress: %s\n", text);
}

void HeadlessBridge::PostProgressValue(float fraction, int32_t, const char*)
{
    if (verbose_) std::fprintf(stderr, "progress: %.3f\n", static_cast<double>(fraction));
}

int32_t HeadlessBridge::ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                                       const char* secondButton)
{
    std::fprintf(stderr, "%s\n", heading);
    for (const InstallerStatus& status : statuses)
        std::fprintf(stderr, "%s: %s\n", GetSeverityName(status.code), status.message.c_str());
    if (secondButton != nullptr)
        std::fprintf(stderr, "[%s] [%s]\n", firstButton, secondButton);
    else
        std::fprintf(stderr, "[%s]\n", firstButton);
    return answer_;
}

STL::String HeadlessBridge::RequestDisc(const char* volumeName, const char* relativePath, const char* displayName)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLookInterval = std::chrono::milliseconds(500);
    if (volumeName == nullptr) volumeName = "";
    if (relativePath == nullptr) relativePath = "";
    if (displayName == nullptr) displayName = "";
    std::fprintf(stderr, "disc request: %s (volume \"%s\", file \"%s\")\n", displayName, volumeName, relativePath);
    // With a wait of 1200 ms the looks come at about 0, 500, 1000 and 1200 ms, the last sleep
    // being cut to 200 ms. The wait is read once, so a later SetDiscWait does not change a running
    // request.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(discWait_.load());
    for (;;) {
        STL::String root = FindVolumeByName(volumeName, relativePath);
        if (!root.empty()) return root;
        const Clock::time_point now = Clock::now();
        if (now >= end) return STL::String();
        // Nobody is there to say the disc is in: look again a little later.
        std::this_thread::sleep_for(std::min<Clock::duration>(kLookInterval, end - now));
    }
}

void HeadlessBridge::QuitInstaller()
{
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
}

}  // namespace Corvalde::Installer
