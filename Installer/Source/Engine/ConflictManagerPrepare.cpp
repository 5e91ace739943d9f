// Creating the planned objects under their temporary names, and deleting
// them again when the installation does not get through its commit.
#include <sys/resource.h>

#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/File.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

using Guard = std::lock_guard<Thread::Mutex>;

// Fresh names tried when something already stands at a temporary name.
constexpr int kNameAttempts = 16;

bool IsFileCreation(int32_t state)
{
    return state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile;
}
bool IsFolderCreation(int32_t state) { return state == fileWillBeReplacedByFolder || state == folderWillBeCreated; }

}  // namespace

// Working files held open from their create to their operation, so that
// the operation need not open them again. The soft descriptor limit is
// first raised towards the hard one, as servers and tools commonly do at
// start; then three quarters of it are held, leaving the rest of the
// installation (archives, logs, sockets) at least a quarter and 4,096.
std::size_t ConflictManager::HeldFileLimit()
{
    static const std::size_t limit = [] {
        constexpr rlim_t kRaiseTo = 65536;
        constexpr rlim_t kKeepFree = 4096;
        constexpr std::size_t kMost = 32768;
        struct rlimit files {};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) return std::size_t{256};
        if (files.rlim_cur == RLIM_INFINITY) return kMost;
        if (files.rlim_cur < kRaiseTo && files.rlim_max > files.rlim_cur) {
            struct rlimit raised = files;
            raised.rlim_cur = files.rlim_max < kRaiseTo ? files.rlim_max : kRaiseTo;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        const rlim_t quarter = files.rlim_cur / 4;
        rlim_t held = files.rlim_cur - quarter;
        if (files.rlim_cur - held < kKeepFree) held = files.rlim_cur > kKeepFree ? files.rlim_cur - kKeepFree : 0;
        if (held < quarter) held = quarter;
        return held < kMost ? static_cast<std::size_t>(held) : kMost;
    }();
    return limit;
}

bool ConflictManager::CloseHeldFiles(const uint32_t* pass, ResultList* results)
{
    Guard guard(mutex_);
    bool ok = true;
    for (auto at = held_.begin(); at != held_.end();) {
        if (pass != nullptr && at->first.second != *pass) {
            ++at;
            continue;
        }
        InstallerResult closed = at->second->Close();
        if (IsFailure(closed)) {
            ok = false;
            if (results != nullptr) results->push_back(std::move(closed));
        }
        at = held_.erase(at);
    }
    return ok;
}

InstallerResult ConflictManager::OpenWorkingFile(uint32_t pass, const char* path, InstallerFile& file)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    KnownObject& object = GetObject(key, pass).second;
    const auto held = held_.find(HeldKey{&object, pass});
    if (held == held_.end()) return file.Open(BuildWorkingPath(pass, object).c_str());
    InstallerResult result = file.Adopt(*held->second);
    held_.erase(held);
    return result;
}

bool ConflictManager::CreateAllObjects(ResultList& results)
{
    Guard guard(mutex_);
    const uint32_t last = maxRecords_ == 0 ? 0 : static_cast<uint32_t>(maxRecords_ - 1);
    bool ok = true;
    for (uint32_t pass = 0; pass <= last && ok; ++pass) ok = CreateObjects(pass, results);
    return ok;
}

// Anything found at the name, a link or a folder planted there included,
// is not ours: the record takes a fresh name instead. A file is created
// exclusively and a folder only after a look that does not follow links.
InstallerResult ConflictManager::CreateOneObject(Entry& entry, uint32_t pass, bool file)
{
    KnownObject& object = entry.second;
    STL::String path;
    for (int attempt = 0;; ++attempt) {
        path = BuildWorkingPath(pass, object);
        if (file) {
            // The exclusive create is the look: it fails on anything at the
            // name, a case variant or a dangling link included, and only then
            // is the disk asked what stands there.
            auto created = std::make_unique<InstallerFile>();
            InstallerResult result = created->CreateNew(path.c_str());
            if (!IsFailure(result)) {
                // Its operation writes through this handle.
                if (held_.size() < HeldFileLimit()) {
                    held_[HeldKey{&object, pass}] = std::move(created);
                    return result;
                }
                FoldResult(result, created->Close());
                if (IsFailure(result)) File::Delete(path.c_str());
                return result;
            }
            if (File::GetPathType(path.c_str(), true) == File::kPathNone) return result;
            if (attempt < kNameAttempts && GiveFreshName(entry, pass)) continue;
            break;
        }
        const bool taken = File::GetPathType(path.c_str(), true) != File::kPathNone;
        if (taken) {
            if (attempt < kNameAttempts && GiveFreshName(entry, pass)) continue;
        } else if (File::CreateDirectoryEx(path.c_str(), false, object.grantEveryone)) {
            return InstallerResult{};
        }
        break;
    }
    if (file)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                                      ToPosixPath(path))};
    return InstallerResult{kResultError, FormatLocalizedMessage("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                                ToPosixPath(path))};
}

bool ConflictManager::CreateObjects(uint32_t pass, ResultList& results)
{
    Guard guard(mutex_);
    if (pass == 0) return true;
    File::AnswerBatch batch;
    for (Entry& entry : objects_) {
        KnownObject& object = entry.second;
        if (object.records.size() <= pass) continue;
        const int32_t state = object.records[pass].state;
        if (object.records[pass].created || state > folderWillBeReplacedByFile) continue;
        const bool file = IsFileCreation(state);
        if (!file && !IsFolderCreation(state)) continue;
        InstallerResult result = CreateOneObject(entry, pass, file);
        if (result.code < kResultError) object.records[pass].created = true;
        if (result.code >= kResultWarning) {
            if (object.optional && result.code > kResultWarning) result.code = kResultWarning;
            const bool failed = result.code >= kResultError;
            results.push_back(std::move(result));
            if (failed) return false;
        }
    }
    return true;
}

void ConflictManager::UncreateObjects(uint32_t pass, ResultList& results)
{
    Guard guard(mutex_);
    if (pass == 0) return;
    CloseHeldFiles(&pass, &results);
    File::AnswerBatch batch;
    for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) {
        KnownObject& object = at->second;
        if (object.records.size() <= pass) continue;
        PassRecord& record = object.records[pass];
        if (!record.created || record.state > folderWillBeReplacedByFile) continue;
        const STL::String path = BuildWorkingPath(pass, object);
        if (IsFileCreation(record.state)) {
            if (!File::Delete(path.c_str()))
                results.push_back(InstallerResult{
                    kResultWarning,
                    FormatLocalizedMessage("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", ToPosixPath(path))});
        } else if (IsFolderCreation(record.state)) {
            if (!File::RemoveDirectory(path.c_str()))
                results.push_back(InstallerResult{
                    kResultWarning, FormatLocalizedMessage("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)",
                                                           ToPosixPath(path))});
        }
        record.created = false;
    }
}

void ConflictManager::Rollback(ResultList& results)
{
    Guard guard(mutex_);
    // After a commit the working paths are the installed objects
    // themselves: deleting them would remove the installation.
    if (committed_) {
        Debug::OutputString("ConflictManager::Rollback: the changes are committed; nothing is deleted.\n");
        return;
    }
    DeleteWriteCacheBackup();
    const uint32_t last = maxRecords_ == 0 ? 0 : static_cast<uint32_t>(maxRecords_ - 1);
    for (uint32_t pass = last + 1; pass-- > 0;) UncreateObjects(pass, results);
}

void ConflictManager::DeleteWriteCacheBackup()
{
    Guard guard(mutex_);
    const STL::String& backup = GetInstallerState().repackBackupPath;
    if (!backup.empty() && File::GetPathType(backup.c_str(), true) != File::kPathNone) File::Delete(backup.c_str());
}

}  // namespace Corvalde::Installer
