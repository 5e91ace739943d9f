/*
 * Answers queries about the machine through Platform and caches the feature bits and processor
 * counts. The caches are relaxed atomics without a lock, so threads racing on first use may each
 * ask Platform and store their answer. Frequency, memory size and machine name are asked for on
 * each call.
 */
#include "Corvalde/Sys/System.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Platform/SystemInfo.h"
#include "ProcessInternal.h"

namespace Corvalde::System {
namespace {

// Zero can be a real feature set, so the empty cache needs another marker; the counts use 0.
constexpr uint32_t kNotComputed = 0xFFFFFFFFu;

std::atomic<uint32_t> g_features{kNotComputed};
std::atomic<uint32_t> g_physical{0};
std::atomic<uint32_t> g_logical{0};

uint32_t LogicalCount()
{
    uint32_t n = g_logical.load(std::memory_order_relaxed);
    if (n == 0) {
        n = Platform::LogicalProcessorCount();
        g_logical.store(n, std::memory_order_relaxed);
    }
    return n;
}

}  // namespace

void SeedRandom()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

uint32_t GetCpuFeatures()
{
    uint32_t bits = g_features.load(std::memory_order_relaxed);
    if (bits == kNotComputed) {
        bits = Platform::CpuFeatures() & ~kFeatureAltiVec;
        g_features.store(bits, std::memory_order_relaxed);
    }
    return bits;
}

uint32_t GetProcessorCount()
{
    uint32_t n = g_physical.load(std::memory_order_relaxed);
    if (n != 0) return n;
    n = Platform::PhysicalProcessorCount();
    // If both counts are zero, nothing is cached and the next call asks again.
    if (n == 0) n = Platform::LogicalProcessorCount();
    if (n != 0) g_physical.store(n, std::memory_order_relaxed);
    return n;
}

uint64_t GetProcessorFrequency()
{
    return Platform::ProcessorFrequency();
}

uint64_t GetPhysicalMemory()
{
    return Platform::PhysicalMemory();
}

bool GetProcessorInfo(ProcessorInfo* info)
{
    // Null still succeeds; nothing is written.
    if (info == nullptr) return true;
    info->version = 1;
    info->features = GetCpuFeatures();
    info->physicalCount = GetProcessorCount();
    info->logicalCount = LogicalCount();
    return true;
}

char* GetMachineName(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) return buffer;
    if (!Platform::MachineName(buffer, size)) {
        static const char kUnknown[] = "<unknown>";
        // Keeps one byte for the terminator: size 5 gives min(9, 4) = 4, so the buffer holds
        // "<unk".
        std::size_t n = std::min(sizeof kUnknown - 1, size - 1);
        std::memcpy(buffer, kUnknown, n);
        buffer[n] = '\0';
    }
    return buffer;
}

void Startup()
{
    Process::DetectLaunchFunction();
}

void ResetCachesForTesting()
{
    // Three separate stores: a concurrent reader may see only some caches emptied.
    g_features.store(kNotComputed, std::memory_order_relaxed);
    g_physical.store(0, std::memory_order_relaxed);
    g_logical.store(0, std::memory_order_relaxed);
}

}  // namespace Corvalde::System
