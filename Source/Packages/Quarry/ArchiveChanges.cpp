// Preparing an archive for changes, the write-cache backup and its restore,
// and the commit that rewrites the special files, the tables and the header.
//
// Order matters for a killed process and for a lost power supply alike: the
// backup's copies reach the disk before its record, the record (and its
// folder entry) before the container's magic is zeroed, the zeroed magic
// before the first appended byte, and everything before the header. The
// backup goes only after the final flush.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "Quarry/SComp.h"

namespace Corvalde::Quarry {

namespace {

// Makes an opened archive changeable and later writes its closing state back. BeginArchiveChanges
// loads tables and names, copies the header and the tail into a side file, drops the special
// files, zeroes the magic and stores WriteArchiveChanges in a->commit. That commit compacts the
// blocks, rewrites the special files, the tables and the header, and removes the side file when
// all went well. RestoreWriteCacheBackupAt puts the copies back when the container's magic is
// gone. The side file's descriptor and path live in the archive's write state, and the lock on
// that descriptor tells other openers that a writer is alive.
constexpr uint32_t kExists = 0x80000000;
// Length of the packed record on disk: 8 + 4 + 8 + 4 bytes. BackupRecord in memory may be padded,
// so it is stored and loaded field by field, not copied whole.
constexpr uint32_t kRecordSize = 24;
constexpr uint32_t kCopyChunk = 1u << 20;

// Null means that no callback is installed. It is atomic because the callback may be set from one
// thread while another commits.
std::atomic<CommitProbe> probe{nullptr};

// Empty unless the archive lies in a disk file: for a unit in memory or in
// another archive, the name is no path, and a backup named after it would
// land in the working folder.
std::string ContainerPath(Archive* a)
{
    const char* name = IOUnitGetName(&a->unit);
    if ((IOUnitGetSelector(&a->unit) & kIOLayerDisk) == 0 || !name) return std::string();
    return std::string(name);
}

// Syncing a file does not promise that its folder entry is on disk, so callers use this after
// creating or unlinking a backup. It is best effort: a folder that cannot be opened is passed
// over.
void SyncFolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // "dir/a" gives "dir", "/a" gives "/" and a bare "a" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Goes on after short transfers and interrupted calls; false on an error
// or when the file ends first.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* p, std::size_t size, uint64_t at, Transfer transfer)
{
    while (size > 0) {
        const ssize_t n = transfer(p, size, off_t(at));
        // Zero counts as a failure too: for a read it means the file ended, and retrying would
        // loop forever. Only an interrupted call is repeated, with the same pointer and offset.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        p += n;
        at += uint64_t(n);
        size -= std::size_t(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size, uint64_t at)
{
    return TransferAll(static_cast<const uint8_t*>(data), size, at,
                       [fd](const uint8_t* p, std::size_t n, off_t o) { return ::pwrite(fd, p, n, o); });
}

bool ReadAll(int fd, void* data, std::size_t size, uint64_t at)
{
    return TransferAll(static_cast<uint8_t*>(data), size, at,
                       [fd](uint8_t* p, std::size_t n, off_t o) { return ::pread(fd, p, n, o); });
}

bool ReadUnit(QFileHandle* unit, void* data, uint64_t at, uint32_t size)
{
    uint32_t read = 0;
    // A short read is a failure here, since callers go on to use all the bytes they asked for.
    return IOUnitReadAt(unit, data, at, size, &read) && read == size;
}

// Opens the backup new, removing a stale one. -1 on failure; busy is set
// when another writer holds it.
int CreateBackupFile(const std::string& path, bool& busy)
{
    busy = false;
    // Another process may create the name between our unlink and the next exclusive open, so the
    // sequence is retried, but not without end.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The lock lasts as long as the descriptor, and the kernel drops it when the process
            // dies. That is how a later opener tells a live writer's backup from a stale one.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
        int old = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (old >= 0) {
            // The lock is only a test. If it is granted, closing the descriptor gives it up again
            // and the file is treated as stale.
            const bool held = ::flock(old, LOCK_EX | LOCK_NB) != 0;
            ::close(old);
            if (held) {
                busy = true;
                return -1;
            }
        }
        // Stale (or a link planted in its place): the name goes, not its target.
        ::unlink(path.c_str());
    }
    return -1;
}

// The backup file holds this record in its first 24 bytes, then headerSize bytes of the archive
// header, then tailSize bytes of the tail. The tail copy therefore starts at 24 + headerSize. Both
// positions are absolute offsets in the container.
struct BackupRecord {
    uint64_t headerPosition;
    uint32_t headerSize;
    uint64_t tailPosition;
    uint32_t tailSize;
};

}  // namespace

void SetCommitProbe(CommitProbe p) { probe.store(p); }

void RunCommitProbe(const char* point)
{
    // Loaded once into a local, so a callback removed by another thread cannot turn null between
    // the test and the call.
    if (CommitProbe p = probe.load()) p(point);
}

std::string MakeWriteCacheBackupPath(const char* path) { return std::string(path ? path : "") + ".writeCacheBackup"; }

bool DeleteWriteCacheBackup(const char* path)
{
    const std::string backup = MakeWriteCacheBackupPath(path);
    const int fd = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // A writer with pending changes still needs it.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held) return false;
    }
    // A backup that was never there counts as deleted.
    return ::unlink(backup.c_str()) == 0 || errno == ENOENT;
}

bool CreateWriteCacheBackup(Archive* a)
{
    // Once a->commit is set the header's magic has been zeroed, so a backup taken then would save
    // the changed state and not the original one.
    if (!a->unit.unit || a->commit || !(a->openFlags & 0x10)) return false;
    const std::string container = ContainerPath(a);
    if (container.empty()) return false;
    ArchiveWriteState& w = WriteStateOf(a);
    const std::string path = MakeWriteCacheBackupPath(container.c_str());
    bool busy = false;
    const int fd = CreateBackupFile(path, busy);
    if (fd < 0) {
        if (busy) SetLastErrorText(QFILE_ERROR_NOT_ARCHIVE, "BeginArchiveChanges - changes pending - %s", a->name);
        else std::fprintf(stderr, "CreateWriteCacheBackup: cannot create %s\n", path.c_str());
        return false;
    }
    BackupRecord rec{};
    rec.headerPosition = a->archiveStart;
    rec.headerSize = a->header.formatVersion != 0 ? kHeaderSizeV1 : kHeaderSizeV0;
    // The tail starts at the lowest offset among the append position, the special files' data and
    // the tables, because the commit replaces all of these. With appending at 9000, the hash table
    // at 8000 and the listfile at 7000, everything from 7000 on is copied. Block positions are
    // already absolute, while the header's table positions are relative to archiveStart.
    uint64_t tail = a->appendPosition;
    for (const char* special : {kListfileName, kAttributesName, kSignatureName}) {
        const int64_t index = a->FindBlockIndex(special, std::strlen(special));
        BlockRecord r{};
        if (index >= 0 && a->ReadBlockRecord(uint32_t(index), r) && r.position != ~uint64_t(0))
            tail = std::min(tail, r.position);
    }
    if (a->header.hashTableCount) tail = std::min(tail, a->archiveStart + a->header.HashTablePosition());
    if (a->header.blockTableCount) tail = std::min(tail, a->archiveStart + a->header.BlockTablePosition());
    if (a->header.extBlockTablePos) tail = std::min(tail, a->archiveStart + a->header.extBlockTablePos);
    // The tail must not reach into the header, which is copied separately; the restore refuses a
    // record that breaks this rule.
    tail = std::max(tail, a->archiveStart + rec.headerSize);
    const int64_t size = IOUnitGetSize(&a->unit);
    bool ok = size >= 0;
    // A container that ends before the computed start has no tail to save, so tailSize becomes 0.
    if (ok && uint64_t(size) < tail) tail = uint64_t(size);
    rec.tailPosition = tail;
    // The record keeps the tail's length in 32 bits, so a longer tail cannot be described.
    if (ok && uint64_t(size) - tail > UINT32_MAX) {
        std::fprintf(stderr, "CreateWriteCacheBackup: the tail of %s is too large; changes go on unprotected\n",
                     a->name);
        ok = false;
    }
    if (ok) rec.tailSize = uint32_t(uint64_t(size) - tail);
    std::vector<uint8_t> buffer(kCopyChunk);
    // The copies go behind the space left for the record, which is still unwritten at this point.
    ok = ok && ReadUnit(&a->unit, buffer.data(), rec.headerPosition, rec.headerSize) &&
         WriteAll(fd, buffer.data(), rec.headerSize, kRecordSize);
    for (uint64_t done = 0; ok && done < rec.tailSize;) {
        // A tail of 2.5 MiB is copied in pieces of 1, 1 and 0.5 MiB.
        const uint32_t piece = uint32_t(std::min<uint64_t>(kCopyChunk, rec.tailSize - done));
        ok = ReadUnit(&a->unit, buffer.data(), rec.tailPosition + done, piece) &&
             WriteAll(fd, buffer.data(), piece, kRecordSize + rec.headerSize + done);
        done += piece;
    }
    // Until this sync succeeds, the record's place reads as zeros. A process killed before then
    // leaves a headerSize of 0, which matches neither known header size, so the restore refuses
    // the file instead of using half a copy.
    ok = ok && ::fsync(fd) == 0;
    if (ok) {
        uint8_t bytes[kRecordSize];
        WriteLE64(bytes, rec.headerPosition);
        WriteLE32(bytes + 8, rec.headerSize);
        WriteLE64(bytes + 12, rec.tailPosition);
        WriteLE32(bytes + 20, rec.tailSize);
        ok = WriteAll(fd, bytes, sizeof bytes, 0) && ::fsync(fd) == 0;
    }
    if (!ok) {
        ::unlink(path.c_str());
        ::close(fd);
        return false;
    }
    SyncFolderOf(path);
    if (w.backupFd >= 0) ::close(w.backupFd);
    // The descriptor stays open although nothing more is written to it: closing it would release
    // the lock, and another process could then remove the backup or restore from it.
    w.backupFd = fd;
    w.backupPath = path;
    {
        std::lock_guard<std::mutex> hold(w.space);
        // Bytes below this offset have no copy in the backup. The value is shared with the space
        // bookkeeping, hence the lock.
        w.floor = rec.tailPosition;
    }
    RunCommitProbe("backup-written");
    return true;
}

// True means the container is in a whole state and the backup has been removed, even if nothing
// had to be written back. False covers a missing backup, a live writer and every refusal.
bool RestoreWriteCacheBackupAt(const char* containerPath, QFileHandle*)
{
    const std::string path = MakeWriteCacheBackupPath(containerPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // The lock belongs to the open file, not to the process, so a writer in this same process
    // blocks the restore as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);  // a writer's changes are pending
        return false;
    }
    // Each refusal keeps the backup on disk, so a later open can try again, and closes the
    // descriptor to release the lock.
    auto refuse = [&](const char* why) {
        std::fprintf(stderr, "RestoreWriteCacheBackup: %s: %s; left in place\n", path.c_str(), why);
        ::close(fd);
        return false;
    };
    struct stat info {};
    uint8_t bytes[kRecordSize];
    if (::fstat(fd, &info) != 0 || !ReadAll(fd, bytes, sizeof bytes, 0)) return refuse("unreadable record");
    BackupRecord rec{ReadLE64(bytes), ReadLE32(bytes + 8), ReadLE64(bytes + 12), ReadLE32(bytes + 20)};
    QFileHandle* unit = nullptr;
    if (!QFileOpenDiskIOUnit(containerPath, 0x4, nullptr, 0, &unit)) return refuse("container not writable");
    const int64_t size = IOUnitGetSize(unit);
    // Nothing is written to the container before the whole record has been checked. The last test
    // ties the lengths to the backup's real size: with a headerSize of 32 and a tailSize of 1000
    // the file must have exactly 1056 bytes, so a cut-off copy is refused.
    const bool consistent = rec.headerPosition % 512 == 0 && size >= 0 &&
                            rec.headerPosition + rec.headerSize <= uint64_t(size) &&
                            (rec.headerSize == kHeaderSizeV0 || rec.headerSize == kHeaderSizeV1) &&
                            rec.tailPosition >= rec.headerPosition + rec.headerSize &&
                            uint64_t(info.st_size) == uint64_t(kRecordSize) + rec.headerSize + rec.tailSize;
    if (!consistent) {
        QFileCloseFile(unit);
        return refuse("inconsistent record");
    }
    uint8_t magic[4] = {};
    bool ok = true;
    // The magic alone decides, because it is zeroed before anything is appended and comes back
    // only with a complete header.
    if (ReadUnit(unit, magic, rec.headerPosition, 4) && ReadLE32(magic) == kHeaderMagic) {
        // The commit completed, or no change ever began.
    } else {
        std::vector<uint8_t> buffer(kCopyChunk);
        for (uint64_t done = 0; ok && done < rec.tailSize;) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(kCopyChunk, rec.tailSize - done));
            ok = ReadAll(fd, buffer.data(), piece, kRecordSize + rec.headerSize + done) &&
                 IOUnitWriteAt(unit, buffer.data(), rec.tailPosition + done, piece);
            done += piece;
        }
        RunCommitProbe("restore-tail-written");
        // The tail is flushed before the header is written back. If the restore is interrupted
        // earlier, the magic is still missing and the next open repeats it from the start. Setting
        // the size cuts off what was appended: with a tail of 2000 bytes at 3000, a container
        // grown to 9000 goes back to 5000.
        ok = ok && IOUnitFlush(unit) && ReadAll(fd, buffer.data(), rec.headerSize, kRecordSize) &&
             IOUnitWriteAt(unit, buffer.data(), rec.headerPosition, rec.headerSize) &&
             IOUnitSetSize(unit, rec.tailPosition + rec.tailSize) && IOUnitFlush(unit);
    }
    QFileCloseFile(unit);
    // The backup is given up only after the final flush succeeded; otherwise it is still the one
    // copy of the old state.
    if (!ok) return refuse("restore failed");
    ::unlink(path.c_str());
    ::close(fd);
    SyncFolderOf(path);
    return true;
}

bool RestoreWriteCacheBackup(QFileHandle* container)
{
    // Only a disk container can have a backup (see ContainerPath).
    const char* name = IOUnitGetName(container);
    return (IOUnitGetSelector(container) & kIOLayerDisk) != 0 && name && *name &&
           RestoreWriteCacheBackupAt(name, container);
}

bool BeginArchiveChanges(Archive* a)
{
    if (!(a->openFlags & 0x10)) {
        SetLastError(QFILE_ERROR_ACCESS_DENIED);
        return false;
    }
    // Calling this again while changes are pending is harmless: the first call has done the work,
    // and a second backup would save an archive already marked as changing.
    if (!a->unit.unit || a->commit) return true;
    LoadArchiveTables(a);
    // The commit writes both tables anew from memory, so damaged tables would replace what is
    // still on disk.
    if (a->tablesDamaged || a->compactBlocks) {
        std::fprintf(stderr, "BeginArchiveChanges: the tables of %s are damaged; no changes\n", a->name);
        SetLastError(QFILE_ERROR_FILE_INVALID);
        return false;
    }
    // The commit builds the new listfile from a->names alone, so a name missing now would be lost
    // for good. On success the listfile stays acquired until WriteArchiveChanges releases it.
    if (!AcquireListfile(a)) {
        ReleaseListfile(a);
        std::fprintf(stderr, "BeginArchiveChanges: the names of %s are incomplete; no changes\n", a->name);
        SetLastError(QFILE_ERROR_FILE_INVALID);
        return false;
    }
    ArchiveWriteState& w = WriteStateOf(a);
    {
        std::lock_guard<std::mutex> hold(w.space);
        // Must come before the backup, which takes appendPosition as the first candidate for the
        // start of the tail.
        ComputeAppendPositionLocked(a);
    }
    // Cleared so that the code tested below can only come from this backup attempt and not from an
    // earlier call.
    SetLastError(0);
    // Only a backup held by another writer stops the change. Other failures, such as a container
    // outside a disk file or a tail that is too long, let the changes go on without protection.
    if (!CreateWriteCacheBackup(a) && QFileGetLastError() == QFILE_ERROR_NOT_ARCHIVE && w.backupFd < 0) {
        ReleaseListfile(a);
        return false;
    }
    // Done after the backup, which finds the special files' data by these names. The commit
    // creates the listfile and, when needed, the attributes anew; the signature is not written
    // again.
    for (const char* special : {kAttributesName, kSignatureName, kListfileName}) RemoveArchiveName(a, special);
    static const uint8_t zeros[4] = {};
    if (!IOUnitWriteAt(&a->unit, zeros, a->archiveStart, 4) || !IOUnitFlush(&a->unit))
        std::fprintf(stderr, "BeginArchiveChanges: cannot invalidate the header of %s\n", a->name);
    RunCommitProbe("magic-zeroed");
    // A set commit marks the archive as having changes pending; this function and
    // CreateWriteCacheBackup both test it.
    a->commit = WriteArchiveChanges;
    return true;
}

namespace {

bool WriteSpecial(Archive* a, const char* name, const std::vector<uint8_t>& data, const char* creating,
                  const char* writing, const char* closing)
{
    QFileHandle* file = nullptr;
    if (!QFileCreateFile(a, name, data.size(), 0x200, &file)) {
        std::fputs(creating, stderr);
        return false;
    }
    // Empty data still leaves an empty file in the archive; only the write is skipped. The file is
    // closed on every path from here on.
    bool ok = data.empty() || QFileWriteFile(file, data.data(), uint32_t(data.size()));
    if (!ok) std::fputs(writing, stderr);
    if (!IOUnitFlush(file)) {
        std::fputs(closing, stderr);
        ok = false;
    }
    QFileCloseFile(file);
    return ok;
}

// Compresses (when asked) and enciphers a table image, writes it at the
// append position and returns where and how long.
bool WriteTable(Archive* a, std::vector<uint8_t> image, uint32_t key, uint64_t& position, uint64_t& length)
{
    uint64_t at = 0;
    const uint64_t allocated = image.size();
    // Space is taken for the uncompressed image, as the packed size is not known yet. The rest is
    // handed back after the write: a table of 4096 bytes packed to 900 frees 3196.
    if (!AllocateSpace(a, allocated, at)) return false;
    uint32_t stored = uint32_t(image.size());
    if (a->header.formatVersion >= 1 && (a->tablesCompressed & 0xFF) && !image.empty()) {
        std::vector<uint8_t> packed(image.size());
        const ::System_SComp::CompressionPair pair{0x02, 0};
        bool noIntegrity = false;
        uint32_t out = uint32_t(packed.size());
        // The packed form is used only when it is strictly shorter, so the stored length never
        // exceeds the space allocated.
        if (::System_SComp::Compress(packed.data(), out, noIntegrity, image.data(), stored, 1, &pair) && out < stored) {
            packed.resize(out);
            image.swap(packed);
            stored = out;
        }
    }
    // Enciphering comes last because enciphered bytes hardly compress; a reader has to undo the
    // two steps in the opposite order.
    EncipherBytes(image.data(), image.size(), key);
    const bool ok = image.empty() || IOUnitWriteAt(&a->unit, image.data(), at, stored);
    GiveBackSpace(a, at, allocated, stored);
    position = at;
    length = stored;
    return ok;
}

}  // namespace

bool WriteArchiveChanges(Archive* a)
{
    RunCommitProbe("data-appended");
    bool ok = true;
    // Decides how errors are handled below: with a backup a failed commit can be abandoned,
    // without one there is no old state to return to.
    const bool protectedByBackup = a->writeState && a->writeState->backupFd >= 0;
    a->checksumFlags = 1;
    // The special files always find room: the commit sizes the table anew.
    a->hashTableLimit = 0;
    // Hash entries of dropped blocks go first, then the blocks are compacted.
    std::vector<int64_t> renumber(a->blocks.size(), -1);
    {
        // With three blocks of which the second was dropped, renumber becomes 0, -1, 1. A hash
        // entry for block 2 then points to 1, and the entry for block 1 is removed. Hash entries,
        // names and blocks must all change together, since the first two refer to blocks by index.
        TableVector<BlockRecord> kept;
        for (std::size_t i = 0; i < a->blocks.size(); ++i)
            if (a->blocks[i].flags & kExists) {
                renumber[i] = int64_t(kept.size());
                kept.push_back(a->blocks[i]);
            }
        for (uint32_t s = 0; s < a->HashCount(); ++s) {
            HashEntry& e = a->hashEntries[s];
            // Free and deleted slots hold marker values at or above kHashDeleted, not block
            // indices, and must not be looked up in renumber.
            if (e.blockIndex >= kHashDeleted) continue;
            if (e.blockIndex >= renumber.size() || renumber[e.blockIndex] < 0) RemoveHashEntry(a->hashEntries.data(), a->HashCount(), s);
            else e.blockIndex = uint32_t(renumber[e.blockIndex]);
        }
        for (auto& [name, index] : a->names)
            if (index >= 0) index = std::size_t(index) < renumber.size() ? int32_t(renumber[std::size_t(index)]) : -1;
        a->blocks = std::move(kept);
    }
    {
        std::string text;
        for (const auto& [name, index] : a->names)
            if (index != -1) text += name + "\r\n";
        std::vector<uint8_t> data(text.begin(), text.end());
        ok &= WriteSpecial(a, kListfileName, data, "*** WriteArchiveChanges: creating listfile failed\n",
                           "*** WriteArchiveChanges: writing listfile failed\n",
                           "*** WriteArchiveChanges: closing listfile failed\n");
        RunCommitProbe("listfile-written");
    }
    {
        // Counted after the listfile was written, so that its block gets its own entry in the
        // attributes.
        const uint32_t n = uint32_t(a->blocks.size());
        uint32_t flags = 0;
        // An array is stored only if at least one block has a value for it, and then it covers all
        // blocks. With three blocks and a CRC-32 on just one, the file is 8 + 4 * 4 = 24 bytes.
        // With no values at all no attributes file is created.
        for (const BlockRecord& r : a->blocks) {
            if (r.crc32) flags |= 0x1;
            if (r.fileTime) flags |= 0x2;
            if (std::any_of(std::begin(r.md5), std::end(r.md5), [](uint8_t b) { return b != 0; })) flags |= 0x4;
            if (r.deltaFlag) flags |= 0x8;
        }
        if (flags) {
            std::vector<uint8_t> data(8);
            WriteLE32(data.data(), 100);
            WriteLE32(data.data() + 4, flags);
            auto put = [&](const void* p, std::size_t size) {
                const auto* b = static_cast<const uint8_t*>(p);
                data.insert(data.end(), b, b + size);
            };
            // One more entry than blocks: "(attributes)" itself, all zero.
            if (flags & 0x1)
                for (uint32_t i = 0; i <= n; ++i) {
                    uint8_t w[4];
                    WriteLE32(w, i < n ? a->blocks[i].crc32 : 0);
                    put(w, 4);
                }
            if (flags & 0x2)
                for (uint32_t i = 0; i <= n; ++i) {
                    uint8_t w[8];
                    WriteLE64(w, i < n ? a->blocks[i].fileTime : 0);
                    put(w, 8);
                }
            if (flags & 0x4)
                for (uint32_t i = 0; i <= n; ++i) {
                    static const uint8_t none[16] = {};
                    put(i < n ? a->blocks[i].md5 : none, 16);
                }
            if (flags & 0x8) {
                // One bit for each block plus one for the attributes file, rounded up to whole
                // bytes: 8 blocks need 9 bits and so 2 bytes. Block 10 is bit 2 of byte 1. The
                // last bit stays zero, which is why the loop stops at n.
                std::vector<uint8_t> bits((n + 1 + 7) / 8);
                for (uint32_t i = 0; i < n; ++i)
                    if (a->blocks[i].deltaFlag) bits[i / 8] |= uint8_t(1u << (i % 8));
                put(bits.data(), bits.size());
            }
            ok &= WriteSpecial(a, kAttributesName, data, "*** WriteArchiveChanges: creating attributes file failed\n",
                               "*** WriteArchiveChanges: writing attributes file header failed\n",
                               "*** WriteArchiveChanges: closing attributes file failed\n");
        }
        RunCommitProbe("attributes-written");
    }
    // Taken again here, because writing the attributes file may have added a block since n was
    // counted.
    const uint32_t c = uint32_t(a->blocks.size());
    // The size is the first power of two, from 4 up, that reaches four thirds of the block count:
    // 100 blocks give 133 and so 256 slots. From 32768 to 65535 blocks it is held at 65536; the
    // formula would double it from 49153 blocks on. Even 65535 blocks leave one slot free.
    uint32_t size = 4;
    if (c >= 32768 && c <= 65535) size = 65536;
    else
        while (size < uint64_t(c) * 4 / 3) size <<= 1;
    if (!RebuildHashTable(a, size)) {
        std::fputs("*** WriteArchiveChanges: rebuilding hash table failed\n", stderr);
        ok = false;
    }
    uint64_t hashPos = 0, hashLen = 0, blockPos = 0, blockLen = 0;
    {
        // Built from the table just rebuilt, so the slots match the new size and the compacted
        // block indices.
        std::vector<uint8_t> image(std::size_t(a->HashCount()) * 16);
        for (uint32_t i = 0; i < a->HashCount(); ++i) {
            const HashEntry& e = a->hashEntries[i];
            uint8_t* p = image.data() + 16 * i;
            WriteLE32(p, e.checkA);
            WriteLE32(p + 4, e.checkB);
            WriteLE16(p + 8, e.locale);
            p[10] = e.platform;
            p[11] = e.reserved;
            WriteLE32(p + 12, e.blockIndex);
        }
        if (!WriteTable(a, std::move(image), HashTableKey(), hashPos, hashLen)) {
            std::fputs("*** WriteArchiveChanges: writing hash table failed\n", stderr);
            ok = false;
        }
        RunCommitProbe("hash-table-written");
    }
    bool high = false;
    {
        std::vector<uint8_t> image(std::size_t(c) * 16);
        for (uint32_t i = 0; i < c; ++i) {
            const BlockRecord& r = a->blocks[i];
            // Stored positions count from the archive's start, so the archive may lie anywhere in
            // its container. The block table has room for the low 32 bits only: 0x120000000 is
            // stored as 0x20000000, and the 1 goes to the extended table.
            const uint64_t relative = r.position - a->archiveStart;
            if (relative >> 32) high = true;
            uint8_t* p = image.data() + 16 * i;
            WriteLE32(p, uint32_t(relative));
            WriteLE32(p + 4, uint32_t(r.storedSize));
            WriteLE32(p + 8, uint32_t(r.fileSize));
            WriteLE32(p + 12, r.flags);
        }
        if (!WriteTable(a, std::move(image), BlockTableKey(), blockPos, blockLen)) {
            std::fputs("*** WriteArchiveChanges: writing block table failed\n", stderr);
            ok = false;
        }
        RunCommitProbe("block-table-written");
    }
    uint64_t extPos = 0, extLen = 0;
    // One block at or beyond 4 GiB is enough to need the table, which then has a 16-bit entry for
    // each block. It is written directly and not through WriteTable, so it is neither compressed
    // nor enciphered.
    if (high && a->header.formatVersion >= 1) {
        std::vector<uint8_t> image(std::size_t(c) * 2);
        for (uint32_t i = 0; i < c; ++i) WriteLE16(image.data() + 2 * i, uint16_t((a->blocks[i].position - a->archiveStart) >> 32));
        uint64_t at = 0;
        if (!AllocateSpace(a, image.size(), at) || !IOUnitWriteAt(&a->unit, image.data(), at, uint32_t(image.size()))) {
            std::fputs("*** WriteArchiveChanges: writing extended block table failed\n", stderr);
            ok = false;
        }
        extPos = at;
        extLen = image.size();
    }
    // The extended table, when present, is written last and so ends the archive. Without it the
    // first sum is 0 and the end of the block table counts.
    a->archiveEnd = std::max(extPos + extLen, blockPos + blockLen);
    const uint64_t hashRel = hashPos - a->archiveStart, blockRel = blockPos - a->archiveStart;
    a->header.hashTablePos = uint32_t(hashRel);
    a->header.hashTablePosHigh = uint16_t(hashRel >> 32);
    a->header.blockTablePos = uint32_t(blockRel);
    a->header.blockTablePosHigh = uint16_t(blockRel >> 32);
    a->header.hashTableCount = a->HashCount();
    a->header.blockTableCount = c;
    // Zero tells that there is no extended table; the backup code tests the field in the same way.
    a->header.extBlockTablePos = extLen ? extPos - a->archiveStart : 0;
    if (!ok && protectedByBackup) {
        // The zeroed magic stays: the next open restores the old state.
        ReleaseListfile(a);
        return false;
    }
    if (!IOUnitFlush(&a->unit)) {
        std::fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
        ok = false;
    }
    // With a backup, any earlier error keeps the header from being written, so the magic stays
    // zeroed and the restore can act. Without one, the header is written even after errors, as the
    // zeroed magic would otherwise remain with nothing to restore from.
    if (!(ok || !protectedByBackup) || !WriteArchiveHeader(a)) {
        std::fputs("*** WriteArchiveChanges: writing archive header failed\n", stderr);
        ok = false;
    }
    RunCommitProbe("header-written");
    // Cuts off what lies behind the last table, such as the remains of a longer old tail.
    IOUnitSetSize(&a->unit, a->archiveEnd);
    RunCommitProbe("truncated");
    if (!IOUnitFlush(&a->unit)) {
        std::fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
        ok = false;
    }
    RunCommitProbe("flushed");
    // Pairs with the AcquireListfile of BeginArchiveChanges; a count still above zero means that
    // some other caller has not released its hold.
    ReleaseListfile(a);
    if (a->listfileAcquireCount > 0)
        std::fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
    // After an error the backup and its lock are kept, so the old state is not given up.
    if (ok && protectedByBackup) {
        ArchiveWriteState& w = *a->writeState;
        ::unlink(w.backupPath.c_str());
        ::close(w.backupFd);
        w.backupFd = -1;
        SyncFolderOf(w.backupPath);
        RunCommitProbe("backup-deleted");
    }
    return ok;
}

}  // namespace Corvalde::Quarry
