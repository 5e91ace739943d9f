// Product B keeps its data in numbered folders "Versions/Base<N>"; the
// newest one that holds what a blueprint needs is the one used.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Version {

// A filter answers whether the base folder (its full path) holds what is
// wanted; argument is the filter's own.
using BaseFolderFilter = bool (*)(const std::string& folder, const std::string& argument);

bool HoldsGameArchive(const std::string& folder, const std::string& unused);  // patch.VT2Archive
bool HoldsLocaleArchive(const std::string& folder, const std::string& locale);  // patch-<locale>.VT2Archive
bool HoldsEntry(const std::string& folder, const std::string& name);  // any file or folder name

// The version folders are "Test/Versions" then "Versions" for the test
// layout (kind 2), else "Versions". In the first of them below product B's
// install folder that has a folder "Base<N>" (any letter case; "Base" alone
// is 0) which the filter accepts, the largest such N wins: out becomes the
// version folder joined with "Base<N>", relative to the install folder.
// False, out empty, when none has one.
bool FindLatestBaseFolder(int32_t kind, std::string& out, BaseFolderFilter filter, const std::string& argument);

// The number of a base folder name, matched as "^Base(\d+)*$" ignoring
// case: the last digit group, 0 without digits. False for another name or
// a number beyond 32 bits.
bool ParseBaseFolderName(const std::string& name, int32_t& number);

}  // namespace Corvalde::Version
