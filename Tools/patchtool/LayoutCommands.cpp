// patchtool layout patch-archive-path --base 0|1 --index N --locale L --build B --type T
// patchtool layout backup-path|backup-path-range --code C --type T
// patchtool layout component-path --code C
// patchtool layout partial-name N
// patchtool layout expand PATTERN LOCALE NUMBER      (prints the expansion alone)
// patchtool layout kinds --type T                    (one line per kind)
// patchtool layout list-files                        (index= name= per entry)
// patchtool languages --install-path DIR             (locales=, code=, message=)
// patchtool campaigns --install-path DIR             (count=)
// patchtool locale --patch-locale L [--install-path DIR]
//   installed= match=; exit 1 unless they match. The product's folder is
//   DIR, else the one FindInstalledProduct finds.
// patchtool archives --install-path DIR --build N --type T
//   source=components|built-in count=, then one line per entry.
// patchtool pool intern TEXT...                      (index= text= per text, then size=)
#include <cstdio>
#include <string>

#include "Engine/StringUtilities.h"
#include "Patch/InstalledProduct.h"
#include "Patch/PatchPlanState.h"
#include "Patch/ProductArchiveList.h"
#include "Patch/ProductLayout.h"
#include "ToolFrame.h"
#include "Version/ProductTables.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

// Reads an option as 64 bits and narrows it only after the range check, so 2147483648 is refused
// rather than wrapping to a negative number. On failure out keeps its old value, and callers
// answer with their usage text.
bool GetInt32(const Options& options, const char* name, int32_t& out, int64_t fallback)
{
    int64_t value = 0;
    if (!options.GetInt(name, value, fallback) || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// Prints what the product layout functions return for one command word. Each branch tests the
// command name together with its count of positional words, so a known command with too many or
// too few words falls through to the usage message at the end.
int LayoutGroup(const Arguments& args)
{
    const char* usage = "layout patch-archive-path|backup-path|backup-path-range|component-path|partial-name|"
                        "expand|kinds|list-files ARGS";
    if (args.empty()) return Usage("%s", usage);
    // Parsing starts at index 1 because args[0] is the command word. One option set serves every
    // command, and the numbers are converted before the command is looked at, so a malformed
    // --type is refused even for list-files, which has no use for it.
    Options options(args, 1, {"--base", "--index", "--locale", "--build", "--type", "--code"});
    int32_t base = 0;
    int32_t index = 0;
    int32_t type = 0;
    if (!options.ok() || !GetInt32(options, "--base", base, 0) || !GetInt32(options, "--index", index, 0) ||
        !GetInt32(options, "--type", type, 0))
        return Usage("%s", usage);
    const std::string& command = args[0];
    const Arguments& words = options.positional();
    // Kept as text, unlike --type, so leading zeros reach the library as typed.
    const std::string code = options.Get("--code");
    if (command == "patch-archive-path" && words.empty()) {
        // Any non-zero --base selects the base form, so 2 acts like 1. The strings behind the
        // c_str() pointers live until this statement ends, which covers the call.
        const Corvalde::STL::String& path = Installer::GetPatchArchivePath(
            base != 0, index, options.Get("--locale").c_str(), options.Get("--build").c_str(), type);
        std::printf("path=%s\n", path.c_str());
    } else if ((command == "backup-path" || command == "backup-path-range") && words.empty()) {
        // Only the chosen one of the two lookups runs; both take the same arguments, so the
        // commands differ in nothing but the function called.
        const Corvalde::STL::String path = command == "backup-path"
                                                ? Installer::GetBackupArchivePath(code.c_str(), "", type)
                                                : Installer::GetBackupArchivePathForRange(code.c_str(), "", type);
        std::printf("path=%s\n", path.c_str());
    } else if (command == "component-path" && words.empty()) {
        std::printf("path=%s\n", Installer::GetComponentArchivePath(code.c_str()).c_str());
    } else if (command == "partial-name" && words.size() == 1) {
        // The number is a positional word here, not an option, so GetInt32 can't read it and its
        // range check is repeated before the cast.
        int64_t number = 0;
        if (!ParseInt(words[0], number) || number < INT32_MIN || number > INT32_MAX) return Usage("%s", usage);
        std::printf("name=%s\n", Installer::GetPartialArchiveName(static_cast<int32_t>(number)).c_str());
    } else if (command == "expand" && words.size() == 3) {
        // The third word goes through as text without a number check, so whatever was typed,
        // padding included, ends up in the expansion.
        const Corvalde::STL::String name =
            Installer::ExpandArchiveNamePattern(words[0].c_str(), words[1].c_str(), words[2].c_str());
        std::printf("%s\n", name.c_str());
    } else if (command == "kinds" && words.empty()) {
        // The count takes no type, so this loop relies on the table of every type having the same
        // number of rows. The row index is printed as the kind.
        const Installer::PatchArchiveKind* kinds = Installer::GetPatchArchiveKinds(type);
        for (int32_t i = 0; i < Installer::GetPatchArchiveKindCount(); ++i) {
            const Installer::PatchArchiveKind& kind = kinds[i];
            std::printf("kind=%d pattern=%s numbered=%s lowest=%d highest=%d wildcard=%d reserved=%d online=%d\n", i,
                        kind.pathPattern, kind.numberedPattern, kind.lowestGeneration, kind.highestGeneration,
                        kind.wildcard ? 1 : 0, kind.reserved ? 1 : 0, kind.onlineService ? 1 : 0);
        }
    } else if (command == "list-files" && words.empty()) {
        for (int32_t i = 0; i < Installer::GetListFileCount(); ++i)
            std::printf("index=%d name=%s\n", i, Installer::GetListFileName(i));
    } else {
        // Reached for an unknown command and also for a known one with the wrong number of words.
        return Usage("%s", usage);
    }
    return kOk;
}

// Lists the locale codes the check put in the table, then its result. The codes are printed even
// when the check fails, so whatever was gathered before the failure stays visible.
int LanguagesGroup(const Arguments& args)
{
    Options options(args, 0, {"--install-path"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--install-path"))
        return Usage("languages --install-path DIR");
    // Zeroed because the loop below takes the first empty code as the end of the list; entries the
    // check doesn't fill must read as empty.
    Installer::LocaleTable table{};
    const Installer::InstallerResult result =
        Installer::CheckInstalledLanguages(AbsolutePath(options.Get("--install-path")).c_str(), table);
    std::string locales;
    for (const Installer::LocaleCode& code : table) {
        if (code[0] == '\0') break;
        if (!locales.empty()) locales += ',';
        // Appends up to the code's terminating zero. Entries enUS and deDE followed by an empty
        // one give locales=enUS,deDE.
        locales += code.data();
    }
    std::printf("locales=%s\ncode=%d\nmessage=%s\n", locales.c_str(), result.code, result.message.c_str());
    return Installer::IsFailure(result) ? kFailed : kOk;
}

// A count of zero is still a successful run; only bad arguments change the exit status.
int CampaignsGroup(const Arguments& args)
{
    Options options(args, 0, {"--install-path"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--install-path"))
        return Usage("campaigns --install-path DIR");
    std::printf("count=%d\n",
                Installer::CountInstalledCampaigns(AbsolutePath(options.Get("--install-path")).c_str()));
    return kOk;
}

// Settles the product folder first, then hands it to the component locators, then reads the
// locale. The order matters because the locale is read through those locators.
int LocaleGroup(const Arguments& args)
{
    Options options(args, 0, {"--patch-locale", "--install-path"});
    if (!options.ok() || !options.positional().empty()) return Usage("locale --patch-locale L [--install-path DIR]");
    // As start-up does before it compares locales: the product's folder is
    // the one found, else the locators look below the installer's folder.
    Corvalde::STL::String folder = options.Get("--install-path").c_str();
    Corvalde::STL::String uninstall;
    // The search runs only when no folder was given. Its result is converted to a POSIX path only
    // on success; the uninstall location is required by the call but not used here.
    if (folder.empty() && !Installer::IsFailure(Installer::PatchList::FindInstalledProduct(folder, uninstall)))
        folder = Installer::ToPosixPath(folder);
    // With no folder at all the locators keep their current place instead of being pointed at an
    // empty path.
    if (!folder.empty()) Corvalde::Version::SetProductBInstallPath(AbsolutePath(folder.c_str()));
    Corvalde::STL::String installed;
    const bool match = Installer::ReadProductLocale(options.Get("--patch-locale").c_str(), installed);
    // Printed before the status is returned, so a mismatch still shows which locale was read.
    std::printf("installed=%s match=%d\n", installed.c_str(), match ? 1 : 0);
    return match ? kOk : kFailed;
}

// Only --install-path is compulsory; a missing --build or --type is passed on as 0.
int ArchivesGroup(const Arguments& args)
{
    const char* usage = "archives --install-path DIR --build N --type T";
    Options options(args, 0, {"--install-path", "--build", "--type"});
    int32_t build = 0;
    int32_t type = 0;
    if (!options.ok() || !options.positional().empty() || !options.Has("--install-path") ||
        !GetInt32(options, "--build", build, 0) || !GetInt32(options, "--type", type, 0))
        return Usage("%s", usage);
    const Installer::ArchiveList& list = Installer::GetProductArchiveList(
        Installer::InstallFolderForm(AbsolutePath(options.Get("--install-path")).c_str()).c_str(), build, type);
    // The source flag is read from the shared plan state after the list has been fetched, so that
    // it describes this list and not an earlier state.
    std::printf("source=%s count=%zu\n",
                Installer::GetPatchPlanState().archiveListFromComponents ? "components" : "built-in", list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Installer::ArchiveListEntry& entry = list[i];
        std::printf("index=%zu path=%s required=%d lowest=%d highest=%d wildcard=%d font-fix=%d online=%d\n", i,
                    entry.pathPattern.c_str(), entry.required ? 1 : 0, entry.lowestGeneration,
                    entry.highestGeneration, entry.wildcard ? 1 : 0, entry.fontFix ? 1 : 0,
                    entry.onlineService ? 1 : 0);
    }
    return kOk;
}

// Puts each text into the plan state's pool in argument order. One line is printed per argument,
// so for "a b a" the repeated index= values and the final size= show whether equal texts share an
// entry.
int PoolGroup(const Arguments& args)
{
    // The size test comes first, so args[0] is read only when it exists, and at least one text is
    // guaranteed.
    if (args.size() < 2 || args[0] != "intern") return Usage("pool intern TEXT...");
    Installer::StringPool& pool = Installer::GetPatchPlanState().pool;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const uint32_t number = pool.IndexOf(args[i]);
        // The text is fetched back from the pool by its number instead of echoing the argument, so
        // the line shows the round trip.
        std::printf("index=%u text=%s\n", number, pool.Text(number)->c_str());
    }
    std::printf("size=%zu\n", pool.Size());
    return kOk;
}

// The descriptions repeat the usage strings inside the functions; a changed option or command has
// to be updated in both.
TOOL_GROUP("layout", "product B's archive names (layout patch-archive-path|backup-path|backup-path-range|"
                     "component-path|partial-name|expand|kinds|list-files ARGS)",
           LayoutGroup);
TOOL_GROUP("languages", "the installed languages (languages --install-path DIR)", LanguagesGroup);
TOOL_GROUP("campaigns", "the installed campaign count (campaigns --install-path DIR)", CampaignsGroup);
TOOL_GROUP("locale", "the installed locale against a patch's (locale --patch-locale L [--install-path DIR])",
           LocaleGroup);
TOOL_GROUP("archives", "the product archive list (archives --install-path DIR --build N --type T)", ArchivesGroup);
TOOL_GROUP("pool", "the planner's string pool (pool intern TEXT...)", PoolGroup);

}  // namespace
}  // namespace Toolframe
