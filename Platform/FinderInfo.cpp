// Finder information in an extended attribute, or in an AppleDouble
// (version 2) sidecar where the file system has no user attributes.
//
// Sidecar layout, big-endian: magic 0x00051607, version 0x00020000, 16
// filler bytes, a 16-bit entry count, then per entry a 12-byte descriptor
// (32-bit id, offset, length) followed by the entry data. A new sidecar
// holds entry 9 alone; an existing one is updated in place when it already
// has entry 9, otherwise rebuilt with entry 9 added and its other entries
// kept. A sidecar that is not AppleDouble is never overwritten.
#include "Platform/FinderInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Corvalde::Platform {
namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr std::size_t kHeaderSize = 26;
constexpr std::size_t kDescriptorSize = 12;
// A sidecar is small (Finder info, a resource fork): refuse absurd ones.
constexpr off_t kMaxSidecarSize = 256 * 1024 * 1024;

std::atomic<bool> attributesEnabled{true};

uint32_t Get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void Put32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

bool IsRefusal(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

bool SidecarPath(const char* path, std::string& out)
{
    const std::string file(path);
    const std::size_t slash = file.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = file.substr(nameStart);
    if (name.empty() || name == "." || name == ".." || name.size() + 2 > NAME_MAX ||
        file.size() + 2 >= PATH_MAX) {
        errno = EINVAL;
        return false;
    }
    out = file.substr(0, nameStart) + "._" + name;
    return true;
}

struct Entry {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
};

// Parses a sidecar's descriptors; false (EINVAL) when it is not a sound
// AppleDouble file.
bool ParseSidecar(const std::vector<uint8_t>& bytes, std::vector<Entry>& entries)
{
    errno = EINVAL;
    if (bytes.size() < kHeaderSize) return false;
    if (Get32(bytes.data()) != kAppleDoubleMagic || Get32(bytes.data() + 4) != kAppleDoubleVersion) return false;
    const uint32_t count = (uint32_t{bytes[24]} << 8) | bytes[25];
    if (kHeaderSize + std::size_t{count} * kDescriptorSize > bytes.size()) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = bytes.data() + kHeaderSize + i * kDescriptorSize;
        const Entry entry{Get32(d), Get32(d + 4), Get32(d + 8)};
        if (uint64_t{entry.offset} + entry.length > bytes.size()) return false;
        entries.push_back(entry);
    }
    errno = 0;
    return true;
}

// The whole sidecar; false with errno ENOENT when there is none.
bool ReadSidecar(const std::string& path, std::vector<uint8_t>& bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_size > kMaxSidecarSize)) {
        errno = EINVAL;
        ok = false;
    }
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                ok = false;
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool WriteAll(int fd, const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the new sidecar beside the old one and moves it into place, so a
// failed write never leaves a half-written sidecar.
bool ReplaceSidecar(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, bytes.data(), bytes.size());
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) unlink(name.data());
    errno = saved;
    return ok;
}

std::vector<uint8_t> BuildSidecar(const std::vector<uint8_t>& old, const std::vector<Entry>& entries,
                                  const FinderInfoRecord& record)
{
    const std::size_t count = entries.size() + 1;
    std::vector<uint8_t> out(kHeaderSize + count * kDescriptorSize, 0);
    Put32(out.data(), kAppleDoubleMagic);
    Put32(out.data() + 4, kAppleDoubleVersion);
    out[24] = static_cast<uint8_t>(count >> 8);
    out[25] = static_cast<uint8_t>(count);
    // Finder info first, as the desktop platform writes it; then the kept
    // entries in their order.
    auto append = [&out](std::size_t slot, uint32_t id, const uint8_t* data, uint32_t length) {
        uint8_t* d = out.data() + kHeaderSize + slot * kDescriptorSize;
        Put32(d, id);
        Put32(d + 4, static_cast<uint32_t>(out.size()));
        Put32(d + 8, length);
        out.insert(out.end(), data, data + length);
    };
    append(0, kAppleDoubleFinderInfoEntry, record.data(), static_cast<uint32_t>(record.size()));
    for (std::size_t i = 0; i < entries.size(); ++i)
        append(i + 1, entries[i].id, old.data() + entries[i].offset, entries[i].length);
    return out;
}

bool ReadFromSidecar(const char* path, FinderInfoRecord& out)
{
    out.fill(0);
    std::string sidecar;
    if (!SidecarPath(path, sidecar)) return false;
    std::vector<uint8_t> bytes;
    if (!ReadSidecar(sidecar, bytes)) {
        if (errno == ENOENT) return true;
        return false;
    }
    std::vector<Entry> entries;
    if (!ParseSidecar(bytes, entries)) return false;
    for (const Entry& entry : entries) {
        if (entry.id != kAppleDoubleFinderInfoEntry) continue;
        std::memcpy(out.data(), bytes.data() + entry.offset, std::min<std::size_t>(entry.length, out.size()));
        break;
    }
    return true;
}

bool WriteToSidecar(const char* path, const FinderInfoRecord& record)
{
    std::string sidecar;
    if (!SidecarPath(path, sidecar)) return false;
    std::vector<uint8_t> bytes;
    std::vector<Entry> entries;
    if (!ReadSidecar(sidecar, bytes)) {
        if (errno != ENOENT) return false;
        bytes.clear();
    } else if (!ParseSidecar(bytes, entries)) {
        return false;
    }
    for (const Entry& entry : entries) {
        if (entry.id != kAppleDoubleFinderInfoEntry || entry.length < record.size()) continue;
        // In place: only these 32 bytes change.
        const int fd = open(sidecar.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = pwrite(fd, record.data(), record.size(), entry.offset) == static_cast<ssize_t>(record.size());
        if (!ok && errno == 0) errno = EIO;
        const int saved = errno;
        if (close(fd) != 0 && ok) return false;
        errno = saved;
        return ok;
    }
    std::vector<Entry> kept;
    for (const Entry& entry : entries)
        if (entry.id != kAppleDoubleFinderInfoEntry) kept.push_back(entry);
    return ReplaceSidecar(sidecar, BuildSidecar(bytes, kept, record));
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
