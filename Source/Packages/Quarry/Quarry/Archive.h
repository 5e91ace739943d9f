// Open archives: the archive object, its lock, opening from a path, an IO
// unit, a view or a folder, loading the tables, and the open-archive
// registry that orders every open archive by priority, then age.
//
// An archive handle is the address of an Archive and is honoured only while
// the archive is in the open-archive set: every use goes through
// GetArchivePtr. QFileGetNextArchive and FindOpenArchiveByName return handles
// without taking a reference.
//
// Lock order: the registry mutex is taken briefly to find an archive, and
// only then its archive lock; nobody waits for an archive lock while holding
// the registry mutex, except the teardown of an archive whose count reached
// 0, whose lock nobody else can hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Corvalde/Sys/Thread.h"
#include "Quarry/ArchiveNames.h"
#include "Quarry/CompactTables.h"
#include "Quarry/QFile.h"
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

class Archive;
struct ArchiveWriteState;
// Writes an archive's pending changes; its presence means changes are pending.
using CommitFunction = bool (*)(Archive* archive);

constexpr uint32_t kArchiveNameSize = 1024;
constexpr std::size_t kMaxBasePathLength = 259;

enum class ChecksumFlags : uint32_t { CRC32 = 0x1, MD5 = 0x4 };

class Archive {
public:
    Archive();
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    Thread::Mutex lock;
    QFileHandle unit{};  // none for a folder archive
    int32_t priority = 0;
    int32_t serial = 0;
    Archive* parent = nullptr;
    ArchiveHeader header{};
    uint64_t archiveStart = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPos = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 0;
    uint8_t tablesCompressed = 0;
    char name[kArchiveNameSize] = {};
    std::string prefix;
    std::unique_ptr<CompactBlockTable> compactBlocks;
    std::unique_ptr<CompactNameTable> compactNames;
    TableVector<BlockRecord> blocks;
    TableVector<HashEntry> hashEntries;
    std::map<std::array<uint8_t, 16>, uint32_t> md5Index;
    bool md5IndexBuilt = false;
    bool tablesLoaded = false;
    // The tables were reset because they could not be read: writing them
    // back would lose every file, so changes are refused.
    bool tablesDamaged = false;
    // Nonzero: inserts never grow the hash table past this many entries
    // (a creation setting; the commit lifts it).
    uint32_t hashTableLimit = 0;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t checksumFlags = uint32_t(ChecksumFlags::CRC32);
    std::vector<std::pair<uint8_t, uint8_t>> compression{{2, 0}};
    uint32_t userValue = 0;
    CommitFunction commit = nullptr;
    NameSet names;
    uint32_t nameCount = 0;
    uint8_t listfileComplete = 0;
    uint8_t listfileFailed = 0;  // "(listfile)" is there but cannot be read
    int32_t listfileAcquireCount = 0;
    uint64_t appendPosition = ~uint64_t(0);
    uint64_t reservedSpace = 0;
    Thread::Mutex appendMutex;
    // Appending and the backup while changes are pending (ArchiveWrite.h).
    std::shared_ptr<ArchiveWriteState> writeState;
    std::atomic<int32_t> referenceCount{0};
    std::atomic<int32_t> openCount{0};
    bool isFolder = false;
    bool holdsParent = false;  // a view's reference on its parent, until closed

    bool IsFolderArchive() const { return isFolder; }
    bool IsView() const { return parent != nullptr; }
    // The folder a view was opened at (its sub-paths joined, ending in '\');
    // empty for anything that is not a view.
    std::string ViewFolder() const { return parent ? prefix : std::string(); }

    // Table access for archives whose tables are loaded (caller holds the
    // lock). They see the compact form when there is one.
    uint32_t BlockCount() const;
    uint32_t HashCount() const { return uint32_t(hashEntries.size()); }
    // Block index of the name, or -1.
    int64_t FindBlockIndex(const char* name, std::size_t length) const;
    bool ReadBlockRecord(uint32_t index, BlockRecord& out) const;
};

// Holds an archive with a reference (and, unless told otherwise, its lock)
// for a scope.
class ArchiveLock {
public:
    explicit ArchiveLock(ArchiveHandle handle, bool locking = true);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Drops the current archive and takes the other one, locking as before.
    void Switch(ArchiveHandle handle);
    Archive* get() const { return archive_; }
    Archive* operator->() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }

private:
    void Drop();
    Archive* archive_ = nullptr;
    bool locking_;
    bool locked_ = false;
};

// Loads the tables once (caller holds the archive lock and a reference).
void LoadArchiveTables(Archive* archive);

// The stored bytes of an unsectored special file. Absent when the archive
// has no such name.
enum class SpecialFileResult { Ok, Absent, Failed };
SpecialFileResult ReadSpecialFile(Archive* archive, const char* name, Bytes& out);

// Applies "(attributes)" to the block records; true when it is absent or was
// applied.
bool LoadAttributes(Archive* archive);
// Loads the names on the first acquire; returns the listfile-complete byte.
uint8_t AcquireListfile(Archive* archive);
void ReleaseListfile(Archive* archive);
bool SetFileCRC(Archive* archive, uint32_t index, uint32_t crc);
bool SetFileTime(Archive* archive, uint32_t index, uint64_t time);
bool SetFileMD5(Archive* archive, uint32_t index, const uint8_t* md5);
bool SetCheckMD5Flag(Archive* archive, uint32_t index, bool set);
bool SetDeltaFlag(Archive* archive, uint32_t index, bool set);
bool SetBlockRecord(Archive* archive, uint32_t index, const BlockRecord& record);

// One block record as the archive listings print it (no line end).
std::string FormatBlockRecordLine(uint32_t index, const BlockRecord& record);

// Registry.
Archive* GetArchivePtr(ArchiveHandle handle, bool takeReference);
bool ReleaseArchivePtr(Archive* archive);
// Inserts into the open-archive set.
void RegisterArchive(Archive* archive);
// A new archive's serial.
int32_t NextArchiveSerial();
// Copies the base path (with its trailing separator).
std::string GetBasePath();
// Whether a failed archive read is tried a second time.
void SetReadRetry(bool enable);
bool IsReadRetryEnabled();
// Number of archives in the open-archive set.
std::size_t OpenArchiveCount();
// The open-archive set in search order, each with a reference (release
// them with ReleaseArchivePtr); with after, only the archives that follow
// it (none when it is not in the set).
std::vector<Archive*> CopyOpenArchives(Archive* after = nullptr);

TransferStatusFormatter GetTransferStatusFormatter();

}  // namespace Corvalde::Quarry
