// The running process and other programs: where the application bundle
// lies, launching applications with arguments, this process's own
// arguments, and whether a path lies inside a running application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Process {

// The application bundle's path. False with an empty text when there is
// none, the path does not fit (it is never cut) or the buffer is null or
// of size 0.
bool GetBundlePath(char* buffer, std::size_t size);
// The folder that holds the bundle, with its trailing "/": the text of the
// bundle path up to and including its last "/". False when GetBundlePath
// fails.
bool GetBundleDirectory(char* buffer, std::size_t size);

// A scope for code that calls the platform's object libraries from plain
// threads. Linux has no autorelease pools, so the scope holds nothing.
class AutoreleasePool {
public:
    AutoreleasePool() {}
    ~AutoreleasePool() {}
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

using ArgumentList = std::vector<STL::String>;
// Called once the launched process has ended, through
// Platform::RunOnMainThread.
using TerminationCallback = void (*)(void* argument);

// Appends this process's arguments, program name first, without any that
// begin with "-psn_"; then, only when arguments cannot be passed directly,
// the non-empty lines that the launcher handed over for our bundle.
bool GetArguments(ArgumentList& out);
// The same, as a returned list (empty when the arguments cannot be read).
ArgumentList GetArguments();

// Starts the application at path: a bundle folder (the program named by
// CFBundleExecutable of Contents/Info.plist, in Contents/MacOS/) or an
// executable file; either separator may be used. The argument text is split
// at "\n" into separate arguments (empty pieces dropped); no shell is ever
// involved. With reuse set, an application already running from that
// bundle is not started again and the callback follows the running one.
// Every child is reaped. True when the program was started (or reused).
bool LaunchApplication(const char* path, const char* arguments, TerminationCallback callback, void* argument,
                       bool reuse);
bool Launch(const char* path, TerminationCallback callback, void* argument, bool reuse);

// True when path (either separator) is the bundle location of a running
// process or lies inside it, compared without regard to case; the bundle
// path must be followed by the end of the text or "/".
bool IsWithinRunningApplication(const char* path);

// Whether the system passes launch arguments directly (always, on Linux).
// Without it the launcher hands them over in a property-list file.
bool HasLaunchFunction();
// Forces the hand-over path (present = false) in tests.
void SetLaunchFunctionForTesting(bool present);

// The hand-over file. Its path for the launcher with the given pid, in the
// private per-user temporary folder; false when that folder is unusable or
// the path does not fit.
bool GetHandoverPath(int32_t launcherPid, STL::String& out);
// The launching side: sets (non-empty text) or removes (empty or null text)
// the entry of bundleKey and rewrites this process's hand-over file when
// it changed. False when the file could not be written.
bool SetHandoverArguments(const char* bundleKey, const char* text);
// The launched side: the text that the process launcherPid stored for our
// bundle (its path, then its real path); empty when there is none or when
// the file is not a regular file of ours that only we may write.
STL::String ReadHandoverText(int32_t launcherPid);

}  // namespace Corvalde::Process
