// coretool fs: drives the file API. Every command ends with one status
// line, "ok=1", or "ok=0 err=N" with the last file error.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "FaultOption.h"
#include "ToolFrame.h"

namespace {

namespace File = Corvalde::File;
using Toolframe::Arguments;

// Prints the closing status line and turns the outcome into the tool's exit code. The error number
// is read here, at print time, so a file call made between the failure and this one can change
// what is reported. On failure, extra comes before err=.
int Status(bool ok, const std::string& extra = "", FILE* out = stdout)
{
    if (ok)
        std::fprintf(out, "ok=1%s\n", extra.c_str());
    else
        std::fprintf(out, "ok=0%s err=%u\n", extra.c_str(), File::GetLastError());
    return ok ? Toolframe::kOk : Toolframe::kFailed;
}

bool ParseMode(const std::string& text, uint32_t& mode)
{
    uint64_t value = 0;
    // Values above 32 bits are refused, because the cast below would wrap them: 4294967296 would
    // become mode 0.
    if (!Toolframe::ParseUnsigned(text, value) || value > UINT32_MAX) return false;
    mode = static_cast<uint32_t>(value);
    return true;
}

// The status is ok=1 whatever type comes back; the type= line alone carries the answer.
int Type(const Arguments& p)
{
    std::printf("type=%u\n", File::GetPathType(p[0].c_str()));
    return Status(true);
}

int Info(const Arguments& p)
{
    File::FileInfo info{};
    bool ok = File::GetFileInfoByPath(p[0].c_str(), info);
    // mtime= is times[1] as the file layer stores it, not the Unix seconds that setinfo takes. On
    // failure no fields are printed, only the status line.
    if (ok)
        std::printf("size=%" PRIu64 "\nattributes=%u\nmtime=%" PRId64 "\ntype=%u\nregular=%u\n", info.size,
                    info.attributes, info.times[1], info.type, info.isRegular);
    return Status(ok);
}

int Cat(const Arguments& p)
{
    File::Handle h = nullptr;
    if (!File::Open(p[0].c_str(), File::kModeReadExisting, h)) return Status(false, "", stderr);
    std::vector<char> buffer(1 << 20);
    int64_t offset = 0;
    bool ok = true;
    for (;;) {
        // ReadAt takes the wanted size in count and leaves the size read there, so count is set
        // back to the full buffer on each round. A short read does not end the loop; only a count
        // of 0 does.
        uint32_t count = static_cast<uint32_t>(buffer.size());
        if (!File::ReadAt(h, buffer.data(), offset, count, 0)) {
            ok = false;
            break;
        }
        if (count == 0) break;
        std::fwrite(buffer.data(), 1, count, stdout);
        offset += count;
    }
    File::Close(h);
    // Flushes the contents before the status line goes to stderr. After a failed read, the blocks
    // already read have still been written out.
    std::fflush(stdout);
    // The contents own standard output.
    return Status(ok, "", stderr);
}

int ReadAt(const Arguments& p)
{
    uint64_t offset = 0, count = 0;
    // COUNT is limited to 32 bits because ReadAt takes its size as a uint32_t; the buffer is
    // allocated at the full requested size.
    if (!Toolframe::ParseUnsigned(p[1], offset) || !Toolframe::ParseUnsigned(p[2], count) || count > UINT32_MAX)
        return Toolframe::Usage("fs readat PATH OFFSET COUNT");
    File::Handle h = nullptr;
    if (!File::Open(p[0].c_str(), File::kModeReadExisting, h)) return Status(false);
    std::vector<char> buffer(count);
    uint32_t got = static_cast<uint32_t>(count);
    bool ok = File::ReadAt(h, buffer.data(), static_cast<int64_t>(offset), got, 0);
    uint32_t error = File::GetLastError();
    File::Close(h);
    if (!ok) return Status(false);
    std::string extra = " count=" + std::to_string(got);
    // A read that succeeds but comes back short still reports ok=1, with the error added. If 20
    // bytes are asked for and 6 arrive, the line starts "ok=1 count=6 err=".
    if (got < count) extra += " err=" + std::to_string(error);
    return Status(true, extra);
}

int Write(const Arguments& p, const Toolframe::Options& o)
{
    std::string data;
    if (o.Has("--text")) {
        data = o.Get("--text");
    } else {
        uint64_t count = 0;
        if (p.size() < 2 || !Toolframe::ParseUnsigned(p[1], count) || count > UINT32_MAX)
            return Toolframe::Usage("fs write PATH COUNT | fs write PATH --text TEXT");
        data.resize(count);
        // Fills the data with a repeatable pattern, so the same COUNT gives the same contents.
        // Each byte is i * 131 + 7 modulo 256: 7, 138, 13 and so on, repeating after 256 bytes.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    }
    File::Handle h = nullptr;
    if (!File::Open(p[0].c_str(), File::kModeCreateOrTruncate, h)) return Status(false);
    bool ok = File::WriteAtN(h, data.data(), 0, static_cast<uint32_t>(data.size()), 0);
    // The error is saved before Close and put back afterwards, so that Status reports the failed
    // write even if Close changes the last error.
    uint32_t error = File::GetLastError();
    File::Close(h);
    if (!ok) File::SetLastError(error);
    return Status(ok);
}

int OpenCommand(const Arguments& p)
{
    uint32_t mode = 0;
    if (!ParseMode(p[1], mode)) return Toolframe::Usage("fs open PATH MODE");
    File::Handle h = nullptr;
    if (!File::Open(p[0].c_str(), mode, h)) return Status(false);
    File::Close(h);
    return Status(true);
}

bool PrintEntry(const File::DirectoryEntry* entry)
{
    std::printf("entry=%s dir=%u\n", entry->name, entry->isDirectory);
    return true;
}

// Being unlocked is an answer, not a failure, so the status is ok=1 in both cases.
int Locked(const Arguments& p)
{
    std::printf("locked=%d\n", File::IsLocked(p[0].c_str()) ? 1 : 0);
    return Status(true);
}

// Collects the requested changes in mask and applies them in a single SetFileInfo call. A handle
// is opened only for --mtime; with --readonly alone h stays null and the path identifies the file.
// With neither option, the call is made with an empty mask.
int SetInfo(const Arguments& p, const Toolframe::Options& o)
{
    File::FileInfo info{};
    uint32_t mask = 0;
    File::Handle h = nullptr;
    if (o.Has("--mtime")) {
        int64_t seconds = 0;
        if (!o.GetInt("--mtime", seconds, 0)) return Toolframe::Usage("fs setinfo PATH [--mtime UNIXSECONDS]");
        // Shifts the Unix time by 946684800 seconds and scales it to nanoseconds: --mtime
        // 946684801 becomes 1000000000, and earlier times than the shift become negative.
        info.times[1] = (seconds - 946684800) * 1000000000;
        mask |= File::kSetModificationTime;
        if (!File::Open(p[0].c_str(), File::kModeReadExisting, h)) return Status(false);
    }
    if (o.Has("--readonly")) {
        // Only the exact text "1" sets the attribute; other values clear it, since the mask bit is
        // set either way.
        info.attributes = o.Get("--readonly") == "1" ? File::kAttributeReadOnly : 0;
        mask |= File::kSetReadOnly;
    }
    bool ok = File::SetFileInfo(p[0].c_str(), h, info, mask);
    uint32_t error = File::GetLastError();
    if (h != nullptr) File::Close(h);
    if (!ok) File::SetLastError(error);
    return Status(ok);
}

int Truncate(const Arguments& p)
{
    uint64_t size = 0;
    if (!Toolframe::ParseUnsigned(p[1], size)) return Toolframe::Usage("fs truncate PATH SIZE");
    File::Handle h = nullptr;
    if (!File::Open(p[0].c_str(), File::kModeWriteExisting, h)) return Status(false);
    // SIZE counts from the start of the file, so it is the new length and not a change to the old
    // one. The mode opens an existing file for writing.
    bool ok = File::SetEndOfFile(h, static_cast<int64_t>(size), File::kFromBeginning);
    uint32_t error = File::GetLastError();
    File::Close(h);
    if (!ok) File::SetLastError(error);
    return Status(ok);
}

struct Command {
    const char* name;
    // The least number of positional arguments, checked before dispatch so that handlers may index
    // p up to it. Extra ones are not rejected.
    std::size_t positional;
    const char* usage;
};

// Each name here needs a matching branch in Fs. write asks for only 1 positional because --text
// replaces COUNT; Write checks for COUNT itself.
const Command kCommands[] = {
    {"type", 1, "fs type PATH"},
    {"info", 1, "fs info PATH"},
    {"cat", 1, "fs cat PATH"},
    {"readat", 3, "fs readat PATH OFFSET COUNT"},
    {"write", 1, "fs write PATH COUNT | --text TEXT"},
    {"open", 2, "fs open PATH MODE"},
    {"copy", 2, "fs copy [--overwrite] SOURCE DESTINATION"},
    {"move", 2, "fs move SOURCE DESTINATION"},
    {"delete", 1, "fs delete PATH"},
    {"mkdir", 1, "fs mkdir [--recursive] PATH"},
    {"rmdir", 1, "fs rmdir PATH"},
    {"enum", 1, "fs enum [--nofollow] PATH"},
    {"freespace", 1, "fs freespace PATH"},
    {"locked", 1, "fs locked PATH"},
    {"setinfo", 1, "fs setinfo PATH [--mtime UNIXSECONDS] [--readonly 0|1]"},
    {"truncate", 2, "fs truncate PATH SIZE"},
};

int Fs(const Arguments& args)
{
    if (args.empty()) return Toolframe::Usage("fs type|info|cat|readat|write|open|copy|move|delete|mkdir|rmdir|enum|freespace|locked|setinfo|truncate ...");
    const std::string& name = args[0];
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (name == c.name) command = &c;
    if (command == nullptr) return Toolframe::Usage("unknown fs command %s", name.c_str());
    // Parsing starts after the command name. The first list holds options that take a value, the
    // second plain flags. They are shared by all commands, so an option that a command does not
    // use is accepted and ignored.
    Toolframe::Options o(args, 1, {"--text", "--mtime", "--readonly"}, {"--overwrite", "--recursive", "--nofollow"});
    if (!o.ok()) return Toolframe::Usage("%s", o.error().c_str());
    const Arguments& p = o.positional();
    if (p.size() < command->positional) return Toolframe::Usage("%s", command->usage);
    if (name == "type") return Type(p);
    if (name == "info") return Info(p);
    if (name == "cat") return Cat(p);
    if (name == "readat") return ReadAt(p);
    if (name == "write") return Write(p, o);
    if (name == "open") return OpenCommand(p);
    if (name == "copy") return Status(File::Copy(p[0].c_str(), p[1].c_str(), o.Has("--overwrite")));
    if (name == "move") return Status(File::Move(p[0].c_str(), p[1].c_str()));
    if (name == "delete") return Status(File::Delete(p[0].c_str()));
    if (name == "mkdir") return Status(File::CreateDirectory(p[0].c_str(), o.Has("--recursive")));
    if (name == "rmdir") return Status(File::RemoveDirectory(p[0].c_str()));
    if (name == "enum") return Status(File::EnumerateDirectory(p[0].c_str(), nullptr, PrintEntry, o.Has("--nofollow")));
    if (name == "freespace") {
        uint64_t free = File::GetFreeSpace(p[0].c_str());
        std::printf("free=%" PRIu64 "\n", free);
        // GetFreeSpace has no separate success result here, so 0 is treated as failure.
        return Status(free != 0);
    }
    if (name == "locked") return Locked(p);
    if (name == "setinfo") return SetInfo(p, o);
    // Reached only for truncate, as unknown names were refused above. A command added to kCommands
    // without its own branch would end up here and truncate its path.
    return Truncate(p);
}

// --fail CODE:N[:ERR] fails the N-th operation of CODE with ERR (8).
bool FailOption(const char* value) { return Toolframe::ArmNumericFault(value); }

// Takes no value, so the argument is ignored. The setting is a flag of the file layer itself, not
// of one command, and nothing here clears it again.
bool LockOnWriteOption(const char*)
{
    File::LockOnWrite.store(1);
    return true;
}

}  // namespace

TOOL_GROUP("fs", "file stack: type|info|cat|readat|write|open|copy|move|delete|mkdir|rmdir|enum|freespace|locked|setinfo|truncate", Fs);
TOOL_GLOBAL_OPTION("--fail", true, "CODE:N[:ERR] fail the N-th file operation of CODE with error ERR (default 8)",
                       FailOption);
TOOL_GLOBAL_OPTION("--lock-on-write", false, "lock files opened for writing", LockOnWriteOption);
