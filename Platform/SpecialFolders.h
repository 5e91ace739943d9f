// The folders that the system asks the platform for: where a user's shared
// data lives, a private per-user folder for temporary items, the user's
// preferences, the folder shared by every user of the machine and the
// user's desktop.
//
// Linux form (XDG base directories), read from the environment at each call:
// - SharedUserData: $XDG_DATA_HOME when it is set and absolute, else
//   $HOME/.local/share (the password database's home when $HOME is not
//   absolute). Missing folders of that path are created 0700.
// - TemporaryItems: $XDG_RUNTIME_DIR/corvalde when $XDG_RUNTIME_DIR is set,
//   absolute and a folder; else ${TMPDIR:-/tmp}/corvalde-<uid> (a TMPDIR
//   that is not absolute counts as unset). Created 0700. It is accepted only
//   when it is a real folder, not a link, owned by the effective user and
//   without any group or other permission bits.
// - Preferences: $XDG_CONFIG_HOME/corvalde when $XDG_CONFIG_HOME is set and
//   absolute, else $HOME/.config/corvalde. Missing folders of the
//   configuration path are created 0700; "corvalde" is our own folder and
//   is created 0777 under the file-creation mask.
// - MachineShared: the machine-wide folder, $CORVALDE_SHARED_DIR when it is
//   set and absolute, else /var/lib/corvalde. Missing folders are created
//   0777 under the file-creation mask.
// - Desktop: XDG_DESKTOP_DIR of user-dirs.dirs in the configuration folder
//   ($XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config), with
//   a leading $HOME expanded; $HOME/Desktop when the file or the entry is
//   missing or the entry is neither absolute nor under $HOME. It belongs to
//   the desktop, not to us: it is never created, whatever create says.
//
// Paths are written without a trailing separator. Tests replace the lookup
// with a fake source.
#pragma once

#include <cstddef>

namespace Corvalde::Platform {

enum class SpecialFolder { SharedUserData, TemporaryItems, Preferences, MachineShared, Desktop };

// Writes the folder's path into out (size counts the NUL). With create set,
// a missing folder is made. False when the folder is missing (and not made),
// is refused, or its path does not fit out; out is then empty when size > 0.
bool FindFolder(SpecialFolder folder, bool create, char* out, std::size_t size);

// The value of one XDG_DESKTOP_DIR="..." line of user-dirs.dirs, with a
// leading $HOME expanded to home, into path; false for any other line and
// for a value that is neither absolute nor under $HOME (the file's own rule).
bool ParseDesktopLine(const char* line, const char* home, char* path, std::size_t size);

struct SpecialFolderSource {
    bool (*findFolder)(SpecialFolder folder, bool create, char* out, std::size_t size);
};

// Installs a fake source for tests; null restores the platform's lookup.
// The source must outlive its installation.
void SetSpecialFoldersForTesting(const SpecialFolderSource* source);

}  // namespace Corvalde::Platform
