// The 32-byte Finder-information record of a file: file type (bytes 0-3),
// creator (4-7) and Finder flags (8-9), all big-endian.
//
// The record lives in the extended attribute "user.com.apple.FinderInfo".
// Where the file system refuses user attributes it lives in entry 9 of the
// AppleDouble sidecar "._NAME" beside the file, which the POSIX file layer
// moves, copies and deletes with its file. A file without a record reads as
// 32 zero bytes. Failures return false with errno set.
#pragma once

#include <array>
#include <cstdint>

namespace Corvalde::Platform {

using FinderInfoRecord = std::array<uint8_t, 32>;

constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
constexpr uint32_t kAppleDoubleFinderInfoEntry = 9;

// True when something exists at path (the last component not followed).
bool FinderInfoPathExists(const char* path);
bool ReadFinderInfo(const char* path, FinderInfoRecord& out);
bool WriteFinderInfo(const char* path, const FinderInfoRecord& record);

// Tests only: with false, every file behaves as on a file system that
// refuses user attributes, so the sidecar is used.
void SetFinderInfoAttributesForTesting(bool enabled);

}  // namespace Corvalde::Platform
