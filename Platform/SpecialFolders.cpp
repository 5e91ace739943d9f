/*
 * Finds per-user and shared folders from environment variables, with fallbacks for when a variable
 * is unset or not absolute. FindFolder picks a helper, which builds the path in a PATH_MAX buffer,
 * makes missing folders when asked (the desktop is never made) and then checks that the folder
 * exists; only a full success is copied to the caller. The single piece of shared state is an
 * optional replacement source, which is asked first and answers alone.
 */
#include "Platform/SpecialFolders.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Corvalde::Platform {
namespace {

// Not owned: a source must stay alive until it is replaced and no lookup still uses it.
std::atomic<const SpecialFolderSource*> g_testSource{nullptr};

// Folders made here are private to their user, as the base directories
// expect.
constexpr mode_t kFolderMode = 0700;

bool IsAbsolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// Copies text into out without its trailing slashes (a lone "/" stays);
// false when it does not fit.
bool CopyBase(const char* text, char* out, std::size_t size)
{
    std::size_t length = std::strlen(text);
    while (length > 1 && text[length - 1] == '/') --length;
    if (length + 1 > size) return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

bool Append(char* out, std::size_t size, const char* suffix)
{
    std::size_t used = std::strlen(out);
    std::size_t more = std::strlen(suffix);
    if (used + more + 1 > size) return false;
    std::memcpy(out + used, suffix, more + 1);
    return true;
}

bool IsFolder(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing folder of an absolute path.
bool MakeFolders(char* path, mode_t mode = kFolderMode)
{
    // Cuts the path at each separator in turn and calls mkdir: /a/b makes /a, then /a/b. Starting
    // at path + 1 skips the root. The path must be writable and is whole again on return.
    for (char* p = path + 1;; ++p) {
        if (*p != '/' && *p != '\0') continue;
        char kept = *p;
        *p = '\0';
        // EEXIST is also the answer for a plain file, so callers check with IsFolder afterwards.
        bool made = ::mkdir(path, mode) == 0 || errno == EEXIST;
        *p = kept;
        if (!made) return false;
        if (kept == '\0') return true;
    }
}

bool HomeFolder(char* out, std::size_t size)
{
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home)) return CopyBase(home, out, size);
    char records[4096];
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, records, sizeof records, &found) != 0 || found == nullptr) return false;
    // pw_dir points into records, so it has to be copied out before this function returns.
    return IsAbsolute(found->pw_dir) && CopyBase(found->pw_dir, out, size);
}

// An XDG base folder: the variable when it is set and absolute, else the
// fallback below the home folder.
bool XdgBase(const char* variable, const char* fallback, char* path, std::size_t size)
{
    const char* base = std::getenv(variable);
    if (IsAbsolute(base)) return CopyBase(base, path, size);
    return HomeFolder(path, size) && Append(path, size, fallback);
}

bool SharedUserData(bool create, char* path, std::size_t size)
{
    if (!XdgBase("XDG_DATA_HOME", "/.local/share", path, size)) return false;
    if (create && !IsFolder(path) && !MakeFolders(path)) return false;
    return IsFolder(path);
}

bool Preferences(bool create, char* path, std::size_t size)
{
    if (!XdgBase("XDG_CONFIG_HOME", "/.config", path, size)) return false;
    if (create && !IsFolder(path) && !MakeFolders(path)) return false;
    // Added only after the base is made, so missing base folders get 0700 while this last folder
    // gets 0777 under the umask.
    if (!Append(path, size, "/corvalde")) return false;
    if (create && ::mkdir(path, 0777) != 0 && errno != EEXIST) return false;
    return IsFolder(path);
}

bool MachineShared(bool create, char* path, std::size_t size)
{
    const char* shared = std::getenv("CORVALDE_SHARED_DIR");
    if (!CopyBase(IsAbsolute(shared) ? shared : "/var/lib/corvalde", path, size)) return false;
    if (create && !IsFolder(path) && !MakeFolders(path, 0777)) return false;
    return IsFolder(path);
}

// Takes no create flag: a desktop folder that does not exist is reported as not found. The home
// folder must be known even when the entry is absolute.
bool Desktop(char* path, std::size_t size)
{
    char home[PATH_MAX];
    if (!HomeFolder(home, sizeof home)) return false;

    char file[PATH_MAX];
    bool found = false;
    if (XdgBase("XDG_CONFIG_HOME", "/.config", file, sizeof file)) {
        if (Append(file, sizeof file, "/user-dirs.dirs")) {
            if (std::FILE* dirs = std::fopen(file, "r")) {
                // Like the shell that reads it, the last entry counts.
                char line[PATH_MAX + 64];
                char candidate[PATH_MAX];
                while (std::fgets(line, sizeof line, dirs) != nullptr) {
                    // A last line without a newline is still whole when the end of the file was
                    // reached; otherwise the buffer was too short for the line.
                    const bool whole = std::strchr(line, '\n') != nullptr || std::feof(dirs);
                    if (whole && ParseDesktopLine(line, home, candidate, sizeof candidate) &&
                        CopyBase(candidate, path, size))
                        found = true;
                    // The rest of an overlong line is no line of its own.
                    while (!whole && std::fgets(line, sizeof line, dirs) != nullptr &&
                           std::strchr(line, '\n') == nullptr) {
                    }
                }
                std::fclose(dirs);
            }
        }
    }
    // A usable entry wins even when its folder is missing; the fallback is for no usable entry
    // only.
    if (!found && (!CopyBase(home, path, size) || !Append(path, size, "/Desktop"))) return false;
    return IsFolder(path);
}

bool TemporaryItems(bool create, char* path, std::size_t size)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsAbsolute(runtime) && IsFolder(runtime)) {
        if (!CopyBase(runtime, path, size) || !Append(path, size, "/corvalde")) return false;
    } else {
        const char* temp = std::getenv("TMPDIR");
        if (!CopyBase(IsAbsolute(temp) ? temp : "/tmp", path, size)) return false;
        char name[32];
        std::snprintf(name, sizeof name, "/corvalde-%lu", static_cast<unsigned long>(::geteuid()));
        if (!Append(path, size, name)) return false;
    }
    // The mode is set by mkdir itself, so the folder is never open to
    // others, not even for a moment.
    if (create && ::mkdir(path, kFolderMode) != 0 && errno != EEXIST) return false;

    // Someone else may have made the name first, or left a link there.
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    // A folder that was already there must pass too: owned by this user and closed to others. Mode
    // 0755 leaves 055 under the mask and fails; 0700 leaves 0.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Accepts only a double-quoted value. With home /home/a, XDG_DESKTOP_DIR="$HOME/Desk" gives
// /home/a/Desk. path may be partly written when false is returned, so Desktop parses into a
// separate buffer.
bool ParseDesktopLine(const char* line, const char* home, char* path, std::size_t size)
{
    static constexpr char kKey[] = "XDG_DESKTOP_DIR";
    const char* at = line;
    while (*at == ' ' || *at == '\t') ++at;
    if (std::strncmp(at, kKey, sizeof kKey - 1) != 0) return false;
    at += sizeof kKey - 1;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at++ != '=') return false;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at++ != '"') return false;

    char value[PATH_MAX];
    std::size_t length = 0;
    for (;; ++at) {
        if (*at == '\0' || *at == '\n') return false;  // no closing quote
        if (*at == '"') break;
        // The file is written for a shell: a backslash quotes the next byte.
        if (*at == '\\' && at[1] != '\0' && at[1] != '\n') ++at;
        if (length + 1 >= sizeof value) return false;
        value[length++] = *at;
    }
    value[length] = '\0';

    static constexpr char kHome[] = "$HOME";
    // The next byte must end the name, so $HOMES/x is not taken as $HOME; it is not absolute
    // either and is refused.
    if (std::strncmp(value, kHome, sizeof kHome - 1) == 0 &&
        (value[sizeof kHome - 1] == '/' || value[sizeof kHome - 1] == '\0'))
        return CopyBase(home, path, size) && Append(path, size, value + sizeof kHome - 1);
    return IsAbsolute(value) && CopyBase(value, path, size);
}

bool FindFolder(SpecialFolder folder, bool create, char* out, std::size_t size)
{
    if (const SpecialFolderSource* s = g_testSource.load(std::memory_order_acquire))
        return s->findFolder(folder, create, out, size);
    if (out == nullptr || size == 0) return false;

    char path[PATH_MAX];
    path[0] = '\0';
    bool found = false;
    switch (folder) {
        case SpecialFolder::SharedUserData: found = SharedUserData(create, path, sizeof path); break;
        case SpecialFolder::TemporaryItems: found = TemporaryItems(create, path, sizeof path); break;
        case SpecialFolder::Preferences: found = Preferences(create, path, sizeof path); break;
        case SpecialFolder::MachineShared: found = MachineShared(create, path, sizeof path); break;
        case SpecialFolder::Desktop: found = Desktop(path, sizeof path); break;
    }
    // size is at least 1 here, so the terminator fits even when the path does not.
    if (!found || !CopyBase(path, out, size)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// Null brings the normal lookup back. The release store pairs with the acquire load in FindFolder,
// so a lookup that sees the source also sees what was written to it before this call.
void SetSpecialFoldersForTesting(const SpecialFolderSource* source)
{
    g_testSource.store(source, std::memory_order_release);
}

}  // namespace Corvalde::Platform
