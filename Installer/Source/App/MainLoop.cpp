/*
 * Implements a main loop on poll that runs posted functions, timers and descriptor callbacks on
 * one thread. Other threads add work under a mutex and then wake the loop through an eventfd.
 * DispatchOnce does one round: it computes how long to sleep, polls, then runs posted work, due
 * timers and ready watches in that order. Run and RunNested repeat such rounds until Quit is
 * called or, for RunNested, its predicate holds. Callbacks run without the loop's locks held, so
 * they may post, add or cancel work themselves.
 */
#include "App/MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <utility>

namespace Corvalde::Installer {
namespace {

int64_t NowNanoseconds()
{
    // The monotonic clock keeps deadlines in place when the system time is changed.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

PollMainLoop::PollMainLoop() : mainThread_(std::this_thread::get_id())
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PollMainLoop::~PollMainLoop()
{
    if (wakeFd_ >= 0) close(wakeFd_);
}

void PollMainLoop::Wake()
{
    // One write serves a burst of posts; the flag stays set until DispatchOnce clears it.
    if (wakePending_.exchange(true)) return;
    const uint64_t one = 1;
    // A full counter still leaves the descriptor readable.
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void PollMainLoop::Post(Function function)
{
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(function));
    }
    Wake();
}

void MainLoop::Invoke(Function function)
{
    // Waiting here for the loop would deadlock, because this thread is the one that runs it.
    if (IsMainThread()) {
        function();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    Post([&] {
        function();
        std::lock_guard lock(mutex);
        ran = true;
        // Notified while the mutex is held, so the waiting caller cannot return and destroy the
        // condition variable during the call.
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
}

uint64_t PollMainLoop::AddTimer(uint32_t milliseconds, bool repeating, Function function)
{
    uint64_t id = 0;
    {
        std::lock_guard lock(timerMutex_);
        id = nextId_++;
        timers_[id] = Timer{NowNanoseconds() + static_cast<int64_t>(milliseconds) * 1000000, milliseconds, repeating,
                            std::move(function)};
    }
    // The loop may be sleeping with a later deadline.
    if (!IsMainThread()) Wake();
    return id;
}

// Does not wait for a callback that has already started, so a cancel from another thread may
// return while the function is still running.
void PollMainLoop::CancelTimer(uint64_t id)
{
    std::lock_guard lock(timerMutex_);
    timers_.erase(id);
}

uint64_t PollMainLoop::WatchFd(int fd, Function function)
{
    uint64_t id = 0;
    {
        std::lock_guard lock(timerMutex_);
        id = nextId_++;
        watches_[id] = Watch{fd, std::move(function)};
    }
    if (!IsMainThread()) Wake();
    return id;
}

void PollMainLoop::UnwatchFd(uint64_t id)
{
    std::lock_guard lock(timerMutex_);
    watches_.erase(id);
}

bool PollMainLoop::IsMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }

void PollMainLoop::RunPosted()
{
    std::deque<Function> batch;
    {
        std::lock_guard lock(queueMutex_);
        // Taking the whole queue lets functions post without a deadlock; what they post waits for
        // the next round, unless a nested loop runs it first.
        batch.swap(queue_);
    }
    for (Function& function : batch) function();
}

void PollMainLoop::RunDueTimers()
{
    const int64_t now = NowNanoseconds();
    std::vector<std::pair<int64_t, uint64_t>> due;
    {
        std::lock_guard lock(timerMutex_);
        for (const auto& [id, timer] : timers_)
            if (timer.due <= now) due.emplace_back(timer.due, id);
    }
    // Timers run by deadline, and by id when deadlines are equal, so the one added first goes
    // first.
    std::sort(due.begin(), due.end());
    for (const auto& [when, id] : due) {
        Function function;
        {
            std::lock_guard lock(timerMutex_);
            auto found = timers_.find(id);
            // Cancelled by an earlier timer of this round.
            if (found == timers_.end()) continue;
            if (found->second.repeating) {
                function = found->second.function;
                // Keeps the rhythm but does not replay missed ticks. With an interval of 100 ms
                // and a deadline of 1000, running at 1030 sets 1100; running at 1350 sets 1350, so
                // one catch-up call follows instead of three.
                found->second.due = std::max(found->second.due + static_cast<int64_t>(found->second.interval) * 1000000,
                                             now);
            } else {
                function = std::move(found->second.function);
                timers_.erase(found);
            }
        }
        function();
    }
}

void PollMainLoop::DispatchOnce()
{
    std::vector<pollfd> descriptors;
    std::vector<uint64_t> watchIds;
    int timeout = -1;
    {
        std::lock_guard lock(timerMutex_);
        // The wake descriptor takes slot 0, so the watch for descriptors[i] is watchIds[i - 1].
        descriptors.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const auto& [id, watch] : watches_) {
            descriptors.push_back(pollfd{watch.fd, POLLIN, 0});
            watchIds.push_back(id);
        }
        if (!timers_.empty()) {
            int64_t earliest = INT64_MAX;
            for (const auto& entry : timers_) earliest = std::min(earliest, entry.second.due);
            // A wait of 1.5 ms becomes 2. Waits are capped at 60000 ms; for a later timer the loop
            // wakes, finds nothing due and sleeps again.
            const int64_t wait = earliest - NowNanoseconds();
            // Rounded up, so that a timer is never polled for too early.
            timeout = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>((wait + 999999) / 1000000, 60000));
        }
    }
    {
        // Work posted before the loop first slept needs no wake-up.
        std::lock_guard lock(queueMutex_);
        if (!queue_.empty()) timeout = 0;
    }
    const int ready = poll(descriptors.data(), descriptors.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
    }
    // Cleared before the queue is drained, so that work posted after the drain writes to the
    // descriptor again.
    wakePending_.store(false);
    RunPosted();
    RunDueTimers();
    for (std::size_t i = 1; i < descriptors.size() && ready > 0; ++i) {
        if ((descriptors[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Function function;
        {
            std::lock_guard lock(timerMutex_);
            // Looked up again because posted work, a timer or an earlier callback may have removed
            // the watch since the poll.
            auto found = watches_.find(watchIds[i - 1]);
            if (found == watches_.end()) continue;
            // Copied, so that a callback may remove its own watch without destroying the function
            // that is running.
            function = found->second.function;
        }
        function();
    }
}

void PollMainLoop::RunNested(const std::function<bool()>& predicate)
{
    if (!IsMainThread()) return;
    while (!quit_.load() && !predicate()) DispatchOnce();
}

int PollMainLoop::Run()
{
    // The loop belongs to the thread that runs it, which need not be the one that constructed it.
    mainThread_.store(std::this_thread::get_id());
    while (!quit_.load()) DispatchOnce();
    // Work posted before the quit still runs, so that no waiting Invoke
    // hangs.
    RunPosted();
    return status_.load();
}

void PollMainLoop::Quit(int status)
{
    // Stored before the quit flag, so that Run returns this status once it sees the flag.
    status_.store(status);
    quit_.store(true);
    // Clearing the flag makes Wake write even if an earlier wake-up is still marked as pending.
    wakePending_.store(false);
    Wake();
}

}  // namespace Corvalde::Installer
