// qpktool cat|extract|ls|find
//
// Reads archived files through the library. ARCHIVE "-" searches every
// archive given by --open instead of one archive. cat writes the file's
// bytes (or the ranges read from "name offset length" lines with
// --ranges -) to standard output; ls prints "STATUS<TAB>NAME" lines and the
// end status on standard error; find prints the search status and where
// the file was found. --base-path sets the folder that search flags 0x1
// and 0x2 look in.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ArchiveOptions.h"
#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Quarry/Enumerators.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Q = Corvalde::Quarry;

constexpr uint32_t kPiece = 1u << 20;

bool ParseDigest(const std::string& text, uint8_t (&out)[16])
{
    if (text.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
        out[i] = uint8_t(value);
    }
    return true;
}

// The texts of the archive library on the error chain, newest first: a
// failed read's own line, then the causes beneath it (a patched file's
// digest mismatch, a patch chain that loops).
void PrintChain()
{
    std::vector<const Corvalde::Error::Record*> found;
    if (Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleArchive, found))
        for (const Corvalde::Error::Record* record : found) std::fprintf(stderr, "%s\n", record->text);
}

// The archive argument: "-" for none (every open archive), else opened here.
struct Target {
    ArchiveHandle archive = nullptr;
    bool own = false;
    ~Target()
    {
        if (own) QFileCloseArchive(archive);
    }
    bool Open(const std::string& path)
    {
        if (path == "-") return true;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            std::fprintf(stderr, "%s: cannot open %s: last error %u\n", ToolName(), path.c_str(), QFileGetLastError());
            return false;
        }
        own = true;
        return true;
    }
};

// Writes count bytes at offset of the open file; false after a failed read.
bool WriteRange(QFileHandle* file, uint64_t offset, uint64_t count, std::vector<uint8_t>& buffer)
{
    QFileSetFilePointer(file, int64_t(offset), nullptr, 0);
    buffer.resize(kPiece);
    while (count != 0) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(count, kPiece));
        uint32_t read = 0;
        const bool ok = QFileReadFile(file, buffer.data(), piece, &read);
        if (read != 0) std::fwrite(buffer.data(), 1, read, stdout);
        if (!ok) return false;
        if (read < piece) break;
        count -= read;
    }
    return true;
}

int CatGroup(const Arguments& args)
{
    const char* usage =
        "cat [--offset N --length N] [--repair] [--search-flags F] [--md5 HEX] [--base-path DIR] [--ranges -] "
        "ARCHIVE|- NAME";
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    Options o(rest, 0, {"--offset", "--length", "--search-flags", "--md5", "--ranges", "--base-path"}, {"--repair"});
    uint64_t offset = 0, length = ~uint64_t(0), flags = 0;
    uint8_t md5[16] = {};
    const bool ranges = o.Has("--ranges");
    if (!o.ok() || !o.GetUnsigned("--offset", offset, 0) || !o.GetUnsigned("--length", length, ~uint64_t(0)) ||
        !o.GetUnsigned("--search-flags", flags, 0) || (o.Has("--md5") && !ParseDigest(o.Get("--md5"), md5)) ||
        o.positional().size() != (ranges ? 1u : 2u) || (ranges && o.Get("--ranges") != "-")) {
        CloseArchiveHandles(opened);
        return Usage("%s", usage);
    }
    if (o.Has("--repair")) flags |= 0x800;
    if (o.Has("--base-path")) QFileSetBasePath(o.Get("--base-path").c_str());
    int result = kOk;
    {
        Target target;
        if (!target.Open(o.positional()[0])) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        std::vector<uint8_t> buffer;
        if (ranges) {
            std::map<std::string, QFileHandle*> files;
            char line[4096];
            while (result == kOk && std::fgets(line, sizeof line, stdin) != nullptr) {
                char name[2048];
                uint64_t at = 0, count = 0;
                if (std::sscanf(line, "%2047s %" SCNu64 " %" SCNu64, name, &at, &count) != 3) {
                    result = BadInput("%s: bad range line: %s", ToolName(), line);
                    break;
                }
                QFileHandle*& file = files[name];
                if (file == nullptr && QFileOpenFileEx(target.archive, name, nullptr, uint32_t(flags), &file) == 0) {
                    std::fprintf(stderr, "%s: %s: not found (last error %u)\n", ToolName(), name, QFileGetLastError());
                    result = kFailed;
                } else if (!WriteRange(file, at, count, buffer)) {
                    PrintChain();
                    result = kFailed;
                }
            }
            for (auto& entry : files) QFileCloseFile(entry.second);
        } else {
            const std::string& name = o.positional()[1];
            QFileHandle* file = nullptr;
            if (QFileOpenFileEx(target.archive, name.c_str(), o.Has("--md5") ? md5 : nullptr, uint32_t(flags), &file) ==
                0) {
                std::fprintf(stderr, "%s: %s: not found (last error %u)\n", ToolName(), name.c_str(),
                             QFileGetLastError());
                result = kFailed;
            } else {
                if (!WriteRange(file, offset, length, buffer)) {
                    PrintChain();
                    result = kFailed;
                }
                std::fflush(stdout);
                std::vector<uint32_t> bad;
                if (o.Has("--repair") && QFileGetBadSectors(file, bad)) {
                    std::string list;
                    for (uint32_t sector : bad) list += (list.empty() ? "" : " ") + std::to_string(sector);
                    std::fprintf(stderr, "bad sectors: %s\n", list.empty() ? "none" : list.c_str());
                }
                QFileCloseFile(file);
            }
        }
    }
    std::fflush(stdout);
    CloseArchiveHandles(opened);
    return result;
}

// Makes the folders of path that are missing.
bool MakeFolders(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    return Corvalde::File::IsDirectory(folder.c_str()) || Corvalde::File::CreateDirectory(folder.c_str(), true);
}

int ExtractGroup(const Arguments& args)
{
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    if (rest.size() != 2) {
        CloseArchiveHandles(opened);
        return Usage("extract ARCHIVE DIR");
    }
    int result = kOk;
    {
        Target target;
        if (!target.Open(rest[0]) || target.archive == nullptr) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        std::vector<std::string> names;
        {
            Q::ArchiveLock hold(target.archive);
            Q::AcquireListfile(hold.get());
            for (const auto& [name, index] : hold->names)
                if (index >= 0) names.push_back(name);
            Q::ReleaseListfile(hold.get());
        }
        std::string dir = rest[1];
        if (dir.empty() || dir.back() != '/') dir.push_back('/');
        std::vector<uint8_t> buffer(kPiece);
        uint32_t written = 0, skipped = 0, failed = 0;
        for (const std::string& name : names) {
            if (!Q::IsContainedName(name.c_str())) {
                std::fprintf(stderr, "skipped %s: it would leave %s\n", name.c_str(), rest[1].c_str());
                ++skipped;
                continue;
            }
            std::string relative = name;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            const std::string path = dir + relative;
            QFileHandle* file = nullptr;
            if (QFileOpenFile(target.archive, name.c_str(), 0x10, &file) != 1) {
                ++skipped;  // a delete marker or a name without a file
                continue;
            }
            FILE* out = nullptr;
            if (MakeFolders(path)) out = std::fopen(path.c_str(), "wb");
            bool ok = out != nullptr;
            for (;;) {
                uint32_t read = 0;
                if (!ok) break;
                ok = QFileReadFile(file, buffer.data(), kPiece, &read);
                if (read != 0 && std::fwrite(buffer.data(), 1, read, out) != read) ok = false;
                if (read < kPiece) break;
            }
            if (out != nullptr && std::fclose(out) != 0) ok = false;
            QFileCloseFile(file);
            if (ok) {
                ++written;
            } else {
                PrintChain();
                std::fprintf(stderr, "failed %s\n", name.c_str());
                ++failed;
            }
        }
        std::printf("written=%u skipped=%u failed=%u\n", written, skipped, failed);
        if (failed != 0) result = kFailed;
    }
    CloseArchiveHandles(opened);
    return result;
}

int LsGroup(const Arguments& args)
{
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    Options o(rest, 0, {"--flags", "--mask"});
    uint64_t flags = 0x3;
    if (!o.ok() || !o.GetUnsigned("--flags", flags, 0x3) || o.positional().size() != 1) {
        CloseArchiveHandles(opened);
        return Usage("ls [--flags F] [--mask M] ARCHIVE|FOLDER");
    }
    int result = kOk;
    {
        Target target;
        if (!target.Open(o.positional()[0]) || target.archive == nullptr) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        Q::Enumerator* e = nullptr;
        const std::string mask = o.Get("--mask");
        if (!QFileOpenArchiveEnumerator(target.archive, o.Has("--mask") ? mask.c_str() : nullptr, uint32_t(flags),
                                        &e)) {
            std::fprintf(stderr, "%s: cannot enumerate: last error %u\n", ToolName(), QFileGetLastError());
            result = kFailed;
        } else {
            char name[1025];
            int32_t status;
            while ((status = QFileEnumeratorNext(e, name, sizeof name)) >= 2 && status != 6)
                std::printf("%d\t%s\n", status, name);
            std::fprintf(stderr, "end=%d\n", status);
            if (status == 6) result = kFailed;
            QFileCloseEnumerator(e);
        }
    }
    CloseArchiveHandles(opened);
    return result;
}

int FindGroup(const Arguments& args)
{
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    Options o(rest, 0, {"--md5", "--search-flags", "--base-path"});
    uint64_t flags = 0;
    uint8_t md5[16] = {};
    if (!o.ok() || !o.GetUnsigned("--search-flags", flags, 0) ||
        (o.Has("--md5") && !ParseDigest(o.Get("--md5"), md5)) || o.positional().size() != 2) {
        CloseArchiveHandles(opened);
        return Usage("find [--md5 HEX] [--search-flags F] [--base-path DIR] ARCHIVE|- NAME");
    }
    if (o.Has("--base-path")) QFileSetBasePath(o.Get("--base-path").c_str());
    int result = kOk;
    {
        Target target;
        if (!target.Open(o.positional()[0])) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        Q::FileSearch found;
        Q::FindFile(target.archive, o.positional()[1].c_str(), md5, uint32_t(flags), found);
        const int32_t status = found.status == Q::kSearchDeleteMarker ? 0 : found.status;
        std::printf("status=%d\n", status);
        if (found.archive != nullptr) std::printf("archive=%s\n", found.archive->name);
        if (found.path[0] != '\0') std::printf("path=%s\n", found.path);
        if (found.status == Q::kSearchDeleteMarker) std::printf("delete-marker=1\n");
        if (status == 0) result = kFailed;
    }
    CloseArchiveHandles(opened);
    return result;
}

}  // namespace

TOOL_GROUP("cat", "write an archived file or ranges of files to stdout (cat [--offset N --length N] [--repair] "
                  "[--search-flags F] [--md5 HEX] [--ranges -] ARCHIVE|- NAME)",
           CatGroup);
TOOL_GROUP("extract", "write every named file below DIR (extract ARCHIVE DIR)", ExtractGroup);
TOOL_GROUP("ls", "enumerate an archive or folder (ls [--flags F] [--mask M] ARCHIVE|FOLDER)", LsGroup);
TOOL_GROUP("find", "search for a file (find [--md5 HEX] [--search-flags F] [--base-path DIR] ARCHIVE|- NAME)",
           FindGroup);

}  // namespace Toolframe
