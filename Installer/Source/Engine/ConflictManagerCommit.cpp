// Committing the plan: every move first (undone on failure), deletions
// only after every move went through.
#include <cstdio>
#include <mutex>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/ConflictManager.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

using Guard = std::lock_guard<Thread::Mutex>;

constexpr uint32_t kMaxAttempts = 50;

// One move already made on disk: the object stood at from and now stands at to, so undoing it
// means moving it the other way.
struct UndoEntry {
    STL::String from;
    STL::String to;
};

// The names one finished commit move changed, held back until every move has succeeded. trash
// stays empty when nothing had to be moved aside.
struct RenameEntry {
    KnownObject* object;
    STL::String temporary;
    STL::String final;
    STL::String trash;
};

InstallerResult RenameFailure(int32_t code, const char* format, const STL::String& from, const STL::String& to)
{
    return InstallerResult{code, FormatLocalizedMessage(format, ToPosixPath(from), ToPosixPath(to))};
}

// Classed by what stood there before the pass, so a file that gives way to a folder counts as a
// file removal.
bool IsFileRemoval(int32_t s) { return s == fileWillBeRemoved || s == fileWillBeReplacedByFile || s == fileWillBeReplacedByFolder; }
bool IsFolderRemoval(int32_t s) { return s == folderWillBeRemoved || s == folderWillBeReplacedByFile; }

}  // namespace

// Gives 60 ms per million bytes, held between 5 seconds and 5 minutes: 50,000,000 bytes give about
// 3000, raised to 5000, and 10,000,000,000 give about 600000, cut to 300000. The upper bound also
// keeps the cast to uint32_t in range.
uint32_t ConflictManager::ComputeRetryLimit(uint64_t consumedBytes)
{
    double limit = static_cast<double>(consumedBytes) * 0.00006;
    if (limit < 5000.0) limit = 5000.0;
    if (limit > 300000.0) limit = 300000.0;
    return static_cast<uint32_t>(limit);
}

// Zero can stand for "not computed yet" because ComputeRetryLimit never returns less than 5000.
uint32_t ConflictManager::RetryLimit()
{
    if (retryLimit_ == 0) retryLimit_ = ComputeRetryLimit(GetInstallerState().consumedDiskSpace);
    return retryLimit_;
}

// For "a.dll" and "Trash" it tries "a.dll.Trash" first, then names such as "a.dll.0012abcd.Trash"
// until one is unused. Nothing is created under the returned name.
STL::String ConflictManager::FindFreeName(const char* path, const char* suffix)
{
    const STL::String base(path != nullptr ? path : "");
    STL::String candidate = base + "." + suffix;
    while (File::GetPathType(candidate.c_str(), true) != File::kPathNone) {
        char number[16];
        std::snprintf(number, sizeof number, ".%08x.", RandomNumber());
        candidate = base + number + suffix;
    }
    return candidate;
}

// Checks what MoveLocked takes for granted: both paths given and the source present.
// ResolveConflicts calls this with the mutex already held, so Thread::Mutex has to let the same
// thread lock it again.
bool ConflictManager::MoveWithRetry(const char* source, const char* destination)
{
    Guard guard(mutex_);
    if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0') return false;
    if (File::GetPathType(source, true) == File::kPathNone) return false;
    return MoveLocked(source, destination);
}

// The caller must hold mutex_, and it stays held through the sleeps, so other threads wait until
// the move succeeds or gives up. With the smallest limit of 5000 ms and instant attempts, the
// sleeps add up to 4500 ms after nine and 5500 after ten, so attempt 11 is the last.
bool ConflictManager::MoveLocked(const char* source, const char* destination)
{
    const uint32_t limit = RetryLimit();
    const uint32_t start = clock_();
    for (uint32_t attempt = 1;; ++attempt) {
        if (File::Move(source, destination)) return true;
        // A source that has gone is not waited for.
        if (attempt == 1 && File::GetPathType(source, true) == File::kPathNone) return false;
        // Unsigned subtraction gives the right span even if the millisecond counter wraps past
        // zero between the two readings.
        const uint32_t elapsed = clock_() - start;
        if (attempt == kMaxAttempts || elapsed > limit) {
            GetHtmlInstallLog().AppendLine(FormatUIString("Failed to move %s to %s.  (%d attempt(s) in %dms)", source,
                                                          destination, static_cast<int>(attempt),
                                                          static_cast<int>(elapsed)));
            return false;
        }
        GetHtmlInstallLog().AppendLine(FormatUIString("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)",
                                                      source, destination, static_cast<int>(attempt),
                                                      static_cast<int>(elapsed)));
        sleep_(attempt * 100);
    }
}

// Waits between attempts as MoveLocked does. A path where nothing stands gives false, just as a
// failed deletion does.
bool ConflictManager::DeleteWithRetry(const char* path)
{
    Guard guard(mutex_);
    if (path == nullptr || path[0] == '\0') return false;
    // The kind comes from a look that does not follow links, so a link is
    // unlinked and never emptied through.
    const uint32_t type = File::GetPathType(path, true);
    if (type == File::kPathNone) return false;
    const uint32_t limit = RetryLimit();
    const uint32_t start = clock_();
    for (uint32_t attempt = 1;; ++attempt) {
        if (type == File::kPathDirectory ? File::RemoveDirectory(path) : File::Delete(path)) return true;
        const uint32_t elapsed = clock_() - start;
        if (attempt == kMaxAttempts || elapsed > limit) {
            GetHtmlInstallLog().AppendLine(FormatUIString("Failed to delete %s.  (%d attempt(s) in %dms)", path,
                                                          static_cast<int>(attempt), static_cast<int>(elapsed)));
            return false;
        }
        GetHtmlInstallLog().AppendLine(FormatUIString("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path,
                                                      static_cast<int>(attempt), static_cast<int>(elapsed)));
        sleep_(attempt * 100);
    }
}

// Brings the names in the records into line with the disk after a move. With final "a.txt",
// temporary "a.txt.temp" and trash "a.txt.Trash", the names "a.txt", "a.txt.temp" become
// "a.txt.Trash", "a.txt". The else keeps each record to one change.
void ConflictManager::RenameInRecords(KnownObject& object, const STL::String& temporary, const STL::String& final,
                                      const STL::String& trash)
{
    for (PassRecord& record : object.records) {
        if (!trash.empty() && String::EqualNoCase(record.name.c_str(), final.c_str()))
            record.name = trash;
        else if (String::EqualNoCase(record.name.c_str(), temporary.c_str()))
            record.name = final;
    }
}

// Works in three stages: move each created object from its temporary name to its final one,
// correct the names in the records, then let RemoveObjects delete what was displaced. A required
// object's failed move ends the first stage and undoes its moves; an optional object's failure
// only sets keepOld, and the commit goes on.
bool ConflictManager::ResolveConflicts(ResultList& results)
{
    Guard guard(mutex_);
    // Each run has its own byte count: the engine may run again after a patch.
    retryLimit_ = ComputeRetryLimit(GetInstallerState().consumedDiskSpace);
    // What the operations did not take is closed before anything moves.
    if (!CloseHeldFiles(nullptr, &results)) return false;
    File::AnswerBatch batch;
    InstallerResult kept = GetInstallerState().PopCommonArchives();
    if (kept.code >= kResultError) {
        results.push_back(std::move(kept));
        return false;
    }
    std::vector<UndoEntry, Memory::AllocSTL<UndoEntry>> undo;
    std::vector<RenameEntry, Memory::AllocSTL<RenameEntry>> renames;
    // Going backwards reaches the contents of a folder before the folder, whose key is the start
    // of theirs. Their working paths run through the folder's temporary name, which must still be
    // in use on disk.
    for (auto at = objects_.rbegin(); at != objects_.rend() && kept.code < kResultError; ++at) {
        KnownObject& object = at->second;
        // Ends as the pass whose creation still stands, or as the size if there is none. Created
        // in pass 1 and removed in pass 2 leaves nothing to move; a pass 2 record with both flags
        // gives 2, which is why removed is tested first.
        std::size_t last = object.records.size();
        for (std::size_t i = 0; i < object.records.size(); ++i) {
            if (object.records[i].removed) last = object.records.size();
            if (object.records[i].created) last = i;
        }
        if (last == object.records.size()) continue;
        const STL::String working = BuildWorkingPath(static_cast<uint32_t>(last), object);
        // The folder part stays as in the working path, since the folder itself is renamed later;
        // only the last component takes its real name.
        const STL::String target = GetDirectoryPart(working.c_str()) + File::FindFileNameConst(at->first.c_str());
        if (String::EqualNoCase(working.c_str(), target.c_str())) continue;
        const STL::String temporaryName = File::FindFileNameConst(working.c_str());
        const STL::String finalName = File::FindFileNameConst(target.c_str());
        // Where nothing stood, nothing of the plan stands at the target (no
        // temporary name equals a key), so the disk is not asked; should
        // something have appeared since, the move refuses to replace it and
        // the commit is undone rather than deleting it.
        const bool free = object.records[0].state == nothingIsHere ||
                          File::GetPathType(target.c_str(), true) == File::kPathNone;
        if (free) {
            // The preparation made the working object: it is there.
            if (MoveLocked(working.c_str(), target.c_str())) {
                undo.push_back({working, target});
                renames.push_back({&object, temporaryName, finalName, STL::String()});
            } else if (!object.optional) {
                FoldResult(kept, RenameFailure(kResultError,
                                               "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)",
                                               working, target));
            } else {
                object.keepOld = true;
            }
            continue;
        }
        const STL::String trash = FindFreeName(target.c_str(), "Trash");
        // The look above found the old object there.
        if (!MoveLocked(target.c_str(), trash.c_str())) {
            if (!object.optional)
                FoldResult(kept, RenameFailure(kResultError,
                                               "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)",
                                               target, trash));
            else
                object.keepOld = true;  // nothing moved: the old object stays where it is
            continue;
        }
        // Noted before the second move, so that a failure there still brings the old object back.
        undo.push_back({target, trash});
        if (MoveLocked(working.c_str(), target.c_str())) {
            undo.push_back({working, target});
            renames.push_back({&object, temporaryName, finalName, File::FindFileNameConst(trash.c_str())});
        } else if (!object.optional) {
            FoldResult(kept, RenameFailure(kResultError,
                                           "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                                           working, target));
        } else {
            // The old object goes back to its name; the new one stays under
            // its temporary name.
            object.keepOld = true;
            // Once the old object is back, its undo entry must go, or a later rollback would try
            // the move again. If it could not be moved back, the entry stays and a rollback gets
            // another chance.
            if (MoveWithRetry(trash.c_str(), target.c_str()))
                undo.pop_back();
            else
                results.push_back(RenameFailure(kResultWarning,
                                                "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                trash, target));
        }
    }
    // The records wait until no move can fail any more, because an undone commit leaves the
    // temporary names in use.
    if (kept.code < kResultError) {
        for (const RenameEntry& rename : renames)
            RenameInRecords(*rename.object, rename.temporary, rename.final, rename.trash);
        const uint32_t lastPass = maxRecords_ == 0 ? 0 : static_cast<uint32_t>(maxRecords_ - 1);
        // A deletion cannot be undone, so a failed one is reported in results while the commit
        // still counts as done.
        for (uint32_t pass = 0; pass <= lastPass; ++pass) RemoveObjects(pass, results);
        committed_ = true;
        return true;
    }
    results.push_back(std::move(kept));
    // Newest first, because the new object has to leave the target before the old one can return
    // there from its trash name.
    for (auto at = undo.rbegin(); at != undo.rend(); ++at)
        if (!MoveWithRetry(at->to.c_str(), at->from.c_str()))
            results.push_back(RenameFailure(kResultWarning,
                                            "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", at->to,
                                            at->from));
    return false;
}

// Deletes what the pass displaces, at the path it had after the pass before; pass 0 has no such
// path. If pass 1 replaced "a.txt", record 0 names "a.txt.Trash" after the commit moves, so that
// file goes and the new "a.txt" stays.
void ConflictManager::RemoveObjects(uint32_t pass, ResultList& results)
{
    Guard guard(mutex_);
    if (pass == 0) return;
    File::AnswerBatch batch;
    for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) {
        KnownObject& object = at->second;
        if (object.records.size() <= pass) continue;
        PassRecord& record = object.records[pass];
        if (record.removed) continue;
        const bool file = IsFileRemoval(record.state);
        if (!file && !IsFolderRemoval(record.state)) continue;
        // An optional object whose commit move failed keeps what stood at its
        // path; only temporary objects of earlier passes still go.
        if (object.keepOld && !object.records[pass - 1].created) continue;
        const STL::String path = BuildWorkingPath(pass - 1, object);
        if (DeleteWithRetry(path.c_str())) {
            // Keeps a repeated call for this pass from deleting again; ResolveConflicts reads the
            // flag too when it looks for the last creation.
            record.removed = true;
            continue;
        }
        results.push_back(InstallerResult{
            kResultError, FormatLocalizedMessage(file ? "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)"
                                                      : "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                                 ToPosixPath(path))});
    }
}

}  // namespace Corvalde::Installer
