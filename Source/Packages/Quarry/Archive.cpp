// Opening archives, loading their tables, views, folder archives, closing,
// and the small per-archive settings.
//
// 1. A path is tried as given (relative to the working directory), then
//    joined to the base path.
// 2. The header search reads the container through its IO unit. A read
//    error is reported as such (an HTTP error when the streaming transport
//    left a record, else a media error), never as "not an archive".
// 3. Tables are loaded once, under the archive lock. Counts above 2^24 and
//    hash tables whose size is not a power of two are unreadable; an empty
//    hash table loads as one free slot. Buffers sized from the archive come
//    from an allocator that fails instead of stopping the process.
// 4. A failed load leaves an empty, loaded table and marks the tables
//    damaged, so that nothing writes the empty tables back over the files.
// 5. Views share their parent's tables under a sub-path prefix; a view of a
//    view is a view of the grandparent with both sub-paths joined.
#include "Quarry/Archive.h"
#include "Quarry/QFileRead.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Path.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"

namespace Corvalde::Quarry {

Archive::Archive() = default;

Archive::~Archive()
{
    // A folder archive never gets a unit, so there may be no reference to give back.
    if (unit.unit) QFileResetFileRef(&unit);
    lock.Destroy();
    appendMutex.Destroy();
}

uint32_t Archive::BlockCount() const
{
    // ConvertToCompact empties the block vector when it installs the compact table, so the count
    // has to come from whichever form is in use.
    return compactBlocks ? compactBlocks->EntryCount() : uint32_t(blocks.size());
}

int64_t Archive::FindBlockIndex(const char* text, std::size_t length) const
{
    // The full hash table answers for as long as it has entries. ConvertToCompact clears it only
    // after the compact names are complete, so a lookup has one of the two to use. The value
    // returned is the block index held in the slot, not the slot number.
    if (!hashEntries.empty()) {
        int64_t slot = FindHashEntry(hashEntries.data(), uint32_t(hashEntries.size()), text, length, locale, platform);
        return slot < 0 ? -1 : int64_t(hashEntries[slot].blockIndex);
    }
    // ConvertToCompact never inserts a longer name, so one is reported as not found without a
    // search.
    if (compactNames && compactBlocks && length <= kMaxCompactNameLength)
        return compactNames->Find(CompactNameKey(text, length), *compactBlocks);
    return -1;
}

bool Archive::ReadBlockRecord(uint32_t index, BlockRecord& out) const
{
    if (compactBlocks) return compactBlocks->Read(index, out);
    // The index can come straight from a hash entry, as in ReadSpecialFile, so it is checked
    // against the table before use.
    if (index >= blocks.size()) return false;
    out = blocks[index];
    return true;
}

// ---------------------------------------------------------------------------
// ArchiveLock

ArchiveLock::ArchiveLock(ArchiveHandle handle, bool locking) : locking_(locking) { Switch(handle); }

ArchiveLock::~ArchiveLock() { Drop(); }

// Unlocks before releasing the reference, because that reference is what keeps the archive, and
// the lock inside it, alive. Clearing archive_ makes a second call do nothing, so Switch and the
// destructor can both call it freely.
void ArchiveLock::Drop()
{
    if (!archive_) return;
    if (locked_) archive_->lock.Unlock();
    locked_ = false;
    ReleaseArchivePtr(archive_);
    archive_ = nullptr;
}

// Lets go of the old archive before taking the new one, so that one ArchiveLock never holds two
// locks at once. When the handle gives no archive, archive_ stays null and nothing is locked,
// which callers must test for. With locking off, only the reference is taken.
void ArchiveLock::Switch(ArchiveHandle handle)
{
    Drop();
    archive_ = GetArchivePtr(handle, true);
    if (archive_ && locking_) {
        archive_->lock.Lock();
        locked_ = true;
    }
}

// ---------------------------------------------------------------------------
// Reading the container.

namespace {

// Lets FindArchiveHeader read the container through an IO unit. The pointer is borrowed, so the
// unit reference must outlive this object.
class UnitSource : public ByteSource {
public:
    explicit UnitSource(QFileHandle* unit) : unit_(unit) {}
    uint64_t Size() override
    {
        int64_t size = IOUnitGetSize(unit_);
        // A failed size query is negative; cast directly it would become an enormous size, so it
        // is given as 0.
        return size < 0 ? 0 : uint64_t(size);
    }
    bool ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read) override
    {
        read = 0;
        return IOUnitReadAt(unit_, buffer, position, count, &read);
    }

private:
    QFileHandle* unit_;
};

// Reads exactly size bytes at position into out (allocated without stopping
// the process when memory runs out).
bool ReadExact(Archive* archive, uint64_t position, uint64_t size, Bytes& out)
{
    // Refused before any allocation, since the size can come from the archive's own header.
    if (size > UINT32_MAX || !TryResize(out, std::size_t(size))) return false;
    uint64_t done = 0;
    while (done < size) {
        // At most 16 MiB are asked for at a time, so 40 MiB are read as 16, 16 and 8. A short
        // piece fails the whole read, and out then holds only part of the data.
        uint32_t piece = uint32_t(std::min<uint64_t>(size - done, 1u << 24));
        uint32_t read = 0;
        if (!IOUnitReadAt(&archive->unit, out.data() + done, position + done, piece, &read) || read != piece)
            return false;
        done += piece;
    }
    return true;
}

// Zero is excluded explicitly, since the bit test alone would accept it. 8 & 7 is 0 and passes; 12
// & 11 is 8 and fails.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Replaces whatever was partly loaded with an empty state that lookups can still use: no blocks
// and one hash entry with every byte 0xFF. tablesLoaded is set so that a later LoadArchiveTables
// returns at once instead of trying the same tables again. The MD5 index counts as built because
// there are no blocks to put into it.
void ResetTables(Archive* a)
{
    a->blocks.clear();
    a->hashEntries.clear();
    a->compactBlocks.reset();
    a->compactNames.reset();
    HashEntry free{};
    std::memset(&free, 0xFF, sizeof free);
    a->hashEntries.push_back(free);
    a->md5Index.clear();
    a->md5IndexBuilt = true;
    a->tablesLoaded = true;
    a->tablesDamaged = true;
}

HeaderLocation LocationOf(const Archive* a)
{
    HeaderLocation at{};
    at.header = a->header;
    at.archiveStart = a->archiveStart;
    at.archiveEnd = a->archiveEnd;
    return at;
}

bool LoadHashTable(Archive* a, const TableDecompressor& decompress)
{
    const uint32_t hc = a->header.hashTableCount;
    const uint32_t bc = a->header.blockTableCount;
    // The block count is checked here as well as in LoadBlockTable, because DecodeHashEntries uses
    // it before that function has run.
    if (hc > kMaxTableEntries || bc > kMaxTableEntries) return false;
    if (hc == 0) {
        // A new archive's header holds no entries: one free slot.
        HashEntry free{};
        std::memset(&free, 0xFF, sizeof free);
        a->hashEntries.clear();
        a->hashEntries.push_back(free);
        return true;
    }
    if (!IsPowerOfTwo(hc)) return false;
    TableImage image = HashTableImage(LocationOf(a));
    Bytes stored, decoded;
    bool compressed = false;
    if (!ReadExact(a, image.position, image.storedLength, stored)) return false;
    if (!DecodeTableImage(stored, hc, HashTableKey(), decompress, decoded, compressed)) return false;
    // Only ever set here, never cleared, so one compressed table of the two is enough to mark the
    // archive.
    if (compressed) a->tablesCompressed = 1;
    return DecodeHashEntries(decoded, hc, bc, a->hashEntries);
}

bool LoadBlockTable(Archive* a, const TableDecompressor& decompress)
{
    const uint32_t bc = a->header.blockTableCount;
    if (bc > kMaxTableEntries) return false;
    TableImage image = BlockTableImage(LocationOf(a));
    Bytes stored, decoded;
    bool compressed = false;
    if (!ReadExact(a, image.position, image.storedLength, stored)) return false;
    if (!DecodeTableImage(stored, bc, BlockTableKey(), decompress, decoded, compressed)) return false;
    if (compressed) a->tablesCompressed = 1;
    return DecodeBlockRecords(decoded, bc, a->archiveStart, a->blocks);
}

// Must run after LoadBlockTable, since the length comes from the blocks already loaded: two bytes
// for each, so 100 blocks need 200 bytes. A position of 0 means there is no such table, which is a
// success.
bool LoadExtendedBlockTable(Archive* a)
{
    const uint64_t X = a->header.extBlockTablePos;
    if (X == 0) return true;
    Bytes stored;
    if (!ReadExact(a, a->archiveStart + X, 2 * uint64_t(a->blocks.size()), stored)) return false;
    return ApplyExtendedBlockTable(stored.data(), stored.size(), a->blocks);
}

// Replaces the full tables in two steps, blocks first and names second. Giving up before the first
// step leaves everything as it was. Giving up after it leaves compact blocks beside the full hash
// table, a mix that FindBlockIndex and ReadBlockRecord both handle.
void ConvertToCompact(Archive* a)
{
    auto blocks = std::make_unique<CompactBlockTable>();
    if (!blocks->Build(a->blocks, a->openFlags) || !blocks->SetNameHashWidth(56)) return;

    Bytes listfile;
    // When the hash table has no entry for the listfile, inserting kListfileName below fails too,
    // and the full hash table stays in use.
    SpecialFileResult listed = ReadSpecialFile(a, kListfileName, listfile);

    a->compactBlocks = std::move(blocks);
    a->blocks.clear();
    // clear alone keeps the capacity; this asks for the memory to be given back.
    a->blocks.shrink_to_fit();

    auto names = std::make_unique<CompactNameTable>();
    // An archive without blocks keeps its (empty) full hash table.
    if (!names->Create(a->compactBlocks->EntryCount(), 64)) return;
    auto insert = [&](const char* candidate, std::size_t length) {
        // Each name is resolved through the full hash table, with the archive's current locale and
        // platform, to learn its block. The hash entries therefore have to stay until the last
        // insert is done.
        int64_t slot = FindHashEntry(a->hashEntries.data(), uint32_t(a->hashEntries.size()), candidate, length,
                                     a->locale, a->platform);
        if (slot < 0 || length > kMaxCompactNameLength) return false;
        uint32_t block = a->hashEntries[slot].blockIndex;
        return names->Insert(CompactNameKey(candidate, length), block, *a->compactBlocks);
    };
    // The listfile's lines, then the two special names; the first that
    // cannot be inserted keeps the full hash table.
    bool inserted = true;
    if (listed == SpecialFileResult::Ok)
        VisitListfileCompact(listfile.data(), listfile.size(),
                             [&](const char* line, std::size_t length) {
                                 inserted = insert(line, length);
                                 return inserted;
                             });
    if (!inserted || !insert(kListfileName, std::strlen(kListfileName)) ||
        !insert(kAttributesName, std::strlen(kAttributesName)))
        return;
    // Installed only when every insert succeeded, so a partly filled name table is never
    // consulted. It goes in before the hash entries are cleared.
    a->compactNames = std::move(names);
    a->hashEntries.clear();
    a->hashEntries.shrink_to_fit();
}

}  // namespace

void LoadArchiveTables(Archive* a)
{
    // tablesLoaded is still false while ConvertToCompact and LoadAttributes run. The tests on the
    // hash entries and the compact blocks make a nested call return instead of loading a second
    // time. A folder archive has no tables to load.
    if (a->tablesLoaded || !a->hashEntries.empty() || a->compactBlocks || a->IsFolderArchive()) return;
    const TableDecompressor decompress = DefaultTableDecompressor();
    const char* failure = nullptr;
    if (!LoadHashTable(a, decompress))
        failure = "Unable to read archive hash table: \"%s\"\n";
    else if (!LoadBlockTable(a, decompress))
        failure = "Unable to read archive block table: \"%s\"\n";
    else if (!LoadExtendedBlockTable(a))
        failure = "Unable to read extended block table: \"%s\"\n";
    // A failure in any of the loads discards what the earlier ones brought in, so a hash table
    // never remains without its matching blocks.
    if (failure) {
        std::fprintf(stderr, failure, a->name);
        ResetTables(a);
        return;
    }
    // Has to follow the extended table, because the compact form is built from the finished block
    // records and then replaces them.
    if (HasAny(a->openFlags, ArchiveOpenFlags::Compact) && !HasAny(a->openFlags, ArchiveOpenFlags::Writable))
        ConvertToCompact(a);
    // Unreadable attributes are only reported; the tables stay in use and are not marked damaged.
    if (!LoadAttributes(a)) std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", a->name);
    a->md5IndexBuilt = false;
    a->tablesLoaded = true;
}

// Looks the name up before opening it, so that a missing file (Absent) can be told from one that
// exists but cannot be read (Failed). A block carrying the delete marker counts as Absent although
// its name is still in the table. After Failed, out may hold part of the data and must not be
// used.
SpecialFileResult ReadSpecialFile(Archive* a, const char* name, Bytes& out)
{
    int64_t index = a->FindBlockIndex(name, std::strlen(name));
    if (index < 0) return SpecialFileResult::Absent;
    BlockRecord record{};
    if (!a->ReadBlockRecord(uint32_t(index), record)) return SpecialFileResult::Failed;
    if (record.flags & uint32_t(FileFlags::DeleteMarker)) return SpecialFileResult::Absent;
    // Read through the sector handlers, as any archived file, even while the
    // archive's handle is closed.
    QFileHandle* file = nullptr;
    if (QFileOpenFileEx(a, name, nullptr, 0x10, &file) != 1) return SpecialFileResult::Failed;
    // The size is only the block's claim: the buffer grows with the bytes
    // actually read, in pieces of 4096 bytes and then of what is already
    // there, so a listfile claiming gigabytes costs what it holds.
    const int64_t size = QFileGetFileSize(file);
    // A negative size is a failed query, and sizes beyond 32 bits are refused; either way the loop
    // below does not run.
    bool ok = size >= 0 && uint64_t(size) <= UINT32_MAX;
    out.clear();
    for (uint64_t done = 0; ok && done < uint64_t(size);) {
        // A file of 20000 bytes is read in pieces of 4096, 4096, 8192 and 3616, so the buffer at
        // most doubles after the first piece.
        const uint64_t piece = std::min<uint64_t>(uint64_t(size) - done, std::max<uint64_t>(done, 4096));
        uint32_t read = 0;
        ok = TryResize(out, std::size_t(done + piece)) &&
             QFileReadFile(file, out.data() + done, uint32_t(piece), &read) && read == piece;
        done += piece;
    }
    // Reached after a failed read as well, so the handle is closed on both outcomes.
    QFileCloseFile(file);
    return ok ? SpecialFileResult::Ok : SpecialFileResult::Failed;
}

std::string FormatBlockRecordLine(uint32_t index, const BlockRecord& r)
{
    // Sixteen bytes give 32 hex digits, plus the terminating zero. Each snprintf writes its own
    // zero, which the next pair overwrites.
    char md5[33];
    for (int i = 0; i < 16; ++i) std::snprintf(md5 + 2 * i, 3, "%02x", r.md5[i]);
    char line[256];
    std::snprintf(line, sizeof line,
                  "%u pos=%" PRIu64 " stored=%" PRIu64 " size=%" PRIu64 " flags=0x%08x time=%" PRIu64
                  " crc=0x%08x md5=%s check=%u delta=%u",
                  index, r.position, r.storedSize, r.fileSize, r.flags, r.fileTime, r.crc32, md5,
                  unsigned(r.checkMD5), unsigned(r.deltaFlag));
    return line;
}

}  // namespace Corvalde::Quarry

// ---------------------------------------------------------------------------
// Opening.

using namespace Corvalde::Quarry;
namespace File = Corvalde::File;
namespace Error = Corvalde::Error;

namespace {

// A null name gives an empty string. At most kArchiveNameSize - 1 characters are copied, which
// leaves room for the zero; the caller has already refused longer names, so nothing is cut in
// practice.
void CopyName(char* out, const char* name)
{
    std::size_t length = name ? std::min<std::size_t>(std::strlen(name), kArchiveNameSize - 1) : 0;
    if (length) std::memcpy(out, name, length);
    out[length] = 0;
}

// With anyCode set, one record of the module is enough and code is ignored; otherwise some record
// of that module must carry exactly that code.
bool ChainHasModule(uint32_t module, uint32_t code, bool anyCode)
{
    std::vector<const Error::Record*> found;
    if (!Error::FindByModule(Error::GetChain(), module, found)) return false;
    if (anyCode) return true;
    for (const Error::Record* r : found)
        if (r->code == code) return true;
    return false;
}

std::string ToBackslashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Builds an archive that has no unit, header or tables, only the folder's absolute path as its
// prefix. The prefix ends in a backslash so that a relative name can be appended directly. The
// flags are kept because QFileOpenArchiveView passes them on when it opens something below the
// folder.
bool OpenFolderArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* out)
{
    char absolute[1024];
    if (!File::MakeAbsolutePath(path, absolute, sizeof absolute)) {
        SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s", path);
        return false;
    }
    std::string prefix = ToBackslashes(absolute);
    if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
    // Tested before the archive is allocated, so there is nothing to free on this path.
    if (prefix.size() > kArchiveNameSize - 1) {
        SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchive - QFILE_ERROR_BAD_PATHNAME - %s", path);
        return false;
    }
    Archive* a = new Archive;
    a->priority = priority;
    a->serial = NextArchiveSerial();
    a->openFlags = flags;
    // The reference belongs to the handle given to the caller; openCount is the single close that
    // QFileCloseArchive will accept.
    a->referenceCount.store(1);
    a->openCount.store(1);
    a->isFolder = true;
    a->prefix = prefix;
    // Registered once its fields are filled, so that a lookup cannot meet a half-built archive.
    RegisterArchive(a);
    *out = a;
    return true;
}

}  // namespace

// Opens an archive on a unit the caller already has. The archive takes its own reference to the
// unit, so the caller keeps its handle and still has to close it, whether the open succeeds or
// not. A null name is accepted and stored as an empty one.
bool QFileOpenArchiveFromIOUnit(QFileHandle* unit, const char* name, int32_t priority, uint32_t flags,
                                ArchiveHandle* out)
{
    if (out) *out = nullptr;
    if (!out || !QFileGetUnit(unit)) {
        SetLastError(QFILE_ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The name finds the archive again (FindOpenArchiveByName): one that
    // does not fit is refused rather than stored cut.
    if (name && std::strlen(name) > kArchiveNameSize - 1) {
        SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "OpenArchive - QFILE_ERROR_BAD_PATHNAME - %s", name);
        return false;
    }
    Archive* a = new Archive;
    a->priority = priority;
    a->serial = NextArchiveSerial();
    a->openFlags = flags;
    CopyName(a->name, name);
    QFileCopyFileRef(&a->unit, unit);
    a->referenceCount.store(1);
    a->openCount.store(1);

    // The search runs before the archive is registered, so a failure can simply delete it; the
    // destructor then gives back the unit reference.
    UnitSource source(&a->unit);
    HeaderLocation at{};
    switch (FindArchiveHeader(source, flags, at)) {
    case SearchResult::Found:
        break;
    case SearchResult::ReadError:
        if (ChainHasModule(Error::kModuleStreamingRangeFetch, 0, true))
            SetLastErrorText(QFILE_ERROR_NOT_ARCHIVE, "OpenArchive - HTTP error - %s", a->name);
        else
            SetLastError(QFILE_ERROR_MEDIA_ERROR);
        delete a;
        return false;
    case SearchResult::NotArchive:
        SetLastErrorText(QFILE_ERROR_NOT_ARCHIVE, "OpenArchive - QFILE_ERROR_NOT_ARCHIVE - %s", a->name);
        delete a;
        return false;
    }
    a->header = at.header;
    a->archiveStart = at.archiveStart;
    a->archiveEnd = at.archiveEnd;
    a->userDataPos = at.userDataPos;
    a->userDataSize = at.userDataSize;
    // A shift of 3 gives sectors of 4096 bytes. The largest accepted, 22, gives 2147483648, which
    // still fits in 32 bits; 23 and above would not, and leave the size at 0.
    a->sectorSize = at.header.sectorShift < 23 ? 512u << at.header.sectorShift : 0;
    RegisterArchive(a);
    *out = a;
    // A table failure does not fail the open: LoadArchiveTables leaves empty tables marked as
    // damaged, and the caller still gets the handle.
    if (HasAny(flags, ArchiveOpenFlags::LoadTablesOnOpen)) {
        ArchiveLock hold(a);
        if (hold) LoadArchiveTables(hold.get());
    }
    return true;
}

bool QFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* out)
{
    if (out) *out = nullptr;
    if (!path || !out) {
        SetLastError(QFILE_ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string found = path;
    uint32_t type = File::GetPathType(path);
    if (type == File::kPathNone) {
        // A rooted path cannot be joined to the base path, so there is no second place to try.
        if (File::IsRootedPath(path)) {
            SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        char joined[1024];
        char absolute[1024];
        std::string base = GetBasePath();
        if (!File::JoinPath(joined, sizeof joined, base.c_str(), path) ||
            !File::MakeAbsolutePath(joined, absolute, sizeof absolute)) {
            SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        found = absolute;
        type = File::GetPathType(absolute);
        if (type == File::kPathNone) {
            SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s",
                             absolute);
            return false;
        }
    }
    // found, not path, is used from here on, since it may have been replaced by the absolute form
    // under the base path.
    if (type == File::kPathDirectory) return OpenFolderArchive(found.c_str(), priority, flags, out);
    if (type != File::kPathFile) {
        SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s",
                         found.c_str());
        return false;
    }
    QFileHandle* unit = nullptr;
    const uint32_t mode = HasAny(flags, ArchiveOpenFlags::Writable) ? 0x4 : 0;
    if (!QFileOpenDiskIOUnit(found.c_str(), mode, nullptr, 0, &unit)) {
        // Only a file-layer record with code 4 is reported as access denied; every other failure
        // to open becomes file not found.
        if (ChainHasModule(Error::kModuleFileLayer, 4, false)) {
            SetLastError(QFILE_ERROR_ACCESS_DENIED);
        } else {
            SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s",
                             found.c_str());
        }
        return false;
    }
    // An interrupted rewrite is undone before the header is read.
    RestoreWriteCacheBackupAt(found.c_str(), unit);
    // The archive is named by the path as the caller gave it, not by the resolved one, so
    // QFileGetArchiveName returns the caller's own spelling.
    bool ok = QFileOpenArchiveFromIOUnit(unit, path, priority, flags, out);
    // The archive holds its own copy of the reference by now, so this handle is closed on success
    // and failure alike.
    QFileCloseFile(unit);
    return ok;
}

bool QFileOpenArchiveView(ArchiveHandle parentHandle, const char* subPath, int32_t priority, ArchiveHandle* out)
{
    if (out) *out = nullptr;
    if (!out) return false;
    Archive* p = GetArchivePtr(parentHandle, true);
    if (!p) return false;
    const std::string sub = subPath ? subPath : "";
    bool ok = false;
    // Neither case makes a view that hangs on p. Under a folder, the joined path is opened in its
    // own right and may turn out to be a folder or an archive file. For a view with prefix "a\"
    // and sub-path "b", "a\b" is opened against the parent, giving the prefix "a\b\". The
    // reference to p is released either way.
    if (p->IsFolderArchive() || p->IsView()) {
        std::string joined = p->prefix + sub;
        if (joined.size() > kArchiveNameSize - 1) {
            SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchiveView - QFILE_ERROR_BAD_PATHNAME - %s",
                             sub.c_str());
        } else if (p->IsFolderArchive()) {
            ok = QFileOpenArchive(joined.c_str(), priority, p->openFlags, out);
        } else {
            ok = QFileOpenArchiveView(p->parent, joined.c_str(), priority, out);
        }
        ReleaseArchivePtr(p);
        return ok;
    }
    std::string prefix = ToBackslashes(sub);
    if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
    if (prefix.size() > kArchiveNameSize - 1) {
        SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchiveView - QFILE_ERROR_BAD_PATHNAME - %s",
                         sub.c_str());
        ReleaseArchivePtr(p);
        return false;
    }
    Archive* v = new Archive;
    v->priority = priority;
    v->serial = NextArchiveSerial();
    v->openFlags = p->openFlags;
    v->referenceCount.store(1);
    v->openCount.store(1);
    std::memcpy(v->name, p->name, sizeof v->name);
    // The view gets its own unit reference, independent of the one its parent holds.
    if (p->unit.unit) QFileCopyFileRef(&v->unit, &p->unit);
    v->parent = p;
    v->prefix = prefix;
    v->sectorSize = p->sectorSize;
    // The reference taken above becomes the view's hold on its parent.
    v->holdsParent = true;
    RegisterArchive(v);
    *out = v;
    return true;
}

// Ends the caller's ownership of a handle. The archive itself goes only with its last reference,
// so an operation still holding one can finish.
bool QFileCloseArchive(ArchiveHandle handle)
{
    Archive* a = GetArchivePtr(handle, false);
    if (!a) return false;
    // A handle closes once. Closing it again while something else still
    // holds the archive would drop a reference the caller does not own.
    int32_t open = 1;
    // The exchange from 1 to 0 can succeed once, so of two simultaneous closes one proceeds and
    // the other gets the error.
    if (!a->openCount.compare_exchange_strong(open, 0)) {
        SetLastErrorText(QFILE_ERROR_INVALID_HANDLE, "QFileCloseArchive - QFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    bool parentOk = true;
    // Gives back the reference that QFileOpenArchiveView took on the parent. A failure here does
    // not stop the view's own release below, but it makes the result false.
    if (a->holdsParent) {
        a->holdsParent = false;
        parentOk = ReleaseArchivePtr(a->parent);
    }
    bool ok = ReleaseArchivePtr(a);
    return ok && parentOk;
}

bool QFileCloseArchiveDiscardCache(ArchiveHandle handle)
{
    {
        // The inner block ends the lock and its reference before QFileCloseArchive runs, so the
        // close is not made from under the archive's own lock. The pending commit and the caches
        // are dropped while the lock is still held.
        ArchiveLock hold(handle);
        if (!hold) return false;
        hold->commit = nullptr;
        if (hold->unit.unit) IOUnitDropCaches(&hold->unit);
    }
    return QFileCloseArchive(handle);
}

bool QFileFlushArchive(ArchiveHandle handle)
{
    ArchiveLock hold(handle);
    if (!hold) return false;
    // An archive without a unit, such as a folder, has nothing to flush and reports success.
    return hold->unit.unit ? IOUnitFlush(&hold->unit) : true;
}

bool QFileReopenArchive(ArchiveHandle handle)
{
    ArchiveLock hold(handle);
    if (!hold) return false;
    IOUnit* unit = QFileGetUnit(&hold->unit);
    // Unlike a flush, a reopen fails when there is no unit to act on.
    if (!unit) return false;
    IOParams params{};
    params.code = kIOReopen;
    params.unit = unit;
    return IOLayerDispatch(unit->stack, &params);
}

bool QFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size)
{
    if (buffer && size) buffer[0] = 0;
    // Taken without the lock: the open functions here set the name before registering the archive,
    // so the reference is enough.
    ArchiveLock hold(handle, false);
    if (!hold) return false;
    if (buffer) {
        // A name that does not fit is refused, never cut: a cut name would
        // name another file.
        const std::size_t length = std::strlen(hold->name);
        // The terminating zero needs a byte too: a name of 9 characters fits a buffer of 10 but
        // not one of 9. With a null buffer the call only tests the handle.
        if (length >= size) {
            SetLastErrorText(QFILE_ERROR_BAD_PATHNAME, "QFileGetArchiveName - QFILE_ERROR_BAD_PATHNAME");
            return false;
        }
        std::memcpy(buffer, hold->name, length + 1);
    }
    return true;
}

uint32_t QFileGetArchiveUserValue(ArchiveHandle handle)
{
    ArchiveLock hold(handle);
    // A bad handle also gives 0, so callers cannot tell it from a stored value of 0.
    return hold ? hold->userValue : 0;
}

bool QFileSetArchiveUserValue(ArchiveHandle handle, uint32_t value)
{
    ArchiveLock hold(handle);
    if (!hold) return false;
    hold->userValue = value;
    return true;
}

bool QFileGetArchiveFileHandle(ArchiveHandle handle, QFileHandle** out)
{
    if (out) *out = nullptr;
    ArchiveLock hold(handle);
    if (!hold || !out || !hold->unit.unit) return false;
    // Handles are freed by QFileCloseFile through the core allocator.
    QFileHandle* copy = static_cast<QFileHandle*>(CORVALDE_ALLOC(sizeof(QFileHandle)));
    // The allocation is raw memory with no constructor run, so unit is set to null before the
    // handle is passed on. The caller owns the copy and closes it separately from the archive.
    copy->unit = nullptr;
    QFileCopyFileRef(copy, &hold->unit);
    *out = copy;
    return true;
}

bool QFileArchiveHasIOUnit(ArchiveHandle handle, bool* out)
{
    ArchiveLock hold(handle, false);
    // A bad handle is answered with false in out, while the call itself still returns true.
    if (out) *out = hold && hold->unit.unit != nullptr;
    return true;
}

bool QFileGetChecksumFlags(ArchiveHandle handle, uint32_t* out)
{
    ArchiveLock hold(handle);
    if (!hold) return false;
    if (out) *out = hold->checksumFlags;
    return true;
}

bool QFileSetChecksumFlags(ArchiveHandle handle, uint32_t value)
{
    ArchiveLock hold(handle);
    if (!hold) return false;
    hold->checksumFlags = value;
    return true;
}

// Replaces the whole list with count pairs, so pairs must hold 2 * count bytes: a count of 2 reads
// bytes 0 and 1, then 2 and 3. A count of 0 clears the list and allows pairs to be null. A refused
// call leaves the old list untouched.
bool QFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const uint8_t* pairs)
{
    ArchiveLock hold(handle);
    if (!hold || (count && !pairs)) return false;
    hold->compression.clear();
    for (uint32_t i = 0; i < count; ++i) hold->compression.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    return true;
}

bool WriteArchiveHeader(Archive* a)
{
    if (!a || !a->unit.unit) return false;
    const uint64_t base = a->archiveStart;
    // The changes go into a copy, so a->header keeps the values it had even if the write fails.
    ArchiveHeader h = a->header;
    h.magic = kHeaderMagic;
    h.headerSize = h.formatVersion != 0 ? kHeaderSizeV1 : kHeaderSizeV0;
    h.archiveSize = uint32_t(a->archiveEnd - base);
    // Reverses the calculation made at opening by finding the smallest shift that reaches the
    // sector size: 4096 gives 3. The limit of 22 keeps 512 << shift within 32 bits, and a sector
    // size of 0 gives shift 0.
    uint32_t shift = 0;
    while ((512u << shift) < a->sectorSize && shift < 22) ++shift;
    h.sectorShift = uint16_t(shift);
    uint8_t bytes[kHeaderSizeV1];
    EncodeHeader(h, bytes);
    // The buffer has room for the larger header, but only headerSize bytes are written, so a
    // version 0 header does not overwrite what follows it.
    return IOUnitWriteAt(&a->unit, bytes, base, h.headerSize);
}
