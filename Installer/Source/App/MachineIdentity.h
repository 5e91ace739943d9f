// A 16-byte identity of this machine that stays the same from run to run:
// the first 16 bytes of the SHA-1 of a 296-byte machine record.
//
// Record (cleared, then filled; integers little-endian):
//   0   256  host name, NUL-terminated; "<unknown>" when it cannot be read
//   256   6  primary Ethernet address
//   262   2  zero
//   264  16  processor record {1, features, physical count, logical count}
//   280   8  installed memory in bytes
//   288   8  total bytes of the working volume
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Installer {

inline constexpr std::size_t kMachineRecordSize = 296;
inline constexpr std::size_t kMachineIdentitySize = 16;

// In this order: the lowest-ifindex Ethernet interface other than lo with
// a non-zero address; the ethers database's address of "localhost"; six
// bytes of the SHA-1 of /etc/machine-id, else of the host name. Never
// random, so a machine without a network card keeps its identity.
void GetPrimaryMacAddress(uint8_t out[6]);
// The last step alone: the SHA-1 of the first line of the file at
// machineIdPath, else of hostName.
void DerivedMacAddress(const char* machineIdPath, const char* hostName, uint8_t out[6]);

// False, with the record cleared, when the processor query fails; it cannot
// on Linux, so an identity is always made.
bool BuildMachineRecord(uint8_t record[kMachineRecordSize]);
bool GetMachineIdentity(uint8_t out[kMachineIdentitySize]);

}  // namespace Corvalde::Installer
