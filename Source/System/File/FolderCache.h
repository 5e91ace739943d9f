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

// ---- answer batches ----------------------------------------------------
// Between BeginBatch and EndBatch on one thread (nestable), lookups share
// one read of the event queue and stat each folder's path once: answers
// are those of the folders as they were at their first lookup in the
// batch, plus every change this thread made through the POSIX layer since
// (the Note functions). Changes made elsewhere during the batch are seen
// by the next batch.
void BeginBatch();
void EndBatch();

enum class Listed { kUnknown, kAbsent, kExact, kVariant };
// In a batch, what the listing of folder (a path ending in "/") says of
// name: no entry equal to it ignoring case, the name itself, or a variant
// (written to out, NAME_MAX + 1 bytes; the smallest in byte order).
// kUnknown outside a batch, for a folder that is not cached, or when the
// folder's path no longer names a folder.
Listed LookupInBatch(const char* folder, const char* name, char* out);

// The POSIX layer's own changes, made at these converted paths.
void NoteAdded(const char* path);
void NoteRemoved(const char* path);
void NoteRenamed(const char* from, const char* to);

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
