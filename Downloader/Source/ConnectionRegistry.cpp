/*
 * Keeps a mutex-guarded list that pairs an owner's address with a pointer to its busy counter. The
 * address serves only as a key and is never dereferenced here.
 */
#include "ConnectionRegistry.h"

#include <algorithm>

namespace Corvalde::Downloader {

ConnectionRegistry& ConnectionRegistry::Get()
{
    // Never destroyed, on purpose (see the header).
    static ConnectionRegistry* registry = new ConnectionRegistry;
    return *registry;
}

void ConnectionRegistry::Add(const void* owner, std::atomic<uint32_t>& busy)
{
    std::lock_guard lock(mutex_);
    entries_.push_back({owner, &busy});
}

void ConnectionRegistry::Remove(const void* owner)
{
    std::lock_guard lock(mutex_);
    // Drops every entry of this owner at once; an owner that is not listed changes nothing.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [owner](const Entry& entry) { return entry.owner == owner; }),
                   entries_.end());
}

bool ConnectionRegistry::Enter(const void* owner)
{
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.owner == owner) {
            // Counting before the mutex is released leaves no gap for Remove between match and
            // count.
            entry.busy->fetch_add(1);
            return true;
        }
    }
    return false;
}

bool ConnectionRegistry::Contains(const void* owner)
{
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [owner](const Entry& entry) { return entry.owner == owner; });
}

}  // namespace Corvalde::Downloader
