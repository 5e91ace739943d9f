// The sidecar reader and writer shared by the Finder-information facility
// and the resource-fork layer, so that both keep the same no-follow and
// validation rules.
#include "Platform/Sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Corvalde::Platform::Sidecar {
namespace {

// Goes on after short writes and signal interruptions until all bytes are out. It writes at the
// descriptor's current position, so consecutive calls append.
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

// pread leaves the descriptor's position alone. Reaching the end of the file before size bytes is
// a failure (EIO), so a sidecar cut short while it is read is noticed.
bool ReadAllAt(int fd, uint8_t* data, std::size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Copies length bytes at offset of source to the end of fd.
bool CopyRange(int source, uint64_t offset, uint64_t length, int fd)
{
    // At most 1 MiB is held at a time: 2.5 MiB goes in parts of 1, 1 and 0.5 MiB. A length of 0
    // gives an empty buffer and skips the loop.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(length, 1u << 20)));
    while (length > 0) {
        const std::size_t part = static_cast<std::size_t>(std::min<uint64_t>(length, buffer.size()));
        if (!ReadAllAt(source, buffer.data(), part, offset) || !WriteAll(fd, buffer.data(), part)) return false;
        offset += part;
        length -= part;
    }
    return true;
}

void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

uint32_t Get32(const uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void Put32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

bool PathOf(const char* file, std::string& out)
{
    const std::string path(file != nullptr ? file : "");
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(nameStart);
    // The two added bytes must fit both limits; the path test uses >= because PATH_MAX counts the
    // NUL. A path ending in a separator has an empty name and is refused here.
    if (name.empty() || name == "." || name == ".." || name.size() + 2 > NAME_MAX || path.size() + 2 >= PATH_MAX) {
        errno = EINVAL;
        return false;
    }
    out = path.substr(0, nameStart) + "._" + name;
    return true;
}

bool ParseHeader(const uint8_t* bytes, std::size_t size, uint64_t fileSize, std::vector<Entry>& entries)
{
    entries.clear();
    // Set up front so that every early return below reports EINVAL; success resets it to 0.
    errno = EINVAL;
    if (size < kHeaderSize || fileSize < size) return false;
    if (Get32(bytes) != kMagic || Get32(bytes + 4) != kVersion) return false;
    const uint32_t count = (uint32_t{bytes[24]} << 8) | bytes[25];
    const uint64_t descriptorsEnd = kHeaderSize + uint64_t{count} * kDescriptorSize;
    if (descriptorsEnd > size) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = bytes + kHeaderSize + i * kDescriptorSize;
        const Entry entry{Get32(d), Get32(d + 4), Get32(d + 8)};
        // An entry over the descriptors would let its writes change them.
        if (uint64_t{entry.offset} + entry.length > fileSize) return false;
        if (entry.length != 0 && entry.offset < descriptorsEnd) return false;
        entries.push_back(entry);
    }
    // Only a copy is sorted, since the caller gets the entries in descriptor order. Once ordered
    // by offset, comparing neighbours is enough to find an overlap.
    std::vector<Entry> sorted(entries);
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1].length != 0 && uint64_t{sorted[i - 1].offset} + sorted[i - 1].length > sorted[i].offset)
            return false;
    errno = 0;
    return true;
}

// Reads in two steps, because the size of the descriptor table is known only from the fixed
// header. On success the caller owns the descriptor; each failure after the open closes it first.
int OpenExisting(const std::string& path, int access, std::vector<Entry>& entries, uint64_t& fileSize)
{
    entries.clear();
    const int fd = open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        CloseKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fileSize = static_cast<uint64_t>(st.st_size);
    uint8_t fixed[kHeaderSize];
    if (fileSize < kHeaderSize || !ReadAllAt(fd, fixed, kHeaderSize, 0)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const uint32_t count = (uint32_t{fixed[24]} << 8) | fixed[25];
    // The count is at most 65535, so this never asks for more than 786446 bytes, even before the
    // size is compared with the file's.
    std::vector<uint8_t> header(kHeaderSize + std::size_t{count} * kDescriptorSize);
    std::memcpy(header.data(), fixed, kHeaderSize);
    const bool read = header.size() <= fileSize &&
                      ReadAllAt(fd, header.data() + kHeaderSize, header.size() - kHeaderSize, kHeaderSize);
    if (!read || !ParseHeader(header.data(), header.size(), fileSize, entries)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The pieces carry offsets, not bytes, so they are usable only with the descriptor these entries
// were read from as WriteNew's source.
std::vector<Piece> Keep(const std::vector<Entry>& entries)
{
    std::vector<Piece> pieces;
    for (const Entry& entry : entries) pieces.push_back(Piece{entry.id, nullptr, entry.offset, entry.length});
    return pieces;
}

// Lays out all offsets first, then writes header, padding and data in one forward pass to a
// temporary file. Nothing at path changes before the final rename.
bool WriteNew(const std::string& path, int source, std::vector<Piece> pieces)
{
    std::stable_partition(pieces.begin(), pieces.end(),
                          [](const Piece& piece) { return piece.id != kResourceForkEntry; });
    if (pieces.size() > 0xFFFF) {
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> header(kHeaderSize + pieces.size() * kDescriptorSize, 0);
    Put32(header.data(), kMagic);
    Put32(header.data() + 4, kVersion);
    header[24] = static_cast<uint8_t>(pieces.size() >> 8);
    header[25] = static_cast<uint8_t>(pieces.size());
    uint64_t at = header.size();
    std::vector<uint64_t> offsets;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Example: with two descriptors, a 32-byte entry before the fork starts at 50 and ends at
        // 82; the fork's offset is then rounded up to 4096.
        if (pieces[i].id == kResourceForkEntry) at = (at + kForkAlignment - 1) / kForkAlignment * kForkAlignment;
        offsets.push_back(at);
        // Offsets and lengths are 32-bit fields; checking the end in 64 bits here keeps the casts
        // below from truncating.
        if (at + pieces[i].length > UINT32_MAX) {
            errno = EFBIG;
            return false;
        }
        uint8_t* d = header.data() + kHeaderSize + i * kDescriptorSize;
        Put32(d, pieces[i].id);
        Put32(d + 4, static_cast<uint32_t>(at));
        Put32(d + 8, pieces[i].length);
        at += pieces[i].length;
    }
    // The temporary name is in the same folder, so rename stays within one file system. mkstemp
    // needs a writable, terminated array, as it fills in the X's.
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    // umask can be read only by setting it, hence the second call. mkstemp makes the file 0600;
    // with a umask of 022 it becomes 0644.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, header.data(), header.size());
    uint64_t written = header.size();
    for (std::size_t i = 0; ok && i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // Fills the alignment gap with zeros; in the example above, 4096 - 82 = 4014 bytes.
        if (offsets[i] > written) {
            const std::vector<uint8_t> padding(static_cast<std::size_t>(offsets[i] - written), 0);
            ok = WriteAll(fd, padding.data(), padding.size());
            if (!ok) break;
        }
        written = offsets[i] + piece.length;
        ok = piece.data != nullptr ? WriteAll(fd, piece.data, piece.length)
                                   : source >= 0 && CopyRange(source, piece.sourceOffset, piece.length, fd);
        if (!ok && errno == 0) errno = EIO;
    }
    // Saved before close and unlink, which may overwrite the errno of the first failure.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // rename replaces the name itself, never what a link there points to.
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) unlink(name.data());
    errno = saved;
    return ok;
}

bool ReadEntry(const char* file, uint32_t id, std::vector<uint8_t>& out, bool& found)
{
    out.clear();
    found = false;
    std::string sidecar;
    if (!PathOf(file, sidecar)) return false;
    std::vector<Entry> entries;
    uint64_t size = 0;
    const int fd = OpenExisting(sidecar, O_RDONLY, entries, size);
    // No sidecar is a normal answer: true with found still false. Other errors, such as a refused
    // header, return false.
    if (fd < 0) return errno == ENOENT;
    bool ok = true;
    for (const Entry& entry : entries) {
        if (entry.id != id) continue;
        out.resize(entry.length);
        ok = ReadAllAt(fd, out.data(), out.size(), entry.offset);
        found = ok;
        break;
    }
    CloseKeepingErrno(fd);
    return ok;
}

bool WriteEntry(const char* file, uint32_t id, const uint8_t* data, uint32_t length)
{
    std::string sidecar;
    if (!PathOf(file, sidecar)) return false;
    std::vector<Entry> entries;
    uint64_t size = 0;
    const int fd = OpenExisting(sidecar, O_RDWR, entries, size);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        return WriteNew(sidecar, -1, {Piece{id, data, 0, length}});
    }
    for (const Entry& entry : entries) {
        if (entry.id != id || entry.length != length) continue;
        // In place: only this entry's bytes change.
        bool ok = pwrite(fd, data, length, entry.offset) == static_cast<ssize_t>(length);
        // A short write sets no errno, and ParseHeader left it at 0, so it is given one here.
        if (!ok && errno == 0) errno = EIO;
        const int saved = errno;
        if (close(fd) != 0 && ok) return false;
        errno = saved;
        return ok;
    }
    // Every old entry with this id is left out, so duplicates end as one.
    std::vector<Piece> pieces{Piece{id, data, 0, length}};
    for (const Entry& entry : entries)
        if (entry.id != id) pieces.push_back(Piece{entry.id, nullptr, entry.offset, entry.length});
    // fd must stay open until WriteNew returns, since the kept entries are copied from it.
    const bool ok = WriteNew(sidecar, fd, pieces);
    CloseKeepingErrno(fd);
    return ok;
}

}  // namespace Corvalde::Platform::Sidecar
