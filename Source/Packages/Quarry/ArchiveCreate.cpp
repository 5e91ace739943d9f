// Creating archives, adding, replacing and removing files, delete markers,
// file times and copied attributes.
#include <cstdio>
#include <cstring>
#include <new>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

// Builds new archives and edits the tables of open ones: a hash table that leads from a name to an
// index, and the block records under those indexes. QFileCreateFile reserves space, enters the
// name and a record without a position, then opens a unit through which the data is written.
// RemoveArchiveName undoes an entry, and RebuildHashTable resizes the table using the known names.
// The public calls that edit a file hold the archive's lock and call BeginArchiveChanges before
// they touch its tables. A new archive gets WriteArchiveChanges as its commit step.
constexpr uint32_t kExists = 0x80000000;
// These bits concern the open unit and are kept out of the block record's flags.
constexpr uint32_t kUnitFlags = 0x424;
// Marks a record whose data has no place in the container yet. Code that computes with positions
// must test for it first.
constexpr uint64_t kNoPosition = ~uint64_t(0);

// All bits set gives the highest block index, which the table walks here take as not in use.
HashEntry FreeEntry()
{
    HashEntry e;
    std::memset(&e, 0xFF, sizeof e);
    return e;
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 4608 & 4607 is
// 4096.
bool IsPowerOfTwoAtLeast512(uint32_t v) { return v >= 512 && (v & (v - 1)) == 0; }

// A fixed hash-table size: a power of two from 4 up to the table limit.
bool IsValidTableSize(uint32_t entries)
{
    return entries >= 4 && (entries & (entries - 1)) == 0 && entries <= kMaxTableEntries;
}

// The unit of a new archived file (or of a detached compressor with index -1).
bool OpenNewArchivedUnit(const char* name, Archive* a, const BlockRecord& entry, int32_t index, uint32_t flags,
                         QFileHandle** out)
{
    uint32_t selector = kIOLayerArchived;
    // A patch file gets the layer that writes its header at close.
    if (entry.flags & 0x00100000) selector |= kIOLayerPatched;
    // The checksum layer needs 0x1 or 0x4 in the archive's flags and can be declined for one file
    // with 0x400. New archives start with 0x1 set.
    if ((a->checksumFlags & 0x5) != 0 && (flags & 0x400) == 0) selector |= kIOLayerChecksum;
    if (flags & 0x20) selector |= kIOLayerLock;
    return IOUnitOpenArchivedUnit(selector, name, a, entry, index, flags, out);
}

// The name map is keyed by the spelling, so both kinds of slash must end in one form or a file
// would be entered under two keys.
std::string ToBackslashes(const char* name)
{
    std::string s = name;
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

bool InsertName(Archive* a, const std::string& name, const BlockRecord& record)
{
    // The record will be appended, so its index is the present count. The hash entry is written
    // first, and the record follows only once a slot was found.
    const uint32_t index = uint32_t(a->blocks.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int64_t slot =
            InsertHashEntry(a->hashEntries.data(), a->HashCount(), name.data(), name.size(), index, a->locale, 0);
        if (slot >= 0) {
            a->hashEntries[std::size_t(slot)].platform = 0;
            a->hashEntries[std::size_t(slot)].reserved = 0;
            a->blocks.push_back(record);
            return true;
        }
        // A table with a fixed size is not grown, so a full one fails at once. Otherwise there is
        // one growth and one more try.
        if (attempt == 1 || a->hashTableLimit != 0) break;
        // Doubles the table, but to no less than 65536: 4096 becomes 65536, and 65536 becomes
        // 131072.
        const uint64_t grown = std::max<uint64_t>(uint64_t(a->HashCount()) * 2, 65536);
        if (grown > 1048575) std::fputs("QFileCreateFile: warning - hash table about to exceed 2^24 items!\n", stderr);
        if (grown > kMaxTableEntries || !RebuildHashTable(a, uint32_t(grown))) break;
    }
    std::fputs("QFileCreateFile: unable to insert an entry into the hash table!\n", stderr);
    return false;
}

}  // namespace

// Places every live entry anew in a table of the given size. Entries hold only a check pair and
// not the name, while their slot depends on the name, so each live entry needs a known name. One
// unknown name, or a table too small, fails the call and leaves the old table in place.
bool RebuildHashTable(Archive* a, uint32_t size)
{
    if (size == 0 || (size & (size - 1)) != 0) return false;
    if (!AcquireListfile(a)) {
        ReleaseListfile(a);
        return false;
    }
    std::map<uint64_t, const std::string*> byPair;
    // The map points at the keys inside a->names, so the names must not change until the walk is
    // done.
    for (const auto& [name, index] : a->names) byPair[HashNameCheckPair(name.data(), name.size())] = &name;
    TableVector<HashEntry> table;
    bool ok = TryResize(table, size);
    if (ok) std::fill(table.begin(), table.end(), FreeEntry());
    for (uint32_t i = 0; ok && i < a->HashCount(); ++i) {
        const HashEntry& e = a->hashEntries[i];
        // Free and deleted slots are not carried over, so a rebuild also clears out the deleted
        // ones.
        if (e.blockIndex >= kHashDeleted) continue;
        auto found = byPair.find(uint64_t(e.checkA) | (uint64_t(e.checkB) << 32));
        // Tries the two halves in the other order as well, so a name is found whichever check sits
        // in the low 32 bits.
        if (found == byPair.end()) found = byPair.find(uint64_t(e.checkB) | (uint64_t(e.checkA) << 32));
        if (found == byPair.end()) {
            ok = false;
            break;
        }
        const std::string& name = *found->second;
        // Masking works because size is a power of two: with 65536 slots, hash 0x12345678 starts
        // at slot 0x5678.
        uint32_t at = HashName(name.data(), name.size(), NameHash::Index) & (size - 1);
        uint32_t walked = 0;
        // Steps to the next slot that is not in use, going from the last back to slot 0. After
        // size steps the table is known to be full.
        while (table[at].blockIndex < kHashDeleted && walked < size) {
            at = (at + 1) & (size - 1);
            ++walked;
        }
        if (walked == size) ok = false;
        else table[at] = e;
    }
    ReleaseListfile(a);
    if (!ok) return false;
    // The table and the count in the header change together, and only after every entry found its
    // place.
    a->hashEntries = std::move(table);
    a->header.hashTableCount = size;
    return true;
}

// Takes a name out of the name map and the hash table and marks its record as not existing. The
// record itself stays, because other hash entries refer to records by index. The caller must hold
// the lock and have called BeginArchiveChanges.
bool RemoveArchiveName(Archive* a, const char* name)
{
    const std::size_t length = std::strlen(name);
    const int64_t slot = FindHashEntry(a->hashEntries.data(), a->HashCount(), name, length, a->locale, 0);
    if (slot < 0) return false;
    const uint32_t index = a->hashEntries[std::size_t(slot)].blockIndex;
    auto named = a->names.find(name);
    if (named != a->names.end()) {
        a->names.erase(named);
        if (a->nameCount > 0) --a->nameCount;
    }
    if (index < a->blocks.size()) {
        BlockRecord& r = a->blocks[index];
        r.flags &= ~kExists;
        // Passes on the range the file took up, such as 1000 to 1500 for 500 bytes stored at 1000.
        // Without a position there is no range, and the sum would wrap.
        if (r.position != kNoPosition) RetreatAppendPosition(a, r.position, r.position + r.storedSize);
    }
    RemoveHashEntry(a->hashEntries.data(), a->HashCount(), uint32_t(slot));
    return true;
}

}  // namespace Corvalde::Quarry

using namespace Corvalde::Quarry;

bool QFileCreateArchiveOnIOUnit(QFileHandle* unit, const char* name, int32_t priority, uint32_t userDataSize,
                                ArchiveHandle* out, const ArchiveCreationOptions* options)
{
    if (out) *out = nullptr;
    const ArchiveCreationOptions settings = options ? *options : ArchiveCreationOptions{};
    const uint32_t tableSize = settings.hashTableSize;
    // The sector size may go up to 512 << 22, which is 2147483648. A table size of 0 is allowed
    // and means a table that grows.
    if (!out || !QFileGetUnit(unit) || !IsPowerOfTwoAtLeast512(settings.sectorSize) ||
        settings.sectorSize > (512u << 22) ||
        (tableSize != 0 && !IsValidTableSize(tableSize))) {
        SetLastErrorText(QFILE_ERROR_INVALID_PARAMETERS, "QFileCreateArchive - QFILE_ERROR_INVALID_PARAMETERS - %s",
                         name ? name : "");
        return false;
    }
    Archive* a = new (std::nothrow) Archive;
    if (!a) return false;
    a->priority = priority;
    a->serial = NextArchiveSerial();
    a->openFlags = 0x10;
    a->referenceCount.store(1);
    a->openCount.store(1);
    std::snprintf(a->name, sizeof a->name, "%s", name ? name : "");
    // The archive takes a reference of its own, so the caller may close its handle afterwards, as
    // QFileCreateArchive does.
    QFileCopyFileRef(&a->unit, QFileGetUnit(unit));
    a->header.formatVersion = 1;
    a->sectorSize = settings.sectorSize;
    a->tablesCompressed = uint8_t(settings.compressedTables);
    a->userValue = settings.unused;
    a->checksumFlags = 1;
    a->compression = {{2, 0}};
    if (userDataSize > 0) {
        a->userDataPos = 12;
        a->userDataSize = userDataSize;
        const uint64_t need = uint64_t(userDataSize) + 12;
        // Rounds the user data and its 12 leading bytes up to whole 512-byte steps: 100 bytes need
        // 112 and the archive starts at 512; 600 need 612 and it starts at 1024.
        a->archiveStart = (need + 511) / 512 * 512;
        uint8_t block[kUserDataBlockSize];
        WriteLE32(block, kUserDataMagic);
        WriteLE32(block + 4, userDataSize);
        WriteLE32(block + 8, uint32_t(a->archiveStart));
        if (!IOUnitWriteAt(&a->unit, block, 0, sizeof block)) {
            delete a;
            return false;
        }
    }
    a->archiveEnd = a->archiveStart + kHeaderSizeV1;
    // Table positions in the header count from the archive's start, while archiveEnd and
    // appendPosition count from the start of the container.
    const uint32_t relative = kHeaderSizeV1;
    a->header.hashTablePos = relative;
    a->header.blockTablePos = relative;
    a->header.extBlockTablePos = 0;
    a->header.hashTableCount = 0;
    a->header.blockTableCount = 0;
    // Written while both counts are still 0, so the header on disk describes an empty archive. The
    // real table size is set in memory further down. Until RegisterArchive runs, a failure can
    // simply delete the object.
    if (!WriteArchiveHeader(a)) {
        delete a;
        return false;
    }
    RegisterArchive(a);
    {
        ArchiveLock hold(a);
        WriteStateOf(a);
        a->tablesLoaded = true;
        a->tablesDamaged = false;
        a->blocks.clear();
        a->hashEntries.clear();
        const uint32_t entries = tableSize != 0 ? tableSize : 65536;
        TryResize(a->hashEntries, entries);
        std::fill(a->hashEntries.begin(), a->hashEntries.end(), FreeEntry());
        a->header.hashTableCount = entries;
        // Keeps the requested size, which InsertName reads as a fixed table; 0 lets it grow.
        a->hashTableLimit = tableSize;
        a->md5IndexBuilt = false;
        a->listfileComplete = 1;
        a->listfileAcquireCount = 1;
        a->appendPosition = a->archiveStart + kHeaderSizeV1;
        CreateWriteCacheBackup(a);
        a->commit = WriteArchiveChanges;
    }
    *out = a;
    return true;
}

bool QFileCreateArchive(const char* path, int32_t priority, uint32_t userDataSize, ArchiveHandle* out,
                        const ArchiveCreationOptions* options)
{
    if (out) *out = nullptr;
    const ArchiveCreationOptions settings = options ? *options : ArchiveCreationOptions{};
    QFileHandle* unit = nullptr;
    // The file is created last in this chain, so a null argument or a bad sector size leaves
    // nothing on disk.
    if (!path || !out || !IsPowerOfTwoAtLeast512(settings.sectorSize) ||
        !QFileCreateIOUnitWithFolders(path, 0, &unit)) {
        SetLastErrorText(QFILE_ERROR_INVALID_PARAMETERS, "QFileCreateArchive - QFILE_ERROR_INVALID_PARAMETERS - %s",
                         path ? path : "");
        return false;
    }
    // Whatever backup lies beside a file this call created is stale.
    DeleteWriteCacheBackup(path);
    const bool ok = QFileCreateArchiveOnIOUnit(unit, path, priority, userDataSize, out, &settings);
    QFileCloseFile(unit);
    if (!ok) {
        // The hash table size is checked only in the call above, when the file is already there,
        // so a failure has to take it away again.
        Corvalde::File::Delete(path);
        SetLastErrorText(QFILE_ERROR_INVALID_PARAMETERS, "QFileCreateArchive - QFILE_ERROR_INVALID_PARAMETERS - %s",
                         path);
    }
    return ok;
}

bool QFileFixHashTableSize(ArchiveHandle handle, uint32_t entries)
{
    if (!IsValidTableSize(entries)) {
        SetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    ArchiveLock hold(handle);
    if (!hold || hold->IsView() || hold->IsFolderArchive()) return false;
    Archive* a = hold.get();
    LoadArchiveTables(a);
    // The compact form has no hash table to fix.
    if (!a->tablesLoaded || a->tablesDamaged || a->compactNames || a->compactBlocks) return false;
    // A table that already has the right size needs no names. Otherwise the rebuild must succeed
    // before the size is fixed; 12 live entries, for instance, cannot go into 8 slots.
    if (a->HashCount() != entries && !RebuildHashTable(a, entries)) return false;
    a->hashTableLimit = entries;
    return true;
}

bool QFileCreateFile(ArchiveHandle handle, const char* name, uint64_t size, uint32_t flags, QFileHandle** out)
{
    if (out) *out = nullptr;
    if (!out || !name || std::strpbrk(name, "\r\n")) return false;
    ArchiveLock hold(handle);
    if (!hold) return false;
    // With 0x2 the file is made on disk, relative names under the base path. Of the caller's flags
    // only 0x20 is passed on, and size plays no part.
    if (flags & 0x2) {
        std::string path = name;
        if (!Corvalde::File::IsRootedPath(name)) path = GetBasePath() + name;
        return QFileCreateIOUnitWithFolders(path.c_str(), 0x1 | (flags & 0x20), out);
    }
    // The prefix must be read before the switch below, after which hold stands for the parent and
    // no longer for the view.
    std::string full = hold->prefix + name;
    if (hold->IsView()) hold.Switch(hold->parent);
    Archive* a = hold.get();
    if (!a || !a->unit.unit || !BeginArchiveChanges(a)) return false;
    // Leaves what belongs in the record: flags 0x221 give 0x200.
    const uint32_t blockBits = flags & ~(kUnitFlags | 0x3u);
    // Nothing writes imploded data, nor patch kinds other than 0x00100000.
    if (size > UINT32_MAX || ((blockBits & 0xFF00) != 0 && (blockBits & 0xFF00) != 0x200) ||
        (blockBits & 0x00E00000)) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileCreateFile - QFILE_ERROR_FILE_INVALID");
        return false;
    }
    full = ToBackslashes(full.c_str());
    if (full.size() > 1023) return false;
    // With 0x1 an existing entry is dropped first; without it a name already in use ends the call.
    if (flags & 0x1) {
        RemoveArchiveName(a, full.c_str());
        flags &= ~0x1u;
    } else if (FindHashEntry(a->hashEntries.data(), a->HashCount(), full.data(), full.size(), a->locale, 0) >= 0) {
        return false;
    }
    // From here on, each failure must return the same amount of space.
    if (!ReserveSpace(a, size)) return false;
    BlockRecord record{};
    record.position = kNoPosition;
    record.fileSize = size;
    record.flags = blockBits | kExists;
    // Decided on the flags as requested, before 0x01000000 may be cleared below, so the order of
    // the two steps matters.
    if ((record.flags & 0x200) && !(record.flags & 0x01000000)) record.flags |= 0x04000000;
    const uint32_t index = uint32_t(a->blocks.size());
    if (!InsertName(a, full, record)) {
        ReturnReservedSpace(a, size);
        return false;
    }
    BlockRecord given = record;
    // Clears 0x01000000 for an empty file or one without compression bits. An empty file with
    // record flags 0x81000200 ends with 0x80000200, and does not get 0x04000000 either.
    if (!(size > 0 && (given.flags & 0xFF00))) given.flags &= ~0x01000000u;
    a->blocks[index] = given;
    if (!OpenNewArchivedUnit(full.c_str(), a, given, int32_t(index), (flags & kUnitFlags) | 0x4, out)) {
        // Undo the entry, so the commit can still rebuild the table.
        RemoveArchiveName(a, full.c_str());
        // The lock is still held and this record is the last one, so this takes off just what
        // InsertName added.
        a->blocks.pop_back();
        ReturnReservedSpace(a, size);
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileCreateFile - QFILE_ERROR_FILE_INVALID");
        return false;
    }
    // The name is entered only once the unit is open. RebuildHashTable needs it to place this
    // entry when the table grows later.
    a->names[full] = int32_t(index);
    ++a->nameCount;
    return true;
}

bool QFileCreateDeleteMarker(ArchiveHandle handle, const char* name)
{
    QFileHandle* file = nullptr;
    // A marker is an empty file with 0x02000000 in its record; 0x1 lets it take the place of an
    // existing file of that name.
    if (!QFileCreateFile(handle, name, 0, 0x02000000 | 0x1, &file)) return false;
    return QFileCloseFile(file);
}

// Returns 1 for a file removed from an archive, 2 for one deleted from disk and 0 on failure. A
// null handle is accepted only with 0x8, and a delete marker counts as not found.
int32_t QFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags)
{
    if (!name || (flags & 0x2) || (handle == nullptr && !(flags & 0x8))) {
        SetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    FileSearch found;
    FindFile(handle, name, nullptr, flags, found);
    if (found.status == kSearchNotFound || found.status == kSearchDeleteMarker) {
        SetLastError(QFILE_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (found.status == kSearchInArchive) {
        std::string full = ToBackslashes(name);
        // A file found through a view is entered in the archive under its full name, so the view's
        // prefix goes in front.
        if (found.via && found.via->IsView()) full = found.via->prefix + full;
        ArchiveLock hold(found.archive);
        // RemoveArchiveName looks the name up again under this lock and does not rely on a slot
        // from the search.
        if (!hold || !BeginArchiveChanges(hold.get()) || !RemoveArchiveName(hold.get(), full.c_str())) {
            SetLastError(QFILE_ERROR_CANNOT_CREATE_UNIT);
            return 0;
        }
        return 1;
    }
    // Only the path the search found, which stays inside its folder.
    if (!Corvalde::File::Delete(found.path)) {
        SetLastError(QFILE_ERROR_CANNOT_CREATE_UNIT);
        return 0;
    }
    return 2;
}

bool QFileSetFileTime(QFileHandle* file, uint64_t time)
{
    IOUnit* unit = QFileGetUnit(file);
    if (!unit || !unit->archive) return false;
    Archive* a = unit->archive;
    while (a->parent) a = a->parent;
    ArchiveLock hold(a);
    if (!hold || !BeginArchiveChanges(a)) return false;
    // The open unit has its own copy of the record, so the time is set there and in the archive's
    // tables.
    unit->record.fileTime = time;
    return SetFileTime(a, unit->tableIndex, time);
}

// Gives the target the source's sizes, flags, time and checksums, but keeps its position, which
// belongs to the target's container. CopyFileFast needs this because it writes bytes that are
// already packed. A target without an archive gets only its unit's record changed, and that counts
// as success.
bool QFileCopyFileAttributes(QFileHandle* target, QFileHandle* source)
{
    IOUnit* t = QFileGetUnit(target);
    IOUnit* s = QFileGetUnit(source);
    if (!t || !s) return false;
    BlockRecord& r = t->record;
    const BlockRecord& from = s->record;
    r.storedSize = from.storedSize;
    r.fileSize = from.fileSize;
    r.flags = from.flags;
    r.fileTime = from.fileTime;
    r.crc32 = from.crc32;
    std::memcpy(r.md5, from.md5, sizeof r.md5);
    r.checkMD5 = from.checkMD5;
    r.deltaFlag = from.deltaFlag;
    Archive* a = t->archive;
    while (a && a->parent) a = a->parent;
    if (!a) return true;
    ArchiveLock hold(a);
    return hold && SetBlockRecord(a, t->tableIndex, r);
}

// Opens a unit that packs data without adding a file: the index is -1, the name is empty, and no
// hash entry or space is taken.
bool QFileOpenQuarryCompressor(ArchiveHandle handle, uint32_t fileSize, uint32_t flags, QFileHandle** out)
{
    if (out) *out = nullptr;
    ArchiveLock hold(handle);
    bool ok = hold && out;
    if (ok) {
        Archive* a = hold.get();
        while (a->parent) a = a->parent;
        BlockRecord record{};
        record.position = kNoPosition;
        record.fileSize = fileSize;
        record.flags = (flags & ~uint32_t(0x1 | 0x2 | 0x4 | 0x20 | 0x400)) | kExists;
        ok = OpenNewArchivedUnit("", a, record, -1, (flags & kUnitFlags) | 0x4, out);
        // Detached while the lock is still held, so the unit handed out no longer belongs to the
        // archive it was opened with.
        if (ok) QFileDetachFileArchive(QFileGetUnit(*out));
    }
    if (!ok) SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileOpenQuarryCompressor - QFILE_ERROR_FILE_INVALID");
    return ok;
}
