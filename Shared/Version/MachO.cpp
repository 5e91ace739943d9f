// The Mach-O section reader, on the published record layouts (declared
// here with fixed-width fields; no platform header is used):
// 1. A universal file's last 32-bit Intel slice is read, else its first.
// 2. Every count, size and offset the file gives is checked against the
//    file before it is used: the architecture table, each load command
//    (at least 8 bytes, a multiple of 4, inside the commands area and the
//    slice), the command count against that area, a segment's sections
//    against its command, the slice and the section against the file. A
//    file that breaks one answers false with "Malformed Mach-O file".
// 3. A section is read only up to kMaximumSectionRead bytes, into memory
//    that is asked for without stopping the process when it is refused.
#include "Version/MachO.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace Corvalde::Version {
namespace {

// Starts a 32-bit slice. The load commands follow directly after its 28 bytes and fill sizeofcmds
// bytes.
struct mach_header {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
};
// The 64-bit form only adds reserved at the end, which moves the first load command to byte 32.
struct mach_header_64 {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};
// The common start of every load command. cmdsize counts the whole command, these 8 bytes
// included, so it is also the step to the next one.
struct load_command {
    uint32_t cmd;
    uint32_t cmdsize;
};
// Followed in the file by nsects section records, all inside cmdsize: two sections make 56 + 2 *
// 68 = 192 bytes.
struct segment_command {
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint32_t vmaddr;
    uint32_t vmsize;
    uint32_t fileoff;
    uint32_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};
struct segment_command_64 {
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};
// offset counts from the start of the slice, not of the universal file.
struct section {
    char sectname[16];
    char segname[16];
    uint32_t addr;
    uint32_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
};
// Only addr and size widen to 64 bits; offset stays 32 bits wide, as in the smaller record.
struct section_64 {
    char sectname[16];
    char segname[16];
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
};
// This record and the fat_arch entries after it are stored big-endian, whatever the byte order of
// the slices.
struct fat_header {
    uint32_t magic;
    uint32_t nfat_arch;
};
struct fat_arch {
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t offset;
    uint32_t size;
    uint32_t align;
};
// Records are filled straight from file bytes, so padding added by a compiler would shift every
// later field. These checks stop the build instead.
static_assert(sizeof(mach_header) == 28 && sizeof(mach_header_64) == 32 && sizeof(load_command) == 8);
static_assert(sizeof(segment_command) == 56 && sizeof(segment_command_64) == 72);
static_assert(sizeof(section) == 68 && sizeof(section_64) == 80);
static_assert(sizeof(fat_header) == 8 && sizeof(fat_arch) == 20);

constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kMagic32 = 0xFEEDFACE;
// The 32-bit magic as it appears when the slice has the opposite byte order to the host; kCigam64
// is the same for 64 bits.
constexpr uint32_t kCigam32 = 0xCEFAEDFE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCigam64 = 0xCFFAEDFE;
constexpr uint32_t kSegmentCommand = 0x1;
constexpr uint32_t kSegmentCommand64 = 0x19;
constexpr int32_t kCpuTypeI386 = 7;

uint32_t Swapped(uint32_t value, bool swap) { return swap ? __builtin_bswap32(value) : value; }
uint64_t Swapped(uint64_t value, bool swap) { return swap ? __builtin_bswap64(value) : value; }
// Goes through the unsigned overload, so the bytes of a negative value are exchanged without
// signed arithmetic.
int32_t Swapped(int32_t value, bool swap) { return static_cast<int32_t>(Swapped(static_cast<uint32_t>(value), swap)); }

// Swaps unconditionally, which gives the host value on a little-endian machine.
uint32_t BigEndian(uint32_t value) { return __builtin_bswap32(value); }

void Message(const char* text) { std::fputs(text, stderr); }

// Returns false so that a failed check can report and leave in one statement.
bool Malformed()
{
    Message("Malformed Mach-O file\n");
    return false;
}

// Where the bytes come from: an open file or an image in memory.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // False unless all count bytes were read.
    virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t count) const = 0;
};

// Borrows the handle and never closes it. The size is taken once, at construction; if that fails
// it stays 0 and every non-empty read is refused.
class FileSource : public Source {
public:
    explicit FileSource(File::Handle file) : file_(file)
    {
        File::FileInfo info{};
        if (File::GetFileInfo(file, info)) size_ = info.size;
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count) const override
    {
        // The offset is compared first so that size_ - offset cannot wrap. With size 100, offset
        // 90 and count 20, 20 > 10 refuses the read. The last test keeps the cast to int64_t from
        // turning negative.
        if (offset > size_ || count > size_ - offset || offset > uint64_t(INT64_MAX)) return false;
        uint32_t read = count;
        // A short read counts as a failure, since callers use the whole record.
        return File::ReadAt(file_, buffer, static_cast<int64_t>(offset), read, 0) && read == count;
    }

private:
    File::Handle file_;
    uint64_t size_ = 0;
};

// Keeps only the pointer, so the image has to outlive this object.
class MemorySource : public Source {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count) const override
    {
        if (offset > size_ || count > size_ - offset) return false;
        // An empty image may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (count != 0) std::memcpy(buffer, data_ + offset, count);
        return true;
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

// offset is relative to the slice while the parsers run; FindSection makes it a file offset before
// returning.
struct Found {
    uint64_t offset = 0;
    uint32_t size = 0;
};

template <class Record>
bool Read(const Source& source, uint64_t offset, Record& record)
{
    // The record arrives in file byte order; each caller swaps the fields it uses.
    return source.ReadAt(offset, &record, sizeof record);
}

// A stored name that fills all 16 bytes has no terminator, so the comparison has to stop there by
// itself.
bool SameName(const char* stored, const char* wanted) { return std::strncmp(stored, wanted, 16) == 0; }

// One segment command of either width, whatever the header's width.
template <class Segment, class Section>
class SegmentParserTemplate {
public:
    // True when the command was read (found tells whether it held the
    // section); false when the file is damaged.
    static bool Parse(const Source& source, const char* segment, const char* sectionName, Found& out, bool& found,
                      uint64_t commandOffset, const load_command& command, uint64_t slice, bool swap)
    {
        found = false;
        // Must come before the subtraction below, which would wrap for a command shorter than its
        // own record.
        if (command.cmdsize < sizeof(Segment)) return Malformed();
        Segment header{};
        if (!Read(source, commandOffset, header)) {
            Message("Unable to read segment header\n");
            return false;
        }
        if (!SameName(header.segname, segment)) return true;
        // Widened to 64 bits so that the largest count times the record size cannot overflow and
        // slip past the check.
        const uint64_t count = Swapped(header.nsects, swap);
        if (count * sizeof(Section) > command.cmdsize - sizeof(Segment)) return Malformed();
        for (uint64_t i = 0; i < count; ++i) {
            Section entry{};
            if (!Read(source, commandOffset + sizeof(Segment) + i * sizeof(Section), entry)) {
                Message("Unable to read section header\n");
                return false;
            }
            // The section record repeats its segment's name, and both names have to match.
            if (!SameName(entry.sectname, sectionName) || !SameName(entry.segname, segment)) continue;
            const uint64_t offset = Swapped(entry.offset, swap);
            const uint32_t size = static_cast<uint32_t>(Swapped(entry.size, swap));
            // slice and offset both come from 32-bit fields, so their 64-bit sum cannot wrap. With
            // slice 4096, offset 1000 and size 200 in a file of 5200 bytes, only 104 bytes remain
            // and the file is refused.
            if (slice + offset > source.Size() || size > source.Size() - (slice + offset)) return Malformed();
            out.offset = offset;
            out.size = size;
            found = true;
            return true;
        }
        return true;
    }
};

template <class Header>
class HeaderParserTemplate {
public:
    static bool Parse(const Source& source, const char* segment, const char* section, Found& out, bool swap,
                      uint64_t slice, uint64_t sliceEnd)
    {
        Header header{};
        if (!Read(source, slice, header)) {
            Message("Unable to read Mach header\n");
            return false;
        }
        const uint32_t count = Swapped(header.ncmds, swap);
        const uint64_t first = slice + sizeof(Header);
        const uint64_t end = first + Swapped(header.sizeofcmds, swap);
        // Bounds the loop before it starts: a commands area of 100 bytes can hold at most 12
        // commands of 8 bytes.
        if (end > sliceEnd || count > Swapped(header.sizeofcmds, swap) / sizeof(load_command)) return Malformed();
        uint64_t at = first;
        for (uint32_t i = 0; i < count; ++i) {
            load_command command{};
            // at never passes end, because each step was checked against end - at; this test makes
            // sure that a whole command head is still left.
            if (at + sizeof command > end) return Malformed();
            if (!Read(source, at, command)) {
                Message("Unable to read command header\n");
                return false;
            }
            // Swapped in place, so the segment parsers get this command in host order, while the
            // segment record they read themselves is still in file order.
            command.cmd = Swapped(command.cmd, swap);
            command.cmdsize = Swapped(command.cmdsize, swap);
            // A size of 0 would leave the loop on the same command, and one beyond the area would
            // lead the next read outside it.
            if (command.cmdsize < sizeof command || command.cmdsize % 4 != 0 || command.cmdsize > end - at)
                return Malformed();
            bool found = false;
            // The top bit is dropped before the comparison, so 0x80000019 is taken as 0x19.
            const uint32_t type = command.cmd & 0x7FFFFFFFu;
            bool ok = true;
            if (type == kSegmentCommand)
                ok = SegmentParserTemplate<segment_command, struct section>::Parse(source, segment, section, out,
                                                                                   found, at, command, slice, swap);
            else if (type == kSegmentCommand64)
                ok = SegmentParserTemplate<segment_command_64, section_64>::Parse(source, segment, section, out,
                                                                                  found, at, command, slice, swap);
            if (!ok) return false;
            // The first matching section wins; later segments of the same name are not looked at.
            if (found) return true;
            at += command.cmdsize;
        }
        std::fprintf(stderr, "Couldn't find requested segment/section %s/%s\n", segment, section);
        return false;
    }
};

// Picks the slice, then lets its magic choose the header parser. out is meaningful only when the
// result is true.
bool FindSection(const Source& source, const char* segment, const char* section, Found& out)
{
    uint32_t magic = 0;
    if (!Read(source, 0, magic)) {
        Message("Unable to read Mach magic value\n");
        return false;
    }
    // For a thin file the slice is the whole file.
    uint64_t slice = 0;
    uint64_t sliceEnd = source.Size();
    if (BigEndian(magic) == kFatMagic) {
        fat_header header{};
        if (!Read(source, 0, header)) {
            Message("Unable to read universal binary header\n");
            return false;
        }
        // Held in 64 bits so that the table size below cannot wrap. A file of 48 bytes has room
        // for (48 - 8) / 20 = 2 entries.
        const uint64_t count = BigEndian(header.nfat_arch);
        if (count == 0) {
            Message("Universal binary has no architectures\n");
            return false;
        }
        if (sizeof header + count * sizeof(fat_arch) > source.Size()) return Malformed();
        fat_arch chosen{};
        fat_arch intel{};
        bool hasIntel = false;
        for (uint64_t i = 0; i < count; ++i) {
            fat_arch arch{};
            if (!Read(source, sizeof header + i * sizeof arch, arch)) {
                Message("Unable to read fat architecture headers\n");
                return false;
            }
            if (i == 0) chosen = arch;
            // There is no early exit, so a later match replaces an earlier one. The comparison is
            // on the swapped value, but the entry is kept in file order.
            if (Swapped(arch.cputype, true) == kCpuTypeI386) {
                intel = arch;
                hasIntel = true;
            }
        }
        if (hasIntel) chosen = intel;
        slice = BigEndian(chosen.offset);
        sliceEnd = slice + BigEndian(chosen.size);
        // An offset equal to the file size is refused too, since no header could start there.
        if (slice >= source.Size() || sliceEnd > source.Size()) return Malformed();
    }
    // For a universal file this replaces the outer magic with the slice's own; a thin file gives
    // the same value again.
    if (!Read(source, slice, magic)) {
        Message("Unable to read Mach magic\n");
        return false;
    }
    bool ok = false;
    // The value as read in host order tells both the header's width and whether its fields need
    // swapping.
    switch (magic) {
        case kMagic32:
            ok = HeaderParserTemplate<mach_header>::Parse(source, segment, section, out, false, slice, sliceEnd);
            break;
        case kCigam32:
            ok = HeaderParserTemplate<mach_header>::Parse(source, segment, section, out, true, slice, sliceEnd);
            break;
        case kMagic64:
            ok = HeaderParserTemplate<mach_header_64>::Parse(source, segment, section, out, false, slice, sliceEnd);
            break;
        case kCigam64:
            ok = HeaderParserTemplate<mach_header_64>::Parse(source, segment, section, out, true, slice, sliceEnd);
            break;
        default:
            // Anything else, such as a universal header nested in a slice, fails without a
            // message.
            return false;
    }
    if (!ok) return false;
    out.offset += slice;
    return true;
}

bool ReadSection(std::string& out, const Source& source, const char* segment, const char* section)
{
    Found found;
    if (!FindSection(source, segment, section, found)) return false;
    // A longer section is cut, not refused: one of 5 MiB gives its first 4 MiB. The cap also keeps
    // count + 1 from overflowing.
    const uint32_t count = std::min(found.size, kMaximumSectionRead);
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[count + 1]);
    if (bytes == nullptr) return false;
    // out is appended to only after this read, so a failure leaves it as it was.
    if (!source.ReadAt(found.offset, bytes.get(), count)) return false;
    // Trailing zeros pad the section; the text ends at its first zero.
    out.append(bytes.get(), strnlen(bytes.get(), count));
    return true;
}

}  // namespace

// offset and size are written only on success. The size is the section's own and is not limited by
// kMaximumSectionRead.
bool FindMachOSection(File::Handle file, const char* segment, const char* section, uint64_t& offset, uint32_t& size)
{
    Found found;
    if (!FindSection(FileSource(file), segment, section, found)) return false;
    offset = found.offset;
    size = found.size;
    return true;
}

bool ReadMachOSection(std::string& out, File::Handle file, const char* segment, const char* section)
{
    return ReadSection(out, FileSource(file), segment, section);
}

// data must point to at least size readable bytes for the length of the call.
bool ReadMachOSection(std::string& out, const void* data, std::size_t size, const char* segment, const char* section)
{
    return ReadSection(out, MemorySource(data, size), segment, section);
}

}  // namespace Corvalde::Version
