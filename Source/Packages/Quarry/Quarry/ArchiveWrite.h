// Writing archives: creating them, adding and removing files, the space
// bookkeeping for appended data, the write-cache backup that protects a
// pending rewrite, the commit, and copying files between archives.
//
// Changes live in memory and in data appended after the old data until the
// last reference of the archive goes; then WriteArchiveChanges writes the
// listfile, the attributes, the tables and the header. Before the first
// change the region the commit will overwrite is copied into
// "<container>.writeCacheBackup" and the header's magic is zeroed, so that a
// crash at any point leaves either the old archive (restored from the
// backup at the next open) or the new one.
//
// Appending: a short space mutex guards the append position, the reserved
// space and give-backs. A sectored writer does not know its stored size
// until it finishes, so it takes the append token at its first stored bytes
// and whoever finishes the file (on any thread) releases it. Raw
// allocations wait for the token; reservations do not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Quarry/Archive.h"
#include "Quarry/QFile.h"

namespace Corvalde::Quarry {

struct ArchiveCreationOptions {
    uint32_t sectorSize = 4096;
    uint32_t unused = 0;            // stored, never used
    uint32_t compressedTables = 0;  // low byte nonzero: compress the tables at the commit
    // 0: the table starts at 65,536 entries and grows as files are added.
    // Otherwise a power of two from 4 on: the table has exactly this many
    // entries while the archive stays open, and a file that finds it full
    // is refused; the commit sizes the stored table itself, as always.
    uint32_t hashTableSize = 0;
};

struct ArchiveWriteState {
    ArchiveWriteState() = default;
    ~ArchiveWriteState();
    ArchiveWriteState(const ArchiveWriteState&) = delete;
    ArchiveWriteState& operator=(const ArchiveWriteState&) = delete;

    std::mutex space;
    std::condition_variable tokenFree;
    IOUnit* tokenOwner = nullptr;
    std::thread::id tokenThread;
    // The append position never goes below this while changes are pending
    // (the start of what the backup holds); 0 without a backup.
    uint64_t floor = 0;
    // The backup, open and locked while changes are pending; -1 for none.
    int backupFd = -1;
    std::string backupPath;
};

// The archive's write state, made on first use (caller holds the archive lock).
ArchiveWriteState& WriteStateOf(Archive* archive);

// --- Space (ArchiveSpace.cpp). None of these needs the archive lock.
// Computes the append position when it is unset (caller holds the space mutex).
void ComputeAppendPositionLocked(Archive* archive);
// The reserve rule; false when n does not fit.
bool ReserveSpace(Archive* archive, uint64_t n);
void ReturnReservedSpace(Archive* archive, uint64_t n);
// Allocates n bytes at the append position (waiting for the append token);
// false when n does not fit the format.
bool AllocateSpace(Archive* archive, uint64_t n, uint64_t& position);
// Gives back [position + used, position + allocated) when it still ends at
// the append position.
void GiveBackSpace(Archive* archive, uint64_t position, uint64_t allocated, uint64_t used);
// Takes the append token for owner and returns the append position. Waits
// while another thread holds it; fails with 1006 when the calling thread
// holds it for another unit.
bool TakeAppendToken(Archive* archive, IOUnit* owner, uint64_t& position);
// Releases the token; with success the append position advances by stored
// and the reservation drops by reserved.
void ReleaseAppendToken(Archive* archive, IOUnit* owner, bool success, uint64_t stored, uint64_t reserved);
// Moves the append position back to position when end is where it stands,
// never below the backup's floor.
void RetreatAppendPosition(Archive* archive, uint64_t position, uint64_t end);

// --- Tables (ArchiveCreate.cpp). Caller holds the archive lock.
bool RebuildHashTable(Archive* archive, uint32_t size);
// Removes a name from the hash table and the name set and clears its
// block's exists flag.
bool RemoveArchiveName(Archive* archive, const char* name);

// --- Changes (ArchiveChanges.cpp).
bool BeginArchiveChanges(Archive* archive);
bool WriteArchiveChanges(Archive* archive);
std::string MakeWriteCacheBackupPath(const char* path);
bool CreateWriteCacheBackup(Archive* archive);
// Restores an interrupted rewrite of the container; false when there was
// no backup or it was refused or failed.
bool RestoreWriteCacheBackup(QFileHandle* container);
bool RestoreWriteCacheBackupAt(const char* containerPath, QFileHandle* container);
bool DeleteWriteCacheBackup(const char* path);

// Called at the named points of a commit (tests kill the process there).
using CommitProbe = void (*)(const char* point);
void SetCommitProbe(CommitProbe probe);
void RunCommitProbe(const char* point);

}  // namespace Corvalde::Quarry

bool QFileCreateArchive(const char* path, int32_t priority, uint32_t userDataSize, ArchiveHandle* out,
                        const Corvalde::Quarry::ArchiveCreationOptions* options);
bool QFileCreateArchiveOnIOUnit(QFileHandle* unit, const char* name, int32_t priority, uint32_t userDataSize,
                                ArchiveHandle* out, const Corvalde::Quarry::ArchiveCreationOptions* options);
// Gives an open archive the fixed table of the creation setting: the table
// is rebuilt at entries (a power of two from 4 on) and files added later find
// no more. Nothing is written unless files are added. False, the table as it
// was, when the archive already holds more names than fit, or its names or
// tables cannot be read.
bool QFileFixHashTableSize(ArchiveHandle archive, uint32_t entries);
bool QFileCreateFile(ArchiveHandle archive, const char* name, uint64_t size, uint32_t flags, QFileHandle** out);
bool QFileCreateDeleteMarker(ArchiveHandle archive, const char* name);
// 1 removed from an archive, 2 deleted from disk, 0 failure.
int32_t QFileRemoveFile(ArchiveHandle archive, const char* name, uint32_t flags);
bool QFileSetFileTime(QFileHandle* file, uint64_t time);
bool QFileCopyFileAttributes(QFileHandle* target, QFileHandle* source);
bool QFileOpenQuarryCompressor(ArchiveHandle archive, uint32_t fileSize, uint32_t flags, QFileHandle** out);

bool QFileCopyFile(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags, uint64_t start);
bool QFileCanCopyFileFast(QFileHandle* source, ArchiveHandle target, uint32_t flags, uint64_t start);
bool InternalCopyFileSlow(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                          bool copyTime, uint64_t start);
namespace System_Quarry {
bool CopyFileFast(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags);
}
