// The machine facts that go into the peer id, the free disk space of a
// download's folder, the "locked" state of a data file and the name of the
// downloader log. Failures show only in the results ("<unknown>", 0, false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ether_addr;

namespace Corvalde::Downloader {

// The login name; "<unknown>" without a controlling terminal.
std::string GetUserName();
// At most 255 bytes; "<unknown>" when gethostname fails.
std::string GetHostName();

enum class MacAddressSource { kPlatform, kEthers, kRandom };
constexpr std::size_t kMacAddressBufferSize = 12;
// The primary Ethernet address in the first 6 bytes of out (12 bytes); else
// the address /etc/ethers gives "localhost"; else 12 random bytes.
MacAddressSource GetMacAddress(uint8_t* out);
const char* MacAddressSourceName(MacAddressSource source);

// Free bytes for the user on the volume of path, or of its nearest existing
// folder when it does not exist yet; on the root volume 50 MiB are kept in
// reserve. 0 when nothing can be read.
uint64_t GetFreeDiskSpace(const char* path);
constexpr uint64_t kRootVolumeReserve = 52428800;

// Makes a data file writable for its owner again. False for a missing path,
// a symbolic link (never followed), an immutable file or a failed change.
bool ClearLockedFlag(const char* path);

const char* GetDownloaderLogName();

// The system calls behind the functions above; a null member keeps the
// real call. Tests only.
struct MachineFactsSource {
    int (*getLogin)(char* buffer, std::size_t size);
    int (*getHostName)(char* buffer, std::size_t size);
    bool (*primaryEthernetAddress)(uint8_t out[6]);
    int (*etherHostton)(const char* host, struct ether_addr* out);
    // Free bytes of an existing folder.
    uint64_t (*freeSpace)(const char* folder);
    // The device number of an existing path; false when it cannot be read.
    bool (*deviceOf)(const char* path, uint64_t& device);
};
void SetMachineFactsForTesting(const MachineFactsSource* source);

}  // namespace Corvalde::Downloader
