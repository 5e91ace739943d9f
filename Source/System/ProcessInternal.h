// Shared by the process sources; not part of the public interface.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Process {

// The bundle location of a program: the nearest ancestor folder of the
// executable that holds Contents/Info.plist, else the executable itself.
std::string BundleLocationOf(const std::string& executable);
// A running process whose bundle location holds path (already in "/" form).
bool FindRunningApplication(const char* path, int32_t& pid);
// Selects how launch arguments travel; run by the system start-up.
void DetectLaunchFunction();

}  // namespace Corvalde::Process
