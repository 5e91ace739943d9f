// Internal to the POSIX layer: the letter-case variant search, served from a
// per-process cache of folder listings that inotify keeps exact.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace Corvalde::File::Posix {

// Finds in folder the entry equal to name ignoring ASCII case and of the
// same length; when several are, the smallest in byte order. The answer is
// the one a fresh listing of the folder would give. out holds NAME_MAX + 1
// bytes. folderInfo, when given, is stat(folder) made just before the call,
// which saves making it again.
bool FindVariant(const char* folder, const struct stat* folderInfo, const char* name, char* out);

// ---- tests only ---------------------------------------------------------

struct FolderCacheCounters {
    uint64_t listings;       // folders read with readdir, cached or not
    uint64_t cachedAnswers;  // answers given without reading the folder
    uint64_t overflows;      // event queue overflows seen
    uint32_t folders;        // folders cached now
};
FolderCacheCounters GetFolderCacheCounters();

// Decides from statfs's f_type whether a file system reports every change
// of a folder through inotify. Null restores the built-in list; returns the
// previous filter.
using FileSystemFilter = bool (*)(int64_t type);
FileSystemFilter SetFileSystemFilterForTesting(FileSystemFilter filter);

// Drops every cached folder and closes the inotify instance.
void ResetFolderCacheForTesting();

}  // namespace Corvalde::File::Posix
