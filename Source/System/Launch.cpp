// Launching other applications.
//
// 1. A path names a bundle folder (Contents/Info.plist names the program in
//    Contents/MacOS/) or an executable file; nothing else is launched.
// 2. The program starts through posix_spawn with [program, pieces of the
//    argument text] and the inherited environment, never through a shell.
// 3. Every child gets a detached watcher thread that reaps it and then runs
//    the termination callback, if any, through RunOnMainThread.
// 4. Where arguments cannot be passed directly (forced in tests), they go
//    into the hand-over file instead, and the reuse flag is not used.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Thread.h"
#include "Platform/MainThread.h"
#include "Platform/PropertyList.h"
#include "Platform/Spawn.h"
#include "ProcessInternal.h"

namespace Corvalde::Process {
namespace {

// Linux passes arguments to a spawned program directly.
std::atomic<bool> g_launchFunction{true};

struct Watch {
    int32_t pid;
    bool ownChild;
    TerminationCallback callback;
    void* argument;
};

uint32_t WatchEntry(void* parameter)
{
    Watch* watch = static_cast<Watch*>(parameter);
    Platform::WaitForExit(watch->pid, watch->ownChild);
    if (watch->callback != nullptr) Platform::RunOnMainThread(watch->callback, watch->argument);
    Memory::Free(watch);
    return 0;
}

bool StartWatch(int32_t pid, bool ownChild, TerminationCallback callback, void* argument)
{
    void* block = Memory::AllocateUnchecked(sizeof(Watch));
    if (block == nullptr) return false;
    Watch* watch = new (block) Watch{pid, ownChild, callback, argument};
    if (Thread::CreateDetached(WatchEntry, watch, "Corvalde Launch Watcher")) return true;
    Memory::Free(watch);
    return false;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program that path stands for; false when it names neither a bundle
// nor an executable file.
bool ResolveProgram(const std::string& path, std::string& program)
{
    if (IsDirectory(path)) {
        std::string base = path;
        if (base.back() != '/') base += '/';
        std::string name;
        if (!Platform::ReadStringValue(base + "Contents/Info.plist", "CFBundleExecutable", name)) return false;
        // The name is a file of Contents/MacOS, never a path out of it.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
        program = base + "Contents/MacOS/" + name;
        return IsExecutableFile(program);
    }
    program = path;
    return IsExecutableFile(program);
}

void SplitArguments(const char* text, std::vector<std::string>& out)
{
    if (text == nullptr) return;
    const char* p = text;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != '\n') ++end;
        if (end != p) out.emplace_back(p, end);
        p = *end == '\n' ? end + 1 : end;
    }
}

}  // namespace

bool HasLaunchFunction()
{
    return g_launchFunction.load(std::memory_order_relaxed);
}

void SetLaunchFunctionForTesting(bool present)
{
    g_launchFunction.store(present, std::memory_order_relaxed);
}

void DetectLaunchFunction()
{
    // posix_spawn passes the arguments itself, so the hand-over file stays unused.
    g_launchFunction.store(true, std::memory_order_relaxed);
}

bool LaunchApplication(const char* path, const char* arguments, TerminationCallback callback, void* argument,
                       bool reuse)
{
    AutoreleasePool pool;
    if (path == nullptr || path[0] == '\0') return false;
    std::string converted = path;
    for (char& c : converted)
        if (c == '\\') c = '/';
    std::string program;
    if (!ResolveProgram(converted, program)) return false;

    std::vector<std::string> argv{program};
    if (HasLaunchFunction()) {
        int32_t running = 0;
        // Running programs are known by their real paths.
        char* real = reuse ? realpath(converted.c_str(), nullptr) : nullptr;
        const bool found = real != nullptr && FindRunningApplication(real, running);
        std::free(real);
        if (found) {
            // Follow the running instance; a failed watch only loses the callback.
            if (callback != nullptr) StartWatch(running, false, callback, argument);
            return true;
        }
        SplitArguments(arguments, argv);
    } else {
        // The key is the bundle's real path, as the launched side looks it up.
        char* real = realpath(converted.c_str(), nullptr);
        if (real == nullptr) return false;
        bool written = SetHandoverArguments(real, arguments);
        std::free(real);
        if (!written) return false;
    }

    int32_t pid = 0;
    int error = 0;
    if (!Platform::Spawn(program, argv, pid, error)) return false;
    // Without a watcher the child would stay a zombie: wait here instead.
    if (!StartWatch(pid, true, callback, argument)) {
        Platform::WaitForExit(pid, true);
        if (callback != nullptr) Platform::RunOnMainThread(callback, argument);
    }
    return true;
}

bool Launch(const char* path, TerminationCallback callback, void* argument, bool reuse)
{
    return LaunchApplication(path, nullptr, callback, argument, reuse);
}

}  // namespace Corvalde::Process
