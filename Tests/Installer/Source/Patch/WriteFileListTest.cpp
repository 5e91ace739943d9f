/*
 * Runs PatchList::WriteFileList on a temporary folder that holds one base archive, then checks
 * what the run left behind. Before each test the fixture fills the shared installer state, the
 * settings and the folder; a test then adds patch archives, whose open handles go to owner_, and
 * calls Write. The checks cover the result code and its message, the script text on disk, and the
 * number of archives the library still has open. Patch archives have to be added before Write,
 * because the run closes them and empties owner_.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Engine/ApplicationServices.h"
#include "Patch/WriteFileList.h"
#include "PatchPlanTestSupport.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Walks the library's own list, where null asks for the first archive and each handle for the one
// after it. The count therefore covers archives that owner_ never held.
std::size_t OpenArchiveCount()
{
    std::size_t count = 0;
    for (ArchiveHandle a = QFileGetNextArchive(nullptr); a != nullptr; a = QFileGetNextArchive(a)) ++count;
    return count;
}

class PatchWriter : public Testing::PatchPlanTest {
protected:
    void SetUp() override
    {
        PatchPlanTest::SetUp();
        Archive(Temp("VN"), "Mods/Core.VT2Mod/Base.VT2Data", {{"Data\\a.txt", "old a"}});
        ArchiveListEntry entry;
        // Names the archive written just above, with backslashes where the file name has slashes.
        entry.pathPattern = "Mods\\Core.VT2Mod\\Base.VT2Data";
        entry.required = true;
        State().archiveList = {entry};
        State().archiveListKnown = true;
        State().ignoreBackupArchives = true;
        folder_ = InstallerForm(Temp("VN"));
        // The build number returns in the expected script as Versions\Base16755\patch.VT2Archive,
        // and the launcher below as the launch_on_shutdown path, so changing either means changing
        // the whole-run test.
        settings_.destBaseBuildNumber = "16755";
        settings_.sourceBaseBuildNumber = "16755";
        settings_.launcher = "Vantor II.app";
        script_ = S(GetTempDataFolder()) + kPatchScriptName;
        // A script left by an earlier run would defeat the test that expects no script at all.
        fs::remove(script_);
    }
    void TearDown() override
    {
        DeleteTempDataFolder();
        PatchPlanTest::TearDown();
    }

    // A patch archive of every list, less those named in without.
    void PatchArchive(const std::string& name, std::vector<std::string> without = {})
    {
        // The empty lists have to be present: the tests below show that a run fails without
        // hdfiles.lst or delete.lst. The one line in patch.lst becomes the repack element with
        // input0 Data/a.txt and input1 Patches/a.patch.
        Testing::ArchiveContents files = {{"patch.lst", "Data\\a.txt;Patches\\a.patch;base\r\n"},
                                 {"Patches\\a.patch", "patch data"},
                                 {"revert.lst", ""},
                                 {"hdfiles.lst", ""},
                                 {"optional.lst", ""},
                                 {"expansion2only.lst", ""},
                                 {"expansion3only.lst", ""},
                                 {"delete.lst", ""},
                                 {"Patch.html", "<html/>"}};
        // Erasing a name that is not there does nothing, so a misspelled list would quietly leave
        // the archive complete.
        for (const std::string& list : without) files.erase(list);
        Archive(Temp(), name, files);
        ArchiveHandle handle = nullptr;
        // A failed ASSERT leaves only this helper; the calling test goes on without the archive in
        // owner_.
        ASSERT_TRUE(QFileOpenArchive(Temp(name).c_str(), 0, 0, &handle));
        owner_.Add(handle);
    }

    InstallerResult Write()
    {
        return PatchList::WriteFileList(1, folder_, settings_, folder_, owner_);
    }

    STL::String folder_;
    PatchSettings settings_;
    PatchArchiveOwner owner_;
    std::string script_;
};

// A whole run: the sections in the script's order, and the patch archives
// closed once their elements are written.
TEST_F(PatchWriter, AWholeRunWritesEverySectionInOrderAndClosesThePatchArchives)
{
    PatchArchive("p.qpk");
    const InstallerResult result = Write();
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_TRUE(owner_.empty());
    EXPECT_EQ(OpenArchiveCount(), 0u);
    const std::string script = Contents(script_);
    const char* const order[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<install>\r\n",
        "  <!-- Remove hard disk files -->",
        "  <!-- deleting left-over temporary files -->",
        "  <!-- Open patch archives -->",
        "p.qpk\" signature=\"{PublicKey}\">",
        "    <!-- patch notes -->",
        "   <!-- Patching to files on disk -->",
        "\r\n\r\n   <!-- ======================================================================== -->\r\n"
        "   <!-- Patching to files in archives -->\r\n"
        "   <!-- ======================================================================== -->\r\n"
        "   <target location=\"user\">\r\n",
        "    <!-- Update (rebuild) backup.QPK archives -->",
        "    <!-- Update patch.QPK archives -->",
        "container=\"Versions\\Base16755\\patch.VT2Archive\">",
        "      <repack type=\"patch\" input0=\"Data/a.txt\" input1=\"Patches/a.patch\" to=\"Data/a.txt\"",
        "   <!-- Post-patch actions -->",
        "<launch_on_shutdown path=\"Vantor II.app\" />",
        "\r\n   </target>\r\n  </archive>\r\n\r\n</install>\r\n",
    };
    std::size_t at = 0;
    // Each search starts one character past the start of the last match, so the fragments must
    // begin in the listed order, though they may overlap. A match at 0 lets the next one begin at
    // 1 or later.
    for (const char* part : order) {
        const std::size_t found = script.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << script;
        at = found + 1;
    }
}

// A list file missing stops the run before the script: no file, and no
// patch archive stays in the search set for the next reader.
TEST_F(PatchWriter, AMissingListStopsBeforeTheScriptAndClosesEveryArchive)
{
    PatchArchive("p.qpk");
    // Both archives are open before Write starts, and only the second lacks a list. A count of
    // zero thus shows that the complete one was closed as well.
    PatchArchive("q.qpk", {"hdfiles.lst"});
    const InstallerResult result = Write();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_NE(S(result.message).find("(QPKFile::OpenFromArchive)"), std::string::npos) << S(result.message);
    EXPECT_FALSE(fs::exists(script_));
    EXPECT_TRUE(owner_.empty());
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

// A failure while the script opens lets the archives' elements be written
// and the archives close; the run stops after that.
TEST_F(PatchWriter, AMissingDeleteListStopsAfterTheArchivesClose)
{
    PatchArchive("p.qpk", {"delete.lst"});
    const InstallerResult result = Write();
    EXPECT_EQ(result.code, kResultError) << S(result.message);
    EXPECT_EQ(OpenArchiveCount(), 0u);
    const std::string script = Contents(script_);
    EXPECT_NE(script.find("  <!-- Open patch archives -->"), std::string::npos);
    // In a whole run the patch notes follow the archive elements, so their absence marks where
    // this run stopped.
    EXPECT_EQ(script.find("patch notes"), std::string::npos);
}

// owner_ stays empty here, and the call must still report an error instead of succeeding with
// nothing to patch.
TEST_F(PatchWriter, NoArchiveAtAllReadsNothingAndFailsOnTheDeleteList)
{
    const InstallerResult result = Write();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(OpenArchiveCount(), 0u);
}

}  // namespace
}  // namespace Corvalde::Installer
