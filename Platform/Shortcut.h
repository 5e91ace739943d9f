// Shortcuts: a shortcut is a symbolic link at its own path whose text is the
// absolute path of what it points to, so every program that opens it reaches
// the target.
//
// 1. The link is made once; whatever stands at its path must be gone first
//    (the caller deletes it through its own file layer).
// 2. A target that is not absolute is refused: a relative link text would
//    be read against the link's folder, not the caller's.
// 3. Nothing is resolved here; the caller passes the target in the letter
//    case it has on disk.
#pragma once

#include <cstddef>

namespace Corvalde::Platform {

// False with errno set when the link cannot be made (EINVAL for a target
// that is not absolute, EEXIST when something stands at linkPath).
bool CreateShortcut(const char* target, const char* linkPath);

// The link's text, terminated, into out (size counts the NUL). False when
// nothing or no link is at linkPath, or the text does not fit; out is then
// empty when size > 0.
bool ReadShortcut(const char* linkPath, char* out, std::size_t size);

}  // namespace Corvalde::Platform
