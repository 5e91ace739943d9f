/*
 * Checks how the list of product archives is obtained: single lines of Components.txt, whole
 * texts, and the lookup that finds the file in a patch archive on disk. A text is accepted or
 * rejected as a whole, and when no usable one is found the lookup returns 54 built-in rows. The
 * result is kept in the planner state until ClearProductArchiveList, so tests that change the
 * files clear it before asking again.
 */
#include "Patch/ProductArchiveList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchPlanArchiveList : public Testing::PatchPlanTest {
protected:
    // Components.txt in the patch archive of Versions (or Test\Versions)\Base<build>.
    void Components(const fs::path& product, const std::string& folder, int32_t build, const std::string& text)
    {
        // Replaces an archive already at that path, so a test can call this again with new text
        // for the same build.
        Archive(product, folder + "/Base" + std::to_string(build) + "/patch.VT2Archive",
                {{"Mods\\Core.VT2Mod\\Base.VT2Data\\Components.txt", text}});
    }
};

TEST_F(PatchPlanArchiveList, ArchiveLinesAreCleanedOrRejected)
{
    const struct {
        const char* line;
        const char* path;  // null: rejected
        bool required;
    } cases[] = {
        {"archive, \"Mods\\\\Core.VT2Mod\\\\Base.VT2Data\" , true ,1,1", "Mods\\Core.VT2Mod\\Base.VT2Data", true},
        {"archive,Mods\\Core.VT2Mod\\*.VT2Assets,true,1,1", "Mods\\Core.VT2Mod\\*.VT2Assets", false},
        {"archive,Mods\\Core.VT2Mod\\*.VT2Data,true,1,1", "Mods\\Core.VT2Mod\\*.VT2Data", true},
        {"archive,Nexlink\\Nexlink.QPK,yes,x,y,extra", "Nexlink\\Nexlink.QPK", false},
        {"archive,Mods\\a\\..\\b.VT2Data,true,1,1", "Mods\\a\\..\\b.VT2Data", true},
        {"archive,Mods\\Core.VT2Mod\\Base.VT2Data,true,1,", nullptr, false},
        {"archive,Mods\\Core.VT2Mod\\Base.VT2Data,true,1", nullptr, false},
        {"archive, ,true,1,1", nullptr, false},
        {"archive,\"\",true,1,1", nullptr, false},
        {"archive,.\\.,true,1,1", nullptr, false},
        {"archive,..\\Elsewhere.VT2Data,true,1,1", nullptr, false},
        {"archive,Mods\\..\\..\\x,true,1,1", nullptr, false},
        {"archive,/etc/passwd,true,1,1", nullptr, false},
        {"archive,\\\\Mods\\\\x,true,1,1", nullptr, false},
    };
    for (const auto& c : cases) {
        // A fresh list for each line shows that a rejected line adds no row.
        ArchiveList list;
        const bool valid = ParseComponentArchiveLine(c.line, list);
        ASSERT_EQ(valid, c.path != nullptr) << c.line;
        ASSERT_EQ(list.size(), valid ? 1u : 0u) << c.line;
        if (!valid) continue;
        const ArchiveListEntry& entry = list[0];
        EXPECT_EQ(S(entry.pathPattern), c.path);
        EXPECT_EQ(entry.required, c.required) << c.line;
        EXPECT_EQ(entry.wildcard, std::strchr(c.path, '*') != nullptr);
        EXPECT_EQ(entry.onlineService, std::strstr(c.path, "Nexlink") != nullptr);
        // Both stay 1 even for the line whose last fields are "x" and "y".
        EXPECT_EQ(entry.lowestGeneration, 1);
        EXPECT_EQ(entry.highestGeneration, 1);
        EXPECT_FALSE(entry.fontFix);
    }
}

TEST_F(PatchPlanArchiveList, OneRejectedLineRejectsTheFile)
{
    // Keywords are compared with case, so "Archive" fails the whole text although the lines before
    // it are good.
    const char* wrongCase = "version,3\r\n\r\narchive,Mods\\A,true,1,1\nArchive,x\n";
    ArchiveList list;
    EXPECT_FALSE(PatchList::ParseComponentList(wrongCase, uint32_t(std::strlen(wrongCase)), list));
    const char* lines[] = {"version,3\r\n\r\narchive,Mods\\A,true,1,1\rarchive,Mods\\B,false,1,1\n", "", "\n\n"};
    for (const char* text : lines) {
        ArchiveList read;
        EXPECT_TRUE(PatchList::ParseComponentList(text, uint32_t(std::strlen(text)), read)) << text;
    }
    // The first field must be the whole keyword, so "versions" and " version" fail. An empty line
    // fails here too, yet blank lines pass in a full text, so the list parser has to skip them
    // itself.
    for (const char* line : {",archive", "versions", "", " version"}) {
        ArchiveList read;
        EXPECT_FALSE(PatchList::ParseComponentLine(line, read)) << line;
    }
    EXPECT_TRUE(PatchList::ParseComponentLine("version", list));
}

TEST_F(PatchPlanArchiveList, BuiltInRowsWithoutComponentsFile)
{
    const ArchiveList& list = GetProductArchiveList(Temp("none").c_str(), 16755, 0);
    ASSERT_EQ(list.size(), 54u);
    EXPECT_FALSE(State().archiveListFromComponents);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ArchiveListEntry& entry = list[i];
        // Rows are checked by position, so adding or moving a built-in row means changing these
        // indexes as well.
        EXPECT_EQ(entry.required, i == 1 || i == 2 || i == 4 || i == 53) << i;
        EXPECT_EQ(entry.onlineService, i == 53) << i;
        EXPECT_EQ(entry.wildcard, entry.pathPattern.find('*') != STL::String::npos) << i;
        EXPECT_EQ(entry.lowestGeneration, 1);
        EXPECT_EQ(entry.highestGeneration, 1);
        EXPECT_FALSE(entry.fontFix);
    }
    EXPECT_EQ(S(list[3].pathPattern), "Mods\\Core.VT2Mod\\Teen.VT2Assets");
    EXPECT_EQ(S(list[28].pathPattern), "Mods\\Challenges.VT2Mod");
    EXPECT_EQ(S(list[53].pathPattern), "Nexlink\\Nexlink.QPK");
}

TEST_F(PatchPlanArchiveList, TheNewestPatchArchiveGivesTheListOncePerPass)
{
    const fs::path product = Temp("VN");
    Components(product, "Versions", 16755, "version,1\r\narchive,Mods\\Core.VT2Mod\\Base.VT2Data,true,1,1\r\n");
    Components(product, "Test/Versions", 16755, "archive,Test\\Only.VT2Data,false,1,1\n");
    const std::string folder = InstallerForm(product);

    const ArchiveList& list = GetProductArchiveList(folder.c_str(), 16755, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(State().archiveListFromComponents);
    EXPECT_EQ(S(list[0].pathPattern), "Mods\\Core.VT2Mod\\Base.VT2Data");
    // Later callers of the pass get the same rows whatever they ask.
    EXPECT_EQ(GetProductArchiveList("/elsewhere", 1, 2).size(), 1u);

    // Without this, the next call would return the rows already read. The last argument 2 then
    // tries Test\Versions first, where 0 reads Versions.
    ClearProductArchiveList();
    const ArchiveList& test = GetProductArchiveList(folder.c_str(), 16755, 2);
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(S(test[0].pathPattern), "Test\\Only.VT2Data");

    // A rejected test list leaves nothing behind: the normal one is used.
    Components(product, "Test/Versions", 16755, "archive,Test\\Only.VT2Data,false,1,1\nbogus\n");
    ClearProductArchiveList();
    const ArchiveList& fallback = GetProductArchiveList(folder.c_str(), 16755, 2);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(S(fallback[0].pathPattern), "Mods\\Core.VT2Mod\\Base.VT2Data");

    ClearProductArchiveList();
    // The only archives are for build 16755, above the 16000 asked for, so they are not used and
    // the built-in rows come back.
    EXPECT_EQ(GetProductArchiveList(folder.c_str(), 16000, 0).size(), 54u);
}

TEST_F(PatchPlanArchiveList, FilesThatCountAsUnreadable)
{
    const fs::path product = Temp("VN");
    // These are a missing last field, an unknown keyword, a path that leaves the product, and a
    // text without any archive line. The last one has no bad line, but a list without rows is not
    // used either.
    for (const char* text : {"version,1\narchive,Mods\\A,true,1,\n", "version,1\npatch,Mods\\A,true,1,1\n",
                             "archive,Mods\\..\\..\\A,true,1,1\n", "version,1\n"}) {
        fs::remove_all(product);
        Components(product, "Versions", 5, text);
        // Makes the lookup read the new text; otherwise the built-in rows kept from the round
        // before would satisfy the check.
        ClearProductArchiveList();
        EXPECT_EQ(GetProductArchiveList(InstallerForm(product).c_str(), 5, 0).size(), 54u) << text;
        EXPECT_FALSE(State().archiveListFromComponents);
    }
}

}  // namespace
}  // namespace Corvalde::Installer
