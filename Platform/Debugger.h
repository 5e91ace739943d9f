// Debugger break: stops in an attached debugger, and only then.
#pragma once

namespace Corvalde::Platform {

// True when a tracer is attached (TracerPid in /proc/self/status is not 0).
bool IsDebuggerAttached();

// Raises SIGTRAP when a debugger is attached; otherwise does nothing, so that
// an untraced process goes on to abort with SIGABRT.
void BreakIfDebugged();

}  // namespace Corvalde::Platform
