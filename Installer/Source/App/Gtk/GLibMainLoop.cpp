#include "App/Gtk/GLibMainLoop.h"

#include <glib-unix.h>

#include <condition_variable>
#include <utility>

namespace Corvalde::Installer {

// The source that drains the queue: ready whenever the queue holds work,
// so that work posted during a nested iteration is never left behind.
struct GLibMainLoop::PostSource {
    GSource base;
    GLibMainLoop* loop;

    static gboolean Prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return g_async_queue_length(reinterpret_cast<PostSource*>(source)->loop->queue_) > 0;
    }
    static gboolean Check(GSource* source) {
        return g_async_queue_length(reinterpret_cast<PostSource*>(source)->loop->queue_) > 0;
    }
    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<PostSource*>(source)->loop->RunPosted();
        return G_SOURCE_CONTINUE;
    }
    static GSourceFuncs kFuncs;
};

GSourceFuncs GLibMainLoop::PostSource::kFuncs = {&PostSource::Prepare, &PostSource::Check, &PostSource::Dispatch,
                                                 nullptr, nullptr, nullptr};

// What a timer or a watch runs; freed when its source is destroyed.
struct GLibMainLoop::Callback {
    GLibMainLoop* loop;
    uint64_t id;
    bool repeating;
    Function function;
};

namespace {
void DeleteFunction(gpointer function) { delete static_cast<MainLoop::Function*>(function); }
}  // namespace

GLibMainLoop::GLibMainLoop()
    : context_(g_main_context_default()),
      loop_(g_main_loop_new(context_, FALSE)),
      queue_(g_async_queue_new_full(&DeleteFunction)),
      postSource_(g_source_new(&PostSource::kFuncs, sizeof(PostSource))),
      mainThread_(std::this_thread::get_id()) {
    reinterpret_cast<PostSource*>(postSource_)->loop = this;
    g_source_set_name(postSource_, "corvalde-posted");
    g_source_attach(postSource_, context_);
}

GLibMainLoop::~GLibMainLoop() {
    std::map<uint64_t, GSource*> sources;
    {
        std::lock_guard lock(sourcesMutex_);
        sources.swap(sources_);
    }
    for (auto& [id, source] : sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_source_destroy(postSource_);
    g_source_unref(postSource_);
    g_async_queue_unref(queue_);
    g_main_loop_unref(loop_);
}

void GLibMainLoop::Post(Function function) {
    g_async_queue_push(queue_, new Function(std::move(function)));
    // The first post after a drain wakes the context; later ones find it
    // awake and make no system call.
    if (!wakePending_.exchange(true)) g_main_context_wakeup(context_);
}

void GLibMainLoop::RunPosted() {
    // Cleared before the drain: a post that sees it set is drained below.
    wakePending_.store(false);
    // Only what is queued now: work posted by this work waits for the next
    // round, so that a function that posts itself cannot starve the
    // context's other sources.
    for (gint count = g_async_queue_length(queue_); count > 0; --count) {
        auto* function = static_cast<Function*>(g_async_queue_try_pop(queue_));
        if (!function) break;
        (*function)();
        delete function;
    }
}

void GLibMainLoop::Invoke(Function function) {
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
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
}

uint64_t GLibMainLoop::Attach(GSource* source, Callback* record) {
    {
        std::lock_guard lock(sourcesMutex_);
        record->id = nextId_++;
        // The map keeps the reference that g_*_source_new gave us.
        sources_[record->id] = source;
    }
    g_source_attach(source, context_);
    return record->id;
}

gboolean GLibMainLoop::RunCallback(gpointer data) {
    auto* record = static_cast<Callback*>(data);
    record->function();
    return record->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean GLibMainLoop::RunFdCallback(int, GIOCondition, gpointer data) {
    static_cast<Callback*>(data)->function();
    return G_SOURCE_CONTINUE;
}

void GLibMainLoop::ForgetCallback(gpointer data) {
    auto* record = static_cast<Callback*>(data);
    GSource* source = nullptr;
    {
        std::lock_guard lock(record->loop->sourcesMutex_);
        auto found = record->loop->sources_.find(record->id);
        if (found != record->loop->sources_.end()) {
            source = found->second;
            record->loop->sources_.erase(found);
        }
    }
    if (source) g_source_unref(source);
    delete record;
}

uint64_t GLibMainLoop::AddTimer(uint32_t milliseconds, bool repeating, Function function) {
    GSource* source = g_timeout_source_new(milliseconds);
    auto* record = new Callback{this, 0, repeating, std::move(function)};
    g_source_set_callback(source, &RunCallback, record, &ForgetCallback);
    return Attach(source, record);
}

uint64_t GLibMainLoop::WatchFd(int fd, Function function) {
    // Hang-up and error count as readable: the reader sees the end there.
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    auto* record = new Callback{this, 0, true, std::move(function)};
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&RunFdCallback)),
                          record, &ForgetCallback);
    return Attach(source, record);
}

void GLibMainLoop::Remove(uint64_t id) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(sourcesMutex_);
        auto found = sources_.find(id);
        if (found == sources_.end()) return;
        source = found->second;
        sources_.erase(found);
    }
    // Safe on a source that already fired its last time; a callback that
    // runs now keeps its record until it returns.
    g_source_destroy(source);
    g_source_unref(source);
}

void GLibMainLoop::CancelTimer(uint64_t id) { Remove(id); }

void GLibMainLoop::UnwatchFd(uint64_t id) { Remove(id); }

bool GLibMainLoop::IsMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }

void GLibMainLoop::RunNested(const std::function<bool()>& predicate) {
    if (!IsMainThread()) return;
    while (!quit_.load() && !predicate()) g_main_context_iteration(context_, TRUE);
}

int GLibMainLoop::Run() {
    mainThread_.store(std::this_thread::get_id());
    if (!quit_.load()) g_main_loop_run(loop_);
    // Work posted before the quit still runs, so that no waiting Invoke
    // hangs.
    RunPosted();
    return status_.load();
}

void GLibMainLoop::Quit(int status) {
    status_.store(status);
    quit_.store(true);
    g_main_loop_quit(loop_);
    // A quit that comes before g_main_loop_run starts would be lost: the
    // posted one reaches the running loop.
    Post([this] { g_main_loop_quit(loop_); });
}

}  // namespace Corvalde::Installer
