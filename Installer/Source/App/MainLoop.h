// The application's main loop: the one thread that serves the user
// interface, posted work, timers and watched descriptors.
//
// Any thread may post work or ask the loop to quit; everything a posted
// function, a timer or a watch does runs on the main thread, in the order
// it was posted. PollMainLoop is the loop without a toolkit.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Corvalde::Installer {

class MainLoop {
public:
    using Function = std::function<void()>;

    virtual ~MainLoop() = default;

    // From any thread; never blocks; first in, first out.
    virtual void Post(Function function) = 0;
    // Runs function inline on the main thread; from another thread posts it
    // and waits until it has run. Both loops do it through Post.
    virtual void Invoke(Function function);
    // Ids are never 0 and never reused.
    virtual uint64_t AddTimer(uint32_t milliseconds, bool repeating, Function function) = 0;
    virtual void CancelTimer(uint64_t id) = 0;
    // function runs whenever fd is readable, until the watch is removed.
    virtual uint64_t WatchFd(int fd, Function function) = 0;
    virtual void UnwatchFd(uint64_t id) = 0;
    // Main thread only: dispatches until predicate answers true (or the
    // loop is asked to quit).
    virtual void RunNested(const std::function<bool()>& predicate) = 0;
    // Dispatches until Quit; returns its status.
    virtual int Run() = 0;
    virtual void Quit(int status) = 0;
    virtual bool IsMainThread() const = 0;
};

// A queue woken through an eventfd, poll and the monotonic clock. The
// thread that makes the loop is its main thread until Run is called on
// another.
class PollMainLoop : public MainLoop {
public:
    PollMainLoop();
    ~PollMainLoop() override;
    PollMainLoop(const PollMainLoop&) = delete;
    PollMainLoop& operator=(const PollMainLoop&) = delete;

    void Post(Function function) override;
    uint64_t AddTimer(uint32_t milliseconds, bool repeating, Function function) override;
    void CancelTimer(uint64_t id) override;
    uint64_t WatchFd(int fd, Function function) override;
    void UnwatchFd(uint64_t id) override;
    void RunNested(const std::function<bool()>& predicate) override;
    int Run() override;
    void Quit(int status) override;
    bool IsMainThread() const override;

private:
    struct Timer {
        int64_t due;  // monotonic nanoseconds
        uint32_t interval;
        bool repeating;
        Function function;
    };
    struct Watch {
        int fd;
        Function function;
    };

    // Waits for at most one round of work and runs it.
    void DispatchOnce();
    void Wake();
    void RunPosted();
    void RunDueTimers();

    std::atomic<std::thread::id> mainThread_;
    int wakeFd_ = -1;
    // Set by the first post after the loop last drained the queue, so that
    // posts to a loop that is already awake make no system call.
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> quit_{false};
    std::atomic<int> status_{0};

    std::mutex queueMutex_;
    std::deque<Function> queue_;

    // Timers and watches are touched by the main thread only, except the
    // add and cancel calls, which take this lock.
    std::mutex timerMutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Timer> timers_;
    std::map<uint64_t, Watch> watches_;
};

}  // namespace Corvalde::Installer
