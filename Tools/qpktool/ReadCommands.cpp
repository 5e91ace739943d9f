// qpktool cat|extract|verify|ls|find
//
// Reads archived files through the library. ARCHIVE "-" searches every
// archive given by --open instead of one archive. cat writes the file's
// bytes (or the ranges read from "name offset length" lines with
// --ranges -) to standard output; cat and extract check whole files
// against the CRC-32 and MD5 of "(attributes)" unless --no-check; verify
// checks every file and names; ls prints "STATUS<TAB>NAME" lines and the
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
#include "Quarry/ArchiveCheck.h"
#include "Quarry/ArchiveExtract.h"
#include "Quarry/Enumerators.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Q = Corvalde::Quarry;

// One MiB: the most a single read asks for, and the size of the buffer in WriteRange.
constexpr uint32_t kPiece = 1u << 20;

// Takes exactly 32 characters, two per byte in text order: byte i comes from position 2 * i, so a
// text starting "0a1b" gives out[0] = 10 and out[1] = 27. On failure out may be partly filled, so
// callers must not use it.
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
    // Null stands for every open archive, and it is what the search calls get for "-".
    ArchiveHandle archive = nullptr;
    bool own = false;
    // Closes only what Open opened itself. The groups keep their Target in an inner block so that
    // it closes before CloseArchiveHandles runs on the --open archives.
    ~Target()
    {
        if (own) QFileCloseArchive(archive);
    }
    bool Open(const std::string& path)
    {
        // Succeeds with archive still null. Groups that need one real archive, extract and ls,
        // test for null after Open.
        if (path == "-") return true;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            std::fprintf(stderr, "%s: cannot open %s: last error %u\n", ToolName(), path.c_str(), QFileGetLastError());
            return false;
        }
        // Set only after a successful open, so the destructor never closes a handle that was not
        // obtained.
        own = true;
        return true;
    }
};

// Writes count bytes at offset of the open file, through check when given;
// false after a failed read.
bool WriteRange(QFileHandle* file, uint64_t offset, uint64_t count, std::vector<uint8_t>& buffer,
                Q::FileDigestCheck* check = nullptr)
{
    // Seeks once; the reads below then move the file position on by themselves.
    QFileSetFilePointer(file, int64_t(offset), nullptr, 0);
    buffer.resize(kPiece);
    // count may be far more than the file holds, as with the all-ones default of cat. A file of
    // 2.5 MiB then gives pieces of 1048576, 1048576 and 524288 bytes, and the last, being short,
    // ends the loop.
    while (count != 0) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(count, kPiece));
        uint32_t read = 0;
        const bool ok = QFileReadFile(file, buffer.data(), piece, &read);
        // Bytes delivered by a read that failed are still written and still go into the check; the
        // failure is returned only afterwards.
        if (read != 0) std::fwrite(buffer.data(), 1, read, stdout);
        if (check != nullptr) check->Update(buffer.data(), read);
        if (!ok) return false;
        // A successful read that comes up short means the end of the file, which counts as success
        // even when the range asked for more.
        if (read < piece) break;
        count -= read;
    }
    return true;
}

// Works in two modes: one named file, or many ranges whose names come from standard input. Once
// OpenArchiveOptions has succeeded, each way out has to pass through CloseArchiveHandles.
int CatGroup(const Arguments& args)
{
    const char* usage =
        "cat [--offset N --length N] [--repair] [--no-check] [--search-flags F] [--md5 HEX] [--base-path DIR] "
        "[--ranges -] ARCHIVE|- NAME";
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    Options o(rest, 0, {"--offset", "--length", "--search-flags", "--md5", "--ranges", "--base-path"},
              {"--repair", "--no-check"});
    uint64_t offset = 0, length = ~uint64_t(0), flags = 0;
    uint8_t md5[16] = {};
    const bool ranges = o.Has("--ranges");
    // With --ranges the names arrive on standard input, so ARCHIVE is the only positional;
    // otherwise NAME must follow it. "-" is the one value --ranges takes.
    if (!o.ok() || !o.GetUnsigned("--offset", offset, 0) || !o.GetUnsigned("--length", length, ~uint64_t(0)) ||
        !o.GetUnsigned("--search-flags", flags, 0) || (o.Has("--md5") && !ParseDigest(o.Get("--md5"), md5)) ||
        o.positional().size() != (ranges ? 1u : 2u) || (ranges && o.Get("--ranges") != "-")) {
        CloseArchiveHandles(opened);
        return Usage("%s", usage);
    }
    // Repair reading is asked for through the search flags, added to whatever --search-flags gave.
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
            // Keeps one open handle per name, so many ranges of the same file open it once. The
            // handles are closed after the loop, while the archive in target is still open.
            std::map<std::string, QFileHandle*> files;
            char line[4096];
            while (result == kOk && std::fgets(line, sizeof line, stdin) != nullptr) {
                char name[2048];
                uint64_t at = 0, count = 0;
                // The width 2047 leaves room for the terminator in name. %s stops at white space,
                // so a name here cannot contain blanks. "a.txt 100 20" asks for 20 bytes from
                // offset 100.
                if (std::sscanf(line, "%2047s %" SCNu64 " %" SCNu64, name, &at, &count) != 3) {
                    result = BadInput("%s: bad range line: %s", ToolName(), line);
                    break;
                }
                // A reference into the map: a new name starts as null, and the open below stores
                // its handle straight into the entry.
                QFileHandle*& file = files[name];
                // The open runs only for a name not seen before. Its failure takes this branch, so
                // WriteRange is reached only with an open file.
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
                // A whole file is checked against its digests; a repair read
                // gives damaged data on purpose.
                Q::FileDigestCheck check;
                BlockRecord record{};
                const int64_t size = QFileGetFileSize(file);
                // The digests cover the whole file, so the check begins only when the read starts
                // at 0 and reaches the end. For a 500-byte file --length 500 is checked, while
                // --length 499 is not.
                if (!o.Has("--no-check") && !o.Has("--repair") && offset == 0 && size >= 0 &&
                    length >= uint64_t(size) && Q::GetCheckedRecord(file, record))
                    check.Begin(record);
                if (!WriteRange(file, offset, length, buffer, &check)) {
                    PrintChain();
                    // The bytes are already on standard output when a difference is found, so only
                    // the message and the exit code tell the reader of the output that they do not
                    // match.
                    result = kFailed;
                } else if (const char* differs = check.Mismatch()) {
                    std::fprintf(stderr, "%s: its %s differs from the archive's record\n", name.c_str(), differs);
                    result = kFailed;
                }
                // Pushes out the data before the sector report goes to standard error, so the two
                // stay in order when both streams end in the same place.
                std::fflush(stdout);
                std::vector<uint32_t> bad;
                if (o.Has("--repair") && QFileGetBadSectors(file, bad)) {
                    std::string list;
                    // Joins the numbers with single blanks: sectors 3 and 7 print as "3 7", and an
                    // empty list prints as "none".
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

int ExtractGroup(const Arguments& args)
{
    const char* usage = "extract [--no-check] [--threads N] ARCHIVE DIR";
    Arguments rest;
    std::vector<ArchiveHandle> opened;
    if (!OpenArchiveOptions(args, rest, opened)) return kFailed;
    Options o(rest, 0, {"--threads"}, {"--no-check"});
    uint64_t threads = 0;
    // threads stays 0 when the option is absent, and that 0 is handed on to ExtractArchive as it
    // is. The limit of 256 also keeps the cast to uint32_t exact.
    if (!o.ok() || o.positional().size() != 2 || !o.GetUnsigned("--threads", threads, 0) || threads > 256) {
        CloseArchiveHandles(opened);
        return Usage("%s", usage);
    }
    int result = kOk;
    {
        Target target;
        // "-" passes Open but leaves no archive, and extraction works on one given archive, so it
        // ends here as a failure.
        if (!target.Open(o.positional()[0]) || target.archive == nullptr) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        Q::ExtractOptions options;
        options.checkDigests = !o.Has("--no-check");
        options.threads = uint32_t(threads);
        Q::ExtractCounts counts;
        // Messages go to standard error, which leaves standard output with just the line of
        // counts.
        auto say = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        const bool started = Q::ExtractArchive(target.archive, o.positional()[1], options, say, counts);
        std::printf("written=%u skipped=%u failed=%u\n", counts.written, counts.skipped, counts.failed);
        // The counts are printed in either case; the run fails when the extraction did not start
        // or when at least one file failed. Skipped files alone do not change the exit code.
        if (!started || counts.failed != 0) result = kFailed;
    }
    CloseArchiveHandles(opened);
    return result;
}

// Every listed file and the special files against their digests, and the
// blocks no name reaches.
int VerifyGroup(const Arguments& args)
{
    // Takes no options and does not go through OpenArchiveOptions, so --open and --view are not
    // handled here.
    Options o(args, 0, {});
    if (!o.ok() || o.positional().size() != 1) return Usage("verify ARCHIVE");
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(o.positional()[0].c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "cannot open (%u)\n", QFileGetLastError());
        return kFailed;
    }
    Q::VerifyCounts counts;
    // The exit code follows this return value, not the counts, which are only printed.
    const bool sound = Q::VerifyArchive(
        archive, [](const std::string& line) { std::printf("%s\n", line.c_str()); }, counts);
    QFileCloseArchive(archive);
    std::printf("files=%u bad=%u\nunnamed=%u unknown=%u\n", counts.files, counts.bad, counts.unnamed,
                counts.unknown);
    return sound ? kOk : kFailed;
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
        // As in extract, "-" is not accepted, because the enumerator is opened on one particular
        // handle.
        if (!target.Open(o.positional()[0]) || target.archive == nullptr) {
            CloseArchiveHandles(opened);
            return kFailed;
        }
        Q::Enumerator* e = nullptr;
        const std::string mask = o.Get("--mask");
        // Without --mask a null pointer is passed, not an empty string.
        if (!QFileOpenArchiveEnumerator(target.archive, o.Has("--mask") ? mask.c_str() : nullptr, uint32_t(flags),
                                        &e)) {
            std::fprintf(stderr, "%s: cannot enumerate: last error %u\n", ToolName(), QFileGetLastError());
            result = kFailed;
        } else {
            char name[1025];
            int32_t status;
            // Each status of 2 or more, except 6, comes with a name and is printed. Status 6 ends
            // the listing as a failure, and a status below 2 ends it normally: 2, 2, 1 prints two
            // lines, then end=1, and succeeds.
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

// Only searches, without opening the file found. The key=value lines on standard output carry the
// result, and the exit code says whether there was one.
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
        // A delete marker means the name was found as deleted, so it is reported as status 0,
        // which also makes the exit code a failure. The delete-marker=1 line below tells it apart
        // from a name that was not found.
        const int32_t status = found.status == Q::kSearchDeleteMarker ? 0 : found.status;
        std::printf("status=%d\n", status);
        // Printed inside the block because found.archive may be the archive that target closes at
        // its end.
        if (found.archive != nullptr) std::printf("archive=%s\n", found.archive->name);
        if (found.path[0] != '\0') std::printf("path=%s\n", found.path);
        if (found.status == Q::kSearchDeleteMarker) std::printf("delete-marker=1\n");
        if (status == 0) result = kFailed;
    }
    CloseArchiveHandles(opened);
    return result;
}

}  // namespace

TOOL_GROUP("cat", "write an archived file or ranges of files to stdout; a whole file is checked against its CRC-32 "
                  "and MD5 unless --no-check (cat [--offset N --length N] [--repair] [--no-check] "
                  "[--search-flags F] [--md5 HEX] [--ranges -] ARCHIVE|- NAME)",
           CatGroup);
TOOL_GROUP("extract",
           "write every named file below DIR, each checked against its CRC-32 and MD5 unless --no-check "
           "(extract [--no-check] [--threads N] ARCHIVE DIR)",
           ExtractGroup);
TOOL_GROUP("verify",
           "check every file, the listfile and the attributes against their CRC-32 and MD5, and count the blocks "
           "no listed name reaches and the listed names not in the archive (verify ARCHIVE)",
           VerifyGroup);
TOOL_GROUP("ls", "enumerate an archive or folder (ls [--flags F] [--mask M] ARCHIVE|FOLDER)", LsGroup);
TOOL_GROUP("find", "search for a file (find [--md5 HEX] [--search-flags F] [--base-path DIR] ARCHIVE|- NAME)",
           FindGroup);

}  // namespace Toolframe
