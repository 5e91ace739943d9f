/*
 * Answers questions about the machine by way of a table of function pointers: a public call
 * fetches the current table and runs one entry of it, either the built-in reader or a replacement
 * installed by a test. The built-in readers ask the compiler's CPU checks, the scheduler, sysconf
 * and text files, whose paths first pass through one helper that puts the test root in front. The
 * shared state is two atomic pointers, and no result is stored here, so a later call reads the
 * machine again.
 */
#include "Platform/SystemInfo.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace Corvalde::Platform {
namespace {

std::atomic<const SystemInfoSource*> g_source{nullptr};
std::atomic<const char*> g_root{nullptr};

// Trailing slashes of the root go because path brings its own: "/tmp/t/" with "/proc/cpuinfo"
// gives "/tmp/t/proc/cpuinfo". A root of "/" shrinks to nothing and leaves the path as it was.
std::string Rooted(const char* path)
{
    const char* root = g_root.load(std::memory_order_acquire);
    if (root == nullptr || root[0] == '\0') return path;
    std::string s = root;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + path;
}

bool ReadFirstLine(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in) return false;
    return static_cast<bool>(std::getline(in, out));
}

// Parsing stops at the first character that is no digit, so text after the number is ignored. When
// no digits were found, end stays at the start of the line and the read fails, even though out has
// been overwritten.
bool ReadNumber(const std::string& path, unsigned long long& out)
{
    std::string line;
    if (!ReadFirstLine(path, line)) return false;
    char* end = nullptr;
    out = std::strtoull(line.c_str(), &end, 10);
    return end != line.c_str();
}

// The init call makes the checks valid even when this runs before the program's constructors. The
// SSE4 bit stands for SSE4.1 here; SSE4.2 is not asked for.
uint32_t SystemCpuFeatures()
{
    __builtin_cpu_init();
    uint32_t bits = 0;
    if (__builtin_cpu_supports("mmx")) bits |= kCpuMMX;
    if (__builtin_cpu_supports("sse")) bits |= kCpuSSE;
    if (__builtin_cpu_supports("sse2")) bits |= kCpuSSE2;
    if (__builtin_cpu_supports("sse3")) bits |= kCpuSSE3;
    if (__builtin_cpu_supports("sse4.1")) bits |= kCpuSSE4;
    return bits;
}

bool AffinityMask(cpu_set_t& set)
{
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0;
}

// Counts the processors the calling thread may run on, not those installed: bound to 2 of 8, it
// gives 2. The count of online processors is used only when the mask cannot be read, and 1 when
// that fails too.
uint32_t SystemLogicalProcessors()
{
    cpu_set_t set;
    if (AffinityMask(set)) return static_cast<uint32_t>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// Core numbers repeat from package to package, so the pair is what identifies a core. Four
// processors reading (0,0), (0,0), (0,1), (0,1) make 2 cores. One unreadable processor makes the
// whole answer 0 rather than a count that is too low.
uint32_t SystemPhysicalProcessors()
{
    cpu_set_t set;
    if (!AffinityMask(set)) return 0;
    std::set<std::pair<unsigned long long, unsigned long long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        std::string base = Rooted("/sys/devices/system/cpu/cpu") + std::to_string(cpu) + "/topology/";
        unsigned long long package = 0, core = 0;
        if (!ReadNumber(base + "physical_package_id", package) || !ReadNumber(base + "core_id", core)) return 0;
        cores.emplace(package, core);
    }
    return static_cast<uint32_t>(cores.size());
}

uint64_t SystemProcessorFrequency()
{
    unsigned long long khz = 0;
    // The kernel gives this value in kHz, hence the factor of 1000.
    if (ReadNumber(Rooted("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), khz) && khz > 0)
        return static_cast<uint64_t>(khz) * 1000;
    std::ifstream in(Rooted("/proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "cpu MHz") != 0) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
        // Converts MHz to Hz; adding 0.5 rounds to the nearest Hz where the cast alone would cut.
        // "cpu MHz : 2400.000" gives 2400000000.
        if (mhz > 0) return static_cast<uint64_t>(mhz * 1e6 + 0.5);
    }
    return 0;
}

uint64_t SystemPhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Both factors are widened first, so the product does not overflow where long has 32 bits.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

// The value of an environment-style assignment: quotes removed, backslash
// escapes resolved.
std::string Unquote(const std::string& value)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Only the kind of quote that opened a section closes it, so the apostrophe in "Ann's PC"
        // survives double quotes. Inside single quotes a backslash is plain text, and one at the
        // very end of the value is kept.
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// The size must be at least 1, or size - 1 would wrap around; SystemMachineName checks this
// beforehand. "Workshop" in a buffer of 5 becomes "Work".
void CopyCut(const std::string& text, char* buffer, std::size_t size)
{
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

bool SystemMachineName(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) return false;
    std::ifstream in(Rooted("/etc/machine-info"));
    std::string line;
    while (std::getline(in, line)) {
        static const char kKey[] = "PRETTY_HOSTNAME=";
        if (line.compare(0, sizeof kKey - 1, kKey) != 0) continue;
        std::string name = Unquote(line.substr(sizeof kKey - 1));
        if (!name.empty()) {
            CopyCut(name, buffer, size);
            return true;
        }
    }
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // A host name that was cut to fit may come back without its NUL.
        host[sizeof host - 1] = '\0';
        if (host[0] != '\0') {
            CopyCut(host, buffer, size);
            return true;
        }
    }
    return false;
}

const SystemInfoSource kSystemSource = {SystemCpuFeatures,  SystemLogicalProcessors, SystemPhysicalProcessors,
                                        SystemProcessorFrequency, SystemPhysicalMemory, SystemMachineName};

// The acquire load pairs with the release store of the setter, so a source filled in before its
// installation is seen complete.
const SystemInfoSource& Source()
{
    const SystemInfoSource* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? *s : kSystemSource;
}

}  // namespace

uint32_t CpuFeatures() { return Source().cpuFeatures(); }
uint32_t LogicalProcessorCount() { return Source().logicalProcessors(); }
uint32_t PhysicalProcessorCount() { return Source().physicalProcessors(); }
uint64_t ProcessorFrequency() { return Source().processorFrequency(); }
uint64_t PhysicalMemory() { return Source().physicalMemory(); }
bool MachineName(char* buffer, std::size_t size) { return Source().machineName(buffer, size); }

void SetSystemInfoForTesting(const SystemInfoSource* source)
{
    g_source.store(source, std::memory_order_release);
}

void SetSystemRootForTesting(const char* root)
{
    g_root.store(root, std::memory_order_release);
}

}  // namespace Corvalde::Platform
