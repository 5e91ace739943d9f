// Sections of Mach-O executables: thin (32- or 64-bit, either byte order)
// or universal. Messages go to standard error, as the readers' only
// report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvalde/Sys/File.h"

namespace Corvalde::Version {

// The largest section ReadMachOSection reads; a component description is a
// few hundred bytes.
constexpr uint32_t kMaximumSectionRead = 4u << 20;

// The file offset and size of section (in segment) of the slice used: in a
// universal file the last 32-bit Intel slice, else the first. Names compare
// on their first 16 bytes, so "CORVALDECOMPONENT" matches the stored
// "CORVALDECOMPONEN". A file whose counts, sizes or offsets do not fit it
// answers false with "Malformed Mach-O file".
bool FindMachOSection(File::Handle file, const char* segment, const char* section, uint64_t& offset,
                      uint32_t& size);
// Appends the section's text, up to its first zero byte, to out.
bool ReadMachOSection(std::string& out, File::Handle file, const char* segment, const char* section);
// The same on a file image held in memory.
bool ReadMachOSection(std::string& out, const void* data, std::size_t size, const char* segment,
                      const char* section);

}  // namespace Corvalde::Version
