/*
 * Starts a detached thread that runs a given function inside its own autorelease pool. Function
 * and argument travel in one heap block, owned by the starter until the thread is created and by
 * the new thread afterwards.
 */
#include <cstdint>
#include <new>

#include "App/Installer.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Installer {
namespace {

struct ThreadStart {
    ThreadFunction function;
    void* argument;
};

// The body of every thread the application starts.
uint32_t BeginThread(void* parameter)
{
    ThreadStart* start = static_cast<ThreadStart*>(parameter);
    // Copied out so the block is freed before the function runs, however long that takes.
    const ThreadStart copy = *start;
    delete start;
    Process::AutoreleasePool pool;
    copy.function(copy.argument);
    return 0;
}

}  // namespace

bool Installer::StartDetachedThread(ThreadFunction function, void* argument)
{
    if (function == nullptr) return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{function, argument};
    if (start == nullptr) return false;
    if (Thread::CreateDetached(&BeginThread, start)) return true;
    delete start;
    return false;
}

}  // namespace Corvalde::Installer
