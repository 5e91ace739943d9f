// patchtool plan --install-path DIR --archive QPK... [--cmd NAME] [--lists-only]
//   reads the list files of the patch archives (in the order given, each
//   --archive or the names after it) into one plan; unless --lists-only it
//   then reads the command file NAME (default patch.cmd) of every archive
//   that holds one, places the plan in the product's archives and marks the
//   hard-disk files the backup holds, as the script writer does. Prints
//   locales=, backup-flags=, one "record" line per record in map order, one
//   "hd" line per hard-disk entry, then code= and message=.
// patchtool section KIND --out FILE [plan options] [--public-key-hex M E]
//                   [--uninstall-location DIR]
//   builds the plan as plan does, runs the script writers before KIND
//   (header, removal, leftover, open-archives, notes, disk, backup, post,
//   footer) into a scratch script and KIND's writer into FILE; the product
//   folder (default: the first archive's folder) is both the install and
//   the target folder. Prints code= and message= of KIND's writer.
// patchtool backup ARCHIVE CODE
//   the files of a backup archive as read for CODE (name= size=), code=.
// patchtool blank-fonts ARCHIVE
//   blanks the five font files in place: blanked= (fonts done) and ok=.
// Exit 1 when the result is a failure (code above 2).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <deque>
#include <filesystem>
#include <string>

#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/LineWriter.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/ArchivePlan.h"
#include "Patch/BackupContents.h"
#include "Patch/BackupRebuildSection.h"
#include "Patch/DiskPatchingSection.h"
#include "Patch/FontBlanking.h"
#include "Patch/ListFiles.h"
#include "Patch/PatchSettings.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "Patch/RemovalSections.h"
#include "Patch/ScriptSections.h"
#include "ToolFrame.h"
#include "Version/ProductTables.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
using Corvalde::STL::String;
namespace fs = std::filesystem;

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

// The plan as the script writer builds it before the first line: the patch
// archives stay open for the sections that read them.
struct BuiltPlan {
    String folder;
    std::deque<Installer::QPKArchive> archives;
    Installer::PatchSettings settings;
    Installer::PatchFileMap files;
    Installer::HardDiskFileMap hardDisk;
    Installer::UninstallerFileSet uninstaller;
    Installer::LocaleTable locales{};
    Installer::BackupFlags backupFlags{};
    Installer::InstallerResult kept;
    std::string localeText;
    std::string backupFlagText;
};

// False when an archive does not open (plan.kept then says why).
bool BuildPlan(const Options& options, const std::vector<std::string>& paths, BuiltPlan& plan)
{
    // Without --install-path the first archive's folder is the product's.
    std::string installPath = options.Get("--install-path");
    if (installPath.empty()) installPath = fs::path(AbsolutePath(paths.front())).parent_path().string();
    plan.folder = Installer::InstallFolderForm(AbsolutePath(installPath).c_str());
    Corvalde::Version::SetProductBInstallPath(Installer::ToPosixPath(plan.folder).c_str());
    for (const std::string& path : paths) {
        Installer::InstallerResult opened = plan.archives.emplace_back().Open(AbsolutePath(path).c_str(), 0, 0);
        if (Installer::IsFailure(opened)) {
            plan.kept = opened;
            return false;
        }
    }
    plan.settings = Installer::MakeInitialPatchSettings();
    const bool listsOnly = options.Has("--lists-only");
    const std::string command = options.Get("--cmd", "patch.cmd");
    Installer::InstallerResult& kept = plan.kept;
    if (!listsOnly) {
        for (const Installer::QPKArchive& archive : plan.archives) {
            Installer::QPKFile probe;
            if (probe.LocateInArchive(command.c_str(), {}, archive.GetHandle()).code > Installer::kResultWarning)
                continue;
            Installer::FoldResult(kept, Installer::PatchList::ParsePatchCmd(plan.folder.c_str(), archive.GetHandle(),
                                                                            plan.settings, command.c_str()));
            if (Installer::IsFailure(kept)) return true;
        }
    }

    const int32_t campaigns = Installer::CountInstalledCampaigns(plan.folder.c_str());
    for (std::size_t slot = 0; slot < plan.archives.size() && !Installer::IsFailure(kept); ++slot)
        Installer::FoldResult(kept, Installer::PatchList::ReadPatchListFiles(
                                        campaigns, plan.files, plan.hardDisk, plan.uninstaller,
                                        plan.archives[slot].GetHandle(), static_cast<int32_t>(slot)));

    if (!listsOnly && !Installer::IsFailure(kept)) {
        Installer::FoldResult(kept,
                              Installer::PatchList::PlanArchivePatching(plan.folder.c_str(), plan.files, plan.settings));
        Installer::PatchList::GetPatchedParts(plan.locales, plan.folder.c_str(), plan.files);
        for (std::size_t i = 0; i < plan.locales.size(); ++i) {
            const Installer::LocaleCode& code = plan.locales[i];
            if (code[0] == '\0') break;
            plan.localeText += (plan.localeText.empty() ? "" : ",") + std::string(code.data());
            if (std::string(code.data()) != "base" || Installer::GetPatchPlanState().ignoreBackupArchives) continue;
            const String backup = plan.folder + Installer::ToInstallerPath(Installer::GetBackupArchivePath(
                                                    "base", "", plan.settings.patchType));
            Installer::PatchList::MarkBackupFiles(plan.folder, backup, "base", plan.backupFlags[i], plan.hardDisk);
            plan.backupFlagText +=
                (plan.backupFlagText.empty() ? "" : ",") + std::to_string(plan.backupFlags[i]);
        }
        Installer::PatchList::FreePatchedParts();
    }
    return true;
}

int PlanGroup(const Arguments& args)
{
    Arguments rest;
    std::vector<std::string> paths;
    if (!SplitArchives(args, rest, paths)) return Usage("%s", kPlanUsage);
    Options options(rest, 0, {"--install-path", "--cmd"}, {"--lists-only"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--install-path"))
        return Usage("%s", kPlanUsage);
    BuiltPlan plan;
    if (!BuildPlan(options, paths, plan)) return PrintResult(plan.kept);
    PrintPlan(plan.localeText, plan.backupFlagText, plan.files, plan.hardDisk);
    return PrintResult(plan.kept);
}

constexpr const char* kSectionUsage =
    "section KIND --out FILE --archive QPK... [--install-path DIR] [--cmd NAME] [--public-key-hex M E] "
    "[--uninstall-location DIR]";
// The writers in the script's order; "section KIND" runs those before KIND
// into a scratch script and KIND's into FILE.
constexpr const char* kSectionKinds[] = {"header", "removal", "leftover", "open-archives", "notes",
                                         "disk",   "backup",  "post",     "footer"};

// Takes "--public-key-hex M E" out of args; false when it is incomplete.
bool TakePublicKey(Arguments& args, std::string& modulus, std::string& exponent)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--public-key-hex") continue;
        if (i + 2 >= args.size()) return false;
        modulus = args[i + 1];
        exponent = args[i + 2];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 3));
        return true;
    }
    return true;
}

struct SectionState {
    int32_t openArchives = 0;
    Installer::DiskPatchNoteList notes;
    Installer::BackupCopyMaps copyMaps;
    Installer::PendingRepackQueue first;
    Installer::PendingRepackQueue second;
    Installer::PendingRepackQueue third;
};

Installer::InstallerResult RunSection(std::size_t kind, Installer::LineWriter& writer, BuiltPlan& plan,
                                      SectionState& state)
{
    namespace PL = Installer::PatchList;
    switch (kind) {
    case 1: return PL::WriteHardDiskRemovalSection(writer, plan.settings, plan.folder);
    case 2: return PL::WriteLeftoverCleanupSection(writer, plan.folder, plan.locales);
    case 3: {
        Installer::PatchArchiveList list;
        for (const Installer::QPKArchive& archive : plan.archives) list.push_back(archive.GetHandle());
        return PL::WritePatchArchivesSection(writer, list, state.openArchives);
    }
    case 4: return PL::WritePatchNotesSection(writer, plan.folder, state.notes);
    case 5:
        return PL::WriteDiskPatchingSection(writer, plan.folder, plan.locales, plan.folder, plan.backupFlags,
                                            plan.files, plan.hardDisk, state.notes, state.copyMaps, state.first,
                                            state.second, state.third, plan.settings);
    case 6:
        return PL::WriteBackupRebuildSection(writer, plan.locales, plan.folder, plan.settings, plan.backupFlags,
                                             state.copyMaps, state.first, state.second, state.third);
    case 7: return PL::WritePostPatchSection(writer, plan.settings);
    case 8: return PL::WriteClosingSection(writer, state.openArchives);
    default: return PL::WriteSetupSection(writer, plan.settings);
    }
}

int SectionGroup(const Arguments& given)
{
    Arguments args = given;
    std::string modulus;
    std::string exponent;
    if (!TakePublicKey(args, modulus, exponent)) return Usage("%s", kSectionUsage);
    Arguments rest;
    std::vector<std::string> paths;
    if (!SplitArchives(args, rest, paths)) return Usage("%s", kSectionUsage);
    Options options(rest, 0, {"--install-path", "--cmd", "--out", "--uninstall-location"}, {"--lists-only"});
    if (!options.ok() || options.positional().size() != 1 || !options.Has("--out"))
        return Usage("%s", kSectionUsage);
    const std::size_t kind = static_cast<std::size_t>(
        std::find(std::begin(kSectionKinds), std::end(kSectionKinds), options.positional()[0]) -
        std::begin(kSectionKinds));
    if (kind == std::size(kSectionKinds)) return Usage("%s", kSectionUsage);

    Installer::PatchPlanState& state = Installer::GetPatchPlanState();
    if (!modulus.empty()) state.publicKey = String((modulus + "/" + exponent + "/ARCHIVE").c_str());
    if (options.Has("--uninstall-location"))
        state.uninstallLocation =
            Installer::InstallFolderForm(AbsolutePath(options.Get("--uninstall-location")).c_str());
    BuiltPlan plan;
    if (!BuildPlan(options, paths, plan) || Installer::IsFailure(plan.kept)) return PrintResult(plan.kept);

    const std::string out = AbsolutePath(options.Get("--out"));
    SectionState sections;
    Installer::InstallerResult result;
    {
        // The sections before KIND write into a scratch script in the
        // temporary data folder; their text is dropped.
        Installer::LineWriter scratch;
        for (std::size_t k = 0; k < kind; ++k) RunSection(k, scratch, plan, sections);
        const String scratchPath = scratch.GetName();
        const bool made = scratch.IsOpen();
        scratch.Close();
        if (made) Corvalde::File::Delete(scratchPath.c_str());
    }
    Installer::LineWriter writer;
    if (kind == 0) {
        result = Installer::PatchList::WriteSetupSectionAt(writer, plan.settings, out.c_str());
    } else {
        result = writer.Create(out.c_str());
        if (!Installer::IsFailure(result)) Installer::FoldResult(result, RunSection(kind, writer, plan, sections));
    }
    if (writer.IsOpen()) {
        const Installer::InstallerResult closed = writer.Close();
        if (Installer::IsFailure(closed)) Installer::FoldResult(result, closed);
    }
    Installer::DeleteTempDataFolder();
    return PrintResult(result);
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
TOOL_GROUP("section", "one section of a patch's install script (section KIND --out FILE [plan options] "
                      "[--public-key-hex M E] [--uninstall-location DIR])",
           SectionGroup);
TOOL_GROUP("backup", "the files of a backup archive (backup ARCHIVE CODE)", BackupGroup);
TOOL_GROUP("blank-fonts", "blank the five font files of an archive in place (blank-fonts ARCHIVE)",
           BlankFontsGroup);

}  // namespace
}  // namespace Toolframe
