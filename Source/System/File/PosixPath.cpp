// Paths of the POSIX layer.
//
// 1. Conversion: "\" becomes "/", nothing else changes (no "~/", no case).
//    A path beyond PATH_MAX or NAME_MAX fails before any system call; a
//    path is never cut.
// 2. Case fall-back: installer paths name files in any letter case. The
//    exact path is always tried first, so a hit costs nothing; only after
//    ENOENT or ENOTDIR is the path walked and each missing component
//    matched ignoring ASCII case in its folder (FolderCache.cpp). Inside
//    an answer batch the last component of an absolute path is looked up
//    in its folder's cached listing instead, which costs no system call.
// 3. Textual operations (root length, rooted test, absolute path) never
//    touch the file system, except the working directory.
#include "PosixPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvalde/Sys/String.h"
#include "FolderCache.h"

namespace Corvalde::File::Posix {

namespace {

bool WithinLimits(const char* text, std::size_t length)
{
    if (length >= PATH_MAX) return false;
    std::size_t run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '/') {
            run = 0;
        } else if (++run > NAME_MAX) {
            return false;
        }
    }
    return true;
}

bool IsDotComponent(const char* start, std::size_t length)
{
    return (length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.');
}

}  // namespace

bool Convert(const char* path, PathBuffer& out)
{
    if (path == nullptr) {
        SetLastError(8);
        return false;
    }
    std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        SetLastError(8);
        return false;
    }
    String::CopyPath(path, out.text, PATH_MAX);
    out.length = static_cast<uint32_t>(length);
    if (!WithinLimits(out.text, length)) {
        SetLastError(8);
        return false;
    }
    return true;
}

bool Append(PathBuffer& path, const char* text)
{
    std::size_t extra = std::strlen(text);
    if (path.length + extra >= PATH_MAX) {
        SetLastError(8);
        return false;
    }
    std::memcpy(path.text + path.length, text, extra + 1);
    path.length += static_cast<uint32_t>(extra);
    if (!WithinLimits(path.text, path.length)) {
        SetLastError(8);
        return false;
    }
    return true;
}

bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

namespace {

// When the folder of the last component exists as written, only the last
// component can change, and the walk would lstat every prefix for nothing.
// Returns -1 when the full walk is needed, else ResolveCase's result.
int ResolveLastComponent(PathBuffer& path, bool lastMissing)
{
    char* s = path.text;
    const std::size_t n = path.length;
    if (n == 0 || s[n - 1] == '/') return -1;
    std::size_t start = n;
    while (start > 0 && s[start - 1] != '/') --start;
    if (start == 0 || IsDotComponent(s + start, n - start)) return -1;
    struct stat st;
    if (!lastMissing && lstat(s, &st) == 0) return 0;
    char name[NAME_MAX + 1];
    std::memcpy(name, s + start, n - start);
    name[n - start] = '\0';
    const char cut = s[start];
    s[start] = '\0';
    // stat, not lstat: the folder is read through a link, as opendir would.
    const bool folder = stat(s, &st) == 0 && S_ISDIR(st.st_mode);
    char variant[NAME_MAX + 1];
    const bool found = folder && FindVariant(s, &st, name, variant);
    s[start] = cut;
    if (!folder) return -1;
    if (!found) return 0;
    std::memcpy(s + start, variant, n - start);
    return 1;
}

}  // namespace

bool ResolveCase(PathBuffer& path, bool lastMissing)
{
    const int last = ResolveLastComponent(path, lastMissing);
    if (last >= 0) return last == 1;
    char* s = path.text;
    const std::size_t n = path.length;
    bool changed = false;
    std::size_t i = 0;
    while (i < n && s[i] == '/') ++i;
    while (i < n) {
        const std::size_t start = i;
        while (i < n && s[i] != '/') ++i;
        const std::size_t end = i;
        if (!IsDotComponent(s + start, end - start)) {
            char saved = s[end];
            s[end] = '\0';
            struct stat st;
            bool exists = lstat(s, &st) == 0;
            s[end] = saved;
            if (!exists) {
                char name[NAME_MAX + 1];
                char variant[NAME_MAX + 1];
                std::memcpy(name, s + start, end - start);
                name[end - start] = '\0';
                bool found;
                if (start == 0) {
                    found = FindVariant(".", nullptr, name, variant);
                } else {
                    char cut = s[start];
                    s[start] = '\0';
                    found = FindVariant(s, nullptr, name, variant);
                    s[start] = cut;
                }
                if (!found) return changed;
                std::memcpy(s + start, variant, end - start);
                changed = true;
            }
        }
        while (i < n && s[i] == '/') ++i;
    }
    return changed;
}

Listed ResolveInBatch(PathBuffer& path)
{
    char* s = path.text;
    const std::size_t n = path.length;
    // Relative paths are left alone: the working folder may change.
    if (n == 0 || s[0] != '/' || s[n - 1] == '/') return Listed::kUnknown;
    std::size_t start = n;
    while (start > 0 && s[start - 1] != '/') --start;
    if (IsDotComponent(s + start, n - start)) return Listed::kUnknown;
    char name[NAME_MAX + 1];
    std::memcpy(name, s + start, n - start);
    name[n - start] = '\0';
    const char cut = s[start];
    s[start] = '\0';
    char variant[NAME_MAX + 1];
    const Listed listed = LookupInBatch(s, name, variant);
    s[start] = cut;
    if (listed == Listed::kVariant) std::memcpy(s + start, variant, n - start);
    return listed;
}

void ResolveExisting(PathBuffer& path)
{
    if (ResolveInBatch(path) != Listed::kUnknown) return;
    struct stat st;
    if (lstat(path.text, &st) == 0 || !IsMissing(errno)) return;
    ResolveCase(path, true);
}

bool HandleGetRootLength(StackLayer*, OperationBlock* block)
{
    const char* p = block->path;
    block->offset = 0;
    if (p == nullptr || (p[0] != '/' && p[0] != '\\')) return true;
    block->offset = 1;
    if (String::EqualNoCaseN(p + 1, "Volumes", 7) && (p[8] == '/' || p[8] == '\\')) {
        std::size_t k = 9;
        while (p[k] != '\0' && p[k] != '/' && p[k] != '\\') ++k;
        // The separator that ends the name counts; at the end of the path
        // the terminating NUL counts in its place.
        block->offset = static_cast<int64_t>(k + 1);
    }
    return true;
}

bool HandleIsRootedPath(StackLayer*, OperationBlock* block)
{
    const char* p = block->path;
    return p != nullptr && (p[0] == '/' || p[0] == '\\');
}

namespace {

// One left-to-right pass without backing up: a ".." that ends up right
// after the start of the pass, or after a component already passed, stays.
void Fold(std::string& b)
{
    if (b.empty()) return;
    std::size_t cur = 1;
    std::size_t prev = 0;
    for (;;) {
        std::size_t s = b.find('/', cur);
        if (s == std::string::npos) break;
        if (b.compare(s + 1, 3, "../") == 0) {
            b.erase(cur, s + 4 - cur);
        } else if (b.compare(s + 1, 2, "./") == 0) {
            b.erase(s + 1, 2);
        } else if (s == cur && prev > 0) {
            b.erase(s, 1);
        } else {
            prev = s;
            cur = s + 1;
        }
    }
    if (b.size() > 2 && b.compare(b.size() - 2, 2, "/.") == 0) b.pop_back();
}

std::string ResolveLinks(const std::string& b)
{
    std::string c;
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t s = b.find('/', i);
        bool slash = s != std::string::npos;
        std::size_t end = slash ? s + 1 : b.size();
        c.append(b, i, end - i);
        if (char* resolved = realpath(c.c_str(), nullptr)) {
            c = resolved;
            std::free(resolved);
            if (slash && c.back() != '/') c += '/';
        }
        i = end;
    }
    return c;
}

}  // namespace

bool HandleMakeAbsolutePath(StackLayer*, OperationBlock* block)
{
    if (block->outText == nullptr || block->outSize == 0) {
        SetLastError(8);
        return false;
    }
    block->outText[0] = '\0';
    const char* path = block->path != nullptr ? block->path : "";
    std::string a;
    OperationBlock rooted{};
    rooted.code = kOpIsRootedPath;
    rooted.path = path;
    if (!Stack::Global().Dispatch(&rooted)) {
        char cwd[PATH_MAX];
        OperationBlock get{};
        get.code = kOpGetWorkingDirectory;
        get.outText = cwd;
        get.outSize = sizeof cwd;
        cwd[0] = '\0';
        if (Stack::Global().Dispatch(&get)) a = cwd;
        // Without the working directory the path would end up under "/".
        if (a.empty()) {
            SetLastError(8);
            return false;
        }
        if (a.back() == '\\') {
            a.back() = '/';
        } else if (a.back() != '/') {
            a += '/';
        }
    }
    a += path;
    for (char& c : a)
        if (c == '\\') c = '/';
    Fold(a);
    if (block->resolveLinks) a = ResolveLinks(a);
    if (a.size() >= block->outSize) {
        SetLastError(8);
        return false;
    }
    std::memcpy(block->outText, a.c_str(), a.size() + 1);
    return !a.empty();
}

}  // namespace Corvalde::File::Posix
