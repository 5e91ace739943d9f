/*
 * Tells whether a path belongs to a program that is running, and collects this process's launch
 * arguments. For the first, the path is brought to "/" form and compared with the bundle location
 * of each listed process until one holds it. For the second, the process's own arguments come
 * first, and lines of a text handed over under the parent's process id may follow.
 */
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Process.h"
#include "Platform/Bundle.h"
#include "Platform/ProcessTable.h"
#include "ProcessInternal.h"

namespace Corvalde::Process {
namespace {

// True when path is bundle or lies inside it.
bool IsWithin(const char* path, const std::string& bundle)
{
    // Case is ignored. The character after the prefix must end a path component, so
    // "/Apps/Foo.app" holds "/Apps/Foo.app/x" but not "/Apps/Foo.apple".
    const std::size_t n = bundle.size();
    if (n == 0 || std::strlen(path) < n || strncasecmp(path, bundle.c_str(), n) != 0) return false;
    return path[n] == '\0' || path[n] == '/';
}

}  // namespace

std::string BundleLocationOf(const std::string& executable)
{
    // The bundle is the executable or one of its ancestors: never longer.
    std::string bundle(executable.size() + 1, '\0');
    if (!Platform::FindBundle(executable.c_str(), bundle.data(), bundle.size())) return executable;
    bundle.resize(std::strlen(bundle.c_str()));
    return bundle;
}

bool FindRunningApplication(const char* path, int32_t& pid)
{
    std::vector<int32_t> pids;
    if (path == nullptr || !Platform::ListProcessIds(pids)) return false;
    std::string exe;
    for (int32_t candidate : pids) {
        // Processes we may not inspect, and those that ended meanwhile, are skipped.
        if (!Platform::ReadExecutablePath(candidate, exe) || exe.empty() || exe[0] != '/') continue;
        if (IsWithin(path, BundleLocationOf(exe))) {
            pid = candidate;
            return true;
        }
    }
    return false;
}

bool IsWithinRunningApplication(const char* path)
{
    AutoreleasePool pool;
    if (path == nullptr) return false;
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    int32_t pid = 0;
    return FindRunningApplication(converted.c_str(), pid);
}

bool GetArguments(ArgumentList& out)
{
    AutoreleasePool pool;
    std::vector<std::string> arguments;
    if (!Platform::ReadOwnArguments(arguments)) return false;
    for (const std::string& a : arguments)
        if (a.compare(0, 5, "-psn_") != 0) out.emplace_back(a.c_str(), a.size());
    // With a launch function present, the handover text is not read.
    if (HasLaunchFunction()) return true;
    const STL::String text = ReadHandoverText(static_cast<int32_t>(getppid()));
    std::size_t start = 0;
    // One argument per line; empty lines are dropped, so "a\n\nb" adds a and b. A last line
    // without a line break still counts.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == STL::String::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

ArgumentList GetArguments()
{
    ArgumentList list;
    GetArguments(list);
    return list;
}

}  // namespace Corvalde::Process
