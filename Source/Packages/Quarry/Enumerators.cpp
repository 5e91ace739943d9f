// Enumerators over an archive's name set or a folder on disk.
//
// 1. The name-order enumerator walks the name set under the archive lock.
//    Its cursor is the name it stands on and every call resumes from that
//    name's place in the set, so files created or removed between calls
//    never leave it pointing at a freed entry.
// 2. The block-order enumerator walks a copy of the (name, block) pairs.
// 3. Folders are implied by the names: for each name the shallowest folder
//    not reported yet comes first, one per call, so each folder appears
//    once and before anything inside it.
// 4. The disk enumerator lists with the no-follow flag and never descends
//    into a symbolic link, so a link to a parent folder cannot loop.
#include "Quarry/Enumerators.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && String::EqualNoCaseN(text.c_str(), prefix.c_str(), prefix.size());
}

std::string ToBackslashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

}  // namespace

Enumerator::Enumerator(Archive* archive, uint32_t flags, std::string mask)
    : archive_(archive), flags_(flags), mask_(ToBackslashes(std::move(mask)))
{
    // The closing backslash makes the mask match whole folder names: "Art" becomes "Art\", which
    // takes in "Art\a.blp" but not "Artist\a.blp".
    if (!mask_.empty() && mask_.back() != '\\') mask_.push_back('\\');
}

// The enumerator owns the archive reference it was given. This runs after the derived destructor,
// which still needs the archive's lock.
Enumerator::~Enumerator()
{
    if (archive_ != nullptr) ReleaseArchivePtr(archive_);
}

// Size counts the terminator, so "abcd" in a buffer of 4 becomes "abc" and the result is false.
// With no buffer, only an empty text succeeds.
bool Enumerator::Emit(const std::string& text, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) return text.empty();
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return length == text.size();
}

// ---------------------------------------------------------------------------
// Name order

QPKEnumerator::QPKEnumerator(Archive* archive, uint32_t flags, std::string mask)
    : Enumerator(archive, flags, std::move(mask))
{
    // The mask folder itself is never reported.
    reported_.insert(mask_.empty() ? std::string() : mask_.substr(0, mask_.size() - 1));
}

// Gives the listfile back only if Begin took it; an enumerator deleted before Begin has nothing to
// release.
QPKEnumerator::~QPKEnumerator()
{
    if (!acquired_) return;
    std::lock_guard<Thread::Mutex> hold(archive_->lock);
    ReleaseListfile(archive_);
}

// An incomplete listfile does not fail the call; the result is kept in listfileComplete_ and the
// names that are known are still walked.
bool QPKEnumerator::Begin()
{
    std::lock_guard<Thread::Mutex> hold(archive_->lock);
    listfileComplete_ = AcquireListfile(archive_) != 0;
    acquired_ = true;
    atStart_ = true;
    return true;
}

// Decides what one name yields: a status with text relative to the mask, or -1 to pass it over.
// When stay is set, the caller must offer the same name again. With no mask, "A\B\c.txt" gives
// folder "A", then folder "A\B", then the file, over three calls.
int32_t QPKEnumerator::Consider(const std::string& name, std::string& text, bool& stay, uint32_t searchFlags)
{
    stay = false;
    if (!StartsWithNoCase(name, mask_)) return -1;
    const std::string relative = name.substr(mask_.size());
    if (flags_ & kEnumFolders) {
        // The shallowest folder on the path not reported yet.
        std::string answer;
        // Walks from the deepest folder up, and the last one kept is the shallowest. It can stop
        // at a reported folder because parents are reported first. Position 0 ends the loop, as at
        // - 1 would wrap and start the search over.
        for (std::size_t at = relative.rfind('\\'); at != std::string::npos && at != 0;
             at = relative.rfind('\\', at - 1)) {
            const std::string folder = name.substr(0, mask_.size() + at);
            if (reported_.count(folder) != 0) break;
            answer = folder;
        }
        if (!answer.empty()) {
            reported_.insert(answer);
            text = answer.substr(mask_.size());
            if ((flags_ & kEnumRecursive) || text.find('\\') == std::string::npos) {
                stay = true;
                return kEnumFolder;
            }
            // A deeper folder in a listing that is not recursive. Dropping the whole name loses
            // nothing, since its file lies in a subfolder too.
            return -1;
        }
    }
    if ((flags_ & (kEnumFiles | kEnumDeleteMarkers)) == 0) return -1;
    if (!(flags_ & kEnumRecursive) && relative.find('\\') != std::string::npos) return -1;
    FileSearch found;
    FindFile(archive_, name.c_str(), nullptr, searchFlags, found);
    text = relative;
    if (found.status != kSearchDeleteMarker) return kEnumFile;
    return (flags_ & kEnumDeleteMarkers) ? kEnumDeleteMarker : -1;
}

int32_t QPKEnumerator::Next(char* buffer, uint32_t size)
{
    if (ended_) return EndStatus();
    std::lock_guard<Thread::Mutex> hold(archive_->lock);
    const NameSet& names = archive_->names;
    // lower_bound stands on the same name again while it still has folders to give, upper_bound
    // moves past it. Both also work when the cursor's name has since left the set.
    auto it = atStart_ ? names.begin() : inclusive_ ? names.lower_bound(cursor_) : names.upper_bound(cursor_);
    for (; it != names.end(); ++it) {
        if (it->second < 0) continue;
        std::string text;
        bool stay = false;
        const int32_t status = Consider(it->first, text, stay, kSearchClosedArchives);
        if (status < 0) continue;
        atStart_ = false;
        cursor_ = it->first;
        inclusive_ = stay;
        // A cut name ends the enumeration: the buffer holds the part that fitted, and later calls
        // return the end status.
        if (!Emit(text, buffer, size)) {
            ended_ = true;
            return kEnumNameTooLong;
        }
        return status;
    }
    ended_ = true;
    return EndStatus();
}

// ---------------------------------------------------------------------------
// Block order

bool QPKEnumeratorBlockOrder::Begin()
{
    // The base call takes and releases the archive lock itself, so it runs before the lock is
    // taken here.
    QPKEnumerator::Begin();
    std::lock_guard<Thread::Mutex> hold(archive_->lock);
    for (const auto& [name, index] : archive_->names)
        if (index >= 0) entries_.emplace_back(name, uint32_t(index));
    // A stable sort keeps names that share a block index in name-set order.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    next_ = 0;
    return true;
}

// Walks the copy made in Begin, so names added to the archive later do not appear.
int32_t QPKEnumeratorBlockOrder::Next(char* buffer, uint32_t size)
{
    if (ended_) return EndStatus();
    std::lock_guard<Thread::Mutex> hold(archive_->lock);
    for (; next_ < entries_.size(); ++next_) {
        std::string text;
        bool stay = false;
        const int32_t status = Consider(entries_[next_].first, text, stay, 0);
        if (status < 0) continue;
        // The index stays put while the name still has folders to report, so the next call
        // considers the same entry again.
        if (!stay) ++next_;
        if (!Emit(text, buffer, size)) {
            ended_ = true;
            return kEnumNameTooLong;
        }
        return status;
    }
    ended_ = true;
    return EndStatus();
}

// ---------------------------------------------------------------------------
// On disk

namespace {

// Borrows the enumerator's lists and the caller's prefix, and is valid only during the
// EnumerateDirectory call in List.
struct ListContext {
    OnDiskEnumerator* self;
    const std::string* relative;
    std::vector<std::string>* files;
    std::vector<std::string>* folders;
};

bool CollectEntry(const File::DirectoryEntry* entry)
{
    auto* context = static_cast<ListContext*>(entry->userData);
    const std::string name = *context->relative + ToBackslashes(entry->name);
    if (entry->isDirectory) {
        context->folders->push_back(name);
        return true;
    }
    // Listed without following links: a link counts as a file only when it
    // leads to one, and is never descended into.
    std::string full = entry->directory;
    if (!full.empty() && full.back() != '/') full.push_back('/');
    full += entry->name;
    if (File::GetPathType(full.c_str()) == File::kPathFile) context->files->push_back(name);
    return true;
}

}  // namespace

// Appends the entries of one folder to the two lists, as paths relative to base_ with backslashes.
bool OnDiskEnumerator::List(const std::string& relative)
{
    std::string path = base_ + relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string prefix = relative.empty() ? std::string() : relative + "\\";
    const std::size_t before = folders_.size();
    ListContext context{this, &prefix, &files_, &folders_};
    if (!File::EnumerateDirectory(path.c_str(), &context, CollectEntry, true)) return false;
    // Sorts only the folders not yet visited, so those already returned keep their places. With
    // "A" and "B" found and "A" being listed, a new "A\x" sorts ahead of "B" and is visited next.
    if (folders_.size() != before) std::sort(folders_.begin() + std::ptrdiff_t(nextFolder_), folders_.end());
    return true;
}

bool OnDiskEnumerator::Begin()
{
    std::string folder = archive_->prefix + mask_;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (folder.size() >= 1024 || File::GetPathType(folder.c_str()) != File::kPathDirectory) return false;
    base_ = folder;
    if (base_.empty() || base_.back() != '/') base_.push_back('/');
    return List(std::string());
}

// Hands out all waiting files before taking the next folder. A recursive walk lists that folder at
// once, so its files follow in later calls, after the folder itself.
int32_t OnDiskEnumerator::Next(char* buffer, uint32_t size)
{
    if (ended_) return kEnumEnd;
    for (;;) {
        if (nextFile_ < files_.size()) {
            const std::string& name = files_[nextFile_++];
            if (!(flags_ & kEnumFiles)) continue;
            if (!Emit(name, buffer, size)) {
                ended_ = true;
                return kEnumNameTooLong;
            }
            return kEnumFile;
        }
        if (nextFolder_ >= folders_.size()) break;
        // Copied, not referenced: List adds to folders_ and sorts it, which would invalidate a
        // reference or change what it names.
        const std::string name = folders_[nextFolder_++];
        // The result is ignored, so a subfolder that cannot be listed does not end the walk.
        if (flags_ & kEnumRecursive) List(name);
        if (!(flags_ & kEnumFolders)) continue;
        if (!Emit(name, buffer, size)) {
            ended_ = true;
            return kEnumNameTooLong;
        }
        return kEnumFolder;
    }
    ended_ = true;
    return kEnumEnd;
}

}  // namespace Corvalde::Quarry

using namespace Corvalde::Quarry;

// On success the enumerator takes over the archive reference obtained here; each failure path has
// to release it.
bool QFileOpenArchiveEnumerator(ArchiveHandle handle, const char* mask, uint32_t flags, Enumerator** out)
{
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || (flags & (kEnumFiles | kEnumFolders)) == 0) {
        SetLastErrorText(QFILE_ERROR_INVALID_PARAMETER, "QFileOpenArchiveEnumerator- QFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Archive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    std::string full = archive->prefix + (mask != nullptr ? mask : "");
    if (full.size() > 1024) {
        ReleaseArchivePtr(archive);
        SetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    // A view is enumerated through its parent with the prefix joined on: prefix "Art\" and mask
    // "UI" ask the parent for "Art\UI". The view's reference is held until that call returns, as
    // the parent was reached through it.
    if (archive->IsView() && !archive->IsFolderArchive()) {
        Archive* parent = archive->parent;
        const bool ok = QFileOpenArchiveEnumerator(parent, full.c_str(), flags, out);
        ReleaseArchivePtr(archive);
        return ok;
    }
    Enumerator* made;
    // The disk enumerator gets the bare mask because its Begin adds the archive prefix; the other
    // two get the joined path.
    if (archive->IsFolderArchive())
        made = new OnDiskEnumerator(archive, flags, mask != nullptr ? mask : "");
    else if (flags & kEnumBlockOrder)
        made = new QPKEnumeratorBlockOrder(archive, flags, full);
    else
        made = new QPKEnumerator(archive, flags, full);
    if (!made->Begin()) {
        // Deleting the enumerator also releases the archive, so a separate ReleaseArchivePtr here
        // would release it twice.
        delete made;
        return false;
    }
    *out = made;
    return true;
}

int32_t QFileEnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size)
{
    return enumerator != nullptr ? enumerator->Next(buffer, size) : kEnumEnd;
}

bool QFileCloseEnumerator(Enumerator* enumerator)
{
    delete enumerator;
    return true;
}
