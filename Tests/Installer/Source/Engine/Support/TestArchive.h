// Small archives for tests, built from {name: bytes}. Names are archive
// names ('\' separators); an empty map gives an archive with no files.
#pragma once

#include <map>
#include <string>

namespace Corvalde::Installer::Testing {

using ArchiveContents = std::map<std::string, std::string>;

// Writes the archive at path; false when it could not be built.
bool BuildTestArchive(const std::string& path, const ArchiveContents& files);

}  // namespace Corvalde::Installer::Testing
