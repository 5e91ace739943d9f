// Registering what the script's operations will create, replace or delete.
// Nothing on disk changes here; the disk is only read.
#include <algorithm>
#include <mutex>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/ConflictManager.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

using Guard = std::lock_guard<Thread::Mutex>;

// Compared with the size of the working path, temporary names included: 1023 is accepted, 1024 is
// refused.
constexpr std::size_t kMaxWorkingPath = 1023;
// Folder levels that FindObjectsLocked may enter. The named folder arrives with 15, its subfolders
// with 14, and a folder 15 levels below it with 0, which is an error.
constexpr int32_t kSearchDepth = 15;

InstallerResult Error(STL::String message) { return InstallerResult{kResultError, std::move(message)}; }
InstallerResult Warning(STL::String message) { return InstallerResult{kResultWarning, std::move(message)}; }

STL::String Posix(const STL::String& path) { return ToPosixPath(path); }

// Pass 0 is refused because records[0] describes what was there before the installation;
// FindObjectsLocked compares the disk with it, so no operation may plan a change in it.
InstallerResult OutsidePass(const char* operation)
{
    STL::String text = "File operations must be wrapped inside a <pass> block. (ConflictManager::";
    text += operation;
    text += ")";
    return Error(FormatLocalizedMessage(text.c_str()));
}

// A required object needs its ancestors too. If a parent stayed optional, CreateObjects would turn
// its failed creation into a warning and carry on to the objects inside it.
void ClearOptional(KnownObject* object)
{
    // Clearing always runs up to the root, so a cleared ancestor ends it.
    for (; object != nullptr && object->optional; object = object->parent) object->optional = false;
}

// The callers pass a prefix that ends in a backslash, so "C:\App2\a" does not match "C:\App\", and
// neither does "C:\App" itself, being shorter.
bool StartsWithNoCase(const STL::String& text, const STL::String& prefix)
{
    return text.size() >= prefix.size() && String::EqualNoCaseN(text.c_str(), prefix.c_str(), prefix.size());
}

// Bare names of one folder's direct entries; FindObjectsLocked puts the folder's path in front of
// them.
struct Listing {
    StringList folders;
    StringList files;
};

// Callback for File::EnumerateDirectory. The userData is the Listing that FindObjectsLocked passes
// in, and names are appended in the order in which they are reported.
bool CollectEntry(const File::DirectoryEntry* entry)
{
    Listing* listing = static_cast<Listing*>(entry->userData);
    (entry->isDirectory ? listing->folders : listing->files).emplace_back(entry->name);
    return true;
}

// Two names of one listing that differ only in case cannot be two objects.
bool HasCaseClash(const Listing& listing)
{
    // Pointers are sorted instead of the strings, which leaves the listing's order alone. Folders
    // and files share one list, so a folder "Data" and a file "data" clash as well.
    std::vector<const STL::String*> names;
    names.reserve(listing.folders.size() + listing.files.size());
    for (const STL::String& name : listing.folders) names.push_back(&name);
    for (const STL::String& name : listing.files) names.push_back(&name);
    std::sort(names.begin(), names.end(),
              [](const STL::String* a, const STL::String* b) { return String::LessNoCase(a->c_str(), b->c_str()); });
    // Sorting without regard to case makes equal names neighbours, so comparing pairs is enough:
    // a, B, A becomes a, A, B in some order of the first two and clashes at i = 1. With fewer than
    // two names the loop does not run.
    for (std::size_t i = 1; i < names.size(); ++i)
        if (String::EqualNoCase(names[i - 1]->c_str(), names[i]->c_str())) return true;
    return false;
}

}  // namespace

// Takes the mutex and leaves the work to CreateFoldersLocked. The methods ending in Locked take no
// lock themselves and expect their caller to hold it.
InstallerResult ConflictManager::CreateFoldersForPath(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                                      Entry** outObject)
{
    Guard guard(mutex_);
    return CreateFoldersLocked(pass, STL::String(path != nullptr ? path : ""), uninstall, outObject);
}

// Plans the named folder and its missing ancestors from the root down. An error ends the walk, and
// ancestors planned before it keep their new states. When an ancestor is refused, outObject is not
// written, so callers set it to null first.
InstallerResult ConflictManager::CreateFoldersLocked(uint32_t pass, const STL::String& path, UninstallInfo* uninstall,
                                                     Entry** outObject)
{
    if (uninstall == nullptr) uninstall = UninstallInfo::Normal();
    STL::String current = path;
    StripTrailingSeparators(current);

    // A folder this pass already plans, below ancestors that all stay
    // folders, needs nothing more: every step of the walk would continue.
    if (Entry* known = FindEntry(current)) {
        // A known object may have fewer records than this pass needs, hence the size check before
        // the index. Such an object is not settled and goes through the walk, where GetObject is
        // given the pass.
        bool settled = true;
        for (const KnownObject* at = &known->second; at != nullptr && settled; at = at->parent)
            settled = at->records.size() > pass && IsFolderAfter(at->records[pass].state);
        if (settled) {
            if (outObject != nullptr) *outObject = known;
            return InstallerResult{};
        }
    }

    // The chain runs from the named folder up to the root: C:\A\B, C:\A, then the root. The
    // comparison is "less or equal" because stripping separators can leave the root shorter than
    // its measured length.
    const uint32_t rootLength = File::GetRootLength(path.c_str());
    StringList chain;
    for (;;) {
        chain.push_back(current);
        if (current.size() <= rootLength) break;
        current = GetDirectoryPart(current.c_str());
        StripTrailingSeparators(current);
    }
    Entry* previous = nullptr;
    // Backwards through the chain means from the root down, so each folder's parent is already
    // planned and can be handed to GetObject. Index 0 is the named folder.
    for (std::size_t i = chain.size(); i-- > 0;) {
        const STL::String& folder = chain[i];
        Entry& entry = GetObject(folder, pass, previous);
        if (i == 0 && outObject != nullptr) *outObject = &entry;
        PassRecord& record = entry.second.records[pass];
        // A recursive uninstall belongs to the named folder alone.
        if (IsNothingAfter(record.state) && !(uninstall->type == UninstallInfo::kRecursive && i != 0))
            record.uninstall = uninstall;
        switch (record.state) {
        case nothingIsHere:
            record.state = folderWillBeCreated;
            AssignTemporaryName(entry, ".temp");
            break;
        case fileWillBeRemoved:
            record.state = fileWillBeReplacedByFolder;
            AssignTemporaryName(entry, ".temp");
            break;
        // The planned removal is taken back: the folder on disk simply stays, so it needs no
        // temporary name and CreateObjects has nothing to create. This happens when DeleteFolder
        // on C:\App is followed by AddFile for C:\App\a.txt in the same pass.
        case folderWillBeRemoved:
            record.state = folderIsHere;
            break;
        // This pass already puts a file at the path, and one path cannot hold both.
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Error(FormatLocalizedMessage(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
                Posix(folder)));
        // A file on disk is not displaced silently. It must first be registered with DeleteFile,
        // which leads to the fileWillBeRemoved case above.
        case fileIsHere:
            return Error(FormatLocalizedMessage("{CouldntCreateFolder%s} ", Posix(folder)) +
                         FormatLocalizedMessage("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                                File::FindFileNameConst(folder.c_str())));
        default:
            break;
        }
        previous = &entry;
    }
    return InstallerResult{};
}

InstallerResult ConflictManager::AddFolder(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                           const ConflictResolution& resolution, bool optional, bool grantEveryone)
{
    Guard guard(mutex_);
    return AddFolderLocked(pass, path, uninstall, resolution, optional, grantEveryone);
}

InstallerResult ConflictManager::AddFolderOptional(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                                   const ConflictResolution& resolution, bool optional,
                                                   bool grantEveryone)
{
    Guard guard(mutex_);
    InstallerResult result = AddFolderLocked(pass, path, uninstall, resolution, optional, grantEveryone);
    // Lowers the code alone; the message stays, and so does whatever was planned before the
    // failure. AddFolder itself returns the error unchanged even when optional is set.
    if (optional && result.code > kResultWarning) result.code = kResultWarning;
    return result;
}

InstallerResult ConflictManager::AddFolderLocked(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                                 const ConflictResolution& resolution, bool optional,
                                                 bool grantEveryone)
{
    if (pass == 0) return OutsidePass("AddFolder");
    File::AnswerBatch batch;
    const STL::String key = Prepare(path, true);
    InstallerResult kept = IsAbsolutePath(key.c_str());
    if (IsFailure(kept)) return kept;
    // Must be read before CreateFoldersLocked, after which the path counts as a folder in any
    // case. A folder that is new to the plan has no contents to resolve.
    const bool wasFolder = IsFolderAfter(GetObject(key, pass).second.records[pass].state);
    Entry* object = nullptr;
    FoldResult(kept, CreateFoldersLocked(pass, key, uninstall, &object));
    if (kept.code < kResultError && object != nullptr) {
        if (!optional) ClearOptional(&object->second);
        for (KnownObject* at = &object->second; at != nullptr; at = at->parent) at->grantEveryone = grantEveryone;
        // The working path is measured, not the final one, because that is the name
        // CreateOneObject uses on disk.
        if (BuildWorkingPath(pass, object->second).size() > kMaxWorkingPath)
            return Error(FormatLocalizedMessage("{PathTooLong}"));
        // The last argument asks for a warning about the existing folder; DeleteFolder passes
        // false, since there the loss of the contents is the purpose.
        if (wasFolder) FoldResult(kept, ResolveContentsLocked(pass, key, resolution, true));
    }
    return kept;
}

InstallerResult ConflictManager::AddFile(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                         const ConflictResolution& resolution, bool optional)
{
    Guard guard(mutex_);
    return AddFileLocked(pass, path, uninstall, resolution, optional);
}

InstallerResult ConflictManager::AddFileOptional(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                                 const ConflictResolution& resolution, bool optional)
{
    Guard guard(mutex_);
    InstallerResult result = AddFileLocked(pass, path, uninstall, resolution, optional);
    if (optional && result.code > kResultWarning) result.code = kResultWarning;
    return result;
}

// Plans the parent folders first, then the file, and asks the conflict resolution just when a file
// is in place. Registering a deletion before the file is accepted; the opposite order is an error
// in DeleteFile.
InstallerResult ConflictManager::AddFileLocked(uint32_t pass, const char* path, UninstallInfo* uninstall,
                                               const ConflictResolution& resolution, bool optional)
{
    if (pass == 0) return OutsidePass("AddFile");
    File::AnswerBatch batch;
    if (uninstall == nullptr) uninstall = UninstallInfo::Normal();
    const STL::String key = Prepare(path, false);
    InstallerResult kept = IsAbsolutePath(key.c_str());
    if (IsFailure(kept)) return kept;
    Entry* folder = nullptr;
    FoldResult(kept, CreateFoldersLocked(pass, GetDirectoryPart(key.c_str()), uninstall, &folder));
    if (kept.code >= kResultError) return kept;
    // CreateFoldersLocked sets folder whenever it returns without an error, by its early return or
    // in its last step, so the parent is known here.
    Entry& file = GetObject(key, pass, folder);
    if (!optional) ClearOptional(&file.second);
    PassRecord* record = &file.second.records[pass];
    if (IsFolderAfter(record->state)) {
        // Refused before any temporary name is given: a folder that stays
        // must keep its working name for what lies inside it.
        return Error(FormatLocalizedMessage("{CouldntCreateFile%s} ", Posix(key)) +
                     FormatLocalizedMessage("{Folder%sAlreadyExists} (ConflictManager::AddFile)",
                                            File::FindFileNameConst(key.c_str())));
    }
    AssignTemporaryName(file, ".temp");
    if (BuildWorkingPath(pass, file.second).size() > kMaxWorkingPath)
        return Error(FormatLocalizedMessage("{PathTooLong}"));
    // Fetched again after calls that work on the same object: a pointer into its records would not
    // survive their growing.
    record = &file.second.records[pass];
    switch (record->state) {
    case nothingIsHere:
        record->state = fileWillBeCreated;
        record->uninstall = uninstall;
        break;
    // Deletion and creation in one pass merge into a replacement, so the path needs a single
    // record for both.
    case fileWillBeRemoved:
        record->state = fileWillBeReplacedByFile;
        record->uninstall = uninstall;
        break;
    // The one case where a file nobody has planned to remove would be overwritten, so the
    // resolution decides. Its answer is folded into the result, after the replacement has been
    // recorded.
    case fileIsHere:
        record->state = fileWillBeReplacedByFile;
        record->uninstall = uninstall;
        FoldResult(kept, ConflictResolution::ReplaceFile(resolution, key.c_str(), file.second.readOnly));
        break;
    case folderWillBeRemoved:
        record->state = folderWillBeReplacedByFile;
        record->uninstall = uninstall;
        break;
    default:
        // The same file registered twice in a pass is accepted.
        break;
    }
    return kept;
}

InstallerResult ConflictManager::DeleteFile(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    if (pass == 0) return OutsidePass("DeleteFile");
    const STL::String key = Prepare(path, false);
    InstallerResult kept = IsAbsolutePath(key.c_str());
    if (IsFailure(kept)) return kept;
    Entry& entry = GetObject(key, pass);
    const STL::String shown = Posix(key);
    // Comes before the state is looked at, so a read-only file is refused with the plan unchanged.
    if (entry.second.readOnly)
        return Error(FormatLocalizedMessage("{File%sIsReadOnly} (ConflictManager::DeleteFile)", shown));
    PassRecord& record = entry.second.records[pass];
    switch (record.state) {
    case fileIsHere:
        record.state = fileWillBeRemoved;
        return kept;
    case fileWillBeRemoved:
        return InstallerResult{};
    // There is nothing left to delete, which is just a warning: the state stays as it is and the
    // installation can go on.
    case nothingIsHere:
    case folderWillBeRemoved:
        return Warning(FormatLocalizedMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", shown));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return Error(FormatLocalizedMessage(
            "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::DeleteFile)",
            shown));
    // What remains are paths where a folder stands or will stand. DeleteFile does not remove
    // folders, so this is an error and not a warning.
    default:
        return Error(FormatLocalizedMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", shown));
    }
}

InstallerResult ConflictManager::DeleteFolder(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    if (pass == 0) return OutsidePass("DeleteFolder");
    const STL::String key = Prepare(path, true);
    InstallerResult kept = IsAbsolutePath(key.c_str());
    if (IsFailure(kept)) return kept;
    Entry& entry = GetObject(key, pass);
    const STL::String shown = Posix(key);
    if (entry.second.readOnly)
        return Error(FormatLocalizedMessage("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", shown));
    PassRecord& record = entry.second.records[pass];
    switch (record.state) {
    // Marks the folder, then falls through to mark what lies inside. A repeated call enters at the
    // next case and walks the contents again, which also covers objects registered since the first
    // call.
    case folderIsHere:
        record.state = folderWillBeRemoved;
        [[fallthrough]];
    case folderWillBeRemoved:
        return ResolveContentsLocked(pass, key, ConflictResolution::Replace(), false);
    // A file planned for removal leaves no folder at the path either, so this counts as missing.
    case nothingIsHere:
    case fileWillBeRemoved:
        return Warning(FormatLocalizedMessage(
            "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", shown));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return Error(FormatLocalizedMessage("Folder \"%s\" is being created and deleted in the same pass. "
                                            "{ContactTechSupport} (ConflictManager::DeleteFolder)",
                                            shown));
    default:
        return Error(FormatLocalizedMessage("{ErrorDeletingFolder%s}", shown) +
                     FormatLocalizedMessage(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                            File::FindFileNameConst(key.c_str())));
    }
}

InstallerResult ConflictManager::FindObjectsRecursive(uint32_t pass, const char* folder, int32_t depth)
{
    Guard guard(mutex_);
    return FindObjectsLocked(pass, STL::String(folder != nullptr ? folder : ""), depth);
}

// Makes everything on disk below the folder known to objects_, without planning a change. The
// walks in ResolveContentsLocked and IsFolderEmptyAfterPass go over objects_ and not the disk, so
// an entry not registered here would escape deletion or make a folder look empty.
InstallerResult ConflictManager::FindObjectsLocked(uint32_t pass, const STL::String& folder, int32_t depth)
{
    if (depth < 1)
        return Error(FormatLocalizedMessage(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
            Posix(folder)));
    InstallerResult kept = IsAbsolutePath(folder.c_str());
    if (IsFailure(kept)) return kept;
    Entry& parent = GetObject(folder, 0);
    // A folder that was not there before the installation has nothing on disk to list, so planned
    // folders end the search without an error.
    if (parent.second.records[0].state != folderIsHere) return kept;
    Listing listing;
    // Links are listed as files: a walk that deletes never enters them.
    if (!File::EnumerateDirectory(folder.c_str(), &listing, &CollectEntry, true))
        return Error(FormatLocalizedMessage(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
            Posix(folder)));
    if (HasCaseClash(listing))
        return Error(FormatLocalizedMessage(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/case clash)",
            Posix(folder)));
    for (const STL::String& name : listing.files) {
        const STL::String child = folder + "\\" + name;
        // The listing and record 0 must agree. If the listing shows a file where record 0 has
        // none, the plan rests on a different picture of the disk, and that is reported as an
        // error.
        if (GetObject(child, pass, &parent).second.records[0].state != fileIsHere)
            FoldResult(kept, Error(FormatLocalizedMessage(
                                 "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                                 Posix(child))));
    }
    for (const STL::String& name : listing.folders) {
        const STL::String child = folder + "\\" + name;
        if (GetObject(child, pass, &parent).second.records[0].state != folderIsHere)
            FoldResult(kept, Error(FormatLocalizedMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                                          Posix(child))));
        else
            FoldResult(kept, FindObjectsLocked(pass, child, depth - 1));
        // Stops at the first error, including one left over from the file loop above; warnings let
        // the search go on to the next folder.
        if (kept.code > kResultWarning) return kept;
    }
    return kept;
}

InstallerResult ConflictManager::IsFolderEmptyAfterPass(uint32_t pass, const char* path, bool& empty)
{
    Guard guard(mutex_);
    // Set before anything can fail, so after a failure it still says true. Callers must look at
    // the result before they use it.
    empty = true;
    const STL::String key = Prepare(path, true);
    InstallerResult kept = IsAbsolutePath(key.c_str());
    if (IsFailure(kept)) return kept;
    FoldResult(kept, FindObjectsLocked(pass, key, kSearchDepth));
    if (IsFailure(kept)) return kept;
    const STL::String prefix = key + "\\";
    // Keys that share the prefix lie next to each other, so the walk starts at the first of them
    // and ends at the first foreign key. For "C:\App\" neither C:\App nor C:\App2 is visited.
    for (auto at = objects_.lower_bound(prefix); at != objects_.end() && StartsWithNoCase(at->first, prefix); ++at) {
        // An object last touched in an earlier pass can have too few records; without this the
        // index below would run past the end.
        ExtendRecords(at->second, pass);
        const int32_t state = at->second.records[pass].state;
        // A file marked for removal does not count, but a remaining subfolder does, even when it
        // is empty itself.
        if (IsFileAfter(state) || IsFolderAfter(state)) {
            empty = false;
            break;
        }
    }
    return kept;
}

// The folder is used as it comes, without the Prepare step of AddFolder, so it has to have the
// form of the keys in objects_, with no backslash at the end.
InstallerResult ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const char* folder,
                                                                       const ConflictResolution& resolution, bool warn)
{
    Guard guard(mutex_);
    return ResolveContentsLocked(pass, STL::String(folder != nullptr ? folder : ""), resolution, warn);
}

// Settles what happens to a folder that is already there: a message, or planned removal of its
// contents. The folder's own state is not changed here; its callers do that.
InstallerResult ConflictManager::ResolveContentsLocked(uint32_t pass, const STL::String& folder,
                                                       const ConflictResolution& resolution, bool warn)
{
    const auto existedBefore = [&] { return IsFolderBefore(GetObject(folder, pass).second.records[pass].state); };
    const STL::String shown = Posix(folder);
    switch (resolution.mode) {
    case ConflictResolution::kAlreadyInstalled:
        return existedBefore() ? ConflictResolution::AlreadyInstalled(resolution) : InstallerResult{};
    case ConflictResolution::kWarn:
        if (!existedBefore()) return InstallerResult{};
        return Warning(!resolution.argument.empty() ? resolution.argument
                                                    : FormatLocalizedMessage("{Folder%sAlreadyExists}", shown));
    // The disk search comes first, so that files no operation has named are marked too. Those
    // already marked for removal are left as they are.
    case ConflictResolution::kReplace: {
        InstallerResult kept = FindObjectsLocked(pass, folder, kSearchDepth);
        if (IsFailure(kept)) return kept;
        // Counts what this call marks. A second call in the same pass finds the contents marked
        // already, stays at 0 and leaves out the sentence about erased contents.
        uint32_t erased = 0;
        const STL::String prefix = folder + "\\";
        for (auto at = objects_.lower_bound(prefix); at != objects_.end() && StartsWithNoCase(at->first, prefix);
             ++at) {
            ExtendRecords(at->second, pass);
            PassRecord& record = at->second.records[pass];
            switch (record.state) {
            case fileIsHere:
                record.state = fileWillBeRemoved;
                ++erased;
                break;
            case folderIsHere:
                record.state = folderWillBeRemoved;
                ++erased;
                break;
            // New contents must be registered after the replacement. AddFile for C:\App\a.txt and
            // then DeleteFolder on C:\App in one pass ends here, while the opposite order turns
            // the old file's removal into a replacement.
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile:
                return Error(FormatLocalizedMessage("File \"%s\" is being created and deleted in the same pass. "
                                                    "{ContactTechSupport} "
                                                    "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                    Posix(at->first)));
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated:
                return Error(FormatLocalizedMessage("Folder \"%s\" is being created and deleted in the same pass. "
                                                    "{ContactTechSupport} "
                                                    "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                    Posix(at->first)));
            default:
                break;
            }
        }
        if (warn) {
            STL::String message =
                !resolution.argument.empty() ? resolution.argument : FormatLocalizedMessage("{Folder%sAlreadyExists}", shown);
            if (erased > 0) message += FormatLocalizedMessage(" {FolderContentsWillBeErased}");
            FoldResult(kept, Warning(message));
        }
        return kept;
    }
    default:
        return InstallerResult{};
    }
}

}  // namespace Corvalde::Installer
