// The installer's one record of every file and folder that an install
// script creates, replaces or deletes, pass by pass.
//
// 1. Registration (the conflict check) only plans: it reads the disk and
//    moves the records of the touched objects to their new states.
// 2. The preparation creates every new object empty under a temporary name
//    beside its target; operations write only into those working paths.
//    It keeps the files it created open for their operations (as many as
//    the process can spare), so that each is opened once.
// 3. The commit moves what stands at a target aside, moves each new object
//    onto its final name and only then deletes what the script replaces or
//    removes. A failed move undoes the moves made; the rollback deletes
//    the temporary objects. What was on disk before changes only through a
//    commit that went through.
// 4. Paths are installer paths compared without regard to case; a key keeps
//    the spelling of its first registration. The file layer finds a path in
//    any case, so every disk question works whatever spelling is used.
// 5. Disk questions never follow symbolic links: a link is planned, moved
//    and deleted as a file, and deleting it removes the link itself.
// 6. One recursive mutex guards every public operation: the write worker
//    asks for working paths while the install thread works. Every returned
//    path is a copy.
// 7. Each step over the plan (a registration, a pass's preparation, the
//    commit) asks the disk inside one answer batch of the file layer, so a
//    folder's contents are read once per step and what the step itself
//    changed is known without asking again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/ConflictResolution.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerResult.h"
#include "Engine/UninstallInfo.h"

namespace Corvalde::Installer {

// What a pass does at a path: before -> after.
enum ObjectState : int32_t {
    nothingIsHere = 0,               // nothing -> nothing
    fileWillBeRemoved = 1,           // file -> nothing
    fileWillBeCreated = 2,           // nothing -> file
    fileWillBeReplacedByFile = 3,    // file -> file
    fileWillBeReplacedByFolder = 4,  // file -> folder
    fileIsHere = 5,                  // file -> file (unchanged)
    folderWillBeRemoved = 6,         // folder -> nothing
    folderWillBeCreated = 7,         // nothing -> folder
    folderWillBeReplacedByFile = 8,  // folder -> file
    folderIsHere = 9,                // folder -> folder (unchanged)
};

inline bool IsFileAfter(int32_t s) { return s == 2 || s == 3 || s == 5 || s == 8; }
inline bool IsFolderAfter(int32_t s) { return s == 4 || s == 7 || s == 9; }
inline bool IsNothingAfter(int32_t s) { return s == 0 || s == 1 || s == 6; }
inline bool IsFileBefore(int32_t s) { return s == 1 || s == 3 || s == 4 || s == 5; }
inline bool IsFolderBefore(int32_t s) { return s == 6 || s == 8 || s == 9; }
inline bool IsChanging(int32_t s) { return s != 0 && s != 5 && s != 9; }

const char* GetObjectStateName(int32_t state);

using ResultList = std::vector<InstallerResult, Memory::AllocSTL<InstallerResult>>;

struct PassRecord {
    int32_t state = nothingIsHere;
    UninstallInfo* uninstall = nullptr;  // not owned
    bool created = false;  // the preparation made this record's object
    bool removed = false;  // the commit deleted what this pass removes or replaces
    // The object's file name during this pass: its final name, a temporary
    // name, or after the commit a trash name.
    STL::String name;
};

using PassRecordList = std::vector<PassRecord, Memory::AllocSTL<PassRecord>>;

struct KnownObject {
    KnownObject* parent = nullptr;  // not owned; null for a root object
    bool readOnly = false;
    bool optional = true;
    bool grantEveryone = true;
    PassRecordList records;  // index = pass number
    // A commit whose move of this optional object failed: what stood at
    // its path before stays there.
    bool keepOld = false;
};

class ConflictManager {
public:
    using ObjectMap = std::map<STL::String, KnownObject, STL::CaseInsensitive,
                               Memory::AllocSTL<std::pair<const STL::String, KnownObject>>>;
    using Entry = ObjectMap::value_type;
    using UninstallMap = std::map<STL::String, UninstallInfo*, STL::NoCaseLess,
                                  Memory::AllocSTL<std::pair<const STL::String, UninstallInfo*>>>;
    using PathSet = std::set<STL::String, STL::NoCaseLess, Memory::AllocSTL<STL::String>>;
    // The commit's sleep and clock; production uses Corvalde::Thread::Sleep
    // and Corvalde::Time::GetMilliseconds.
    using SleepHook = bool (*)(uint32_t milliseconds);
    using ClockHook = uint32_t (*)();

    ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // ---- queries --------------------------------------------------------
    STL::String GetWorkingPath(uint32_t pass, const char* path);
    STL::String GetWorkingPathBeforePass(uint32_t pass, const char* path);
    // The working file of path in pass, opened for reading and writing into
    // file: the handle its creation gave while the preparation still holds
    // it, else opened again at the working path.
    InstallerResult OpenWorkingFile(uint32_t pass, const char* path, InstallerFile& file);
    uint32_t GetObjectTypeAfterPass(uint32_t pass, const char* path);
    uint32_t GetObjectTypeBeforePass(uint32_t pass, const char* path);
    bool WillFileBeCreated(uint32_t pass, const char* path);
    bool IsChangedInLaterPass(uint32_t pass, const char* path);
    uint32_t GetLastPass();
    void Reset();
    void DumpKnownObjects();

    // ---- registration -----------------------------------------------------
    InstallerResult CreateFoldersForPath(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                         Entry** outObject);
    InstallerResult AddFolder(uint32_t pass, const char* path, UninstallInfo* uninstall,
                              const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerResult AddFolderOptional(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                      const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerResult AddFile(uint32_t pass, const char* path, UninstallInfo* uninstall,
                            const ConflictResolution& resolution, bool optional);
    InstallerResult AddFileOptional(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                    const ConflictResolution& resolution, bool optional);
    InstallerResult DeleteFile(uint32_t pass, const char* path);
    InstallerResult DeleteFolder(uint32_t pass, const char* path);
    InstallerResult FindObjectsRecursive(uint32_t pass, const char* folder, int32_t depth);
    InstallerResult IsFolderEmptyAfterPass(uint32_t pass, const char* path, bool& empty);
    InstallerResult ResolveConflictsAgainstFolderContents(uint32_t pass, const char* folder,
                                                          const ConflictResolution& resolution, bool warn);

    // ---- preparation and rollback ----------------------------------------
    bool CreateAllObjects(ResultList& results);
    bool CreateObjects(uint32_t pass, ResultList& results);
    void UncreateObjects(uint32_t pass, ResultList& results);
    void Rollback(ResultList& results);
    void DeleteWriteCacheBackup();

    // ---- commit -------------------------------------------------------------
    bool ResolveConflicts(ResultList& results);
    void RemoveObjects(uint32_t pass, ResultList& results);
    STL::String FindFreeName(const char* path, const char* suffix);
    bool MoveWithRetry(const char* source, const char* destination);
    bool DeleteWithRetry(const char* path);
    // 60 ms per million bytes written, at least 5 s, at most 300 s.
    static uint32_t ComputeRetryLimit(uint64_t consumedBytes);
    void SetRetryHooks(SleepHook sleep, ClockHook clock);
    // Set when ResolveConflicts returned true; cleared by Reset.
    bool IsCommitted();

    // ---- net changes --------------------------------------------------------
    void CollectNetChanges(int32_t mode, UninstallMap& createdFiles, UninstallMap& touchedFiles,
                           PathSet& removedFiles, UninstallMap& createdFolders, UninstallMap& touchedFolders,
                           PathSet& removedFolders);
    void LogNetChanges();

    // Tests and tools: a copy of the known objects.
    ObjectMap GetObjectsCopy();

private:
    // Case-folded hashing over the keys, the same equivalence as the map's
    // ordering, so that lookups need no tree walk. (Not noexcept, so that
    // the tables keep each node's hash instead of recomputing it.)
    struct FoldHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const;
    };
    struct FoldEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept
        {
            return a.size() == b.size() && String::EqualNoCaseN(a.data(), b.data(), a.size());
        }
    };
    using KeyIndex = std::unordered_map<std::string_view, ObjectMap::iterator, FoldHash, FoldEqual,
                                        Memory::AllocSTL<std::pair<const std::string_view, ObjectMap::iterator>>>;

    // ConflictManagerModel.cpp
    Entry& GetObject(std::string_view path, uint32_t pass, Entry* parentHint = nullptr);
    void ExtendRecords(KnownObject& object, uint32_t pass);
    STL::String BuildWorkingPath(uint32_t pass, const KnownObject& object) const;
    void AssignTemporaryName(Entry& entry, const char* suffix);
    // Gives records from index on that carry the name `from` a fresh
    // temporary name; false when none could be found.
    bool GiveFreshName(Entry& entry, std::size_t index);
    bool IsTemporaryNameFree(const Entry& entry, const STL::String& folder, const STL::String& candidate,
                             bool askDisk);
    // The other object of folder whose records hold name as a temporary
    // name. A temporary name is its owner's name followed by ".temp" or by
    // ".%08x.temp", so the key index finds the owner without an index of
    // its own.
    Entry* FindTemporaryOwner(const STL::String& folder, std::string_view name, const Entry* except);
    Entry* FindEntry(std::string_view path);
    // The key's directory part with the trailing "\".
    static STL::String KeyFolder(const STL::String& key);
    static STL::String Prepare(const char* path, bool strip);

    // ConflictManagerRegister.cpp
    InstallerResult CreateFoldersLocked(uint32_t pass, const STL::String& path, UninstallInfo* uninstall,
                                        Entry** outObject);
    InstallerResult AddFolderLocked(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                    const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerResult AddFileLocked(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                  const ConflictResolution& resolution, bool optional);
    InstallerResult FindObjectsLocked(uint32_t pass, const STL::String& folder, int32_t depth);
    InstallerResult ResolveContentsLocked(uint32_t pass, const STL::String& folder,
                                          const ConflictResolution& resolution, bool warn);

    // ConflictManagerPrepare.cpp
    InstallerResult CreateOneObject(Entry& entry, uint32_t pass, bool file);
    // Closes the held working files of one pass, or of every pass; false
    // with a result added when a close failed.
    bool CloseHeldFiles(const uint32_t* pass, ResultList* results);
    static std::size_t HeldFileLimit();

    // ConflictManagerCommit.cpp
    void RenameInRecords(KnownObject& object, const STL::String& temporary, const STL::String& final,
                         const STL::String& trash);
    void LogRetry(const char* format, const char* first, const char* second, uint32_t attempts, uint32_t elapsed);
    // MoveWithRetry's retries, for a source the caller knows is there.
    bool MoveLocked(const char* source, const char* destination);
    uint32_t RetryLimit();

    Thread::Mutex mutex_;
    ObjectMap objects_;
    KeyIndex keys_;
    std::size_t maxRecords_ = 0;
    // Known keys whose name ends in ".temp": only they can equal a
    // temporary name.
    std::size_t temporaryLikeKeys_ = 0;
    bool committed_ = false;
    uint32_t retryLimit_ = 0;  // 0 until a commit computes it
    SleepHook sleep_;
    ClockHook clock_;
    // Working files the preparation created and still holds open, by
    // object and pass.
    using HeldKey = std::pair<const KnownObject*, uint32_t>;
    std::map<HeldKey, std::unique_ptr<InstallerFile>, std::less<HeldKey>,
             Memory::AllocSTL<std::pair<const HeldKey, std::unique_ptr<InstallerFile>>>>
        held_;
};

// The global manager of the run.
ConflictManager& GetConflictManager();

// "{File%sNotFound} ... (IsAbsolutePath/path is not absolute)" unless the
// path followed by "\" has a root part.
InstallerResult IsAbsolutePath(const char* path);

}  // namespace Corvalde::Installer
