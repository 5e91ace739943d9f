/*
 * These tests cover the planning that comes before a patch is applied: matching plan records to
 * open archives, opening the product's archives for a locale, blanking font files and marking what
 * a backup holds. Archives are real files in a temporary folder. Two kinds of shared state tie the
 * steps together: the process-wide list of open archives, which carries a name index as each
 * archive's user value, and the installer state with its name pool and archive list. The tests
 * therefore also check that a plan leaves no archive open.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Engine/InstallerOptions.h"
#include "Engine/QPKArchive.h"
#include "Patch/ArchivePlan.h"
#include "Patch/BackupContents.h"
#include "Patch/FontBlanking.h"
#include "Patch/PlanLookups.h"
#include "PatchPlanTestSupport.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {
namespace {

using Testing::ArchiveContents;
using Testing::S;
namespace fs = std::filesystem;

// Raw bytes, for telling whether an archive was touched at all. A file that does not open gives an
// empty string.
std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Walks the library's list from null until null comes back. Counts taken before and after a plan
// must agree, whether it failed or not.
std::size_t OpenArchiveCount()
{
    std::size_t count = 0;
    for (ArchiveHandle a = QFileGetNextArchive(nullptr); a != nullptr; a = QFileGetNextArchive(a)) ++count;
    return count;
}

class PatchPlanArchives : public Testing::PatchPlanTest {
protected:
    // A product list of one base archive, as if Components.txt had named it.
    void OneArchiveList(bool required, bool fontFix)
    {
        ArchiveListEntry entry;
        entry.pathPattern = "Mods\\Core.VT2Mod\\Base.VT2Data";
        entry.required = required;
        entry.fontFix = fontFix;
        State().archiveList = {entry};
        // Marks the list as already known, so that planning works with this one entry.
        State().archiveListKnown = true;
    }
    std::string Folder() { return InstallerForm(Temp("VN")); }
};

TEST_F(PatchPlanArchives, TwoThousandArchiveNamesRoundTripThroughTheUserValue)
{
    Archive(Temp(), "one.qpk", {{"Data\\f.dat", "12345"}});
    std::vector<PatchFileRecord> placed;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "Mods\\Archive-" + std::to_string(i) + ".VT2Data";
        QPKArchive archive;
        ASSERT_FALSE(IsFailure(archive.Open((Temp() / "one.qpk").c_str(), 10000, 0)));
        // The archive carries an index into the pool and not the name itself. ResolvePlanEntries
        // takes that number from the archive in which it finds the file and stores it in the
        // record.
        ASSERT_TRUE(QFileSetArchiveUserValue(archive.GetHandle(), State().pool.IndexOf(name)));
        PatchFileMap files;
        PatchFileRecord record;
        record.code = MakeLocaleCode("base");
        record.target = "Data/f.dat";
        files.emplace("Data/f.dat", record);
        PatchList::ResolvePlanEntries("base", files, "", true);
        placed.push_back(files.begin()->second);
    }
    // Looked up once all 2000 names have been added, so the early indexes must still hold after
    // the pool has grown.
    for (int i = 0; i < 2000; ++i) {
        const STL::String* name = State().pool.Text(placed[static_cast<std::size_t>(i)].archive);
        ASSERT_NE(name, nullptr) << i;
        EXPECT_EQ(S(*name), "Mods\\Archive-" + std::to_string(i) + ".VT2Data");
        EXPECT_EQ(placed[static_cast<std::size_t>(i)].placed, 1);
        EXPECT_EQ(placed[static_cast<std::size_t>(i)].size, 5u);
    }
}

TEST_F(PatchPlanArchives, AnUntaggedArchivePlacesNothing)
{
    Archive(Temp(), "one.qpk", {{"Data\\f.dat", "12345"}});
    QPKArchive archive;
    ASSERT_FALSE(IsFailure(archive.Open((Temp() / "one.qpk").c_str(), 10000, 0)));
    PatchFileMap files;
    PatchFileRecord record;
    record.target = "Data/f.dat";
    files.emplace("Data/f.dat", record);
    // The file exists in the open archive, but no user value was set on it. The record stays
    // unplaced with archive 0, so a real name must not be given index 0.
    PatchList::ResolvePlanEntries("", files, "", true);
    EXPECT_EQ(files.begin()->second.placed, 0);
    EXPECT_EQ(files.begin()->second.archive, 0u);
}

TEST_F(PatchPlanArchives, AMissingRequiredArchiveStopsThePlanAndLeavesNothingOpen)
{
    // The folder is there and the archive is not, so the failure is about the file.
    fs::create_directories(Temp("VN/Mods/Core.VT2Mod"));
    OneArchiveList(true, false);
    PatchFileMap files;
    files.emplace("Data/a.txt", PatchFileRecord("base"));
    PatchSettings settings;
    const std::size_t before = OpenArchiveCount();
    const InstallerResult result = PatchList::PlanArchivesForLocale("base", Folder().c_str(), files, settings);
    EXPECT_EQ(result.code, 3);
    // The message has the archive's file name but not its folder; the next check looks for "Mods"
    // to prove that.
    EXPECT_NE(S(result.message).find("Base.VT2Data"), std::string::npos) << S(result.message);
    EXPECT_EQ(S(result.message).find("Mods"), std::string::npos) << S(result.message);
    EXPECT_EQ(OpenArchiveCount(), before);

    // The same call with the archive in place succeeds, and it too has to close what it opened.
    Archive(Temp(), "VN/Mods/Core.VT2Mod/Base.VT2Data", {{"Data\\a.txt", "a"}});
    EXPECT_EQ(PatchList::PlanArchivesForLocale("base", Folder().c_str(), files, settings).code, 0);
    EXPECT_EQ(OpenArchiveCount(), before);
}

TEST_F(PatchPlanArchives, FontsAreBlankedOnlyOnceThePatchIsAuthenticatedAndNeverNondestructive)
{
    ArchiveContents fonts;
    // All of the font files are needed, since an incomplete set is left alone, as the next test
    // shows.
    for (const char* font : PatchList::kFontFiles) fonts[font] = std::string(1000, 'F');
    Archive(Temp(), "VN/Mods/Core.VT2Mod/Base.VT2Data", fonts);
    const fs::path data = Temp("VN/Mods/Core.VT2Mod/Base.VT2Data");
    const std::string original = Contents(data);
    OneArchiveList(true, true);
    State().fixFonts = true;
    PatchSettings settings;
    settings.universal = true;
    PatchFileMap files;

    // The three calls differ in the verified flag and the option alone. They share one archive, so
    // the first two must leave it byte for byte for the last comparison to mean anything.
    State().patchArchivesVerified = false;
    EXPECT_EQ(PatchList::PlanArchivesForLocale("base", Folder().c_str(), files, settings).code, 0);
    EXPECT_EQ(Contents(data), original);

    State().patchArchivesVerified = true;
    SetOption(kOptionNondestructive, "1");
    EXPECT_EQ(PatchList::PlanArchivesForLocale("base", Folder().c_str(), files, settings).code, 0);
    EXPECT_EQ(Contents(data), original);

    SetOption(kOptionNondestructive, nullptr);
    EXPECT_EQ(PatchList::PlanArchivesForLocale("base", Folder().c_str(), files, settings).code, 0);
    const std::string blanked = Contents(data);
    // Blanking overwrites the data in place: the bytes change while the archive's length does not.
    EXPECT_EQ(blanked.size(), original.size());
    EXPECT_NE(blanked, original);
}

TEST_F(PatchPlanArchives, AMissingFontLeavesTheArchiveAsItWas)
{
    Archive(Temp(), "fonts.qpk", {{"Fonts\\KVBWJW.TTF", "x"}});
    const std::string original = Contents(Temp("fonts.qpk"));
    // Starts at -1, so the zero below must have been written by the call and is not left over.
    int32_t blanked = -1;
    // One font is present, but the set is incomplete, so even that one is not blanked.
    EXPECT_FALSE(PatchList::BlankFontFiles((Temp() / "fonts.qpk").c_str(), &blanked));
    EXPECT_EQ(blanked, 0);
    EXPECT_EQ(Contents(Temp("fonts.qpk")), original);
    EXPECT_FALSE(PatchList::BlankArchivedFile((Temp() / "missing.qpk").c_str(), "Fonts\\KVBWJW.TTF"));
    Archive(Temp(), "none.qpk", {{"Other", "x"}});
    const std::string none = Contents(Temp("none.qpk"));
    EXPECT_FALSE(PatchList::BlankFontFiles((Temp() / "none.qpk").c_str(), &blanked));
    EXPECT_EQ(blanked, 0);
    EXPECT_EQ(Contents(Temp("none.qpk")), none);
}

class PatchPlanBackup : public Testing::PatchPlanTest {};

TEST_F(PatchPlanBackup, BackupFilesMarkTheirEntryOrAddOneOfTheCode)
{
    Archive(Temp(), "Backup.QPK", {{"Support\\Tool.exe", "tool"}, {"Support\\New.dll", "library"}});
    HardDiskFileMap hardDisk;
    // Spelled with other case and with a slash. It must still match Support\Tool.exe in the
    // backup, which is why the map ends with two entries and not three.
    hardDisk.emplace("support/TOOL.exe", HardDiskFileEntry{0, MakeLocaleCode("base"), 0});
    uint8_t flag = 0;
    const STL::String path((Temp() / "Backup.QPK").c_str());
    EXPECT_EQ(PatchList::MarkBackupFiles("", path, "enUS", flag, hardDisk).code, 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(hardDisk.size(), 2u);
    const auto tool = hardDisk.find("Support/Tool.exe");
    EXPECT_EQ(std::string(tool->second.code.data()), "base");
    EXPECT_EQ(tool->second.inBackup + 0, 1);
    EXPECT_EQ(tool->second.backupSize, 4u);
    const auto added = hardDisk.find("Support/New.dll");
    // A new entry takes the code passed to the call, while the one already listed keeps its
    // "base". The sizes are those of the contents: 4 for "tool", 7 for "library".
    EXPECT_EQ(std::string(added->second.code.data()), "enUS");
    EXPECT_EQ(added->second.backupSize, 7u);

    // A backup that is gone is no failure and keeps the list of the last read.
    uint8_t again = 0;
    const STL::String gone((Temp() / "Gone.QPK").c_str());
    // Reading reports the missing archive as an error, while MarkBackupFiles below turns the same
    // situation into success, with the flag left at 0 and nothing added.
    EXPECT_NE(PatchList::ReadBackupArchiveContents(gone, STL::String("enUS")).code, 0);
    EXPECT_EQ(State().backupContents["enUS"].size(), 2u);
    HardDiskFileMap none;
    EXPECT_EQ(PatchList::MarkBackupFiles("", gone, "deDE", again, none).code, 0);
    EXPECT_EQ(again, 0);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace Corvalde::Installer
