/*
 * Builds a fixed-layout record of the machine's host name, network address, processor, memory and
 * volume size, and hashes it into a short identity. GetMachineIdentity asks BuildMachineRecord for
 * the record, which in turn gets the address from GetPrimaryMacAddress and its fallbacks. The
 * whole record is hashed, so a change to any field, such as added memory or a new host name, gives
 * a different identity.
 */
#include "App/MachineIdentity.h"

#include <netinet/ether.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "App/MediaAndVolumes.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/System.h"
#include "Platform/NetInterfaces.h"

namespace Corvalde::Installer {
namespace {

constexpr std::size_t kHostNameSize = 256;
constexpr std::size_t kMacOffset = 256;
constexpr std::size_t kProcessorOffset = 264;
constexpr std::size_t kMemoryOffset = 280;
constexpr std::size_t kVolumeOffset = 288;

// Shifting makes the result independent of the host's byte order: 0x01020304 in 4 bytes is stored
// as 04 03 02 01. The count must not exceed 8, the size of the value.
void PutLittleEndian(uint8_t* at, uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// NUL-terminated within the 256 bytes.
void HostName(char name[kHostNameSize])
{
    // All 256 bytes enter the hash, so those after the name must be zero and not leftover stack
    // data.
    std::memset(name, 0, kHostNameSize);
    // One byte is held back because gethostname may leave a truncated name without its NUL.
    if (::gethostname(name, kHostNameSize - 1) != 0 || name[0] == '\0') {
        std::memset(name, 0, kHostNameSize);
        std::strcpy(name, "<unknown>");
    }
    name[kHostNameSize - 1] = '\0';
}

}  // namespace

void DerivedMacAddress(const char* machineIdPath, const char* hostName, uint8_t out[6])
{
    std::string seed;
    if (machineIdPath != nullptr) {
        std::ifstream in(machineIdPath);
        // A missing or empty file leaves no seed, and the host name takes its place.
        if (!std::getline(in, seed)) seed.clear();
    }
    if (seed.empty() && hostName != nullptr) seed = hostName;
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Compute(digest, seed.data(), seed.size());
    std::memcpy(out, digest, 6);
}

void GetPrimaryMacAddress(uint8_t out[6])
{
    std::memset(out, 0, 6);
    if (Platform::GetPrimaryEthernetAddress(out)) return;
    struct ether_addr address;
    if (::ether_hostton("localhost", &address) == 0) {
        std::memcpy(out, address.ether_addr_octet, 6);
        return;
    }
    char name[kHostNameSize];
    HostName(name);
    DerivedMacAddress("/etc/machine-id", name, out);
}

bool BuildMachineRecord(uint8_t record[kMachineRecordSize])
{
    std::memset(record, 0, kMachineRecordSize);
    char name[kHostNameSize];
    HostName(name);
    std::memcpy(record, name, kHostNameSize);
    GetPrimaryMacAddress(record + kMacOffset);
    System::ProcessorInfo processor{};
    if (!System::GetProcessorInfo(&processor)) return false;
    const uint32_t words[4] = {processor.version, processor.features, processor.physicalCount, processor.logicalCount};
    // The four words fill bytes 264 to 279, ending right where the memory size begins.
    for (std::size_t i = 0; i < 4; ++i) PutLittleEndian(record + kProcessorOffset + 4 * i, words[i], 4);
    PutLittleEndian(record + kMemoryOffset, System::GetPhysicalMemory(), 8);
    PutLittleEndian(record + kVolumeOffset, GetWorkingVolumeSize(), 8);
    return true;
}

bool GetMachineIdentity(uint8_t out[kMachineIdentitySize])
{
    uint8_t record[kMachineRecordSize];
    // On failure out is left untouched, so the caller must check the result before using it.
    if (!BuildMachineRecord(record)) return false;
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Compute(digest, record, sizeof record);
    std::memcpy(out, digest, kMachineIdentitySize);
    return true;
}

}  // namespace Corvalde::Installer
