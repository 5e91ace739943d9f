// POSIX permission checks, and the install folder's check at completion.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

// Permission classes: each is its execute bit; read is class × 4 and write
// class × 2.
inline constexpr uint32_t kPermissionOwner = 0100;
inline constexpr uint32_t kPermissionGroup = 010;
inline constexpr uint32_t kPermissionOthers = 01;
// Rights: 1 read, 4 execute, 2 or 8 write; any other value asks nothing.
inline constexpr uint32_t kRightRead = 1;
inline constexpr uint32_t kRightWrite = 2;
inline constexpr uint32_t kRightExecute = 4;
inline constexpr uint32_t kRightWriteAlternate = 8;

// Whether the mode of path (a final link followed) grants rights to the
// class. A path whose mode cannot be read counts as permitted, so that a
// caller goes on and meets the real error itself.
bool CheckPosixPermissions(const char* path, uint32_t rights, uint32_t permissionClass);

}  // namespace Corvalde::Installer
