// The main loop of the desktop front end, on GLib's default main context,
// so that GTK's events, posted work, timers and watched descriptors share
// one thread.
//
// 1. Post queues the function on a GAsyncQueue that a source of our own
//    drains, and wakes the context only when it may be asleep (the source
//    found the queue empty); it never runs the function inline, so posts
//    keep their order.
// 2. Invoke runs inline on the main thread; from another thread it posts
//    and waits.
// 3. Timers are timeout sources, watches unix-fd sources; their ids are our
//    own, never 0 and never reused.
// 4. RunNested iterates the context until the predicate holds: every
//    source is dispatched there, so posts and the disc poll keep running
//    under a dialog.
// 5. Run and Quit use a GMainLoop; a Quit before Run still ends it.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "App/MainLoop.h"

namespace Corvalde::Installer {

class GLibMainLoop : public MainLoop {
public:
    GLibMainLoop();
    ~GLibMainLoop() override;
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;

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
    struct PostSource;
    struct Callback;

    static gboolean DispatchPosted(gpointer self);
    static gboolean RunCallback(gpointer record);
    static gboolean RunFdCallback(int fd, GIOCondition condition, gpointer record);
    static void ForgetCallback(gpointer record);
    void RunPosted();
    uint64_t Attach(GSource* source, Callback* record);
    void Remove(uint64_t id);

    GMainContext* context_;
    GMainLoop* loop_;
    GAsyncQueue* queue_;
    GSource* postSource_;
    std::atomic<std::thread::id> mainThread_;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> quit_{false};
    std::atomic<int> status_{0};

    std::mutex sourcesMutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, GSource*> sources_;
};

}  // namespace Corvalde::Installer
