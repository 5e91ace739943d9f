// The conflict manager's objects, records, working paths, temporary names
// and queries.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "Engine/ConflictManager.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

using Guard = std::lock_guard<Thread::Mutex>;

bool SleepMilliseconds(uint32_t milliseconds) { return Thread::Sleep(milliseconds); }
uint32_t Milliseconds() { return Time::GetMilliseconds(); }

// Folds ASCII letters only; bytes above 127 pass unchanged.
unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Every temporary name ends so.
bool EndsWithTemp(std::string_view text)
{
    return text.size() >= 5 && String::EqualNoCaseN(text.data() + text.size() - 5, ".temp", 5);
}

}  // namespace

const char* GetObjectStateName(int32_t state)
{
    static const char* const kNames[] = {"nothingIsHere",       "fileWillBeRemoved",   "fileWillBeCreated",
                                         "fileWillBeReplacedByFile", "fileWillBeReplacedByFolder", "fileIsHere",
                                         "folderWillBeRemoved", "folderWillBeCreated", "folderWillBeReplacedByFile",
                                         "folderIsHere"};
    return state >= 0 && state <= 9 ? kNames[state] : "???";
}

// The added backslash lets a bare root be recognised: "C:" is probed as "C:\". A null path is
// handled as an empty one.
InstallerResult IsAbsolutePath(const char* path)
{
    STL::String probe(path != nullptr ? path : "");
    probe += '\\';
    if (File::GetRootLength(probe.c_str()) != 0) return InstallerResult{};
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                                  ToPosixPath(STL::String(path != nullptr ? path : "")))};
}

// FNV-1a over the folded bytes, so "Setup.EXE" and "setup.exe" get the same hash. Keys that
// compare equal must hash alike, or keys_ would miss entries it holds.
std::size_t ConflictManager::FoldHash::operator()(std::string_view text) const
{
    uint32_t hash = 2166136261u;
    for (char c : text) hash = (hash ^ Fold(static_cast<unsigned char>(c))) * 16777619u;
    return hash;
}

ConflictManager::ConflictManager() : sleep_(&SleepMilliseconds), clock_(&Milliseconds) {}

ConflictManager& GetConflictManager()
{
    static ConflictManager manager;
    return manager;
}

// Every lookup key should come through here. Parent paths in GetObject have their trailing
// separators stripped as well, so "C:\app\" and "C:\app" have to end up as one key.
STL::String ConflictManager::Prepare(const char* path, bool strip)
{
    STL::String converted = ToInstallerPath(STL::String(path != nullptr ? path : ""));
    if (strip) StripTrailingSeparators(converted);
    return converted;
}

// The result keeps its trailing separator, because callers append a file name to it directly.
STL::String ConflictManager::KeyFolder(const STL::String& key) { return GetDirectoryPart(key.c_str()); }

ConflictManager::Entry* ConflictManager::FindEntry(std::string_view path)
{
    const auto hit = keys_.find(path);
    return hit == keys_.end() ? nullptr : &*hit->second;
}

// Returns the entry for a path, creating it on first use together with any unknown parents up to
// the root, and makes sure a record for the pass exists. A new entry's record 0 holds what the
// disk shows now. keys_ and the parent pointers refer to entries directly, so entries must keep
// their addresses while objects_ grows.
ConflictManager::Entry& ConflictManager::GetObject(std::string_view path, uint32_t pass, Entry* parentHint)
{
    if (Entry* known = FindEntry(path)) {
        ExtendRecords(known->second, pass);
        return *known;
    }
    // Scripts list their paths mostly in order, so the new key usually
    // goes last: the hint then spares the walk down the tree.
    const auto inserted = objects_.emplace_hint(objects_.end(), STL::String(path.data(), path.size()), KnownObject{});
    // The view has to point at the key stored in the entry, not at the caller's path, which may be
    // gone after the call.
    keys_.emplace(std::string_view(inserted->first), inserted);
    Entry& entry = *inserted;
    const STL::String& key = entry.first;
    KnownObject& object = entry.second;

    STL::String name;
    if (File::GetRootLength(key.c_str()) < key.size()) {
        name = File::FindFileNameConst(key.c_str());
        STL::String parentPath = GetDirectoryPart(key.c_str());
        StripTrailingSeparators(parentPath);
        // The hint is used only if its key really is the parent's path; a wrong or null hint just
        // costs a lookup.
        Entry* parent = parentHint != nullptr && FoldEqual()(parentHint->first, parentPath)
                            ? parentHint
                            : &GetObject(parentPath, 0);
        object.parent = &parent->second;
    } else {
        name = key;
    }

    // Nothing can stand inside a folder that was not there, so only an
    // existing parent (or a link, which the path passes through) is asked.
    uint32_t type = File::kPathNone;
    bool regular = false;
    if (object.parent == nullptr || object.parent->records[0].state != nothingIsHere)
        type = File::GetPathType(key.empty() ? "\\" : key.c_str(), true, &regular);
    PassRecord first;
    first.uninstall = UninstallInfo::Normal();
    first.name = std::move(name);
    if (type == File::kPathFile) {
        first.state = fileIsHere;
        // A link is never asked: the answer would be about its target.
        object.readOnly = regular && File::IsLocked(key.c_str());
    } else if (type == File::kPathDirectory) {
        first.state = folderIsHere;
        object.readOnly = File::IsLocked(key.c_str());
    }
    object.records.push_back(std::move(first));
    if (maxRecords_ < 1) maxRecords_ = 1;

    // A new key may equal a temporary name given earlier; that record, not
    // yet created, takes a fresh one so that the commit cannot put the wrong
    // content here.
    if (!EndsWithTemp(key)) {
        ExtendRecords(object, pass);
        return entry;
    }
    // Lets IsTemporaryNameFree skip its key lookup while no known path ends in ".temp".
    ++temporaryLikeKeys_;
    const std::string_view taken(key.c_str() + (key.size() - std::strlen(File::FindFileNameConst(key.c_str()))));
    if (Entry* owner = FindTemporaryOwner(KeyFolder(key), taken, &entry)) {
        PassRecordList& records = owner->second.records;
        // Suppose "a.txt" was given "a.txt.temp" and a script now names "a.txt.temp" itself: the
        // planned record moves to a name like "a.txt.0012abcd.temp". Record 0 is left out because
        // it names what is on disk, and one call is enough because GiveFreshName also updates the
        // passes that follow.
        for (std::size_t i = 1; i < records.size(); ++i) {
            if (records[i].created || records[i].name.size() != taken.size() ||
                !String::EqualNoCaseN(records[i].name.c_str(), taken.data(), taken.size()))
                continue;
            GiveFreshName(*owner, i);
            break;
        }
    }
    ExtendRecords(object, pass);
    return entry;
}

// Fills the list up to the pass by carrying the last outcome forward. If record 1 is
// fileWillBeCreated and pass 3 is asked for, records 2 and 3 become fileIsHere with the same name
// and uninstall setting. The list must already hold record 0. The last record is fetched anew each
// turn because push_back may move the elements.
void ConflictManager::ExtendRecords(KnownObject& object, uint32_t pass)
{
    PassRecordList& records = object.records;
    while (records.size() <= pass) {
        const PassRecord& last = records.back();
        PassRecord next;
        next.name = last.name;
        if (IsFileAfter(last.state)) {
            next.state = fileIsHere;
            next.uninstall = last.uninstall;
        } else if (IsFolderAfter(last.state)) {
            next.state = folderIsHere;
            next.uninstall = last.uninstall;
        } else {
            next.state = nothingIsHere;
            next.uninstall = UninstallInfo::Normal();
        }
        records.push_back(std::move(next));
    }
    if (records.size() > maxRecords_) maxRecords_ = records.size();
}

// Climbs the parent chain collecting each level's name for the pass, then joins them from the root
// down: "C:", "app.temp" and "x.txt" give "C:\app.temp\x.txt". Only pointers to the names are
// gathered, and up to 64 levels need no extra allocation.
STL::String ConflictManager::BuildWorkingPath(uint32_t pass, const KnownObject& object) const
{
    const STL::String* names[64];
    std::vector<const STL::String*> more;
    std::size_t count = 0;
    std::size_t length = 0;
    for (const KnownObject* at = &object; at != nullptr; at = at->parent) {
        // A list that ends before the pass means nothing has happened to that object since, so its
        // last name still holds.
        const std::size_t index = pass < at->records.size() ? pass : at->records.size() - 1;
        const STL::String* name = &at->records[index].name;
        if (count < 64)
            names[count] = name;
        else
            more.push_back(name);
        ++count;
        length += name->size() + 1;
    }
    STL::String path;
    path.reserve(length);
    for (std::size_t i = count; i-- > 0;) {
        path += *(i < 64 ? names[i] : more[i - 64]);
        if (i != 0) path += '\\';
    }
    return path;
}

// A candidate must be unused on disk, among the object's own earlier passes and among the other
// known objects. askDisk may be false only if the folder did not exist at the start, when nothing
// can be in it.
bool ConflictManager::IsTemporaryNameFree(const Entry& entry, const STL::String& folder,
                                          const STL::String& candidate, bool askDisk)
{
    const STL::String full = folder + candidate;
    if (askDisk && File::GetPathType(full.c_str(), true) != File::kPathNone) return false;
    const PassRecordList& records = entry.second.records;
    // The last record is left out because AssignTemporaryName is about to overwrite its name.
    // Records where nothing stands hold no name worth keeping.
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
        if (records[i].state != nothingIsHere && String::EqualNoCase(records[i].name.c_str(), candidate.c_str()))
            return false;
    // Never the path of another known object, nor a name another one holds.
    if (temporaryLikeKeys_ != 0) {
        const auto key = keys_.find(std::string_view(full));
        if (key != keys_.end() && &*key->second != &entry) return false;
    }
    return FindTemporaryOwner(folder, candidate, &entry) == nullptr;
}

// Works back from a temporary name to the object that may hold it instead of searching them all:
// "a.txt.temp" leads to "a.txt", and "a.txt.0012abcd.temp" to both "a.txt.0012abcd" and "a.txt".
// The 14 characters cut off are a dot, eight hex digits and ".temp". Temporary names must keep to
// these two forms, or their owners are not found.
ConflictManager::Entry* ConflictManager::FindTemporaryOwner(const STL::String& folder, std::string_view name,
                                                            const Entry* except)
{
    if (!EndsWithTemp(name)) return nullptr;
    std::size_t bases[2] = {name.size() - 5, 0};
    int count = 1;
    // ".%08x.temp"
    if (name.size() > 14 && name[name.size() - 14] == '.') {
        bool hex = true;
        for (std::size_t i = name.size() - 13; i < name.size() - 5; ++i)
            hex = hex && std::isxdigit(static_cast<unsigned char>(name[i])) != 0;
        if (hex) bases[count++] = name.size() - 14;
    }
    for (int i = 0; i < count; ++i) {
        Entry* owner = FindEntry(folder + STL::String(name.data(), bases[i]));
        if (owner == nullptr || owner == except) continue;
        for (const PassRecord& record : owner->second.records)
            if (record.name.size() == name.size() && String::EqualNoCaseN(record.name.c_str(), name.data(), name.size()))
                return owner;
    }
    return nullptr;
}

// Names the last record only, so the list must already end at the pass being planned. The plain
// form is tried first, "a.txt.temp" for the suffix ".temp", and random ones follow until a name is
// free. The base is record 0's name, so suffixes do not pile up from pass to pass.
void ConflictManager::AssignTemporaryName(Entry& entry, const char* suffix)
{
    KnownObject& object = entry.second;
    const STL::String folder = KeyFolder(entry.first);
    const STL::String& base = object.records[0].name;
    const bool askDisk = object.parent == nullptr || object.parent->records[0].state != nothingIsHere;
    STL::String candidate = base + suffix;
    while (!IsTemporaryNameFree(entry, folder, candidate, askDisk)) {
        char text[1024];
        String::Sprintf(text, "%s.%08x.temp", base.c_str(), RandomNumber());
        candidate = text;
    }
    object.records.back().name = candidate;
}

// Replaces a planned name that a real path now claims. After 16 taken candidates it returns false
// and leaves the records unchanged.
bool ConflictManager::GiveFreshName(Entry& entry, std::size_t index)
{
    PassRecordList& records = entry.second.records;
    const STL::String old = records[index].name;
    const STL::String folder = KeyFolder(entry.first);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char text[1024];
        String::Sprintf(text, "%s.%08x.temp", records[0].name.c_str(), RandomNumber());
        const STL::String candidate = text;
        bool free = IsTemporaryNameFree(entry, folder, candidate, true);
        // IsTemporaryNameFree passes over the last record and those where nothing stands, so here
        // every record is compared.
        for (const PassRecord& record : records)
            if (String::EqualNoCase(record.name.c_str(), candidate.c_str())) free = false;
        if (!free) continue;
        // Later passes that carry the old name carry the new one.
        for (std::size_t i = index; i < records.size() && String::EqualNoCase(records[i].name.c_str(), old.c_str());
             ++i)
            records[i].name = candidate;
        return true;
    }
    return false;
}

// ---- queries ------------------------------------------------------------

STL::String ConflictManager::GetWorkingPath(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    // Asking about an unknown path adds it to the model, which can mean a look at the disk.
    return BuildWorkingPath(pass, GetObject(key, pass).second);
}

// Nothing comes before pass 0, so the path is returned as given, without conversion.
STL::String ConflictManager::GetWorkingPathBeforePass(uint32_t pass, const char* path)
{
    if (pass == 0) return STL::String(path != nullptr ? path : "");
    return GetWorkingPath(pass - 1, path);
}

// Returns 1 for a file, 2 for a folder and 0 for neither. Indexing with pass is in range because
// GetObject has extended the records that far.
uint32_t ConflictManager::GetObjectTypeAfterPass(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    const int32_t state = GetObject(key, pass).second.records[pass].state;
    return IsFileAfter(state) ? 1 : IsFolderAfter(state) ? 2 : 0;
}

// Uses the same codes as GetObjectTypeAfterPass. For a file replaced by a folder in this pass,
// this gives 1 and the other gives 2.
uint32_t ConflictManager::GetObjectTypeBeforePass(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    const int32_t state = GetObject(key, pass).second.records[pass].state;
    return IsFileBefore(state) ? 1 : IsFolderBefore(state) ? 2 : 0;
}

bool ConflictManager::WillFileBeCreated(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    const PassRecord& record = GetObject(key, pass).second.records[pass];
    return record.created && IsFileAfter(record.state);
}

// Asks GetObject for pass 0 only, so the query adds no records for later passes. The widening
// before the addition keeps the largest pass number from wrapping to 0 where size_t is wider than
// 32 bits.
bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const char* path)
{
    Guard guard(mutex_);
    const STL::String key = Prepare(path, true);
    const PassRecordList& records = GetObject(key, 0).second.records;
    for (std::size_t i = static_cast<std::size_t>(pass) + 1; i < records.size(); ++i)
        if (IsChanging(records[i].state)) return true;
    return false;
}

// Gives 0 both when nothing is known and when only pass 0 has records.
uint32_t ConflictManager::GetLastPass()
{
    Guard guard(mutex_);
    return maxRecords_ == 0 ? 0 : static_cast<uint32_t>(maxRecords_ - 1);
}

// keys_ must be emptied before objects_, since its views point into the keys stored there.
// Clearing retryLimit_ makes RetryLimit compute afresh; the retry hooks are kept.
void ConflictManager::Reset()
{
    Guard guard(mutex_);
    CloseHeldFiles(nullptr, nullptr);
    keys_.clear();
    temporaryLikeKeys_ = 0;
    objects_.clear();
    maxRecords_ = 0;
    committed_ = false;
    retryLimit_ = 0;
}

// Parent pointers are left null in the copy, as they would otherwise point into the live map and
// dangle after Reset. Working paths can therefore not be built from it. The values are listed by
// position, so they must follow the field order of KnownObject.
ConflictManager::ObjectMap ConflictManager::GetObjectsCopy()
{
    Guard guard(mutex_);
    ObjectMap copy;
    for (const Entry& entry : objects_) copy.emplace(entry.first, KnownObject{nullptr, entry.second.readOnly,
                                                                               entry.second.optional,
                                                                               entry.second.grantEveryone,
                                                                               entry.second.records,
                                                                               entry.second.keepOld});
    return copy;
}

void ConflictManager::DumpKnownObjects()
{
    Guard guard(mutex_);
    static const char* const kUninstall[] = {"", "skipUninstall", "deferUninstall", "recursiveUninstall"};
    Debug::OutputString("\n\nConflict Manager known objects:\n");
    const uint32_t last = maxRecords_ == 0 ? 0 : static_cast<uint32_t>(maxRecords_ - 1);
    for (uint32_t pass = 0; pass <= last; ++pass) {
        char line[1024];
        String::Sprintf(line, "\n  ==== PASS %d ====\n", static_cast<int>(pass));
        Debug::OutputString(line);
        for (const Entry& entry : objects_) {
            const PassRecordList& records = entry.second.records;
            // An object with a shorter list has had no record made for this pass and is left out
            // of its section.
            if (records.size() <= pass) continue;
            const PassRecord& record = records[pass];
            const uint32_t type = record.uninstall != nullptr ? record.uninstall->type : 0;
            const STL::String working = BuildWorkingPath(pass, entry.second);
            String::Sprintf(line, "%-120s : %c%c %s %s %s %s (working path = %s)\n", entry.first.c_str(),
                            record.removed ? 'R' : '.', record.created ? 'C' : '.', GetObjectStateName(record.state),
                            entry.second.readOnly ? "read-only" : "", entry.second.optional ? "optional" : "",
                            type < 4 ? kUninstall[type] : "???", working.c_str());
            Debug::OutputString(line);
        }
    }
}

// A null hook restores the default. Both hooks run while mutex_ is held, so a hook that waits for
// another thread using the manager would never return.
void ConflictManager::SetRetryHooks(SleepHook sleep, ClockHook clock)
{
    Guard guard(mutex_);
    sleep_ = sleep != nullptr ? sleep : &SleepMilliseconds;
    clock_ = clock != nullptr ? clock : &Milliseconds;
}

// True from a successful ResolveConflicts until Reset, even if some deletions failed.
bool ConflictManager::IsCommitted()
{
    Guard guard(mutex_);
    return committed_;
}

}  // namespace Corvalde::Installer
