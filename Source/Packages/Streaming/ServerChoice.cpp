// Choosing a server for a download, the file's URL, deactivating a server
// and its retry count.
//
// 1. A server's weight is its day schedule's weight at the UTC time of day,
//    or 0 while it is inactive; the first five candidates with a weight
//    above 0 take part, and one draw modulo their total picks one.
// 2. The draws come from one generator under a mutex, seeded once from the
//    clock or by SetServerChoiceSeed.
// 3. A server matches a URL when its non-empty location begins it,
//    ignoring case. An empty location would match every URL.
#include <mutex>
#include <random>

#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Streaming/Manifests.h"

namespace Corvalde::Streaming::Manifests {

namespace {

constexpr std::size_t kMaxCandidates = 5;

struct Generator {
    Thread::Mutex mutex;
    std::mt19937 engine;
    bool seeded = false;
};

Generator& TheGenerator()
{
    static Generator generator;
    return generator;
}

uint32_t Draw()
{
    Generator& generator = TheGenerator();
    std::lock_guard<Thread::Mutex> lock(generator.mutex);
    if (!generator.seeded) {
        generator.engine.seed(uint32_t(uint64_t(Time::GetTimestamp())));
        generator.seeded = true;
    }
    return uint32_t(generator.engine());
}

bool Matches(const ServerItem& server, const std::string& url)
{
    return !server.location.empty() &&
           String::EqualNoCaseN(server.location.c_str(), url.c_str(), server.location.size());
}

}  // namespace

void SetServerChoiceSeed(uint64_t seed)
{
    Generator& generator = TheGenerator();
    std::lock_guard<Thread::Mutex> lock(generator.mutex);
    generator.engine.seed(uint32_t(seed));
    generator.seeded = true;
}

std::string Container::ChooseServer(const std::vector<std::string>& allowed)
{
    return ChooseServerAt(allowed, Time::GetTimeOfDay());
}

std::string Container::ChooseServerAt(const std::vector<std::string>& allowed, Time::Timestamp timeOfDay)
{
    struct Candidate {
        ServerItem* server;
        uint64_t weight;
    };
    std::vector<Candidate> candidates;
    uint64_t total = 0;
    auto consider = [&](ServerItem* server) {
        if (candidates.size() == kMaxCandidates || !server->active.load()) return;
        const int32_t weight = WeightAt(server->schedule, timeOfDay);
        if (weight <= 0) return;
        candidates.push_back({server, uint64_t(weight)});
        total += uint64_t(weight);
    };
    if (allowed.empty()) {
        for (auto& [name, server] : servers) consider(server.get());
    } else {
        for (const std::string& name : allowed) {
            const auto found = servers.find(name);
            if (found != servers.end()) consider(found->second.get());
        }
    }
    if (total == 0) return std::string();
    const uint64_t r = Draw() % total;
    uint64_t running = 0;
    for (const Candidate& candidate : candidates) {
        running += candidate.weight;
        if (running > r) {
            candidate.server->useCount.fetch_add(1);
            return candidate.server->location;
        }
    }
    return std::string();
}

std::string Container::GetFileURL(const std::string& fileName)
{
    return GetFileURLAt(fileName, Time::GetTimeOfDay());
}

std::string Container::GetFileURLAt(const std::string& fileName, Time::Timestamp timeOfDay)
{
    const FileItem* file = FindFile(fileName);
    if (file == nullptr) return std::string();
    const std::string location = ChooseServerAt(file->validServers, timeOfDay);
    // No server to serve it: an empty URL, so that its downloads fail.
    if (location.empty()) return std::string();
    return location + file->path + file->fileName;
}

void Container::DeactivateServer(const std::string& url, const std::string& fileName)
{
    if (FindFile(fileName) == nullptr) return;
    for (auto& [name, server] : servers)
        if (server->canDeactivate > 0 && Matches(*server, url)) server->active.store(false);
}

int32_t Container::GetServerRetryCount(const std::string& url, const std::string& fileName) const
{
    if (FindFile(fileName) == nullptr) return 5;
    for (const auto& [name, server] : servers)
        if (Matches(*server, url)) return server->maxRetry;
    return 5;
}

bool IsURL(const std::string& name)
{
    return String::EqualNoCaseN(name.c_str(), "http://", 7) || String::EqualNoCaseN(name.c_str(), "https://", 8);
}

bool SplitURL(const std::string& text, std::string& location, std::string& path)
{
    std::size_t scheme = 0;
    for (const char* prefix : {"http://", "https://", "file://"}) {
        const std::size_t length = std::char_traits<char>::length(prefix);
        if (String::EqualNoCaseN(text.c_str(), prefix, length)) scheme = length;
    }
    if (scheme == 0) return false;
    const std::size_t slash = text.find('/', scheme);
    if (slash == std::string::npos) return false;
    location = text.substr(0, slash) + "/";
    std::size_t rest = slash;
    while (rest < text.size() && text[rest] == '/') ++rest;
    path = text.substr(rest);
    return true;
}

}  // namespace Corvalde::Streaming::Manifests
