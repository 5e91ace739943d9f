// Internal to the POSIX layer: path conversion, the case-insensitive
// fall-back, sidecar names and the textual path operations.
#pragma once

#include <climits>
#include <cstdint>

#include "Corvalde/Sys/FileStack.h"
#include "FolderCache.h"

namespace Corvalde::File::Posix {

// A converted path. Any path the system accepts fits, so nothing is cut.
struct PathBuffer {
    char text[PATH_MAX];
    uint32_t length;
};

// Copies an installer path with every "\" turned into "/". False (code 8)
// for null, or a path of PATH_MAX bytes or more, or with a component longer
// than NAME_MAX: such a path never reaches a system call.
bool Convert(const char* path, PathBuffer& out);
// Appends text; false (code 8) when the result breaks the same limits.
bool Append(PathBuffer& path, const char* text);

// errno values after which a letter-case variant is looked for.
bool IsMissing(int error);
// Walks the path from its first component: a component that exists as
// written is kept, a missing one is replaced by the entry of its folder
// equal to it ignoring ASCII case (the smallest in byte order when several
// are), and when nothing matches the rest stays as written. True when a
// component was replaced. lastMissing tells that lstat of the whole path
// has just failed, which spares checking it again.
bool ResolveCase(PathBuffer& path, bool lastMissing = false);
// For an existing object: the exact path when it exists, else the variant.
void ResolveExisting(PathBuffer& path);
// In an answer batch (FolderCache.h), the last component from its folder's
// listing: kExact and kAbsent leave the path as it is, kVariant puts the
// variant in. kUnknown (nothing changed) when the batch cannot tell.
Listed ResolveInBatch(PathBuffer& path);
// Before creating: the same, so that a new object lands in the existing
// folder variants and an existing variant of the last component counts as
// existing.
inline void ResolveForCreate(PathBuffer& path) { ResolveExisting(path); }

// The sidecar of DIR/NAME is DIR/._NAME. False when the path has no name
// or the sidecar's name would break the limits.
bool SidecarPath(const PathBuffer& file, PathBuffer& out);
// The sidecar of an existing file, found with the case fall-back; false
// when there is none.
bool FindSidecar(const PathBuffer& file, PathBuffer& out);
// For a directory walk: true when entryName is "._NAME" and a file NAME is
// beside it in directory, so the entry travels with its file and is not
// listed.
bool IsAttachedSidecar(const char* directory, const char* entryName);

// The textual handlers.
bool HandleGetRootLength(StackLayer* layer, OperationBlock* block);
bool HandleIsRootedPath(StackLayer* layer, OperationBlock* block);
bool HandleMakeAbsolutePath(StackLayer* layer, OperationBlock* block);

}  // namespace Corvalde::File::Posix
