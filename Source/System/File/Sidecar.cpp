// Sidecars: the resource fork and Finder information of DIR/NAME live in
// DIR/._NAME, which must travel with its file.
//
// 1. The sidecar's name is found with the same case fall-back as its file.
// 2. Move, Copy and Delete of the POSIX layer carry it along (File_Posix).
// 3. A directory walk does not list a sidecar whose file is beside it; an
//    orphan sidecar, or a folder's, is listed like any file, so that walks
//    can delete it.
// This layer never reads a sidecar's contents.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "PosixPath.h"

namespace Corvalde::File::Posix {

bool SidecarPath(const PathBuffer& file, PathBuffer& out)
{
    const char* slash = std::strrchr(file.text, '/');
    std::size_t nameStart = slash != nullptr ? static_cast<std::size_t>(slash - file.text) + 1 : 0;
    if (nameStart >= file.length) return false;
    const char* name = file.text + nameStart;
    std::size_t nameLength = file.length - nameStart;
    if (file.length + 2 >= PATH_MAX || nameLength + 2 > NAME_MAX) return false;
    if ((nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.')) return false;
    std::memcpy(out.text, file.text, nameStart);
    out.text[nameStart] = '.';
    out.text[nameStart + 1] = '_';
    std::memcpy(out.text + nameStart + 2, name, nameLength + 1);
    out.length = file.length + 2;
    return true;
}

bool FindSidecar(const PathBuffer& file, PathBuffer& out)
{
    if (!SidecarPath(file, out)) return false;
    struct stat st;
    // In an answer batch the folder's listing says whether there is one.
    const Listed listed = ResolveInBatch(out);
    if (listed == Listed::kAbsent) return false;
    if (listed != Listed::kUnknown) return lstat(out.text, &st) == 0 && !S_ISDIR(st.st_mode);
    if (lstat(out.text, &st) == 0) return !S_ISDIR(st.st_mode);
    if (!IsMissing(errno) || !ResolveCase(out, true)) return false;
    return lstat(out.text, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsAttachedSidecar(const char* directory, const char* entryName)
{
    if (entryName[0] != '.' || entryName[1] != '_' || entryName[2] == '\0') return false;
    PathBuffer owner;
    std::size_t dirLength = std::strlen(directory);
    std::size_t nameLength = std::strlen(entryName + 2);
    if (dirLength + 1 + nameLength >= PATH_MAX) return false;
    std::memcpy(owner.text, directory, dirLength);
    std::size_t at = dirLength;
    if (at > 0 && owner.text[at - 1] != '/') owner.text[at++] = '/';
    std::memcpy(owner.text + at, entryName + 2, nameLength + 1);
    owner.length = static_cast<uint32_t>(at + nameLength);
    // Only a file takes its sidecar along (Delete, Copy); a folder's is
    // listed, so that walks copy or remove it like any file.
    struct stat st;
    if (lstat(owner.text, &st) == 0) return !S_ISDIR(st.st_mode);
    return IsMissing(errno) && ResolveCase(owner, true) && lstat(owner.text, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace Corvalde::File::Posix
