// Error records of the manifest code (module 20). Private to the library.
#pragma once

#include <string>

namespace Corvalde::Streaming::Manifests {

// Pushes text (a format with at most one %s for detail) on the chain.
void Report(const char* text, const std::string& detail = std::string());
// The folder of a size-0 item, made when it is not there yet.
void MakeFolder(const std::string& absolute);

}  // namespace Corvalde::Streaming::Manifests
