#include "App/Gtk/GLibMainLoop.h"

#include <glib-unix.h>

#include <algorithm>
#include <condition_variable>
#include <new>
#include <utility>
#include <vector>

namespace Corvalde::Installer {

// The source that drains the queue: ready whenever the queue holds work,
// so that work posted during a nested iteration is never left behind.
struct GLibMainLoop::PostSource {
    GSource base;
    GLibMainLoop* loop;

    static gboolean Prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        GLibMainLoop* loop = reinterpret_cast<PostSource*>(source)->loop;
        if (g_async_queue_length(loop->queue_) > 0) return TRUE;
        // The context may sleep: the flag is cleared and the queue looked
        // at again. A post that still saw the flag set pushed its work
        // before that look; a later one wakes the context itself.
        loop->wakePending_.store(false);
        return g_async_queue_length(loop->queue_) > 0;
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
using Function = MainLoop::Function;

// Storage for queued functions, recycled in batches: made on the posting
// threads and freed on the main thread, each one would otherwise cost a
// malloc that contends with the producers' own.
class FunctionStorage {
public:
    static void* Take() {
        Cache& cache = LocalCache();
        if (cache.slots.empty()) {
            std::lock_guard lock(Shared().mutex);
            std::vector<void*>& spare = Shared().slots;
            const std::size_t count = std::min(spare.size(), kBatch);
            cache.slots.assign(spare.end() - static_cast<std::ptrdiff_t>(count), spare.end());
            spare.resize(spare.size() - count);
        }
        if (cache.slots.empty()) return ::operator new(sizeof(Function));
        void* slot = cache.slots.back();
        cache.slots.pop_back();
        return slot;
    }
    // Gives the slots back, freeing what the shared list has no room for.
    static void Give(std::vector<void*>& slots) {
        {
            std::lock_guard lock(Shared().mutex);
            std::vector<void*>& spare = Shared().slots;
            while (!slots.empty() && spare.size() < kKept) {
                spare.push_back(slots.back());
                slots.pop_back();
            }
        }
        for (void* slot : slots) ::operator delete(slot);
        slots.clear();
    }

private:
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kKept = 65536;
    struct Cache {
        std::vector<void*> slots;
        ~Cache() {
            for (void* slot : slots) ::operator delete(slot);
        }
    };
    struct List {
        std::mutex mutex;
        std::vector<void*> slots;
    };
    static Cache& LocalCache() {
        thread_local Cache cache;
        return cache;
    }
    // Never destroyed: threads may give slots back while the process ends.
    static List& Shared() {
        static List* list = new List;
        return *list;
    }
};

Function* NewFunction(Function&& function) { return new (FunctionStorage::Take()) Function(std::move(function)); }

// For what the queue still holds when it goes.
void DeleteFunction(gpointer pointer) {
    auto* function = static_cast<Function*>(pointer);
    function->~Function();
    ::operator delete(pointer);
}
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
    g_async_queue_push(queue_, NewFunction(std::move(function)));
    // The first post after a drain wakes the context; later ones find it
    // awake and make no system call.
    if (!wakePending_.exchange(true)) g_main_context_wakeup(context_);
}

void GLibMainLoop::RunPosted() {
    // Only what is queued now, taken under one lock: work posted by this
    // work waits for the next round, so that a function that posts itself
    // cannot starve the context's other sources.
    std::vector<Function*> batch;
    g_async_queue_lock(queue_);
    for (gint count = g_async_queue_length_unlocked(queue_); count > 0; --count)
        if (gpointer item = g_async_queue_try_pop_unlocked(queue_)) batch.push_back(static_cast<Function*>(item));
    g_async_queue_unlock(queue_);
    std::vector<void*> slots;
    slots.reserve(batch.size());
    for (Function* function : batch) {
        (*function)();
        function->~Function();
        slots.push_back(function);
    }
    FunctionStorage::Give(slots);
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
