// Finder information in an extended attribute, or in entry 9 of the
// sidecar (Platform/Sidecar) where the file system has no user attributes.
// A new sidecar holds entry 9 alone; an existing one keeps its other
// entries. A sidecar that is not sound AppleDouble is never overwritten.
#include "Platform/FinderInfo.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Sidecar.h"

namespace Corvalde::Platform {
namespace {

std::atomic<bool> attributesEnabled{true};

bool IsRefusal(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

bool ReadFromSidecar(const char* path, FinderInfoRecord& out)
{
    out.fill(0);
    std::vector<uint8_t> bytes;
    bool found = false;
    if (!Sidecar::ReadEntry(path, kAppleDoubleFinderInfoEntry, bytes, found)) return false;
    if (found) std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(bytes.size(), out.size()));
    return true;
}

bool WriteToSidecar(const char* path, const FinderInfoRecord& record)
{
    return Sidecar::WriteEntry(path, kAppleDoubleFinderInfoEntry, record.data(),
                               static_cast<uint32_t>(record.size()));
}

}  // namespace

bool FinderInfoPathExists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool ReadFinderInfo(const char* path, FinderInfoRecord& out)
{
    out.fill(0);
    if (attributesEnabled.load()) {
        uint8_t value[64];
        const ssize_t n = getxattr(path, kFinderInfoAttribute, value, sizeof value);
        if (n >= 0) {
            std::memcpy(out.data(), value, std::min<std::size_t>(static_cast<std::size_t>(n), out.size()));
            return true;
        }
        if (errno == ENODATA) return true;
        if (errno == ERANGE) {
            // Longer than the record: its first 32 bytes are the record.
            std::vector<uint8_t> big(65536);
            const ssize_t m = getxattr(path, kFinderInfoAttribute, big.data(), big.size());
            if (m < 0) return false;
            std::memcpy(out.data(), big.data(), std::min<std::size_t>(static_cast<std::size_t>(m), out.size()));
            return true;
        }
        if (!IsRefusal(errno)) return false;
    }
    return ReadFromSidecar(path, out);
}

bool WriteFinderInfo(const char* path, const FinderInfoRecord& record)
{
    if (attributesEnabled.load()) {
        if (setxattr(path, kFinderInfoAttribute, record.data(), record.size(), 0) == 0) return true;
        if (!IsRefusal(errno)) return false;
    }
    return WriteToSidecar(path, record);
}

void SetFinderInfoAttributesForTesting(bool enabled) { attributesEnabled.store(enabled); }

}  // namespace Corvalde::Platform
