/*
 * Turns a folder tree into sorted text and builds small trees from a short description. Walk goes
 * down through the folders and adds lines to one shared vector, which DiskManifest sorts and
 * joins, so the order in which the system lists a folder has no effect. BuildTree takes its items
 * from left to right, makes parents on demand and stops at the first failure, leaving earlier
 * items in place.
 */
#include "DiskManifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Installer::Testing {

namespace {

std::string Sha1OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Hash::SHA1::Context context;
    Hash::SHA1::Init(context);
    char buffer[65536];
    // The last block usually falls short and makes read fail, yet its bytes still count: 70000
    // bytes arrive as 65536 and then 4464. The loop ends when a read delivers nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        Hash::SHA1::Update(context, buffer, static_cast<std::size_t>(in.gcount()));
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Final(context, digest);
    std::string text;
    char hex[3];
    for (uint8_t byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

void Walk(const std::string& root, const std::string& relative, std::vector<std::string>& lines)
{
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    // The names are gathered and the folder closed before going deeper, so nested folders do not
    // each hold a directory handle open.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st;
        // An object that has gone since the folder was listed is left out.
        if (lstat(full.c_str(), &st) != 0) continue;
        char mode[16];
        // The mask keeps the set-id and sticky bits too, so such a file can show as 4755.
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            lines.push_back(rel + "/ d " + mode);
            Walk(root, rel, lines);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<std::size_t>(st.st_size) + 1);
            const ssize_t length = readlink(full.c_str(), target.data(), target.size());
            // readlink writes no terminator, so its returned length bounds the text, and a failure
            // gives an empty target.
            lines.push_back(rel + " l " + mode + " -> " +
                            std::string(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0));
        } else if (S_ISREG(st.st_mode)) {
            char tail[96];
            // Nanoseconds are padded to nine digits and a literal 0 follows: 5 seconds and 42
            // nanoseconds print as 5.0000000420.
            std::snprintf(tail, sizeof tail, " %lld.%09ld0", static_cast<long long>(st.st_mtim.tv_sec),
                          static_cast<long>(st.st_mtim.tv_nsec));
            lines.push_back(rel + " f " + mode + " " + std::to_string(st.st_size) + " " + Sha1OfFile(full) + tail);
        } else {
            lines.push_back(rel + " ? " + mode);
        }
    }
}

bool MakeParents(const std::string& path)
{
    // Starting at 1 skips the leading slash of an absolute path. The last part is not created:
    // "/t/a/b" makes "/t" and "/t/a" when they are missing.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), 0777) != 0) return false;
    }
    return true;
}

}  // namespace

std::string DiskManifest(const std::string& root)
{
    std::vector<std::string> lines;
    Walk(root, "", lines);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool BuildTree(const std::string& root, const std::string& description)
{
    std::istringstream items(description);
    std::string item;
    while (items >> item) {
        const std::size_t link = item.find("->");
        const std::size_t equals = item.find('=');
        // An arrow makes a link only when it comes before the first equals sign: "a=x->y" is a
        // file holding "x->y", while "L->a=b" links to "a=b".
        if (link != std::string::npos && (equals == std::string::npos || link < equals)) {
            const std::string path = root + "/" + item.substr(0, link);
            if (!MakeParents(path) || symlink(item.substr(link + 2).c_str(), path.c_str()) != 0) return false;
        } else if (item.back() == '/') {
            const std::string path = root + "/" + item.substr(0, item.size() - 1);
            struct stat st;
            // The added "/x" turns the folder itself into a parent, so MakeParents creates it. A
            // folder that already exists is accepted.
            if (!MakeParents(path + "/x") || (lstat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0777) != 0))
                return false;
        } else {
            const std::string name = equals == std::string::npos ? item : item.substr(0, equals);
            // Only the first equals sign splits the item, so the text may contain more of them,
            // but no white space, which separates items.
            const std::string text = equals == std::string::npos ? "" : item.substr(equals + 1);
            const std::string path = root + "/" + name;
            if (!MakeParents(path)) return false;
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
            // Also catches a file that could not be opened, since the stream is then already in a
            // failed state.
            if (!out) return false;
        }
    }
    return true;
}

}  // namespace Corvalde::Installer::Testing
