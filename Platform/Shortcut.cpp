/*
 * Makes symbolic links with absolute text and reads that text back, with one system call each,
 * neither following the link nor looking at its target.
 */
#include "Platform/Shortcut.h"

#include <unistd.h>

#include <cerrno>

namespace Corvalde::Platform {

bool CreateShortcut(const char* target, const char* linkPath)
{
    if (target == nullptr || target[0] != '/' || linkPath == nullptr || linkPath[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    return ::symlink(target, linkPath) == 0;
}

bool ReadShortcut(const char* linkPath, char* out, std::size_t size)
{
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (linkPath == nullptr) return false;
    // readlink adds no NUL, so a text of size - 1 bytes is the longest accepted.
    const ssize_t length = ::readlink(linkPath, out, size);
    // A text that fills the buffer may have been cut.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        out[0] = '\0';
        return false;
    }
    out[length] = '\0';
    return true;
}

}  // namespace Corvalde::Platform
