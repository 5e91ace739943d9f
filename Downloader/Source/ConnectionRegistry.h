// The process-wide list of live connection managers, the only way from the
// network thread into a manager.
//
// 1. A manager adds itself when it is built and removes itself first thing
//    when it is destroyed, both under the registry's mutex.
// 2. Enter looks for a callback's user value and, still under the mutex,
//    counts the callback into the manager's busy count. A manager that is
//    not listed is never touched. Once a manager is removed no callback can
//    enter, and the manager waits for those that did before it deletes its
//    connections.
// 3. The registry is created on first use and never destroyed: the network
//    thread may deliver a callback while the process exits, after static
//    destructors would have run.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Corvalde::Downloader {

class ConnectionRegistry {
public:
    static ConnectionRegistry& Get();

    void Add(const void* owner, std::atomic<uint32_t>& busy);
    void Remove(const void* owner);
    // True, with the owner's busy count raised by one, when owner is listed.
    bool Enter(const void* owner);
    bool Contains(const void* owner);

private:
    ConnectionRegistry() = default;

    struct Entry {
        const void* owner;
        std::atomic<uint32_t>* busy;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace Corvalde::Downloader
