/*
 * Answers questions about the machine: user and host name, a hardware address, free disk space,
 * and whether a file can be made writable by its owner. The name, address and space queries fetch
 * their system call through Pick, which prefers a replacement from the test source and otherwise
 * uses the Real function. ClearLockedFlag calls the system directly and is not affected by that
 * source. Failures become fallback values or false, not exceptions.
 */
#include "MachineFacts.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Corvalde/Sys/File.h"
#include "DownloaderRandom.h"
#include "Platform/NetInterfaces.h"

namespace Corvalde::Downloader {
namespace {

std::atomic<const MachineFactsSource*> testSource{nullptr};

int RealGetLogin(char* buffer, std::size_t size) { return getlogin_r(buffer, size); }
int RealGetHostName(char* buffer, std::size_t size) { return gethostname(buffer, size); }

bool RealPrimaryEthernetAddress(uint8_t out[6]) { return Platform::GetPrimaryEthernetAddress(out); }

int RealEtherHostton(const char* host, struct ether_addr* out) { return ether_hostton(host, out); }
uint64_t RealFreeSpace(const char* folder) { return File::GetFreeSpace(folder); }
bool RealDeviceOf(const char* path, uint64_t& device)
{
    struct stat st;
    if (stat(path, &st) != 0) return false;
    device = st.st_dev;
    return true;
}

// A null member falls back to the real call, so a test source may replace just some of them. The
// source is loaded anew on each use.
template <typename Fn>
Fn Pick(Fn MachineFactsSource::*member, Fn real)
{
    const MachineFactsSource* source = testSource.load();
    if (source != nullptr && source->*member != nullptr) return source->*member;
    return real;
}

}  // namespace

std::string GetUserName()
{
    char name[256];
    if (Pick(&MachineFactsSource::getLogin, &RealGetLogin)(name, sizeof name) != 0 || name[0] == '\0')
        return "<unknown>";
    name[sizeof name - 1] = '\0';
    return name;
}

std::string GetHostName()
{
    char name[256];
    if (Pick(&MachineFactsSource::getHostName, &RealGetHostName)(name, sizeof name) != 0) return "<unknown>";
    // gethostname need not terminate a name that fills the buffer.
    name[sizeof name - 1] = '\0';
    return name;
}

// Tries the platform, then the ethers entry for localhost, then random bytes, and returns which
// one answered. The buffer must hold kMacAddressBufferSize bytes, as both the clearing and the
// random fill cover all of it.
MacAddressSource GetMacAddress(uint8_t* out)
{
    std::memset(out, 0, kMacAddressBufferSize);
    if (Pick(&MachineFactsSource::primaryEthernetAddress, &RealPrimaryEthernetAddress)(out))
        return MacAddressSource::kPlatform;
    struct ether_addr ethers;
    if (Pick(&MachineFactsSource::etherHostton, &RealEtherHostton)("localhost", &ethers) == 0) {
        std::memcpy(out, ethers.ether_addr_octet, 6);
        return MacAddressSource::kEthers;
    }
    RandomBytes(out, kMacAddressBufferSize);
    return MacAddressSource::kRandom;
}

const char* MacAddressSourceName(MacAddressSource source)
{
    switch (source) {
    case MacAddressSource::kPlatform: return "platform";
    case MacAddressSource::kEthers: return "ethers";
    case MacAddressSource::kRandom: break;
    }
    return "random";
}

// Walks up to an existing folder, then measures there. If only /data exists, /data/a/b.bin is cut
// to /data/a and then to /data; a bare b.bin has no slash and becomes the current folder.
uint64_t GetFreeDiskSpace(const char* path)
{
    if (path == nullptr || path[0] == '\0') return 0;
    std::string folder(path);
    for (char& c : folder)
        if (c == '\\') c = '/';
    // The nearest existing folder: a file not created yet reports the
    // volume it will be created on.
    while (!File::IsDirectory(folder.c_str())) {
        const std::size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos) {
            folder.assign(1, '.');
            break;
        }
        // A slash at position 0 is the root itself, so one character is kept; cutting to length 0
        // would leave an empty path.
        folder.resize(slash == 0 ? 1 : slash);
        if (slash == 0) break;
    }
    uint64_t free = Pick(&MachineFactsSource::freeSpace, &RealFreeSpace)(folder.c_str());
    auto deviceOf = Pick(&MachineFactsSource::deviceOf, &RealDeviceOf);
    uint64_t device = 0, rootDevice = 0;
    // A device that cannot be read keeps the reserve: better too little than too much.
    const bool onRoot = !deviceOf(folder.c_str(), device) || !deviceOf("/", rootDevice) || device == rootDevice;
    // The subtraction is unsigned, so a volume with less free than the reserve must give 0 and not
    // wrap to a huge number.
    if (onRoot) free = free > kRootVolumeReserve ? free - kRootVolumeReserve : 0;
    return free;
}

// True means nothing stands in the way of the owner's write bit: it was set already, was added
// here, or the path is no regular file and was left alone.
bool ClearLockedFlag(const char* path)
{
    if (path == nullptr) return false;
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;
    // O_NOFOLLOW: a link planted after the lstat is not followed either.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat opened;
        int flags = 0;
        // The inode and device must match the earlier lstat, so that a file swapped in between is
        // not the one whose mode changes.
        bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
                  opened.st_dev == st.st_dev;
        // An immutable file was locked by an administrator: it stays locked.
        if (ok && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) ok = false;
        // Adds the owner's write bit and keeps the other permissions: 0444 becomes 0644. The mask
        // strips the file type bits from the mode.
        if (ok && (opened.st_mode & S_IWUSR) == 0) ok = fchmod(fd, (opened.st_mode & 07777) | S_IWUSR) == 0;
        close(fd);
        return ok;
    }
    // Not readable by us: change the mode by name without following a link.
    if ((st.st_mode & S_IWUSR) != 0) return true;
    return fchmodat(AT_FDCWD, path, (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0;
}

const char* GetDownloaderLogName() { return "Logs/Downloader.log"; }

// Only the pointer is kept, so the source must outlive its use; null brings the real calls back.
void SetMachineFactsForTesting(const MachineFactsSource* source) { testSource.store(source); }

}  // namespace Corvalde::Downloader
