// enginetool qpk-ls ARCHIVE           prints every file name, one a line
// enginetool qpk-cat ARCHIVE NAME     writes the archived file to standard output
// Each prints "result CODE: MESSAGE" on standard error; exit 1 on failure.
#include <cstdio>
#include <string>

#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Quarry/Enumerators.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

constexpr int32_t kPriority = 1000;

// Both commands end here once the archive has been tried, on success as well as failure. The
// report goes to standard error so that standard output holds only names or file bytes and can be
// piped.
int Finish(const Installer::InstallerResult& result)
{
    std::fprintf(stderr, "result %d: ", result.code);
    // Written by length, so a zero byte in the message does not cut it short.
    std::fwrite(result.message.data(), 1, result.message.size(), stderr);
    std::fputc('\n', stderr);
    return Installer::IsFailure(result) ? kFailed : kOk;
}

int QpkLsGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("qpk-ls ARCHIVE");
    Installer::QPKArchive archive;
    Installer::InstallerResult result = archive.OpenFromFile(args[0].c_str(), kPriority, 0);
    if (Installer::IsFailure(result)) return Finish(result);
    Installer::QPKEnumerator enumerator;
    result = enumerator.Open(archive.handle, "", Corvalde::Quarry::kEnumRecursive | Corvalde::Quarry::kEnumFiles);
    // A failed Open skips the loop, and its result goes straight to Finish. Otherwise an empty
    // name with a good result marks the end of the list, while a failure folded in from Next stops
    // it early; names already printed stay printed.
    while (!Installer::IsFailure(result)) {
        Corvalde::STL::String name;
        Installer::FoldResult(result, enumerator.Next(name));
        if (Installer::IsFailure(result) || name.empty()) break;
        std::printf("%s\n", name.c_str());
    }
    return Finish(result);
}

int QpkCatGroup(const Arguments& args)
{
    if (args.size() != 2) return Usage("qpk-cat ARCHIVE NAME");
    Installer::QPKArchive archive;
    Installer::InstallerResult result = archive.OpenFromFile(args[0].c_str(), kPriority, 0);
    if (Installer::IsFailure(result)) return Finish(result);
    Corvalde::Util::Buffer<0, uint8_t> buffer;
    // The whole file is read into memory before any output, so a failed read leaves standard
    // output empty.
    result = Installer::QPKFile::ReadWholeFile(args[1].c_str(), archive.handle, buffer);
    if (!Installer::IsFailure(result)) std::fwrite(buffer.data, 1, buffer.size, stdout);
    return Finish(result);
}

}  // namespace

TOOL_GROUP("qpk-ls", "list the files of an archive", QpkLsGroup);
TOOL_GROUP("qpk-cat", "write an archived file to standard output", QpkCatGroup);

}  // namespace Toolframe
