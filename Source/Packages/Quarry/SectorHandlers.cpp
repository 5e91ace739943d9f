// Reading archived files: raw files and sectored files.
//
// 1. A raw file's stored bytes are the file; reads go to the source unit at
//    base + position.
// 2. A sectored file starts with its offset table (n + 2 words, enciphered
//    with file key - 1). Its first read loads and checks the table: offsets
//    rise strictly, stay inside the stored size, and no sector is stored
//    longer than it decodes. The last rule is what keeps the direct read
//    inside the caller's buffer, so a table that breaks it is refused.
// 3. Sector checksums come from the block between offsets n and n + 1 when
//    offset 0 leaves room for the extra word.
// 4. A read aligned to sectors (or ending at the file end) decodes straight
//    into the caller's buffer: the stored bytes are read into its tail and
//    decoded front to back. Partial sectors go through a one-sector buffer
//    that remembers which sector it holds.
//    A single unit's size, and the length of a sector over 1 MiB, is checked
//    against its stored bytes first (SectorSizeFits), so neither buffer is
//    sized from a claim alone.
// 5. Every failure is offered to the unit's error handler first; a repair
//    handler lets reads go on past bad sectors.
#include "Quarry/SectorHandlers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "FileErrorHandler.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"
#include "Quarry/SComp.h"

namespace System_Quarry {

using Corvalde::Quarry::QpkErrorHandler;

namespace {

QpkErrorHandler* ErrorHandlerOf(IOUnit* unit) { return unit != nullptr ? unit->errorHandler : nullptr; }

bool Ask(IOUnit* unit, bool (*question)(QpkErrorHandler*, IOUnit*))
{
    QpkErrorHandler* handler = ErrorHandlerOf(unit);
    return handler != nullptr && question(handler, unit);
}

constexpr uint32_t kSectoredMask = 0x0000FF00;
constexpr uint32_t kCipherMask = 0x000F0000;
constexpr uint32_t kKeyAdjusted = 0x00020000;
constexpr uint32_t kSingleUnit = 0x01000000;
constexpr uint32_t kCompressed = 0x00000200;
// Sectors longer than this (from a large sector size in the header) are
// checked against their stored bytes before they are decoded, as a single
// unit always is; shorter ones cost no more than a sector buffer.
constexpr uint32_t kCheckedSectorLength = 1u << 20;

}  // namespace

// ---------------------------------------------------------------------------
// IOHandler

// The unit shows its source's core file (the streaming layer's preload reads
// it); the handler's reference keeps that file open.
IOHandler::IOHandler(IOUnit* unit, IOUnit* source, uint64_t base) : unit_(unit), base_(base)
{
    SetSource(source, base);
}

IOHandler::~IOHandler()
{
    unit_->file = nullptr;
    IOUnitAssign(&source_, nullptr);
}

void IOHandler::SetSource(IOUnit* source, uint64_t base)
{
    IOUnitAssign(&source_, source);
    base_ = base;
    unit_->file = source_ != nullptr ? source_->file : nullptr;
}

uint32_t IOHandler::Clip(uint32_t count, uint64_t position, uint64_t size)
{
    if (position >= size) return 0;
    const uint64_t left = size - position;
    return left < count ? uint32_t(left) : count;
}

bool IOHandler::ReadSource(void* buffer, uint64_t position, uint32_t count)
{
    if (source_ == nullptr) return false;
    if (count == 0) return true;
    uint64_t at = 0;
    if (__builtin_add_overflow(base_, position, &at)) return false;
    uint32_t read = 0;
    return IOUnitForwardRead(source_->stack, source_, buffer, at, count, &read) && read == count;
}

bool IOHandler::Read(void* buffer, uint64_t position, uint32_t count) { return ReadSource(buffer, position, count); }
bool IOHandler::FirstRead(void* buffer, uint64_t position, uint32_t count) { return Read(buffer, position, count); }

bool IOHandler::Write(const void* buffer, uint64_t position, uint32_t count)
{
    if (source_ == nullptr) return false;
    return IOUnitForwardWrite(source_->stack, source_, buffer, base_ + position, count);
}

bool IOHandler::Flush() { return true; }
uint32_t IOHandler::ClipCount(uint32_t count, uint64_t position) { return Clip(count, position, unit_->record.fileSize); }
void IOHandler::ReloadBase() { base_ = unit_->record.position; }
bool IOHandler::Grow() { return true; }
bool IOHandler::ReadRaw(void*, uint64_t, uint32_t) { return false; }
bool IOHandler::WriteRaw(const void*, uint64_t, uint32_t) { return false; }

// ---------------------------------------------------------------------------
// Raw files

bool QuarryReadHandler::Read(void* buffer, uint64_t position, uint32_t count)
{
    return ReadRaw(buffer, position, count);
}
bool QuarryReadHandler::FirstRead(void* buffer, uint64_t position, uint32_t count)
{
    return Read(buffer, position, count);
}
bool QuarryReadHandler::Write(const void*, uint64_t, uint32_t) { return false; }
uint32_t QuarryReadHandler::ClipCount(uint32_t count, uint64_t position)
{
    return Clip(count, position, unit_->record.storedSize);
}

bool QuarryReadHandler::ReadRaw(void* buffer, uint64_t position, uint32_t count)
{
    if (ReadSource(buffer, position, count)) return true;
    QpkErrorHandler* handler = ErrorHandlerOf(unit_);
    return handler != nullptr && handler->OnRawReadError(unit_, buffer, position, count);
}

// ---------------------------------------------------------------------------
// Sectored files

SectorReadHandler::SectorReadHandler(IOUnit* unit, IOUnit* source, uint64_t base, uint32_t sectorSize,
                                     uint64_t archiveStart)
    : IOHandler(unit, source, base), sectorSize_(sectorSize)
{
    const BlockRecord& r = unit->record;
    if (r.flags & kCipherMask) {
        enciphered_ = true;
        fileKey_ = Corvalde::Quarry::FileKeyOfName(unit->name != nullptr ? unit->name : "");
        if (r.flags & kKeyAdjusted) {
            const uint64_t relative = r.position - archiveStart;
            fileKey_ = (fileKey_ + uint32_t(relative)) ^ uint32_t(r.fileSize);
        }
    }
    decompressor_ = (r.flags & kSectoredMask) == kCompressed ? Decompressor::SComp : Decompressor::Implode;
    if (r.flags & kSingleUnit) {
        // One sector holding the whole file; its size must fit the sector
        // size word, and it can never be stored longer than it decodes.
        if (r.fileSize > UINT32_MAX || r.storedSize > r.fileSize || r.storedSize > UINT32_MAX ||
            !TryResize(offsets_, 2)) {
            damaged_ = true;
            return;
        }
        sectorSize_ = uint32_t(r.fileSize);
        sectorCount_ = 1;
        offsets_[0] = 0;
        offsets_[1] = uint32_t(r.storedSize);
        tableLoaded_ = true;
    } else if (sectorSize_ == 0) {
        damaged_ = true;
    }
}

uint32_t SectorReadHandler::ClipCount(uint32_t count, uint64_t position)
{
    return Clip(count, position, unit_->record.fileSize);
}

bool SectorReadHandler::ReadRaw(void* buffer, uint64_t position, uint32_t count)
{
    return ReadSource(buffer, position, count);
}

bool SectorReadHandler::Write(const void*, uint64_t, uint32_t) { return false; }

uint32_t SectorReadHandler::SectorLength(uint32_t sector) const
{
    if (sector + 1 < sectorCount_) return sectorSize_;
    const uint64_t rest = unit_->record.fileSize - uint64_t(sector) * sectorSize_;
    return uint32_t(rest);
}

bool SectorReadHandler::LoadOffsetTable()
{
    ++counters_.tableLoads;
    const BlockRecord& r = unit_->record;
    const uint64_t n = (r.fileSize + sectorSize_ - 1) / sectorSize_;
    // The table lies inside the file's stored bytes.
    if (n == 0 || n > UINT32_MAX - 2 || 4 * (n + 1) > r.storedSize) return false;
    if (!TryResize(offsets_, std::size_t(n + 2))) {
        Corvalde::Quarry::SetLastError(Corvalde::Quarry::QFILE_ERROR_FILE_INVALID);
        return false;
    }
    std::fill(offsets_.begin(), offsets_.end(), 0u);
    // The last word only matters with checksums; a file too short for it
    // has none.
    const uint32_t bytes = uint32_t(std::min<uint64_t>(4 * (n + 2), r.storedSize));
    if (!ReadRaw(offsets_.data(), 0, bytes) &&
        !Ask(unit_, [](QpkErrorHandler* h, IOUnit* u) { return h->OnOffsetTableError(u); }))
        return false;
    if (enciphered_) Corvalde::Quarry::DecipherBytes(offsets_.data(), bytes, fileKey_ - 1);
    sectorCount_ = uint32_t(n);
    const bool bounded = r.storedSize <= UINT32_MAX;
    for (uint32_t i = 1; i <= sectorCount_; ++i) {
        if (offsets_[i] <= offsets_[i - 1]) return false;
        if (bounded && offsets_[i] > r.storedSize) return false;
        if (offsets_[i] - offsets_[i - 1] > SectorLength(i - 1)) return false;
    }
    if (!LoadChecksumTable()) return false;
    tableLoaded_ = true;
    return true;
}

bool SectorReadHandler::LoadChecksumTable()
{
    const uint64_t n = sectorCount_;
    const uint32_t first = offsets_[n];
    const uint32_t end = offsets_[n + 1];
    if (int64_t(offsets_[0]) - int64_t(4 * n + 4) < 4 || end <= first) return true;
    auto refuse = [this] {
        return Ask(unit_, [](QpkErrorHandler* h, IOUnit* u) { return h->OnChecksumTableError(u); });
    };
    const uint32_t length = end - first;
    if (length > 4 * n || (unit_->record.storedSize <= UINT32_MAX && end > unit_->record.storedSize))
        return refuse();
    if (!TryResize(checksums_, std::size_t(n))) return refuse();
    uint8_t* words = reinterpret_cast<uint8_t*>(checksums_.data());
    if (!ReadRaw(words, first, length)) {
        checksums_.clear();
        return refuse();
    }
    uint32_t produced = uint32_t(4 * n);
    if (!System_SComp::Decompress(words, produced, words, length) || produced != 4 * n) {
        checksums_.clear();
        return refuse();
    }
    checking_ = true;
    return true;
}

bool SectorReadHandler::DecodeSector(uint8_t* out, uint8_t* stored, uint32_t storedLength, uint32_t expected,
                                     uint32_t sector)
{
    if (enciphered_) Corvalde::Quarry::DecipherBytes(stored, storedLength, fileKey_ + sector);
    if (checking_ && sector < checksums_.size() && checksums_[sector] != 0) {
        uint32_t sum = Corvalde::Hash::Adler32(stored, storedLength, 0);
        if (sum == 0) sum = 0xFFFFFFFF;
        if (sum != checksums_[sector]) return false;
    }
    uint32_t produced = expected;
    if (decompressor_ == Decompressor::SComp)
        return System_SComp::Decompress(out, produced, stored, storedLength) && produced == expected;
    if (storedLength == expected) {
        if (out != stored) Corvalde::Memory::Copy(out, stored, storedLength);
        return true;
    }
    // The decoder reads and writes as it goes, so it never works in place.
    Corvalde::Util::Buffer<4096> input;
    input.Allocate(storedLength);
    std::memcpy(input.data, stored, storedLength);
    return System_SComp::ImplodeDecompress(out, produced, input.data, storedLength) && produced == expected;
}

bool SectorReadHandler::DirectRead(uint8_t* out, uint32_t first, uint32_t last)
{
    if (!LongSectorsFit(first, last)) return false;
    firstDirect_ = first;
    lastDirect_ = last;
    const uint32_t stored = offsets_[last + 1] - offsets_[first];
    const uint64_t decoded = uint64_t(last - first) * sectorSize_ + SectorLength(last);
    // The table checks make every sector stored no longer than it decodes.
    const uint64_t slack = decoded - stored;
    uint8_t* tail = out + slack;
    if (!ReadRaw(tail, offsets_[first], stored)) {
        QpkErrorHandler* handler = ErrorHandlerOf(unit_);
        if (handler == nullptr || !handler->OnRawReadError(unit_, tail, offsets_[first], stored)) return false;
    }
    for (uint32_t i = first; i <= last; ++i) {
        ++counters_.directSectors;
        uint8_t* input = tail + (offsets_[i] - offsets_[first]);
        if (!DecodeSector(out + uint64_t(i - first) * sectorSize_, input, offsets_[i + 1] - offsets_[i],
                          SectorLength(i), i)) {
            QpkErrorHandler* handler = ErrorHandlerOf(unit_);
            if (handler == nullptr || !handler->OnSectorError(i)) return false;
        }
    }
    return true;
}

bool SectorReadHandler::SectorSizeFits(uint32_t sector, uint32_t expected)
{
    const uint32_t begin = offsets_[sector];
    const uint32_t stored = offsets_[sector + 1] - begin;
    // The stored bytes lie in the container, even a sector kept as it is:
    // its buffer is made before it is read.
    QFileHandle container{source_};
    const int64_t end = source_ != nullptr ? IOUnitGetSize(&container) : -1;
    if (end < 0 || base_ > uint64_t(end) || offsets_[sector + 1] > uint64_t(end) - base_) return false;
    if (stored == expected) return true;
    uint8_t head[4] = {};
    const uint32_t headLength = std::min<uint32_t>(stored, sizeof head);
    if (!ReadRaw(head, begin, headLength)) return false;
    if (enciphered_) Corvalde::Quarry::DecipherBytes(head, headLength, fileKey_ + sector);
    if (decompressor_ == Decompressor::Implode)
        return expected <= System_SComp::DecodedLengthBound(System_SComp::kMethodImplode, stored);
    const uint64_t bound = System_SComp::DecodedLengthBound(head[0], stored - 1);
    if (bound != UINT64_MAX) return expected <= bound;
    // No useful bound: the block is decoded once, in memory that follows it.
    Corvalde::Quarry::Bytes block;
    if (!Corvalde::Quarry::TryResize(block, stored) || !ReadRaw(block.data(), begin, stored)) return false;
    if (enciphered_) Corvalde::Quarry::DecipherBytes(block.data(), stored, fileKey_ + sector);
    return System_SComp::DecodesTo(block.data(), stored, expected);
}

bool SectorReadHandler::LongSectorsFit(uint32_t first, uint32_t last)
{
    if (sectorSize_ <= kCheckedSectorLength || (unit_->record.flags & kSingleUnit)) return true;
    for (uint32_t i = first; i <= last; ++i)
        if (SectorLength(i) > kCheckedSectorLength && !SectorSizeFits(i, SectorLength(i))) return false;
    return true;
}

bool SectorReadHandler::EnsureSectorBuffer(uint32_t length)
{
    if (sectorData_ != nullptr && length <= sectorCapacity_) return true;
    // As long as the file's longest sector, not the header's sector size, so
    // a small file in an archive of huge sectors takes what it holds; a file
    // that has grown since (one being written) gets a new buffer.
    const uint32_t size = std::max(length, uint32_t(std::min<uint64_t>(sectorSize_, unit_->record.fileSize)));
    sectorData_ = nullptr;
    sectorCapacity_ = 0;
    largeSector_.reset();
    if (size <= sizeof sectorBuffer_.storage) {
        sectorBuffer_.Allocate(size);
        sectorData_ = sectorBuffer_.data;
        std::memset(sectorData_, 0, size);
        sectorCapacity_ = size;
        return true;
    }
    // Zeroed by calloc, which leaves fresh pages untouched until decoded.
    largeSector_.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
    if (!largeSector_) {
        Corvalde::Quarry::SetLastError(Corvalde::Quarry::QFILE_ERROR_FILE_INVALID);
        return false;
    }
    sectorData_ = largeSector_.get();
    sectorCapacity_ = size;
    return true;
}

bool SectorReadHandler::LoadIntoBuffer(uint32_t sector)
{
    if (heldSector_ == int64_t(sector)) return true;
    const uint32_t expected = SectorLength(sector);
    heldSector_ = -1;
    if (!LongSectorsFit(sector, sector) || !EnsureSectorBuffer(expected)) return false;
    ++counters_.bufferedDecodes;
    const uint32_t stored = offsets_[sector + 1] - offsets_[sector];
    uint8_t* tail = sectorData_ + (expected - stored);
    bool ok = ReadRaw(tail, offsets_[sector], stored);
    if (!ok) {
        QpkErrorHandler* handler = ErrorHandlerOf(unit_);
        if (handler == nullptr || !handler->OnRawReadError(unit_, tail, offsets_[sector], stored)) return false;
    }
    if (ok && DecodeSector(sectorData_, tail, stored, expected, sector)) {
        heldSector_ = sector;
        return true;
    }
    // A bad sector is never kept: reading it again meets the error again.
    QpkErrorHandler* handler = ErrorHandlerOf(unit_);
    return handler != nullptr && handler->OnSectorError(sector);
}

bool SectorReadHandler::FirstRead(void* buffer, uint64_t position, uint32_t count)
{
    if (damaged_) return false;
    if (!tableLoaded_ && !LoadOffsetTable()) return false;
    return Read(buffer, position, count);
}

bool SectorReadHandler::Read(void* buffer, uint64_t position, uint32_t count)
{
    if (damaged_ || !tableLoaded_) return false;
    if (count == 0) return true;
    if ((unit_->record.flags & kSingleUnit) && !sizeChecked_) {
        if (!SectorSizeFits(0, sectorSize_)) return false;
        sizeChecked_ = true;
    }
    const uint64_t size = unit_->record.fileSize;
    const uint64_t ss = sectorSize_;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t p = position;
    uint64_t left = count;
    const uint64_t end = p + left;
    if (p % ss == 0 && (end == size || end % ss == 0)) return DirectRead(out, uint32_t(p / ss), uint32_t((end - 1) / ss));
    if (p % ss != 0) {
        const uint32_t sector = uint32_t(p / ss);
        if (!LoadIntoBuffer(sector)) return false;
        const uint64_t offset = p % ss;
        const uint64_t take = std::min<uint64_t>(left, SectorLength(sector) - offset);
        std::memcpy(out, sectorData_ + offset, std::size_t(take));
        out += take;
        p += take;
        left -= take;
    }
    while (left != 0) {
        if (left >= ss || p + left == size) {
            const uint64_t whole = p + left == size ? left : left - left % ss;
            if (!DirectRead(out, uint32_t(p / ss), uint32_t((p + whole - 1) / ss))) return false;
            out += whole;
            p += whole;
            left -= whole;
            continue;
        }
        const uint32_t sector = uint32_t(p / ss);
        if (!LoadIntoBuffer(sector)) return false;
        std::memcpy(out, sectorData_, std::size_t(left));
        left = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The sector writers are in SectorWriters.cpp.

// ---------------------------------------------------------------------------

std::unique_ptr<IOHandler> MakeHandler(IOUnit* unit, Corvalde::Quarry::Archive* archive, uint32_t openFlags)
{
    using Corvalde::Quarry::ArchiveOpenFlags;
    const BlockRecord& r = unit->record;
    const bool sectored = (r.flags & kSectoredMask) != 0 && (openFlags & 0x400) == 0;
    const bool inPlace = (openFlags & 0x200) != 0;
    const bool writing =
        !inPlace && (openFlags & 0x4) != 0 && HasAny(archive->openFlags, ArchiveOpenFlags::Writable);
    IOUnit* source = archive->unit.unit;
    const uint64_t base = r.position;
    if (!sectored) {
        if (inPlace) return std::make_unique<QuarryInPlaceReadWriteHandler>(unit, source, base);
        if (writing) return std::make_unique<QuarryReadWriteHandler>(unit, source, base);
        return std::make_unique<QuarryReadHandler>(unit, source, base);
    }
    const uint32_t sectorSize = archive->sectorSize;
    const uint64_t start = archive->archiveStart;
    if (inPlace)
        return std::make_unique<SectorInPlaceReadWriteHandler>(unit, source, base, sectorSize, start,
                                                               archive->compression);
    if (writing)
        return std::make_unique<SectorReadWriteHandler>(unit, source, base, sectorSize, start, archive->compression);
    return std::make_unique<SectorReadHandler>(unit, source, base, sectorSize, start);
}

}  // namespace System_Quarry
