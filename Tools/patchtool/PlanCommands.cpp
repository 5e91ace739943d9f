// patchtool plan --install-path DIR --archive QPK... [--cmd NAME] [--lists-only]
//   reads the list files of the patch archives (in the order given, each
//   --archive or the names after it) into one plan; unless --lists-only it
//   then reads the command file NAME (default patch.cmd) of every archive
//   that holds one, places the plan in the product's archives and marks the
//   hard-disk files the backup holds, as the script writer does. Prints
//   locales=, backup-flags=, one "record" line per record in map order, one
//   "hd" line per hard-disk entry, then code= and message=.
// patchtool backup ARCHIVE CODE
//   the files of a backup archive as read for CODE (name= size=), code=.
// patchtool blank-fonts ARCHIVE
//   blanks the five font files in place: blanked= (fonts done) and ok=.
// Exit 1 when the result is a failure (code above 2).
#include <cstdio>
#include <deque>
#include <string>

#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/ArchivePlan.h"
#include "Patch/BackupContents.h"
#include "Patch/FontBlanking.h"
#include "Patch/ListFiles.h"
#include "Patch/PatchSettings.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "ToolFrame.h"
#include "Version/ProductTables.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
using Corvalde::STL::String;

constexpr const char* kPlanUsage = "plan --install-path DIR --archive QPK... [--cmd NAME] [--lists-only]";

std::string Text(const String& value) { return std::string(value.data(), value.size()); }

int PrintResult(const Installer::InstallerResult& result)
{
    std::printf("code=%d\nmessage=%s\n", result.code, Text(result.message).c_str());
    return Installer::IsFailure(result) ? kFailed : kOk;
}

std::string Flags(const Installer::PatchFileRecord& record)
{
    const std::pair<uint8_t, const char*> named[] = {
        {record.placed, "placed"},         {record.optional, "optional"},
        {record.carried, "carried"},       {record.deleted, "delete"},
        {record.revert, "revert"},         {record.hardDisk, "hard-disk"},
        {record.noBackup, "no-backup"},    {record.uninstaller, "uninstaller"},
        {record.runOnce, "run-once"},      {record.alternativeSource, "alternative-source"}};
    std::string flags;
    for (const auto& [set, name] : named)
        if (set != 0) flags += (flags.empty() ? "" : ",") + std::string(name);
    return flags.empty() ? "-" : flags;
}

void PrintPlan(const std::string& locales, const std::string& backupFlags, const Installer::PatchFileMap& files,
               const Installer::HardDiskFileMap& hardDisk)
{
    std::printf("locales=%s\nbackup-flags=%s\n", locales.c_str(), backupFlags.c_str());
    const Installer::PatchPlanState& state = Installer::GetPatchPlanState();
    for (const auto& [key, record] : files) {
        const String* archive = state.pool.Text(record.archive);
        std::printf("record key=%s code=%s sub=%s target=%s alt=%s patch=%s archive=%s size=%u flags=%s slot=%d\n",
                    Text(key).c_str(), record.code.data(), Text(record.subFolder).c_str(),
                    Text(record.target).c_str(), Text(record.alternativeTarget).c_str(),
                    Text(record.patchFile).c_str(), archive != nullptr ? Text(*archive).c_str() : "-",
                    record.size, Flags(record).c_str(), record.listArchive);
    }
    for (const auto& [key, entry] : hardDisk)
        std::printf("hd key=%s code=%s in-backup=%u size=%u\n", Text(key).c_str(), entry.code.data(),
                    entry.inBackup, entry.backupSize);
}

// "--archive A --archive B" and "--archive A B" both give A, B.
bool SplitArchives(const Arguments& args, Arguments& rest, std::vector<std::string>& archives)
{
    bool taking = false;
    for (const std::string& word : args) {
        if (word == "--archive") {
            taking = true;
        } else if (taking && word.rfind("--", 0) != 0) {
            archives.push_back(word);
        } else {
            taking = false;
            rest.push_back(word);
        }
    }
    return !archives.empty();
}

int PlanGroup(const Arguments& args)
{
    Arguments rest;
    std::vector<std::string> paths;
    if (!SplitArchives(args, rest, paths)) return Usage("%s", kPlanUsage);
    Options options(rest, 0, {"--install-path", "--cmd"}, {"--lists-only"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--install-path"))
        return Usage("%s", kPlanUsage);
    const String folder = Installer::InstallFolderForm(AbsolutePath(options.Get("--install-path")).c_str());
    Corvalde::Version::SetProductBInstallPath(Installer::ToPosixPath(folder).c_str());

    // The writer's patch archives, open for the whole run.
    std::deque<Installer::QPKArchive> archives;
    Installer::InstallerResult kept;
    for (const std::string& path : paths) {
        Installer::InstallerResult opened = archives.emplace_back().Open(AbsolutePath(path).c_str(), 0, 0);
        if (Installer::IsFailure(opened)) return PrintResult(opened);
    }
    Installer::PatchSettings settings = Installer::MakeInitialPatchSettings();
    const bool listsOnly = options.Has("--lists-only");
    const std::string command = options.Get("--cmd", "patch.cmd");
    if (!listsOnly) {
        for (const Installer::QPKArchive& archive : archives) {
            Installer::QPKFile probe;
            if (probe.LocateInArchive(command.c_str(), {}, archive.GetHandle()).code > Installer::kResultWarning)
                continue;
            Installer::FoldResult(kept, Installer::PatchList::ParsePatchCmd(folder.c_str(), archive.GetHandle(),
                                                                            settings, command.c_str()));
            if (Installer::IsFailure(kept)) return PrintResult(kept);
        }
    }

    Installer::PatchFileMap files;
    Installer::HardDiskFileMap hardDisk;
    Installer::UninstallerFileSet uninstaller;
    const int32_t campaigns = Installer::CountInstalledCampaigns(folder.c_str());
    for (std::size_t slot = 0; slot < archives.size() && !Installer::IsFailure(kept); ++slot)
        Installer::FoldResult(kept, Installer::PatchList::ReadPatchListFiles(
                                        campaigns, files, hardDisk, uninstaller, archives[slot].GetHandle(),
                                        static_cast<int32_t>(slot)));

    std::string locales;
    std::string backupFlags;
    if (!listsOnly && !Installer::IsFailure(kept)) {
        Installer::FoldResult(kept, Installer::PatchList::PlanArchivePatching(folder.c_str(), files, settings));
        Installer::LocaleTable table{};
        Installer::PatchList::GetPatchedParts(table, folder.c_str(), files);
        for (const Installer::LocaleCode& code : table) {
            if (code[0] == '\0') break;
            locales += (locales.empty() ? "" : ",") + std::string(code.data());
            if (std::string(code.data()) != "base" || Installer::GetPatchPlanState().ignoreBackupArchives) continue;
            uint8_t flag = 0;
            const String backup =
                folder + Installer::ToInstallerPath(Installer::GetBackupArchivePath("base", "", settings.patchType));
            Installer::PatchList::MarkBackupFiles(folder, backup, "base", flag, hardDisk);
            backupFlags += (backupFlags.empty() ? "" : ",") + std::to_string(flag);
        }
        Installer::PatchList::FreePatchedParts();
    }
    PrintPlan(locales, backupFlags, files, hardDisk);
    return PrintResult(kept);
}

int BackupGroup(const Arguments& args)
{
    if (args.size() != 2) return Usage("backup ARCHIVE CODE");
    const Installer::InstallerResult result = Installer::PatchList::ReadBackupArchiveContents(
        String(AbsolutePath(args[0]).c_str()), String(args[1].c_str()));
    const auto& contents = Installer::GetPatchPlanState().backupContents;
    const auto list = contents.find(args[1]);
    if (list != contents.end())
        for (const auto& [name, size] : list->second) std::printf("name=%s size=%u\n", name.c_str(), size);
    return PrintResult(result);
}

int BlankFontsGroup(const Arguments& args)
{
    if (args.size() != 1) return Usage("blank-fonts ARCHIVE");
    int32_t blanked = 0;
    const bool ok = Installer::PatchList::BlankFontFiles(AbsolutePath(args[0]).c_str(), &blanked);
    std::printf("blanked=%d\nok=%d\n", blanked, ok ? 1 : 0);
    return ok ? kOk : kFailed;
}

TOOL_GROUP("plan", "the patch plan of patch archives (plan --install-path DIR --archive QPK... [--cmd NAME] "
                   "[--lists-only])",
           PlanGroup);
TOOL_GROUP("backup", "the files of a backup archive (backup ARCHIVE CODE)", BackupGroup);
TOOL_GROUP("blank-fonts", "blank the five font files of an archive in place (blank-fonts ARCHIVE)",
           BlankFontsGroup);

}  // namespace
}  // namespace Toolframe
