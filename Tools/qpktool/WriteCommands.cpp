// qpktool create|add|rm|mark-deleted|touch
//
// Writes archives through the library. add and rm take --crash-at POINT
// (the process kills itself at that point of the commit), --discard (drop
// the changes) and --hold (keep them pending until standard input closes).
#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Q = Corvalde::Quarry;

// Kept at file scope because the probe is handed only the name of the point reached; AddGroup and
// RemoveLike set it before they install the probe.
std::string crashPoint;

void CrashProbe(const char* point)
{
    // Compares text, not pointers. SIGKILL cannot be caught, so no handler, destructor or stdio
    // flush runs and the archive stays on disk just as the commit had left it.
    if (crashPoint == point) ::raise(SIGKILL);
}

// Every regular file below root, as (disk path, archive name with '\').
// A folder or source that cannot be read fails the whole list, so that an
// archive never silently misses files the caller named.
bool ListFiles(const std::string& root, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out)
{
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
        std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), std::strerror(errno));
        return false;
    }
    // A failure is remembered instead of returned at once, so one run reports each unreadable path
    // it meets.
    bool ok = true;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = root + "/" + name;
        struct stat info {};
        // lstat does not follow links: a symbolic link is neither a folder nor a regular file
        // here, so it is skipped, and a link back to a parent cannot cause endless recursion.
        if (::lstat(path.c_str(), &info) != 0) {
            std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        // The recursive call stands before "&& ok" so that it runs even after an earlier failure.
        // For root "data", the file data/a/b.txt is reached with prefix "a\" and listed as
        // ("data/a/b.txt", "a\b.txt").
        if (S_ISDIR(info.st_mode)) ok = ListFiles(path, prefix + name + "\\", out) && ok;
        else if (S_ISREG(info.st_mode)) out.emplace_back(path, prefix + name);
    }
    ::closedir(dir);
    // readdir gives no fixed order, so sorting by disk path makes the order of adding repeatable.
    // The list is shared, so this also sorts entries gathered from earlier sources.
    std::sort(out.begin(), out.end());
    return ok;
}

// Turns the sources named on the command line into one list of files. A folder's own name does not
// become part of the archive names, and a bad source does not stop the others from being listed.
bool Collect(const Arguments& sources, std::vector<std::pair<std::string, std::string>>& out)
{
    bool ok = true;
    for (const std::string& source : sources) {
        struct stat info {};
        // Unlike the lstat in ListFiles, this follows links, so a source named directly may be a
        // link to a file or folder.
        if (::stat(source.c_str(), &info) != 0) {
            std::fprintf(stderr, "cannot read %s: %s\n", source.c_str(), std::strerror(errno));
            ok = false;
        } else if (S_ISDIR(info.st_mode)) {
            ok = ListFiles(source, "", out) && ok;
        } else {
            // A single file is stored under its last path part: "dir/a.txt" becomes "a.txt", so
            // two sources with the same last part ask for the same archive name.
            const std::size_t slash = source.rfind('/');
            out.emplace_back(source, slash == std::string::npos ? source : source.substr(slash + 1));
        }
    }
    return ok;
}

// The library copies the file in pieces of a few sectors, so memory stays
// the same whatever the file's size; a failed copy leaves no entry behind.
bool AddOne(ArchiveHandle archive, const std::string& path, const std::string& name, uint32_t flags)
{
    QFileHandle* source = nullptr;
    if (!QFileOpenDiskIOUnit(path.c_str(), 0, nullptr, 0, &source)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    // The result is kept so that the source is closed on success and failure alike before anything
    // is reported.
    const bool ok = InternalCopyFileSlow(source, archive, name.c_str(), flags, false, 0);
    QFileCloseFile(source);
    if (!ok) std::fprintf(stderr, "%s: adding failed (%u)\n", name.c_str(), QFileGetLastError());
    return ok;
}

// Flags of a name: the last matching --flags-rule GLOB=FLAGS, else the default.
uint32_t FlagsFor(const std::string& name, const std::vector<std::pair<std::string, uint32_t>>& rules, uint32_t fallback)
{
    uint32_t flags = fallback;
    std::string slashed = name;
    // fnmatch treats a backslash as an escape, so names are matched with '/'. With flags 0 a '*'
    // also crosses '/', so "*.txt" matches "a\b.txt".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (const auto& [glob, value] : rules)
        if (::fnmatch(glob.c_str(), slashed.c_str(), 0) == 0) flags = value;
    return flags;
}

// Pulls repeated --flags-rule options out before the common parser.
bool TakeRules(const Arguments& args, Arguments& rest, std::vector<std::pair<std::string, uint32_t>>& rules)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A --flags-rule with nothing after it is not consumed here; it stays in rest for the
        // common parser.
        if (args[i] == "--flags-rule" && i + 1 < args.size()) {
            const std::string rule = args[++i];
            // Splits at the last '=', so the glob may hold one itself: "a=b*=5" gives the glob
            // "a=b*" and the value 5.
            const std::size_t eq = rule.rfind('=');
            uint64_t value = 0;
            if (eq == std::string::npos || !ParseUnsigned(rule.substr(eq + 1), value)) return false;
            rules.emplace_back(rule.substr(0, eq), uint32_t(value));
        } else {
            rest.push_back(args[i]);
        }
    }
    return true;
}

// Flattens the list into method, level, method, level bytes. The method is read as hexadecimal and
// the level as decimal: "2:6,10:9" gives 2, 6, 16, 9. Empty text gives no pairs, and a comma at
// the very end is accepted.
bool ParseMethods(const std::string& text, std::vector<uint8_t>& pairs)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(at, comma - at);
        const std::size_t colon = item.find(':');
        unsigned method = 0, level = 0;
        if (colon == std::string::npos || std::sscanf(item.c_str(), "%x:%u", &method, &level) != 2) return false;
        pairs.push_back(uint8_t(method));
        pairs.push_back(uint8_t(level));
        at = comma + 1;
    }
    return true;
}

// Ends add, rm and mark-deleted. Pending changes are committed or dropped by the close, so the
// wait for --hold has to come before it.
int Finish(ArchiveHandle archive, const Options& o)
{
    if (o.Has("--hold")) {
        char c;
        // The bytes read are ignored; end of input or a read error ends the wait.
        while (::read(0, &c, 1) > 0) {
        }
    }
    const bool ok = o.Has("--discard") ? QFileCloseArchiveDiscardCache(archive) : QFileCloseArchive(archive);
    if (!ok) std::fprintf(stderr, "commit failed\n");
    return ok ? kOk : kFailed;
}

int CreateGroup(const Arguments& args)
{
    const char* usage = "create ARCHIVE SRC_DIR [--sector N] [--user-data N] [--methods M:L,...] [--checksums F] "
                        "[--flags-rule GLOB=FLAGS]...";
    Arguments rest;
    std::vector<std::pair<std::string, uint32_t>> rules;
    if (!TakeRules(args, rest, rules)) return Usage("%s", usage);
    Options o(rest, 0, {"--sector", "--user-data", "--methods", "--checksums", "--flags"});
    uint64_t sector = 4096, userData = 0, checksums = 1, flags = 0x200;
    std::vector<uint8_t> methods;
    if (!o.ok() || o.positional().size() != 2 || !o.GetUnsigned("--sector", sector, 4096) ||
        !o.GetUnsigned("--user-data", userData, 0) || !o.GetUnsigned("--checksums", checksums, 1) ||
        !o.GetUnsigned("--flags", flags, 0x200) || (o.Has("--methods") && !ParseMethods(o.Get("--methods"), methods)))
        return Usage("%s", usage);
    std::vector<std::pair<std::string, std::string>> files;
    // The files are listed before the archive is created, so an unreadable source ends the command
    // without creating one.
    if (!Collect({o.positional()[1]}, files)) return kUsage;
    Q::ArchiveCreationOptions options;
    options.sectorSize = uint32_t(sector);
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(o.positional()[0].c_str(), 0, uint32_t(userData), &archive, &options)) {
        std::fprintf(stderr, "create failed (%u)\n", QFileGetLastError());
        return kFailed;
    }
    // Checksums and compression are set while the archive is still empty, so they are in place
    // before the first file is added.
    QFileSetChecksumFlags(archive, uint32_t(checksums));
    // The count is in pairs, not bytes: four bytes in methods mean two pairs.
    if (!methods.empty()) QFileSetArchiveCompression(archive, uint32_t(methods.size() / 2), methods.data());
    bool ok = true;
    // AddOne comes before "&& ok", so one failed file does not keep the rest from being added.
    for (const auto& [path, name] : files) ok = AddOne(archive, path, name, FlagsFor(name, rules, uint32_t(flags))) && ok;
    // Closed even after a failed add, so the archive keeps the files that went in while the exit
    // code still tells of the failure.
    ok = QFileCloseArchive(archive) && ok;
    return ok ? kOk : kFailed;
}

int AddGroup(const Arguments& args)
{
    const char* usage = "add [--replace] [--flags F] [--crash-at POINT] [--discard] [--hold] ARCHIVE SRC_DIR|FILE...";
    Options o(args, 0, {"--flags", "--crash-at"}, {"--replace", "--discard", "--hold"});
    uint64_t flags = 0x200;
    if (!o.ok() || o.positional().size() < 2 || !o.GetUnsigned("--flags", flags, 0x200)) return Usage("%s", usage);
    crashPoint = o.Get("--crash-at");
    // Installed before the archive is opened, and only when a point was named.
    if (!crashPoint.empty()) Q::SetCommitProbe(CrashProbe);
    std::vector<std::pair<std::string, std::string>> files;
    if (!Collect(Arguments(o.positional().begin() + 1, o.positional().end()), files)) return kUsage;
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(o.positional()[0].c_str(), 0, 0x10, &archive)) {
        std::fprintf(stderr, "cannot open %s (%u)\n", o.positional()[0].c_str(), QFileGetLastError());
        return kFailed;
    }
    bool ok = true;
    const uint32_t f = uint32_t(flags) | (o.Has("--replace") ? 0x1 : 0);
    for (const auto& [path, name] : files) ok = AddOne(archive, path, name, f) && ok;
    // Runs even when some adds failed: without --discard the files that were added are still
    // committed, and the command then exits with kFailed.
    const int result = Finish(archive, o);
    return ok ? result : kFailed;
}

// Shared body of rm and mark-deleted; marker chooses between writing a delete marker and removing
// the entry. Each name is tried even if an earlier one failed, and the successful changes go on to
// Finish.
int RemoveLike(const Arguments& args, bool marker)
{
    Options o(args, 0, {"--crash-at"}, {"--discard", "--hold"});
    if (!o.ok() || o.positional().size() < 2) return Usage("%s ARCHIVE NAME...", marker ? "mark-deleted" : "rm");
    crashPoint = o.Get("--crash-at");
    if (!crashPoint.empty()) Q::SetCommitProbe(CrashProbe);
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(o.positional()[0].c_str(), 0, 0x10, &archive)) {
        std::fprintf(stderr, "cannot open %s (%u)\n", o.positional()[0].c_str(), QFileGetLastError());
        return kFailed;
    }
    bool ok = true;
    for (std::size_t i = 1; i < o.positional().size(); ++i) {
        const char* name = o.positional()[i].c_str();
        // QFileRemoveFile counts as successful only when it returns exactly 1.
        const bool done = marker ? QFileCreateDeleteMarker(archive, name) : QFileRemoveFile(archive, name, 0) == 1;
        if (!done) std::fprintf(stderr, "%s: failed (%u)\n", name, QFileGetLastError());
        ok = done && ok;
    }
    const int result = Finish(archive, o);
    return ok ? result : kFailed;
}

int RmGroup(const Arguments& args) { return RemoveLike(args, false); }
int MarkDeletedGroup(const Arguments& args) { return RemoveLike(args, true); }

int TouchGroup(const Arguments& args)
{
    Options o(args, 0, {});
    uint64_t time = 0;
    if (!o.ok() || o.positional().size() != 3 || !ParseUnsigned(o.positional()[2], time))
        return Usage("touch ARCHIVE NAME TIME");
    ArchiveHandle archive = nullptr;
    if (!QFileOpenArchive(o.positional()[0].c_str(), 0, 0x10, &archive)) return kFailed;
    QFileHandle* file = nullptr;
    // The time is set only if the open succeeded, since && stops at the first failure.
    bool ok = QFileOpenFile(archive, o.positional()[1].c_str(), 0, &file) == 1 && QFileSetFileTime(file, time);
    // The file handle belongs to the open archive, so it is closed first.
    if (file) QFileCloseFile(file);
    ok = QFileCloseArchive(archive) && ok;
    return ok ? kOk : kFailed;
}

// Tries to copy the member by the fast route and falls back to InternalCopyFileSlow when that is
// ruled out or fails.
int CopyGroup(const Arguments& args)
{
    Options o(args, 0, {"--flags"});
    uint64_t flags = 0;
    if (!o.ok() || o.positional().size() != 3) return Usage("copy SRC_ARCHIVE NAME DST_ARCHIVE [--flags F]");
    ArchiveHandle from = nullptr, to = nullptr;
    if (!QFileOpenArchive(o.positional()[0].c_str(), 0, 0, &from)) return kFailed;
    if (!QFileOpenArchive(o.positional()[2].c_str(), 0, 0x10, &to)) {
        QFileCloseArchive(from);
        return kFailed;
    }
    const std::string& name = o.positional()[1];
    QFileHandle* file = nullptr;
    bool ok = QFileOpenFile(from, name.c_str(), 0, &file) == 1;
    if (ok) {
        const BlockRecord* r = IOUnitBlockRecord(file);
        // The default flags come from the member's own block record, less the top bit, so --flags
        // can only be read once the file is open.
        if (!o.GetUnsigned("--flags", flags, r->flags & ~0x80000000u)) ok = false;
    }
    if (ok) {
        // The flag 0x2 rules out the fast route outright; otherwise CopyFileFast is called only
        // after the library agrees that it can be used.
        const bool fast = !(flags & 0x2) && QFileCanCopyFileFast(file, to, uint32_t(flags), 0) &&
                          System_Quarry::CopyFileFast(file, to, name.c_str(), uint32_t(flags));
        // The slow route drops the bits 0x00F00000 from the flags: 0x00100200 is passed as 0x200.
        ok = fast || InternalCopyFileSlow(file, to, name.c_str(), uint32_t(flags) & ~0x00F00000u, false, 0);
        if (ok) std::printf("%s\n", fast ? "fast" : "slow");
    }
    if (file) QFileCloseFile(file);
    // Closing the target can still fail after "fast" or "slow" was printed, so the exit code, not
    // that word, tells whether the copy succeeded.
    ok = QFileCloseArchive(to) && ok;
    QFileCloseArchive(from);
    if (!ok) std::fprintf(stderr, "copy failed (%u)\n", QFileGetLastError());
    return ok ? kOk : kFailed;
}

}  // namespace

// The handlers sit in the unnamed namespace, so other files cannot name them and these entries tie
// them to their command words. The option summaries repeat the usage strings above, so a changed
// option needs both edited.
TOOL_GROUP("copy", "copy a file between archives, printing fast or slow (copy SRC NAME DST [--flags F])", CopyGroup);
TOOL_GROUP("create", "create an archive from a folder (create ARCHIVE SRC_DIR [--sector N] [--user-data N] "
                     "[--methods M:L,...] [--checksums F] [--flags-rule GLOB=FLAGS])",
           CreateGroup);
TOOL_GROUP("add", "add files (add [--replace] [--flags F] [--crash-at P] [--discard] [--hold] ARCHIVE SRC...)",
           AddGroup);
TOOL_GROUP("rm", "remove files (rm [--crash-at P] [--discard] [--hold] ARCHIVE NAME...)", RmGroup);
TOOL_GROUP("mark-deleted", "write delete markers (mark-deleted ARCHIVE NAME...)", MarkDeletedGroup);
TOOL_GROUP("touch", "set a file's time (touch ARCHIVE NAME TIME)", TouchGroup);

}  // namespace Toolframe
