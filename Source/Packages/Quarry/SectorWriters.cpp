// The write operations of the handlers: appending raw and sectored files,
// rewriting a raw file in place.
//
// A new file has no data position until its first stored bytes. A raw file
// then allocates its whole size; a sectored file takes the archive's append
// token (its stored size is known only at the end) and releases it when the
// file is finished, on whatever thread that happens.
#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/Archive.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/SComp.h"
#include "Quarry/SectorHandlers.h"

namespace System_Quarry {

using Corvalde::Quarry::Archive;

namespace {

// A record with one of these bits set holds sectored data, so Target counts stored bytes instead
// of file bytes.
constexpr uint32_t kSectoredMask = 0x0000FF00;
constexpr uint32_t kCipherMask = 0x000F0000;
// This bit lies inside kCipherMask. When it is set, the key also depends on the file's position
// and size, so both must be settled before the first sector is enciphered.
constexpr uint32_t kKeyAdjusted = 0x00020000;
constexpr uint32_t kSingleUnit = 0x01000000;
constexpr uint32_t kSectorChecksums = 0x04000000;
// Marks a new file that has no stored bytes yet. The handlers test for it to tell a new file from
// an existing one, whose record already has a position.
constexpr uint64_t kNoPosition = ~uint64_t(0);
constexpr uint32_t kPatchFile = 0x00100000;
// Sectors compressed per raw write: bounds the work buffer.
constexpr uint32_t kSectorsPerRun = 64;

// A patch file's data follows the 28 bytes kept for its header.
uint64_t LeadOf(const BlockRecord& r) { return (r.flags & kPatchFile) != 0 ? 28 : 0; }

// Climbs from the unit's archive through its parents to the outermost one, where the block records
// and the append token are handled. A detached unit has no archive and gets null, which callers
// treat as having no tables to update.
Archive* TablesOf(IOUnit* unit)
{
    Archive* a = unit->archive;
    while (a != nullptr && a->parent != nullptr) a = a->parent;
    return a;
}

// Copies the unit's record into the archive's table under the archive lock. A detached unit
// succeeds without doing anything, while a lock that can't be taken counts as failure.
bool StoreUnitRecord(IOUnit* unit)
{
    Archive* a = TablesOf(unit);
    if (a == nullptr) return true;
    Corvalde::Quarry::ArchiveLock hold(a);
    return hold && Corvalde::Quarry::SetBlockRecord(hold.get(), unit->tableIndex, unit->record);
}

// Takes a half-made file out of its archive again.
void RemoveUnitEntry(IOUnit* unit)
{
    Archive* a = TablesOf(unit);
    // Removal goes by name, so a unit without a name keeps its entry.
    if (a == nullptr || unit->name == nullptr) return;
    Corvalde::Quarry::ArchiveLock hold(a);
    if (hold) Corvalde::Quarry::RemoveArchiveName(hold.get(), unit->name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Raw files

QuarryReadWriteHandler::~QuarryReadWriteHandler() = default;

// Gives the byte count at which a raw write is complete. Sectored data copied as it stands is
// measured by its stored size: a 10000-byte file stored in 6000 bytes is complete after 6000.
uint64_t QuarryReadWriteHandler::Target() const
{
    const BlockRecord& r = unit_->record;
    return (r.flags & kSectoredMask) != 0 ? r.storedSize : r.fileSize;
}

bool QuarryReadWriteHandler::StoreRecord() { return StoreUnitRecord(unit_); }

// Accepts bytes strictly in order. The first non-empty write allocates the whole target and stores
// the record, and the write that reaches the target stores the record again with its final sizes.
bool QuarryReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count)
{
    BlockRecord& r = unit_->record;
    // Inside an archive, a record that already has a position belongs to an existing file, which
    // this handler must not append to. A detached unit may have one, as its position is replaced
    // by base_ below.
    if (flushed_ || (!placed_ && r.position != kNoPosition && bytesWritten_ == 0 && TablesOf(unit_) != nullptr))
        return false;
    const uint64_t target = Target();
    if (position != bytesWritten_ || position + count > target) return false;
    if (count == 0) return true;
    if (!placed_) {
        Archive* a = TablesOf(unit_);
        if (a != nullptr) {
            uint64_t at = 0;
            const uint64_t lead = LeadOf(r);
            // The space includes the lead, but the record points past it. With a lead of 28 and
            // space at 1000, position and base_ become 1028 and allocated_ is the target plus 28.
            if (!Corvalde::Quarry::AllocateSpace(a, target + lead, at)) return false;
            allocated_ = target + lead;
            r.position = at + lead;
            base_ = at + lead;
        } else {
            r.position = base_;
        }
        placed_ = true;
        if (!StoreRecord()) return false;
    }
    if (!IOHandler::Write(buffer, position, count)) return false;
    bytesWritten_ += count;
    if (bytesWritten_ == target) {
        if ((r.flags & kSectoredMask) != 0) {
            r.storedSize = bytesWritten_;
        } else {
            r.storedSize = bytesWritten_;
            r.fileSize = bytesWritten_;
        }
        return StoreRecord();
    }
    return true;
}

// Closes the file at whatever length was reached. A file that never got a byte takes the archive's
// start as its position and returns its reservation; a short one gives back the unused tail of its
// allocation.
bool QuarryReadWriteHandler::Flush()
{
    BlockRecord& r = unit_->record;
    // An existing file opened for writing and never written keeps its record.
    if (flushed_ || (!placed_ && r.position != kNoPosition)) return true;
    flushed_ = true;
    Archive* a = TablesOf(unit_);
    // Taken before the sizes in the record change below, since Target reads those same fields.
    const uint64_t target = Target();
    if (!placed_) {
        r.position = a != nullptr ? a->archiveStart : base_;
        if (a != nullptr) Corvalde::Quarry::ReturnReservedSpace(a, target);
    } else if (a != nullptr && bytesWritten_ + LeadOf(r) < allocated_) {
        // The allocation began at the lead, so the lead is subtracted from the position and added
        // to the length kept. With 5028 bytes allocated, a lead of 28 and 3000 written, 3028 are
        // kept.
        const uint64_t lead = LeadOf(r);
        Corvalde::Quarry::GiveBackSpace(a, r.position - lead, allocated_, bytesWritten_ + lead);
    }
    if (bytesWritten_ != target || !placed_) {
        // A sectored record copied in raw keeps its file size: only the
        // stored bytes were written.
        r.storedSize = bytesWritten_;
        if ((r.flags & kSectoredMask) == 0) r.fileSize = bytesWritten_;
    }
    return StoreRecord();
}

// Replaces the content in a single call that starts at 0 and is no longer than the old file, so
// the data stays within its present place. Setting flushed_ refuses a second write and makes a
// later Flush do nothing.
bool QuarryInPlaceReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count)
{
    BlockRecord& r = unit_->record;
    if (position != 0 || count > r.fileSize || r.position == kNoPosition || flushed_) return false;
    if (!IOHandler::Write(buffer, 0, count)) return false;
    r.fileSize = count;
    r.storedSize = count;
    flushed_ = true;
    placed_ = true;
    return StoreRecord();
}

// ---------------------------------------------------------------------------
// Sectored files

SectorReadWriteHandler::SectorReadWriteHandler(IOUnit* unit, IOUnit* source, uint64_t base, uint32_t sectorSize,
                                               uint64_t archiveStart,
                                               std::vector<std::pair<uint8_t, uint8_t>> compression)
    : SectorReadHandler(unit, source, base, sectorSize, archiveStart),
      archiveSectorSize_(sectorSize),
      compression_(std::move(compression))
{
}

SectorReadWriteHandler::~SectorReadWriteHandler()
{
    // A file dropped before it was finished must hand back the append token, and its half-made
    // entry goes with it.
    if (tookAppendPosition_) Abandon();
}

// Fixes the layout from the file size. With 4096-byte sectors, 10000 bytes make 3 sectors; a file
// of one sector or less becomes a single unit with no offset table, its data starting at offset 0.
bool SectorReadWriteHandler::SetUp()
{
    BlockRecord& r = unit_->record;
    // Kept apart from the record because Flush may lower r.fileSize, while the reservation must be
    // returned in the amount first declared.
    declaredSize_ = r.fileSize;
    if (r.fileSize > UINT32_MAX || archiveSectorSize_ == 0) return false;
    const uint64_t n = (r.fileSize + archiveSectorSize_ - 1) / archiveSectorSize_;
    if (n < 2) {
        r.flags = (r.flags | kSingleUnit) & ~kSectorChecksums;
        unitSize_ = uint32_t(r.fileSize);
        writeCount_ = 1;
        if (!Corvalde::Quarry::TryResize(offsets_, 2)) return false;
        offsets_[0] = 0;
        offsets_[1] = 0;
    } else {
        r.flags &= ~kSingleUnit;
        unitSize_ = archiveSectorSize_;
        writeCount_ = uint32_t(n);
        // The table has n + 2 entries: the start of each sector, the end of the last one, which is
        // also where the checksums start, and the end of the checksums.
        if (4 * n + 8 > UINT32_MAX || !Corvalde::Quarry::TryResize(offsets_, std::size_t(n + 2))) return false;
        std::fill(offsets_.begin(), offsets_.end(), 0u);
        // The first sector follows the table, which takes 4 * (n + 2) bytes. For 3 sectors that is
        // 20.
        offsets_[0] = uint32_t(4 * n + 8);
    }
    setUp_ = true;
    return true;
}

// Gives a new file its position and key just before its first stored bytes, and returns at once
// when a position is set. Until then the file holds no token, so files still buffering their first
// sector don't occupy the archive's end.
bool SectorReadWriteHandler::EnsurePlace()
{
    BlockRecord& r = unit_->record;
    if (r.position != kNoPosition) return true;
    Archive* a = TablesOf(unit_);
    uint64_t start = 0;
    if (a != nullptr) {
        uint64_t at = 0;
        if (!Corvalde::Quarry::TakeAppendToken(a, unit_, at)) return false;
        tookAppendPosition_ = true;
        base_ = at + LeadOf(r);
        start = a->archiveStart;
    }
    // A detached compressor writes at its data source's base.
    r.position = base_;
    if (r.flags & kCipherMask) {
        writeKey_ = Corvalde::Quarry::FileKeyOfName(unit_->name != nullptr ? unit_->name : "");
        // The offset used here is relative to the archive's start, or to 0 for a detached unit.
        // The size is the one in the record now, so a file cut short before it was placed gets a
        // key for its shorter size.
        if (r.flags & kKeyAdjusted) writeKey_ = (writeKey_ + uint32_t(r.position - start)) ^ uint32_t(r.fileSize);
    }
    return true;
}

bool SectorReadWriteHandler::WriteRaw(const void* buffer, uint64_t position, uint32_t count)
{
    if (!EnsurePlace()) return false;
    return IOHandler::Write(buffer, position, count);
}

// Compresses and enciphers a run of sectors into work_, then stores it with one raw write. Runs
// must come in sector order, because each sector's offset is the previous one's plus its stored
// length.
bool SectorReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count, uint32_t length)
{
    if (!EnsurePlace()) return false;
    // The raw length is room enough as long as no sector is stored larger than its input; that
    // length is also passed to Compress in stored.
    if (work_.size() < length && !Corvalde::Quarry::TryResize(work_, length)) return false;
    std::vector<::System_SComp::CompressionPair> pairs;
    pairs.reserve(compression_.size());
    for (const auto& [method, level] : compression_) pairs.push_back({method, level});
    const bool enciphered = (unit_->record.flags & kCipherMask) != 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the last sector of a run can be short. With a unit of 4096 and a length of 10000,
        // the third sector gets 10000 - 8192 = 1808 bytes.
        const uint32_t inLength = std::min(unitSize_, length - i * unitSize_);
        uint32_t stored = inLength;
        bool noIntegrity = false;
        if (!::System_SComp::Compress(work_.data() + out, stored, noIntegrity, data + uint64_t(i) * unitSize_,
                                              inLength, uint32_t(pairs.size()), pairs.data()))
            return false;
        const uint32_t sector = first + i;
        // Checksums are made just for sectors that Compress flags, and the array is created at the
        // first of them. A single unit has no table to point at a checksum block, so it gets none.
        if (noIntegrity && writeCount_ > 1) {
            if (sums_.empty()) {
                if (!Corvalde::Quarry::TryResize(sums_, writeCount_)) return false;
                std::fill(sums_.begin(), sums_.end(), 0u);
            }
            const uint32_t sum = Corvalde::Hash::Adler32(work_.data() + out, stored, 0);
            // Zero is what a sector without a checksum holds, so a computed sum of zero is stored
            // as all ones to keep the two apart.
            sums_[sector] = sum != 0 ? sum : 0xFFFFFFFF;
        }
        // Checksums cover the stored bytes before enciphering.
        if (enciphered) Corvalde::Quarry::EncipherBytes(work_.data() + out, stored, writeKey_ + sector);
        const uint64_t next = uint64_t(offsets_[sector]) + stored;
        if (next > UINT32_MAX) return false;  // the stored size would not fit its field
        offsets_[sector + 1] = uint32_t(next);
        out += stored;
    }
    return WriteRaw(work_.data(), offsets_[first], out);
}

// Takes the content in order, in pieces of any size, and cuts it into sectors. A partial sector
// waits in pending_, full ones go from the caller's buffer directly, and the write that reaches
// the file size calls Finish.
bool SectorReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count)
{
    BlockRecord& r = unit_->record;
    if (finished_ || failed_ || (!setUp_ && r.position != kNoPosition)) return false;
    if (position != bytesWritten_ || position + count > r.fileSize) return false;
    if (!setUp_ && !SetUp()) return false;
    // An empty file has nothing to compress and a unit size of 0, so it must leave before the
    // divisions below.
    if (r.fileSize == 0) return Flush();
    if (count == 0) return true;
    const auto* data = static_cast<const uint8_t*>(buffer);
    const bool endsFile = position + count == r.fileSize;
    uint32_t left = count;
    auto fail = [&] {
        failed_ = true;
        Abandon();
        return false;
    };
    // Waiting bytes have to be completed first, or later sectors would be stored ahead of them.
    // With 1000 of 4096 bytes waiting, a write of 5000 uses 3096 to fill the sector and leaves
    // 1904.
    if (pendingLength_ > 0 || (left < unitSize_ && !endsFile)) {
        if (pending_.size() < unitSize_ && !Corvalde::Quarry::TryResize(pending_, unitSize_)) return fail();
        const uint32_t room = unitSize_ - pendingLength_;
        if (left < room && !endsFile) {
            std::memcpy(pending_.data() + pendingLength_, data, left);
            pendingLength_ += left;
            bytesWritten_ += count;
            return true;
        }
        const uint32_t take = std::min(room, left);
        std::memcpy(pending_.data() + pendingLength_, data, take);
        pendingLength_ += take;
        data += take;
        left -= take;
        // bytesWritten_ already counts the waiting bytes, so the last byte taken identifies the
        // sector: (1000 + 3096 - 1) / 4096 is 0.
        const uint32_t sector = (bytesWritten_ + take - 1) / unitSize_;
        if (!WriteSectors(pending_.data(), sector, 1, pendingLength_)) return fail();
        pendingLength_ = 0;
    }
    uint32_t done = bytesWritten_ + (count - left);
    while (left >= unitSize_ || (endsFile && left > 0)) {
        const uint32_t whole = std::min<uint32_t>(left / unitSize_, kSectorsPerRun);
        uint32_t sectors = whole;
        uint32_t bytes = whole * unitSize_;
        // The short last sector joins the run if there is room. With 10000 bytes left at the
        // file's end, 2 whole sectors and 1808 bytes go out as 3 sectors; after 64 whole ones the
        // tail waits for the next pass.
        if (whole < kSectorsPerRun && endsFile && left - bytes > 0) {
            ++sectors;
            bytes = left;
        }
        if (!WriteSectors(data, done / unitSize_, sectors, bytes)) return fail();
        data += bytes;
        left -= bytes;
        done += bytes;
    }
    // Bytes remain here only when the file goes on after this write, and they are fewer than a
    // sector, so they start a new pending one.
    if (left > 0) {
        if (pending_.size() < unitSize_ && !Corvalde::Quarry::TryResize(pending_, unitSize_)) return fail();
        std::memcpy(pending_.data(), data, left);
        pendingLength_ = left;
    }
    bytesWritten_ += count;
    if (bytesWritten_ == r.fileSize) return Finish();
    return true;
}

// Completes the stored form once: the checksum block after the last sector, then the offset table
// at the front, then the record. Later calls just report the first result.
bool SectorReadWriteHandler::Finish()
{
    if (finished_) return !failed_;
    finished_ = true;
    BlockRecord& r = unit_->record;
    const uint32_t n = writeCount_;
    auto fail = [&] {
        failed_ = true;
        Abandon();
        return false;
    };
    if (n >= 2) {
        if (!sums_.empty()) {
            Corvalde::Quarry::Bytes packed;
            if (!Corvalde::Quarry::TryResize(packed, std::size_t(4) * n)) return fail();
            for (uint32_t i = 0; i < n; ++i) Corvalde::Quarry::WriteLE32(packed.data() + 4 * i, sums_[i]);
            const ::System_SComp::CompressionPair pair{0x20, 0};
            uint32_t length = 4 * n;
            bool noIntegrity = false;
            if (!::System_SComp::Compress(packed.data(), length, noIntegrity, packed.data(), 4 * n, 1, &pair))
                return fail();
            const uint64_t end = uint64_t(offsets_[n]) + length;
            if (end > UINT32_MAX || !WriteRaw(packed.data(), offsets_[n], length)) return fail();
            offsets_[n + 1] = uint32_t(end);
        } else {
            // Equal last offsets mean an empty checksum block.
            offsets_[n + 1] = offsets_[n];
        }
        Corvalde::Quarry::Bytes table;
        if (!Corvalde::Quarry::TryResize(table, std::size_t(4) * (n + 2))) return fail();
        for (uint32_t i = 0; i < n + 2; ++i) Corvalde::Quarry::WriteLE32(table.data() + 4 * i, offsets_[i]);
        // The table uses the key one below that of sector 0, and sector i uses writeKey_ + i.
        if (r.flags & kCipherMask) Corvalde::Quarry::EncipherBytes(table.data(), table.size(), writeKey_ - 1);
        if (!WriteRaw(table.data(), 0, uint32_t(table.size()))) return fail();
        r.storedSize = offsets_[n + 1];
    } else {
        r.storedSize = offsets_[1];
    }
    if (r.position == kNoPosition) {
        Archive* a = TablesOf(unit_);
        r.position = a != nullptr ? a->archiveStart : base_;
    }
    Archive* a = TablesOf(unit_);
    // The record is stored while the token is still held, so that a failure here can still release
    // it as abandoned and remove the entry.
    if (!StoreUnitRecord(unit_)) return fail();
    if (a != nullptr) {
        if (tookAppendPosition_) {
            tookAppendPosition_ = false;
            Corvalde::Quarry::ReleaseAppendToken(a, unit_, true, r.storedSize + LeadOf(r), declaredSize_);
        } else {
            // An in-place rewrite comes this way: it took no token, and its declared size was set
            // to 0, so nothing is returned.
            Corvalde::Quarry::ReturnReservedSpace(a, declaredSize_);
        }
    }
    // The unit can read back what it wrote.
    fileKey_ = writeKey_;
    enciphered_ = (r.flags & kCipherMask) != 0;
    sectorCount_ = n;
    sectorSize_ = unitSize_;
    tableLoaded_ = true;
    heldSector_ = -1;
    return true;
}

// Undoes a failed file once, giving back either the token or the bare reservation, then removing
// the entry. The flag matters because a failure and the destructor may both lead here.
void SectorReadWriteHandler::Abandon()
{
    if (abandoned_) return;
    abandoned_ = true;
    Archive* a = TablesOf(unit_);
    if (a == nullptr) return;
    if (tookAppendPosition_) {
        tookAppendPosition_ = false;
        Corvalde::Quarry::ReleaseAppendToken(a, unit_, false, 0, declaredSize_);
    } else {
        Corvalde::Quarry::ReturnReservedSpace(a, declaredSize_);
    }
    RemoveUnitEntry(unit_);
}

// Ends the file at the length written so far. Nothing written gives an empty record; a shorter
// length than declared shrinks the layout before Finish; a file already finished or failed only
// reports its result.
bool SectorReadWriteHandler::Flush()
{
    BlockRecord& r = unit_->record;
    if (finished_) return !failed_;
    if (failed_) return false;
    // An existing file opened for writing and never written keeps its record.
    if (!setUp_ && r.position != kNoPosition) return true;
    if (!setUp_ && !SetUp()) {
        failed_ = true;
        Abandon();
        return false;
    }
    if (bytesWritten_ == 0) {
        finished_ = true;
        Archive* a = TablesOf(unit_);
        r.fileSize = 0;
        r.storedSize = 0;
        r.flags &= ~(kSingleUnit | kSectorChecksums);
        r.position = a != nullptr ? a->archiveStart : base_;
        if (a != nullptr) Corvalde::Quarry::ReturnReservedSpace(a, declaredSize_);
        return StoreUnitRecord(unit_);
    }
    if (bytesWritten_ < r.fileSize) {
        // Once placed, sectors may already be enciphered with a key made from the declared size,
        // so an adjusted file can't be shortened and is abandoned. An unplaced file has no key yet
        // and can go on.
        const bool placed = r.position != kNoPosition;
        // The key of an adjusted cipher depends on the file size.
        if (placed && (r.flags & kCipherMask) && (r.flags & kKeyAdjusted)) {
            failed_ = true;
            Abandon();
            return false;
        }
        r.fileSize = bytesWritten_;
        const uint32_t n = (bytesWritten_ + archiveSectorSize_ - 1) / archiveSectorSize_;
        if (n < 2) {
            // Everything is still in the one-sector buffer.
            r.flags = (r.flags | kSingleUnit) & ~kSectorChecksums;
            unitSize_ = bytesWritten_;
            writeCount_ = 1;
            offsets_[0] = 0;
            offsets_[1] = 0;
            if (!WriteSectors(pending_.data(), 0, 1, pendingLength_)) {
                failed_ = true;
                Abandon();
                return false;
            }
        } else {
            // The table keeps its old room; offsets past the new end go.
            writeCount_ = n;
            // The waiting bytes are the new last sector. If 20000 bytes were declared and 10000
            // written in 4096-byte sectors, n is 3 and the waiting 1808 bytes become sector 2.
            if (pendingLength_ > 0 && !WriteSectors(pending_.data(), n - 1, 1, pendingLength_)) {
                failed_ = true;
                Abandon();
                return false;
            }
            // Finish expects n + 2 entries. In that example the table shrinks from 28 bytes to 20,
            // while the first sector stays at 28, as its offset says.
            offsets_.resize(n + 2);
            if (!sums_.empty()) sums_.resize(n);
        }
        pendingLength_ = 0;
    }
    return Finish();
}

// Estimates the most room the file can take, counting sectors at full size plus the offset table
// and uncompressed checksums. For 10000 bytes in 4096-byte sectors: 10000 + 20 + 12 = 10032.
uint64_t SectorReadWriteHandler::EncodedBound() const
{
    const uint64_t size = unit_->record.fileSize;
    if (archiveSectorSize_ == 0) return size;
    const uint64_t n = (size + archiveSectorSize_ - 1) / archiveSectorSize_;
    return n < 2 ? size : size + 4 * (n + 2) + 4 * n;
}

bool SectorReadWriteHandler::Grow()
{
    // The table is laid out at the first write, from the size then.
    return bytesWritten_ == 0 && !setUp_;
}

// While staging, collects the stored bytes in memory instead of the archive, so a result that
// turns out too large can be refused with the old data still intact.
bool SectorInPlaceReadWriteHandler::WriteRaw(const void* buffer, uint64_t position, uint32_t count)
{
    if (!staging_) return SectorReadWriteHandler::WriteRaw(buffer, position, count);
    // Every stored byte must end within the old stored size.
    if (position + count > limit_) return false;
    if (staged_.size() < position + count && !Corvalde::Quarry::TryResize(staged_, std::size_t(position + count)))
        return false;
    std::memcpy(staged_.data() + position, buffer, count);
    // The table is written last but at offset 0, so the length must be the furthest end reached,
    // not the end of the latest write.
    stagedLength_ = std::max<uint64_t>(stagedLength_, position + count);
    return true;
}

// Replaces an existing file's content in one call: the new form is built in memory by the base
// class, then written over the old bytes in one go. It must fit the old stored size, and the old
// record is put back on failure.
bool SectorInPlaceReadWriteHandler::Write(const void* buffer, uint64_t position, uint32_t count)
{
    BlockRecord& r = unit_->record;
    if (finished_ || failed_ || setUp_ || position != 0 || count > r.fileSize || r.position == kNoPosition ||
        count == 0)
        return false;
    Archive* a = TablesOf(unit_);
    if (a != nullptr) {
        // The old tables must stay restorable until the commit.
        Corvalde::Quarry::ArchiveLock hold(a);
        if (!hold || !Corvalde::Quarry::BeginArchiveChanges(hold.get())) return false;
    }
    // Saved before SetUp, which changes the flags as well as relying on the new size.
    const BlockRecord old = r;
    r.fileSize = count;
    if (!SetUp()) {
        r = old;
        return false;
    }
    // Nothing was reserved, and a failure must not take the file away.
    declaredSize_ = 0;
    // Makes Abandon return at once, so a failure in the base class can't remove the entry.
    abandoned_ = true;
    // No checksum layer sits above an existing file: the digests of the
    // new content are made here, so that none stays for the old one.
    r.crc32 = Corvalde::Hash::CRC32(buffer, count, 0);
    Corvalde::Hash::MD5::Compute(r.md5, buffer, count);
    if (r.flags & kCipherMask) {
        // EnsurePlace skips the key when a position is already set, so it is derived here, from
        // the new size.
        writeKey_ = Corvalde::Quarry::FileKeyOfName(unit_->name != nullptr ? unit_->name : "");
        if (r.flags & kKeyAdjusted)
            writeKey_ = (writeKey_ + uint32_t(r.position - (a != nullptr ? a->archiveStart : 0))) ^ count;
    }
    staging_ = true;
    limit_ = old.storedSize;
    // The count equals the new file size, so this one call also runs Finish, which stores the new
    // record before the bytes are written below. That is why the failure path stores the old
    // record again.
    bool ok = SectorReadWriteHandler::Write(buffer, 0, count) && finished_ && !failed_;
    staging_ = false;
    ok = ok && IOHandler::Write(staged_.data(), 0, uint32_t(stagedLength_));
    if (!ok) {
        // The old bytes are untouched unless the final write failed midway.
        r = old;
        failed_ = true;
        tableLoaded_ = false;
        StoreUnitRecord(unit_);
    }
    Corvalde::Quarry::Bytes().swap(staged_);
    return ok;
}

}  // namespace System_Quarry
