/*
 * Passes a function to the installed runner, or calls it directly when none is set.
 */
#include "Platform/MainThread.h"

#include <atomic>

namespace Corvalde::Platform {
namespace {

std::atomic<MainThreadRunner> g_runner{nullptr};

}  // namespace

MainThreadRunner SetMainThreadRunner(MainThreadRunner runner)
{
    return g_runner.exchange(runner, std::memory_order_acq_rel);
}

void RunOnMainThread(MainThreadFunction function, void* argument)
{
    if (function == nullptr) return;
    // One load serves test and call, so a concurrent reset cannot yield null.
    if (MainThreadRunner runner = g_runner.load(std::memory_order_acquire)) {
        runner(function, argument);
        return;
    }
    function(argument);
}

}  // namespace Corvalde::Platform
