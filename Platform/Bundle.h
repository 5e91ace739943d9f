// Where the application bundle lies.
//
// In this order: the environment variable CORVALDE_BUNDLE_PATH when it is
// set and not empty (tests and the developer tool); else the nearest
// ancestor folder of the executable's real path that holds
// "Contents/Info.plist"; else the executable itself.
#pragma once

#include <cstddef>

namespace Corvalde::Platform {

inline constexpr const char* kBundlePathVariable = "CORVALDE_BUNDLE_PATH";

// The real path of the running executable (/proc/self/exe). False when it
// cannot be read or does not fit.
bool GetExecutablePath(char* buffer, std::size_t size);

// The bundle of an executable at executablePath: its nearest ancestor
// folder holding "Contents/Info.plist", else the path itself. False when
// the result does not fit.
bool FindBundle(const char* executablePath, char* buffer, std::size_t size);

// The bundle path of the running process, as above. False (nothing usable
// in buffer) when it cannot be found or does not fit.
bool GetBundlePath(char* buffer, std::size_t size);

}  // namespace Corvalde::Platform
