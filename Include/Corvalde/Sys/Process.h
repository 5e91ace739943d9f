// The running process: where its application bundle lies.
#pragma once

#include <cstddef>

namespace Corvalde::Process {

// The application bundle's path. False with an empty text when there is
// none, the path does not fit (it is never cut) or the buffer is null or
// of size 0.
bool GetBundlePath(char* buffer, std::size_t size);
// The folder that holds the bundle, with its trailing "/": the text of the
// bundle path up to and including its last "/". False when GetBundlePath
// fails.
bool GetBundleDirectory(char* buffer, std::size_t size);

}  // namespace Corvalde::Process
