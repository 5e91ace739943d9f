// Running a function on the program's main thread.
//
// The core has no event loop of its own: until the application installs the
// runner of its main loop, RunOnMainThread calls the function directly on
// the calling thread.
#pragma once

namespace Corvalde::Platform {

using MainThreadFunction = void (*)(void* argument);
// Must call function(argument) exactly once, on the main thread, now or later.
using MainThreadRunner = void (*)(MainThreadFunction function, void* argument);

// Null restores the direct call. Returns the previous runner (null for the
// direct call).
MainThreadRunner SetMainThreadRunner(MainThreadRunner runner);
void RunOnMainThread(MainThreadFunction function, void* argument);

}  // namespace Corvalde::Platform
