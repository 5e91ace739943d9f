// enginetool file-size FILE            prints "CODE SIZE" (GetFileSize)
// enginetool read-whole [--cat] FILE   prints "size N" (--cat: the bytes)
// enginetool finder-info [--type T] [--creator C] [--flags N] [--no-xattr] FILE
//     sets the given fields, then prints the 32-byte record in hex;
//     --no-xattr stores it as on a file system without user attributes.
// Each prints "result CODE: MESSAGE" on standard error; exit 1 on failure.
#include <cstdio>
#include <string>

#include "Engine/InstallerFile.h"
#include "Platform/FinderInfo.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

// The exit code follows IsFailure, not the number, so a nonzero code that is only a warning is
// printed but still gives kOk.
int Finish(const Installer::InstallerResult& result)
{
    std::fprintf(stderr, "result %d: ", result.code);
    std::fwrite(result.message.data(), 1, result.message.size(), stderr);
    std::fputc('\n', stderr);
    return Installer::IsFailure(result) ? kFailed : kOk;
}

int FileSizeGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("file-size FILE");
    Installer::InstallerFile file;
    Installer::InstallerResult result = file.Open(args[0].c_str());
    if (Installer::IsFailure(result)) return Finish(result);
    // Starts at 0 so the line below has a defined value to print even if GetFileSize fails; that
    // line is printed before the result is judged.
    uint32_t size = 0;
    result = file.GetFileSize(size);
    std::printf("%d %u\n", result.code, size);
    return Finish(result);
}

int ReadWholeGroup(const Arguments& args)
{
    Options options(args, 0, {}, {"--cat"});
    if (!options.ok() || options.positional().size() != 1) return Usage("read-whole [--cat] FILE");
    Corvalde::Util::Buffer<0, uint8_t> buffer;
    const Installer::InstallerResult result =
        Installer::InstallerFile::ReadWholeFile(options.positional()[0].c_str(), buffer);
    // The bytes go out by count with no newline added, so zero bytes survive and the output can be
    // compared with the file. Either form is printed before a failure is reported.
    if (options.Has("--cat"))
        std::fwrite(buffer.data, 1, buffer.size, stdout);
    else
        std::printf("size %u\n", buffer.size);
    return Finish(result);
}

// Packs four characters with the first in the highest byte: TEXT becomes 0x54455854. Any other
// length is refused with out unchanged.
bool ParseCode(const std::string& text, uint32_t& out)
{
    if (text.size() != 4) return false;
    out = 0;
    // The unsigned char matters: a negative char would be sign-extended and overwrite the bytes
    // already packed.
    for (unsigned char c : text) out = (out << 8) | c;
    return true;
}

int FinderInfoGroup(const Arguments& args)
{
    const char* usage = "finder-info [--type T] [--creator C] [--flags N] [--no-xattr] FILE";
    Options options(args, 0, {"--type", "--creator", "--flags"}, {"--no-xattr"});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", usage);
    const std::string path = options.positional()[0];
    // Has to come before the record is read or written below, so that all of those steps use the
    // same storage.
    if (options.Has("--no-xattr")) Corvalde::Platform::SetFinderInfoAttributesForTesting(false);
    Installer::InstallerFile file;
    Installer::InstallerResult result = file.Open(path.c_str());
    if (Installer::IsFailure(result)) return Finish(result);
    if (options.Has("--type") || options.Has("--creator")) {
        Corvalde::Platform::FinderInfoRecord current;
        // SetTypeAndCreator takes both codes, so the current ones are read first and an option not
        // given writes its old value back. With no readable record the missing one becomes 0.
        if (!Corvalde::Platform::ReadFinderInfo(path.c_str(), current)) current.fill(0);
        // Bytes 0 to 3 hold the type and 4 to 7 the creator, high byte first, the same order
        // ParseCode builds.
        uint32_t type = (uint32_t{current[0]} << 24) | (uint32_t{current[1]} << 16) | (uint32_t{current[2]} << 8) | current[3];
        uint32_t creator = (uint32_t{current[4]} << 24) | (uint32_t{current[5]} << 16) | (uint32_t{current[6]} << 8) | current[7];
        if ((options.Has("--type") && !ParseCode(options.Get("--type"), type)) ||
            (options.Has("--creator") && !ParseCode(options.Get("--creator"), creator)))
            return Usage("%s (type and creator are four characters)", usage);
        result = file.SetTypeAndCreator(type, creator);
        // A refused write is only a warning to the installer, but here it
        // is the whole command.
        if (result.code != 0) {
            // Called for its message only; its return value would be kOk for a warning.
            Finish(result);
            return kFailed;
        }
    }
    if (options.Has("--flags")) {
        uint64_t flags = 0;
        // Finder flags are 16 bits wide, so a larger number is refused instead of being cut by the
        // cast.
        if (!options.GetUnsigned("--flags", flags, 0) || flags > 0xFFFF) return Usage("%s", usage);
        result = file.SetFinderFlags(static_cast<uint16_t>(flags));
        if (Installer::IsFailure(result)) return Finish(result);
    }
    Corvalde::Platform::FinderInfoRecord record;
    // Reads the record again, so the hex shows what is stored after the changes and not what was
    // asked for.
    if (!Corvalde::Platform::ReadFinderInfo(path.c_str(), record))
        return BadInput("cannot read the Finder info of %s", path.c_str());
    std::printf("%s\n", LowerHex(record.data(), record.size()).c_str());
    return Finish(result);
}

TOOL_GROUP("file-size", "size of a file as the installer sees it", FileSizeGroup);
TOOL_GROUP("read-whole", "read a whole file as the installer does", ReadWholeGroup);
TOOL_GROUP("finder-info", "set and show the Finder information of a file", FinderInfoGroup);

}  // namespace
}  // namespace Toolframe
