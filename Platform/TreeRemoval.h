// Removing a folder tree by descriptor.
//
// 1. Each folder is opened with O_NOFOLLOW relative to its parent's
//    descriptor and listed once; its entries are then removed relative to
//    that descriptor (File::RemoveEntryAt, through the file stack).
// 2. An entry that is a link by the time it is reached is unlinked as
//    itself and never opened, so a folder swapped for a link between the
//    listing and the removal never leads outside the tree.
// 3. A "._NAME" sidecar goes with its file NAME.
// 4. A failure is recorded (the first one's path is kept) and the walk goes
//    on with the next entry.
#pragma once

#include <string>

namespace Corvalde::Platform {

struct TreeRemoval {
    // Levels of folders whose entries are visited: 1 is the top folder's
    // own entries. Below 1 nothing is visited.
    int depth = 1 << 30;
    // Only files and links whose extension (after the last ".") equals this
    // exactly; null or empty: every entry.
    const char* extension = nullptr;
    // Folders are removed once emptied, the top one included. Without it
    // only files and links go.
    bool removeFolders = true;
    // Called after a folder was listed and before its entries are removed,
    // with the folder's path; tests use it to change the tree in between.
    void (*afterListing)(const std::string& folder, void* data) = nullptr;
    void* hookData = nullptr;

    // Out: removals that failed, and the path of the first.
    unsigned failures = 0;
    std::string firstFailure;
};

// Tests only: a hook that every walk without its own afterListing calls.
// Null removes it.
void SetTreeRemovalHookForTesting(void (*hook)(const std::string& folder, void* data), void* data);

// Removes what walk selects below path (a POSIX path). A missing path is no
// failure; a path that is a link or a file is removed as itself when the
// whole tree goes. True when nothing failed.
bool RemoveTree(const char* path, TreeRemoval& walk);

}  // namespace Corvalde::Platform
