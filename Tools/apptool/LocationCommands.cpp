// apptool location [--product FILE]
// apptool install-path [--flags N] KEY VALUE
// apptool install-path-for-key [--flags N] TEXT
// apptool split-key TEXT | dir-part PATH | existing-prefix PATH
// apptool replace-ext TEXT FROM TO
// apptool free-space [--loc FILE] [--name NAME] [--key KEY] PATH BYTES
// apptool common-archives BASE
// apptool list-tree FOLDER DEPTH
// apptool clean FOLDER EXTENSION DEPTH
//
// The install locations and path utilities of the application, one call
// each. Results are key=value lines; list-tree prints file= and folder=
// lines and exits 1 when the walk fails; free-space exits 1 when the room
// is too small.
#include <cstdio>

#include "App/InstallLocations.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/SymbolTableParser.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

// Fills the given symbol table from the XML file at path and tells whether that worked. The
// callers pass tables that belong to the whole process, so later calls in the same run read the
// loaded entries. On failure the path and the parser's message go to stderr here, and a caller
// only has to return its exit code.
bool LoadTable(Installer::SymbolTable& table, const char* element, const std::string& path)
{
    Installer::SymbolTableParser parser(table, element, true);
    const Installer::InstallerResult result = parser.LoadXMLFromFile(path.c_str());
    if (!Installer::IsFailure(result)) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), result.message.c_str());
    return false;
}

// Reads --flags into 32 bits and leaves flags untouched when the option cannot be used.
bool ReadFlags(const Options& options, uint32_t& flags)
{
    uint64_t value = 0;
    // The number is read in 64 bits and checked before the narrowing cast; without the check
    // 4294967296 would arrive as 0. A command line without --flags uses 4.
    if (!options.GetUnsigned("--flags", value, 4) || value > 0xFFFFFFFFu) return false;
    flags = static_cast<uint32_t>(value);
    return true;
}

int LocationGroup(const Arguments& args)
{
    Options options(args, 0, {"--product"});
    if (!options.ok() || !options.positional().empty()) return Usage("location [--product FILE]");
    // The product table is filled before either location is asked for, so both lines come from the
    // same product data. A file that fails to load ends the command before anything is printed.
    if (options.Has("--product") &&
        !LoadTable(Installer::Global::InstallerProductData(), "product_data", options.Get("--product")))
        return kUsage;
    std::printf("base=%s\n", Installer::GetBaseInstallLocation().c_str());
    std::printf("default=%s\n", Installer::GetDefaultInstallLocation().c_str());
    return kOk;
}

int InstallPathGroup(const Arguments& args)
{
    Options options(args, 0, {"--flags"});
    uint32_t flags = 0;
    // ReadFlags stands last in the chain, so it runs only once the options parsed and the argument
    // count is right. A bad flags value thus ends in the same usage text.
    if (!options.ok() || options.positional().size() != 2 || !ReadFlags(options, flags))
        return Usage("install-path [--flags N] KEY VALUE");
    const auto& p = options.positional();
    // The returned string is a temporary that lives until the end of this statement, which is why
    // its c_str() can go straight to printf but must not be kept in a pointer for later.
    std::printf("path=%s\n", Installer::ReadInstallPathValue(p[0].c_str(), p[1].c_str(), flags).c_str());
    return kOk;
}

int InstallPathForKeyGroup(const Arguments& args)
{
    Options options(args, 0, {"--flags"});
    uint32_t flags = 0;
    if (!options.ok() || options.positional().size() != 1 || !ReadFlags(options, flags))
        return Usage("install-path-for-key [--flags N] TEXT");
    std::printf("path=%s\n", Installer::ReadInstallPathForKey(options.positional()[0].c_str(), flags).c_str());
    return kOk;
}

// Takes its argument directly and not through Options, so a text that begins with dashes is split
// as it stands.
int SplitKeyGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("split-key TEXT");
    // The bindings hold the returned result in this scope, so both c_str() pointers stay valid for
    // the printf.
    const auto [key, value] = Installer::SplitKeyAndValueName(args[0].c_str());
    std::printf("key=%s\nvalue=%s\n", key.c_str(), value.c_str());
    return kOk;
}

int DirPartGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("dir-part PATH");
    std::printf("path=%s\n", Installer::CStringToInstallerPath(args[0].c_str()).c_str());
    return kOk;
}

int ExistingPrefixGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("existing-prefix PATH");
    std::printf("%s\n", Installer::GetExistingFolderPrefix(args[0].c_str()).c_str());
    return kOk;
}

int ReplaceExtGroup(const Arguments& args)
{
    // The three arguments are taken by position, so an empty TO must still be given as a quoted
    // empty word to make up the count.
    if (args.size() != 3) return Usage("replace-ext TEXT FROM TO");
    // ReplaceExtension changes its first argument in place, and args is const, so it works on a
    // local copy.
    Corvalde::STL::String text(args[0].c_str());
    Installer::ReplaceExtension(text, args[1].c_str(), args[2].c_str());
    std::printf("text=%s\n", text.c_str());
    return kOk;
}

int FreeSpaceGroup(const Arguments& args)
{
    const char* usage = "free-space [--loc FILE] [--name NAME] [--key KEY] PATH BYTES";
    Options options(args, 0, {"--loc", "--name", "--key"});
    uint64_t bytes = 0;
    if (!options.ok() || options.positional().size() != 2 || !ParseUnsigned(options.positional()[1], bytes))
        return Usage("%s", usage);
    // Loaded ahead of the check, because the message text is made during the check and the default
    // key is a name in braces for the localization table.
    if (options.Has("--loc") &&
        !LoadTable(Installer::Global::InstallerLocalization(), "localization", options.Get("--loc")))
        return kUsage;
    const Installer::InstallerResult result = Installer::CheckFreeSpaceOfFolder(
        options.positional()[0].c_str(), options.Get("--name").c_str(),
        options.Get("--key", "{DiskIsTooFullFor%s}").c_str(), bytes);
    std::printf("code=%d\nmessage=%s\n", static_cast<int>(result.code), result.message.c_str());
    // Tests for code 0 and not with IsFailure as LoadTable does, so a nonzero code of either kind
    // ends in kFailed. The code and message are printed before that in both cases.
    return result.code == 0 ? kOk : kFailed;
}

int CommonArchivesGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("common-archives BASE");
    std::printf("count=%d\n", Installer::CountCommonArchives(args[0].c_str()));
    return kOk;
}

// Reads a depth for the two tree commands. Negative numbers pass through, and what they mean is
// left to the function that walks the tree.
bool ReadDepth(const std::string& text, int32_t& depth)
{
    int64_t value = 0;
    // Checked in 64 bits before the cast: 2147483647 is accepted, while 2147483648 would wrap to a
    // negative depth and is refused.
    if (!ParseInt(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
    depth = static_cast<int32_t>(value);
    return true;
}

int ListTreeGroup(const Arguments& args)
{
    int32_t depth = 0;
    if (args.size() != 2 || !ReadDepth(args[1], depth)) return Usage("list-tree FOLDER DEPTH");
    Installer::StringList files;
    Installer::StringList folders;
    const bool ok = Installer::ListFolderTree(args[0].c_str(), files, folders, depth);
    // Printed before the result is looked at, so a walk that fails still shows what it had
    // gathered, and only the exit code tells it from a complete one. Files come before folders,
    // whatever order the walk met them in.
    for (const auto& file : files) std::printf("file=%s\n", file.c_str());
    for (const auto& folder : folders) std::printf("folder=%s\n", folder.c_str());
    return ok ? kOk : kFailed;
}

// Deletes in the given folder at once, without a question or a trial mode. The exit code is kOk
// even when the deletion reports an error, so a script has to read the code= line.
int CleanGroup(const Arguments& args)
{
    int32_t depth = 0;
    if (args.size() != 3 || !ReadDepth(args[2], depth)) return Usage("clean FOLDER EXTENSION DEPTH");
    const Installer::InstallerResult result =
        Installer::DeleteFilesWithExtension(args[0].c_str(), args[1].c_str(), depth);
    std::printf("code=%d\n", static_cast<int>(result.code));
    return kOk;
}

// Ties a command word and its help text to a function. The functions sit in an unnamed namespace,
// so other source files cannot call them by name and this table is their way in; a new command
// needs a line here.
TOOL_GROUP("location", "the base and default install locations", LocationGroup);
TOOL_GROUP("install-path", "an install folder from a registry value", InstallPathGroup);
TOOL_GROUP("install-path-for-key", "an install folder from a key and value text", InstallPathForKeyGroup);
TOOL_GROUP("split-key", "split a registry text into key and value name", SplitKeyGroup);
TOOL_GROUP("dir-part", "the folder part of a path, in installer form", DirPartGroup);
TOOL_GROUP("existing-prefix", "the part of a path that exists as a folder", ExistingPrefixGroup);
TOOL_GROUP("replace-ext", "replace a file extension", ReplaceExtGroup);
TOOL_GROUP("free-space", "the free-space check of a folder that may not exist", FreeSpaceGroup);
TOOL_GROUP("common-archives", "count the common archives beside a base folder", CommonArchivesGroup);
TOOL_GROUP("list-tree", "list a folder tree without following links", ListTreeGroup);
TOOL_GROUP("clean", "delete the files of one extension in a folder tree", CleanGroup);

}  // namespace
}  // namespace Toolframe
