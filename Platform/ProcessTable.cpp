/*
 * Reads process facts from text files and links below a proc folder whose root sits in an atomic
 * pointer. Each call opens what it needs and keeps nothing, so a pid from the listing may be gone
 * by the time its path or state is read; those readers then return false.
 */
#include "Platform/ProcessTable.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Corvalde::Platform {
namespace {

std::atomic<const char*> g_root{nullptr};

std::string ProcPath(const std::string& tail)
{
    const char* root = g_root.load(std::memory_order_acquire);
    std::string s = root != nullptr ? root : "";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + "/proc/" + tail;
}

bool ParsePid(const char* name, int32_t& pid)
{
    // strtol would accept leading blanks, signs and zeros; the first-digit test keeps such names
    // out, along with "self".
    if (name[0] < '1' || name[0] > '9') return false;
    char* end = nullptr;
    long v = std::strtol(name, &end, 10);
    if (*end != '\0' || v <= 0 || v > INT32_MAX) return false;
    pid = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool ListProcessIds(std::vector<int32_t>& out)
{
    out.clear();
    DIR* dir = opendir(ProcPath("").c_str());
    if (dir == nullptr) return false;
    while (dirent* e = readdir(dir)) {
        int32_t pid = 0;
        if (ParsePid(e->d_name, pid)) out.push_back(pid);
    }
    closedir(dir);
    return true;
}

bool ReadExecutablePath(int32_t pid, std::string& out)
{
    std::string link = ProcPath(std::to_string(pid) + "/exe");
    // Grow until the whole target fits: readlink cuts silently.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // A completely filled buffer may hold a cut path, so only a shorter result counts. The
        // size doubles from 256 and the search gives up once 1 MiB is filled.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            out.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buffer.size() >= (1u << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

bool ReadProcessState(int32_t pid, int32_t& parent, char& state)
{
    std::ifstream in(ProcPath(std::to_string(pid) + "/stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold ") ".
    std::size_t close = text.rfind(')');
    // For "42 (sh) S 1" the last parenthesis is at 6, the state at 8, and the parent is parsed
    // from 9. The test ensures that index 9 exists.
    if (close == std::string::npos || close + 4 > text.size()) return false;
    state = text[close + 2];
    char* end = nullptr;
    long p = std::strtol(text.c_str() + close + 3, &end, 10);
    if (end == text.c_str() + close + 3) return false;
    parent = static_cast<int32_t>(p);
    return true;
}

bool ReadOwnArguments(std::vector<std::string>& out)
{
    out.clear();
    std::ifstream in(ProcPath("self/cmdline"), std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        // A last entry without its NUL still counts. Empty arguments are kept: "a", NUL, NUL, "b",
        // NUL gives "a", "" and "b", with no extra entry for the final NUL.
        if (end == std::string::npos) end = text.size();
        out.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return true;
}

void SetProcRootForTesting(const char* root)
{
    g_root.store(root, std::memory_order_release);
}

}  // namespace Corvalde::Platform
