// The open-archive registry: the ordered set of open archives, handle
// lookups, reference counting and teardown, the base path and the module
// registration of the archive library.
//
// 1. The set orders archives by priority (higher first), then by serial
//    (newer first); equal archives may coexist. Membership is also kept in a
//    hash set, so that a handle is checked without touching its object.
// 2. References are added only under the registry mutex, and never to an
//    archive whose count is 0. A release that would bring the count to 0 is
//    done under the mutex too, together with the teardown decision, so that
//    no other thread can revive or free the archive in between.
// 3. The commit of pending changes runs inside the teardown, under the
//    registry mutex.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Using.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry {
namespace {

struct ArchiveOrder {
    bool operator()(const Archive* a, const Archive* b) const
    {
        if (a->priority != b->priority) return a->priority > b->priority;
        return a->serial > b->serial;
    }
};

std::string BundleDirectory()
{
    char folder[1024];
    if (!Process::GetBundleDirectory(folder, sizeof folder)) return std::string();
    return folder;
}

// The registry context, built on first use and destroyed by the module's
// shutdown. The archive library has no threads, so it keeps none.
struct RegistryContext {
    std::multiset<Archive*, ArchiveOrder> archives;
    std::unordered_set<const Archive*> members;
    Thread::Mutex mutex;
    std::string basePath = BundleDirectory();
    uint8_t noRetry = 0;
    Thread::Mutex basePathMutex;
    TransferStatusFormatter formatter = nullptr;
};

Thread::Mutex& ContextGuard()
{
    static Thread::Mutex guard;
    return guard;
}

std::atomic<RegistryContext*> context{nullptr};
std::atomic<int32_t> serialCounter{0};

RegistryContext& Registry()
{
    RegistryContext* c = context.load(std::memory_order_acquire);
    if (c) return *c;
    std::lock_guard<Thread::Mutex> hold(ContextGuard());
    c = context.load(std::memory_order_relaxed);
    if (!c) {
        c = new RegistryContext;
        context.store(c, std::memory_order_release);
    }
    return *c;
}

void ShutdownRegistry()
{
    std::lock_guard<Thread::Mutex> hold(ContextGuard());
    RegistryContext* c = context.exchange(nullptr);
    if (!c) return;
    c->mutex.Destroy();
    c->basePathMutex.Destroy();
    delete c;
}

constexpr const char* kQuarryModule = "Corvalde::Quarry";

struct ModuleRegistration {
    Using::GlobalUse use{kQuarryModule, ShutdownRegistry};
    ModuleRegistration()
    {
        Using::AddDependency(kQuarryModule, "Corvalde::Memory");
        Using::AddDependency(kQuarryModule, "Corvalde::File");
        Using::AddDependency(kQuarryModule, "Corvalde::ThreadLocalStorage");
        Using::AddDependency(kQuarryModule, "System_Quarry::IOStackManager");
        Using::AddDependency("Corvalde::ThreadLocalStorage", "Corvalde::Memory");
    }
};
ModuleRegistration moduleRegistration;

void DestroyArchive(Archive* archive)
{
    if (archive->holdsParent) {
        archive->holdsParent = false;
        ReleaseArchivePtr(archive->parent);
    }
    delete archive;
}

}  // namespace

int32_t NextArchiveSerial() { return serialCounter.fetch_add(1); }

void RegisterArchive(Archive* archive)
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.mutex);
    r.archives.insert(archive);
    r.members.insert(archive);
}

std::size_t OpenArchiveCount()
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.mutex);
    return r.archives.size();
}

std::vector<Archive*> CopyOpenArchives(Archive* after)
{
    std::vector<Archive*> out;
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.mutex);
    auto it = r.archives.begin();
    if (after) {
        if (r.members.count(after) == 0) return out;
        auto range = r.archives.equal_range(after);
        it = range.second;
        for (auto at = range.first; at != range.second; ++at)
            if (*at == after) {
                it = std::next(at);
                break;
            }
    }
    for (; it != r.archives.end(); ++it) {
        // An archive whose count reached 0 is being torn down.
        if ((*it)->referenceCount.load() <= 0) continue;
        (*it)->referenceCount.fetch_add(1);
        out.push_back(*it);
    }
    return out;
}

Archive* GetArchivePtr(ArchiveHandle handle, bool takeReference)
{
    if (!handle) return nullptr;
    RegistryContext& r = Registry();
    {
        std::lock_guard<Thread::Mutex> hold(r.mutex);
        if (r.members.count(handle) != 0) {
            if (!takeReference) return handle;
            // An archive whose count reached 0 is being torn down.
            int32_t count = handle->referenceCount.load();
            if (count > 0) {
                handle->referenceCount.fetch_add(1);
                return handle;
            }
        }
    }
    SetLastErrorText(QFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE");
    return nullptr;
}

bool ReleaseArchivePtr(Archive* archive)
{
    if (!archive) return false;
    // A release that leaves references behind needs no lock.
    int32_t count = archive->referenceCount.load();
    while (count > 1) {
        if (archive->referenceCount.compare_exchange_weak(count, count - 1)) return true;
    }
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.mutex);
    if (archive->referenceCount.fetch_sub(1) != 1) return true;
    // Last reference: nobody else can reach the archive while the mutex is
    // held, since references are only added under it.
    archive->referenceCount.store(1);
    bool result = true;
    if (archive->commit) result = archive->commit(archive);
    auto range = r.archives.equal_range(archive);
    for (auto it = range.first; it != range.second; ++it)
        if (*it == archive) {
            r.archives.erase(it);
            break;
        }
    r.members.erase(archive);
    archive->referenceCount.store(0);
    DestroyArchive(archive);
    return result;
}

std::string GetBasePath()
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.basePathMutex);
    return r.basePath;
}

void SetReadRetry(bool enable)
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.basePathMutex);
    r.noRetry = enable ? 0 : 1;
}

bool IsReadRetryEnabled()
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.basePathMutex);
    return r.noRetry == 0;
}

TransferStatusFormatter GetTransferStatusFormatter()
{
    RegistryContext& r = Registry();
    std::lock_guard<Thread::Mutex> hold(r.basePathMutex);
    return r.formatter;
}

}  // namespace Corvalde::Quarry

using namespace Corvalde::Quarry;

ArchiveHandle QFileGetNextArchive(ArchiveHandle handle)
{
    RegistryContext& r = Registry();
    std::lock_guard<Corvalde::Thread::Mutex> hold(r.mutex);
    if (!handle) return r.archives.empty() ? nullptr : *r.archives.begin();
    if (r.members.count(handle) == 0) return nullptr;
    auto range = r.archives.equal_range(handle);
    for (auto it = range.first; it != range.second; ++it)
        if (*it == handle) {
            ++it;
            return it == r.archives.end() ? nullptr : *it;
        }
    return nullptr;
}

ArchiveHandle FindOpenArchiveByName(const char* name)
{
    if (!name) return nullptr;
    RegistryContext& r = Registry();
    std::lock_guard<Corvalde::Thread::Mutex> hold(r.mutex);
    for (Archive* a : r.archives)
        if (strcasecmp(a->name, name) == 0) return a;
    return nullptr;
}

bool QFileSetBasePath(const char* path)
{
    std::string value;
    if (!path || !*path) {
        value = BundleDirectory();
    } else {
        std::size_t length = std::strlen(path);
        if (length > kMaxBasePathLength) {
            SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "QFileSetBasePath - QFILE_ERROR_BAD_PATHNAME");
            return false;
        }
        value.assign(path, length);
        const char* firstSeparator = std::strpbrk(path, "/\\");
        const char separator = firstSeparator ? *firstSeparator : '/';
        if (value.back() == '/' || value.back() == '\\')
            value.back() = separator;
        else
            value.push_back(separator);
    }
    RegistryContext& r = Registry();
    std::lock_guard<Corvalde::Thread::Mutex> hold(r.basePathMutex);
    r.basePath = value;
    return true;
}

void SetTransferStatusFormatter(TransferStatusFormatter formatter)
{
    RegistryContext& r = Registry();
    std::lock_guard<Corvalde::Thread::Mutex> hold(r.basePathMutex);
    r.formatter = formatter;
}
