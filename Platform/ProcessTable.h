// The running processes and this process's own arguments, as /proc shows
// them. Tests point the table at a fake /proc tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Platform {

// Every numeric entry of /proc; false when /proc cannot be listed.
bool ListProcessIds(std::vector<int32_t>& out);
// The target of /proc/PID/exe; false when the link cannot be read (another
// user's process, a kernel thread, a process that has gone).
bool ReadExecutablePath(int32_t pid, std::string& out);
// Parent pid and one-letter state ('R', 'S', 'Z', ...) from /proc/PID/stat.
bool ReadProcessState(int32_t pid, int32_t& parent, char& state);
// The NUL-separated entries of /proc/self/cmdline, in order.
bool ReadOwnArguments(std::vector<std::string>& out);

// Folder that stands for "/" when /proc is read; null restores the real one.
// The text must outlive its installation.
void SetProcRootForTesting(const char* root);

}  // namespace Corvalde::Platform
