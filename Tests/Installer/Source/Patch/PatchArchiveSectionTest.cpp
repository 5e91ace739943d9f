/*
 * Feeds hand-made file records to the writer of the patch archive section and compares the
 * resulting script line by line. Add fills the map, Run writes the section to a temporary file and
 * reads it back, and the tests then look at the lines and at the records left over, because the
 * section takes what it writes out of the map. Settings, locale table and map belong to the
 * fixture, so a test that runs the section twice has to refill the map in between.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Patch/PatchArchiveSection.h"
#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchArchiveSection : public Testing::PatchPlanTest {
protected:
    void SetUp() override
    {
        PatchPlanTest::SetUp();
        // This number becomes the folder in the container path, Versions\Base16755.
        settings_.destBaseBuildNumber = "16755";
        install_ = InstallerForm(Temp("VN"));
        // The table decides which slots are written: a record coded "base" or "enUS" has one, a
        // "deDE" record does not.
        table_[0] = MakeLocaleCode("base");
        table_[1] = MakeLocaleCode("enUS");
    }

    PatchFileRecord& Add(const char* key, const char* code, const char* archive = nullptr)
    {
        // The key also serves as target and, behind "P/", as patch file, so a test changes just
        // the field it is about through the returned reference. The size of 4 shows up in the
        // script as "4?".
        PatchFileRecord record(code);
        record.deleted = 0;
        record.patchFile = STL::String("P/") + key;
        record.target = key;
        record.size = 4;
        if (archive != nullptr) record.archive = State().pool.IndexOf(archive);
        return files_.emplace(STL::String(key), record)->second;
    }

    // The section's lines; progress lines are counted and left out, their
    // text being the localisation's.
    std::vector<std::string> Run(InstallerResult* result = nullptr)
    {
        const fs::path path = Temp("s.txt");
        EXPECT_FALSE(IsFailure(writer_.Create(path.c_str())));
        const InstallerResult written =
            PatchList::WritePatchArchiveSection(writer_, install_, table_, settings_, files_);
        // A caller that passes no result expects success, so a nonzero code fails the test here.
        if (result != nullptr) *result = written;
        else EXPECT_EQ(written.code, 0) << S(written.message);
        // The file must be closed before it is read back, so that all the text has reached it.
        EXPECT_FALSE(IsFailure(writer_.Close()));
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        // Reset per run, so the count describes the latest section only.
        progress_ = 0;
        for (std::string line; std::getline(in, line);) {
            // The file is opened in binary mode and getline cuts at the line feed, so a carriage
            // return before it would stay on the line and spoil the comparison.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find("<progress message=") != std::string::npos) ++progress_;
            else lines.push_back(line);
        }
        return lines;
    }

    static std::vector<std::string> Header()
    {
        // These four lines come first in every section. A slot adds a blank line and three comment
        // lines, which puts its repack_into at index 8 and the first line inside it at index 9.
        return {"", "    <!-- ======================================================================== -->",
                "    <!-- Update patch.QPK archives -->",
                "    <!-- ======================================================================== -->"};
    }
    static std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    PatchSettings settings_;
    STL::String install_;
    LocaleTable table_{};
    PatchFileMap files_;
    LineWriter writer_;
    int progress_ = 0;
};

TEST_F(PatchArchiveSection, HardDiskRecordsAloneGiveTheHeadingOnly)
{
    // A hard-disk record opens no slot even though its code has one, and it stays in the map.
    Add("a.txt", "base").hardDisk = 1;
    EXPECT_EQ(Run(), Header());
    EXPECT_EQ(files_.size(), 1u);
}

// Every kind of line of one slot, in the section's order, and every written
// record gone from the map.
TEST_F(PatchArchiveSection, ASlotWritesMarkersCarriedFilesCopyPatchesAndArchiveGroups)
{
    Add("gone.dat", "base").deleted = 1;
    // The carried files name B, A, B. The script opens B first, although A sorts before it, and
    // c3.dat joins the group of c1.dat instead of opening B a second time.
    Add("c1.dat", "base", "Old\\B.qpk").carried = 1;
    Add("c2.dat", "base", "Old\\A.qpk").carried = 1;
    Add("c3.dat", "base", "Old\\B.qpk").carried = 1;
    // Without an archive there is no old data to patch, so the record becomes a copypatch line.
    // The ampersand must come out as &amp; in both the path and the name.
    Add("new&.txt", "base");
    // Added before the Data\A.qpk records, yet its group is written after theirs: the order of
    // adding does not count.
    Add("z1.dat", "base", "Data\\Z.qpk");
    Add("a1.dat", "base", "Data\\A.qpk").alternativeSource = 1;
    // Separates source from result: input0 comes from the target field, src.dat, while "to" keeps
    // the key, a2.dat.
    Add("a2.dat", "base", "Data\\A.qpk").target = "src.dat";
    Add("disk.dat", "base").hardDisk = 1;
    Add("de.dat", "deDE", "Data\\A.qpk");
    const std::vector<std::string> slot = {
        "",
        "    <!-- ====================================== -->",
        "    <!-- Write patches to Versions\\Base16755\\patch.VT2Archive -->",
        "    <!-- ====================================== -->",
        "    <repack_into type=\"qpk\" options=\"type_and_creator/A!qkAsh!\" conflict=\"replace\" "
        "container=\"Versions\\Base16755\\patch.VT2Archive\">",
        "     <!-- write delete markers -->",
        "     <repack type=\"deletemarker\" to=\"gone.dat\" size=\"0\" />",
        "     <!-- migrate previous files -->",
        "     <archive origin=\"target\" channel=\"0\" path=\"Old\\B.qpk\">",
        "      <repack type=\"qpkcopy\" input0=\"c1.dat\" size=\"4?\" />",
        "      <repack type=\"qpkcopy\" input0=\"c3.dat\" size=\"4?\" />",
        "     </archive>",
        "     <archive origin=\"target\" channel=\"0\" path=\"Old\\A.qpk\">",
        "      <repack type=\"qpkcopy\" input0=\"c2.dat\" size=\"4?\" />",
        "     </archive>",
        "     <!-- ========== apply patches ========== -->",
        "     <!-- apply copypatches -->",
        "     <repack type=\"copypatch\" input0_channel1=\"P/new&amp;.txt\" to=\"new&amp;.txt\" size=\"4?\" />",
        "     <!-- apply patches to data from Data\\A.qpk -->",
        "     <archive origin=\"target\" channel=\"0\" path=\"Data\\A.qpk\">",
        "      <repack type=\"patch\" input0=\"a1.dat\" input1=\"P/a1.dat\" to=\"a1.dat\" size=\"4?\" />",
        "      <repack type=\"patch\" input0=\"src.dat\" input1=\"P/a2.dat\" to=\"a2.dat\" size=\"4?\" />",
        "     </archive>",
        "     <!-- apply patches to data from Data\\Z.qpk -->",
        "     <archive origin=\"target\" channel=\"0\" path=\"Data\\Z.qpk\">",
        "      <repack type=\"patch\" input0=\"z1.dat\" input1=\"P/z1.dat\" to=\"z1.dat\" size=\"4?\" />",
        "     </archive>",
        "    </repack_into>",
    };
    EXPECT_EQ(Run(), Joined(Header(), slot));
    // One per extension in each part: migrating .dat; installing .txt, then
    // .dat for the first group only.
    EXPECT_EQ(progress_, 3);
    // What remains is the hard-disk record and the one whose locale is not in the table; the
    // section wrote neither.
    std::vector<std::string> left;
    for (const auto& [key, record] : files_) left.push_back(S(key));
    EXPECT_EQ(left, (std::vector<std::string>{"de.dat", "disk.dat"}));
}

TEST_F(PatchArchiveSection, ALaterPatchWarnsOnlyWhenThePreviousArchiveIsMissing)
{
    // The container's number is the patch index plus one: index 2 writes patch-3 and expects
    // patch-2 to be there already.
    settings_.patchIndex = 2;
    // The missing case has to run first, since the file made for the second pass stays on disk.
    for (bool present : {false, true}) {
        if (present) {
            fs::create_directories(Temp("VN") / "Versions/Base16755");
            std::ofstream(Temp("VN") / "Versions/Base16755/patch-2.VT2Archive") << "x";
        }
        // The section removes the records it writes, so each pass starts from a fresh map with one
        // record.
        files_.clear();
        Add("a.txt", "base");
        const std::vector<std::string> lines = Run();
        ASSERT_GE(lines.size(), 10u);
        EXPECT_NE(lines[8].find("container=\"Versions\\Base16755\\patch-3.VT2Archive\""), std::string::npos);
        const std::string warning =
            "     <warn message=\"The patch file being installed, &quot;patch-3.VT2Archive,&quot; will be ignored by "
            "the game because &quot;patch-2.VT2Archive&quot; does not exist.\" />";
        // Checks both directions: the line must be the warning when patch-2 is missing and must be
        // something else when it exists.
        EXPECT_EQ(lines[9] == warning, !present) << lines[9];
    }
}

// A record under a sub-folder of a numbered patch reads through a view whose
// folder is escaped like every other value.
TEST_F(PatchArchiveSection, AViewGroupOpensTheFourOptionalArchives)
{
    settings_.patchIndex = 1;
    // The code splits at the backslash: enUS picks the slot, and the rest becomes the view folder,
    // with a closing backslash added.
    Add("v.dat", "enUS\\Mo\"d&s", "Data\\L.qpk");
    const std::vector<std::string> lines = Run();
    const std::string view = " view=\"Mo&quot;d&amp;s\\\"";
    // The archives are nested, not listed side by side: the data archive and four optional patch
    // archives open one inside the other, so five closing tags follow the single patch line.
    const std::vector<std::string> group = {
        "     <!-- apply patches to data from Data\\L.qpk -->",
        "     <archive origin=\"target\" channel=\"0\" path=\"Data\\L.qpk\">",
        "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base16755\\Patch.VT2Archive\"" + view +
            " optional=\"1\">",
        "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base16755\\Patch-2.VT2Archive\"" + view +
            " optional=\"1\">",
        "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base16755\\Patch-3.VT2Archive\"" + view +
            " optional=\"1\">",
        "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base16755\\Patch-4.VT2Archive\"" + view +
            " optional=\"1\">",
        "      <repack type=\"patch\" input0=\"v.dat\" input1=\"P/v.dat\" to=\"v.dat\" size=\"4?\" />",
        "     </archive>", "     </archive>", "     </archive>", "     </archive>", "     </archive>",
        "    </repack_into>",
    };
    // Only the end of the section is compared; without this check a short result would put the
    // start iterator before the beginning of the lines.
    ASSERT_GE(lines.size(), group.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(group.size()), lines.end()), group);
    // A slot other than base carries its locale in the archive name, and index 1 again gives
    // number 2.
    EXPECT_NE(lines[8].find("patch-enUS-2.VT2Archive"), std::string::npos);
}

// Without a file every line fails; the first checkpoint stops the section
// and what it had not reached stays in the map.
TEST_F(PatchArchiveSection, AFailedLineStopsAtTheNextCheckpoint)
{
    Add("c.dat", "base", "Old\\B.qpk").carried = 1;
    Add("n.txt", "base");
    Add("p.dat", "base", "Data\\A.qpk");
    // Create is never called on this writer, so it has no file to write to.
    LineWriter closed;
    const InstallerResult result = PatchList::WritePatchArchiveSection(closed, install_, table_, settings_, files_);
    EXPECT_EQ(result.code, kResultError);
    std::vector<std::string> left;
    for (const auto& [key, record] : files_) left.push_back(S(key));
    // The carried c.dat is gone, so the failure is noticed only after the migrating part; the copy
    // and patch records behind it are untouched. The .dat key precedes the .txt key here, so the
    // map does not sort by plain file name.
    EXPECT_EQ(left, (std::vector<std::string>{"p.dat", "n.txt"}));
}

TEST_F(PatchArchiveSection, NoBaseBuildSkipsTheSlotWithoutAMessage)
{
    // The container path needs the base build. Without it the enUS slot is passed over, Run still
    // sees code 0, and the record stays in the map.
    settings_.destBaseBuildNumber.clear();
    Add("a.txt", "enUS");
    EXPECT_EQ(Run(), Header());
    EXPECT_EQ(files_.size(), 1u);
}

}  // namespace
}  // namespace Corvalde::Installer
