// The search for a file: on disk, in one archive, or along the open-archive
// order.
//
// 1. Flags 0x2 and 0x1 look on disk first; 0x8 stops there.
// 2. Without a handle (or with 0x1000) the open-archive set is copied with
//    a reference to each archive and searched in order without the
//    registry mutex, so table loads never run under it; the first nonzero
//    status ends the walk, so a delete marker hides the name in every later
//    archive.
// 3. One archive: its MD5 index, then the name under its prefix: on disk
//    for a folder archive, else in the tables of the archive (a view's
//    parent). An MD5 that differs from the record's is not a match.
// 4. Names that come from archives and lists never leave a folder archive's
//    folder, and the base-folder lookup takes a plain last component only.
#include <array>
#include <cstring>
#include <string>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/String.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

constexpr std::size_t kPathSize = 1024;

bool IsZeroDigest(const uint8_t* md5)
{
    if (md5 == nullptr) return true;
    for (int i = 0; i < 16; ++i)
        if (md5[i] != 0) return false;
    return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Joins folder and name into out; false when it does not fit (never cut).
bool Join(const std::string& folder, const char* name, char (&out)[kPathSize])
{
    std::string joined = folder;
    if (!joined.empty() && !IsSeparator(joined.back())) joined.push_back('/');
    joined += name;
    if (joined.size() >= kPathSize) return false;
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}

bool IsFileAt(const char* path) { return File::GetPathType(path) == File::kPathFile; }

// Flag 0x1: the name as an absolute path, else under the base path.
bool FindUnderBase(const char* name, char (&path)[kPathSize])
{
    if (File::IsRootedPath(name)) {
        if (std::strlen(name) >= kPathSize || !IsFileAt(name)) return false;
        std::strcpy(path, name);
        return true;
    }
    char joined[kPathSize];
    if (!Join(GetBasePath(), name, joined)) return false;
    if (!File::MakeAbsolutePath(joined, path, kPathSize)) return false;
    return IsFileAt(path);
}

// Flag 0x2: the name's last component directly in the base folder.
bool FindInBaseFolder(const char* name, char (&path)[kPathSize])
{
    const char* last = name;
    for (const char* at = name; *at != '\0'; ++at)
        if (IsSeparator(*at)) last = at + 1;
    if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return false;
    char joined[kPathSize];
    if (!Join(GetBasePath(), last, joined)) return false;
    if (!File::MakeAbsolutePath(joined, path, kPathSize)) return false;
    return IsFileAt(path);
}

Archive* TablesOf(Archive* a)
{
    while (a->parent != nullptr) a = a->parent;
    return a;
}

// The search in archive a (held with a reference by the caller).
int32_t SearchArchive(Archive* a, const char* name, const uint8_t* md5, uint32_t flags, FileSearch& out)
{
    if ((flags & kSearchClosedArchives) == 0 && a->openCount.load() < 1) return kSearchNotFound;
    Archive* tables = TablesOf(a);
    const bool digest = !IsZeroDigest(md5);
    int64_t index = -1;
    std::string full;
    if (name != nullptr) {
        full = a->prefix + name;
        if (full.size() >= kPathSize) return kSearchNotFound;
    }
    if (digest && !tables->IsFolderArchive()) {
        ArchiveLock hold(tables);
        if (!hold) return kSearchNotFound;
        LoadArchiveTables(tables);
        index = LookupMD5(tables, md5);
    }
    if (index < 0 && name != nullptr) {
        if (a->IsFolderArchive()) {
            if (!IsContainedName(name)) return kSearchNotFound;
            if (!FindUnderBase(full.c_str(), out.path)) return kSearchNotFound;
            out.archive = GetArchivePtr(a, true);
            return out.archive != nullptr ? kSearchInFolder : kSearchNotFound;
        }
        if (a->IsView() && (flags & kSearchDiskFirst) && FindUnderBase(full.c_str(), out.path)) return kSearchOnDisk;
        ArchiveLock hold(tables);
        if (!hold) return kSearchNotFound;
        LoadArchiveTables(tables);
        index = tables->FindBlockIndex(full.data(), full.size());
    }
    if (index < 0) return kSearchNotFound;
    BlockRecord record{};
    {
        ArchiveLock hold(tables);
        if (!hold || !tables->ReadBlockRecord(uint32_t(index), record)) return kSearchNotFound;
    }
    if (digest && std::memcmp(record.md5, md5, 16) != 0) return kSearchNotFound;
    if (record.flags & uint32_t(FileFlags::DeleteMarker)) return kSearchDeleteMarker;
    out.archive = GetArchivePtr(tables, true);
    if (out.archive == nullptr) return kSearchNotFound;
    out.via = GetArchivePtr(a, true);
    out.blockIndex = uint32_t(index);
    return kSearchInArchive;
}

// Disk lookups that missed leave their attempt in the path buffer; only a
// file found on disk may be named there.
void KeepPathOfDiskHit(FileSearch& out)
{
    if (out.status != kSearchInFolder && out.status != kSearchOnDisk) out.path[0] = '\0';
}

}  // namespace

std::atomic<FileDataHookFunction> FileDataHook{nullptr};

void FileSearch::Reset()
{
    if (archive != nullptr) ReleaseArchivePtr(archive);
    if (via != nullptr) ReleaseArchivePtr(via);
    archive = nullptr;
    via = nullptr;
    status = kSearchNotFound;
    blockIndex = 0;
    path[0] = '\0';
}

bool IsContainedName(const char* name)
{
    if (name == nullptr || IsSeparator(name[0]) || File::IsRootedPath(name)) return false;
    int depth = 0;
    const char* at = name;
    while (*at != '\0') {
        const char* end = at;
        while (*end != '\0' && !IsSeparator(*end)) ++end;
        const std::size_t length = std::size_t(end - at);
        if (length == 2 && at[0] == '.' && at[1] == '.') {
            if (--depth < 0) return false;
        } else if (length != 0 && !(length == 1 && at[0] == '.')) {
            ++depth;
        }
        at = *end != '\0' ? end + 1 : end;
    }
    return true;
}

int64_t LookupMD5(Archive* archive, const uint8_t* md5)
{
    if (!archive->md5IndexBuilt) {
        archive->md5Index.clear();
        const uint32_t count = archive->BlockCount();
        for (uint32_t i = 0; i < count; ++i) {
            BlockRecord record{};
            if (!archive->ReadBlockRecord(i, record)) continue;
            std::array<uint8_t, 16> key;
            std::memcpy(key.data(), record.md5, 16);
            archive->md5Index.emplace(key, i);
        }
        archive->md5IndexBuilt = true;
    }
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), md5, 16);
    auto it = archive->md5Index.find(key);
    return it == archive->md5Index.end() ? -1 : int64_t(it->second);
}

void FindFile(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags, FileSearch& out)
{
    out.Reset();
    Archive* held = nullptr;
    if (handle != nullptr) {
        held = GetArchivePtr(handle, true);
        if (held == nullptr) return;
    }
    if (name != nullptr && (flags & (kSearchBaseFolderFirst | kSearchDiskFirst))) {
        if (((flags & kSearchBaseFolderFirst) && FindInBaseFolder(name, out.path)) ||
            ((flags & kSearchDiskFirst) && FindUnderBase(name, out.path)))
            out.status = kSearchOnDisk;
    }
    if (out.status != kSearchNotFound || (flags & kSearchDiskOnly)) {
        if (held != nullptr) ReleaseArchivePtr(held);
        return;
    }
    if (held != nullptr && (flags & kSearchAfterArchive) == 0) {
        out.status = SearchArchive(held, name, md5, flags, out);
        ReleaseArchivePtr(held);
        KeepPathOfDiskHit(out);
        return;
    }
    std::vector<Archive*> order = CopyOpenArchives(held);
    if (held != nullptr) ReleaseArchivePtr(held);
    std::size_t i = 0;
    for (; i < order.size() && out.status == kSearchNotFound; ++i) {
        out.status = SearchArchive(order[i], name, md5, flags, out);
        ReleaseArchivePtr(order[i]);
    }
    for (; i < order.size(); ++i) ReleaseArchivePtr(order[i]);
    KeepPathOfDiskHit(out);
}

}  // namespace Corvalde::Quarry

using namespace Corvalde::Quarry;

int32_t QFileLocateFile(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                        ArchiveHandle* outArchive)
{
    if (outArchive != nullptr) *outArchive = nullptr;
    FileSearch result;
    FindFile(handle, name, md5, flags, result);
    if (result.status == kSearchDeleteMarker) return kSearchNotFound;
    if (outArchive != nullptr && (result.status == kSearchInArchive || result.status == kSearchInFolder))
        *outArchive = result.archive;
    return result.status;
}

int32_t QFileHasFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive)
{
    return QFileLocateFile(handle, name, nullptr, flags, outArchive);
}

const char* FindPathSeparator(const char* path, std::size_t n)
{
    if (path == nullptr) return nullptr;
    return Corvalde::String::FindFirstSeparator(path, n);
}
