/*
 * Checks how the installer derives archive paths, finds languages and campaigns on disk and reads
 * the product's locale, by comparing results with literal texts. The language and campaign
 * searches remember their first answer in the shared patch-plan state, so a test that wants a
 * second search puts a ScopedPatchPlanState in place first. The disk tests build a small product
 * tree in a temporary folder and then call the code on it.
 */
#include "Patch/ProductLayout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchPlanLayout : public Testing::PatchPlanTest {};

// Joins the codes with commas so that a whole table compares as one string. The first empty code
// ends the list, so a zeroed table gives an empty text.
std::string Locales(const LocaleTable& table)
{
    std::string text;
    for (const LocaleCode& code : table) {
        if (code[0] == '\0') break;
        text += (text.empty() ? "" : ",") + std::string(code.data());
    }
    return text;
}

TEST_F(PatchPlanLayout, ArchiveNamePatterns)
{
    // '$' takes the number and '*' the locale; a pattern with neither comes back unchanged. A null
    // number counts as empty text, so "$*$" with en leaves just en.
    const struct {
        const char* pattern;
        const char* locale;
        const char* number;
        const char* expanded;
    } cases[] = {
        {"Versions\\Base$\\Patch-*.VT2Archive", "deDE", "16755", "Versions\\Base16755\\Patch-deDE.VT2Archive"},
        {"Mods\\Core.VT2Mod\\*.VT2Data", "deDE", "", "Mods\\Core.VT2Mod\\deDE.VT2Data"},
        {"$*$", "en", nullptr, "en"},
        {"Nexlink\\Nexlink.QPK", "nxlk", "1", "Nexlink\\Nexlink.QPK"},
    };
    for (const auto& c : cases) EXPECT_EQ(S(ExpandArchiveNamePattern(c.pattern, c.locale, c.number)), c.expanded);
    // Longer than the format's 512 characters: refused rather than cut.
    EXPECT_EQ(ExpandArchiveNamePattern(std::string(512, 'a').c_str(), "enUS", "").size(), 512u);
    EXPECT_EQ(S(ExpandArchiveNamePattern(std::string(513, 'a').c_str(), "enUS", "")), "");
}

TEST_F(PatchPlanLayout, ArchivePaths)
{
    // The index counts from zero but the name from one: 0 adds no number, 2 adds -3. Types 1 and 2
    // put Test in front, and base leaves the locale out. A null or empty build gives an empty
    // path, except for nxlk, whose name uses neither build nor index.
    const struct {
        bool base;
        int32_t index;
        const char* locale;
        const char* build;
        int32_t type;
        const char* path;
    } cases[] = {
        {false, 2, "deDE", "16755", 1, "Test\\Versions\\Base16755\\patch-deDE-3.VT2Archive"},
        {false, 0, "deDE", "16755", 0, "Versions\\Base16755\\patch-deDE.VT2Archive"},
        {true, 0, "", "16755", 0, "Versions\\Base16755\\patch.VT2Archive"},
        {true, 2, "", "16755", 2, "Test\\Versions\\Base16755\\patch-3.VT2Archive"},
        {true, 1, "", "", 0, ""},
        {false, 1, "deDE", nullptr, 0, ""},
        {false, 0, "NXLK", "", 0, "Nexlink\\Nexlink-patch.QPK"},
        {false, 4, "nxlk", "16755", 2, "Test\\Nexlink\\Nexlink-patch.QPK"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(GetPatchArchivePath(c.base, c.index, c.locale, c.build, c.type)), c.path) << c.path;
    // Pooled: the same path is the same text for the whole process.
    EXPECT_EQ(&GetPatchArchivePath(true, 0, "", "1", 0), &GetPatchArchivePath(true, 0, "", "1", 0));

    EXPECT_EQ(S(GetBackupArchivePath("enUS", "", 0)), "Mods/Core.VT2Mod/Backup.QPK");
    EXPECT_EQ(S(GetBackupArchivePath("base", "", 1)), "Mods/Core.VT2Mod/Backup.QPK");
    EXPECT_EQ(S(GetBackupArchivePath("base", "", 2)), "Test/Mods/Core.VT2Mod/Backup.QPK");
    EXPECT_EQ(S(GetBackupArchivePath("Nxlk", "", 0)), "");
    // The number is read differently here: 1 already selects the Test folder, while
    // GetBackupArchivePath stays in the plain folder for 1 and moves to Test at 2. The two must
    // not be mixed up.
    EXPECT_EQ(S(GetBackupArchivePathForRange("base", "", 1)), "Test/Mods/Core.VT2Mod/Backup.QPK");
    EXPECT_EQ(S(GetBackupArchivePathForRange("base", "", 0)), "Mods/Core.VT2Mod/Backup.QPK");
    EXPECT_EQ(S(GetBackupArchivePathForRange("nxlk", "", 2)), "");
    EXPECT_EQ(S(GetComponentArchivePath("nxlk")), "Nexlink/Nexlink.QPK");
    EXPECT_EQ(S(GetComponentArchivePath("base")), "Mods/Core.VT2Mod/Base.QPK");
    EXPECT_EQ(S(GetPartialArchiveName(2)), "vt2-partial-2.QPK");
    EXPECT_TRUE(IsBaseComponent("base"));
    EXPECT_FALSE(IsBaseComponent("Base"));
}

TEST_F(PatchPlanLayout, Tables)
{
    // Index 0 has an empty name, whereas an index outside the table gives null, so a caller has to
    // check for null before using the text.
    EXPECT_STREQ(GetListFileName(0), "");
    EXPECT_STREQ(GetListFileName(3), "expansion3only.lst");
    EXPECT_EQ(GetListFileName(4), nullptr);
    EXPECT_EQ(GetListFileName(-1), nullptr);
    EXPECT_STREQ(GetPatchArchiveKinds(1)[1].numberedPattern, "Versions\\Base$\\Patch-*-%d.VT2Archive");
    EXPECT_STREQ(GetPatchArchiveKinds(2)[2].pathPattern, "Test\\Nexlink\\Nexlink-patch.QPK");
    EXPECT_TRUE(GetPatchArchiveKinds(0)[2].onlineService);
    EXPECT_TRUE(GetPatchArchiveKinds(2)[1].wildcard);
    EXPECT_EQ(Locales(GetLanguageTable()),
              "base,nxlk,enUS,enGB,deDE,esES,esMX,frFR,itIT,koKR,plPL,ptBR,ruRU,zhCN,enCN,zhTW,enTW");
    EXPECT_EQ(GetExpectedProductMajorVersion(), 1);
    EXPECT_EQ(S(MakeExpectedVersionError(1).message), "Vantor II 1.0.0.0 is expected.");
}

TEST_F(PatchPlanLayout, InstalledLanguagesAreFoundOnceAndFoldersMayHoldPercentSigns)
{
    // The probe path is built by concatenation, so a folder with format
    // directives in its name is just a name.
    const fs::path product = Temp("a%s%1$s%n");
    Version::Testing::WriteFile(product / "Nexlink/Nexlink.QPK", "x");
    Version::Testing::WriteFile(product / "Mods/Core.VT2Mod/deDE.VT2Data", "x");
    fs::create_directories(product / "Mods/Core.VT2Mod/enUS.VT2Data");  // a folder is no data
    LocaleTable table{};
    InstallerResult result = CheckInstalledLanguages(product.c_str(), table);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Locales(table), "nxlk,deDE");

    // Later calls keep the first answer, whatever they ask.
    Version::Testing::WriteFile(product / "Mods/Core.VT2Mod/Base.VT2Data", "x");
    LocaleTable again{};
    EXPECT_EQ(CheckInstalledLanguages("/nowhere", again).code, 0);
    EXPECT_EQ(Locales(again), "nxlk,deDE");

    // A fresh state has no remembered answer, so the next call searches again and fails. The table
    // still held nxlk and deDE and must come back empty, so that no stale languages survive a
    // failure.
    ScopedPatchPlanState fresh;
    result = CheckInstalledLanguages(Temp("empty").c_str(), table);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "No language data is installed. Call support. (SetLanguage)");
    EXPECT_EQ(Locales(table), "");
    // Another fresh state keeps this search independent of the failed one. It now sees
    // Base.VT2Data, so base leads the list.
    ScopedPatchPlanState fresher;
    EXPECT_EQ(CheckInstalledLanguages(InstallerForm(product).c_str(), table).code, 0);
    EXPECT_EQ(Locales(table), "base,nxlk,deDE");
}

TEST_F(PatchPlanLayout, CampaignsAreCountedOnce)
{
    const fs::path product = Temp("VN");
    Version::Testing::WriteFile(product / "Campaigns/Marrow.VT2Campaign/Base.VT2Assets", "x");
    Version::Testing::WriteFile(product / "Campaigns/Fathom.VT2Campaign/base.vt2assets", "x");
    EXPECT_EQ(CountInstalledCampaigns(InstallerForm(product).c_str()), 2);
    // The third campaign stays unseen until the state is fresh: the count is 2 before the swap and
    // 3 after it.
    Version::Testing::WriteFile(product / "Campaigns/Thistle.VT2Campaign/Base.VT2Assets", "x");
    EXPECT_EQ(CountInstalledCampaigns(InstallerForm(product).c_str()), 2);
    ScopedPatchPlanState fresh;
    EXPECT_EQ(CountInstalledCampaigns(product.c_str()), 3);
}

TEST_F(PatchPlanLayout, ProductLocaleTexts)
{
    // FF FE at the start selects two-byte characters, low byte first; without both bytes the text
    // is taken byte by byte. At most four characters are kept (deDEx gives deDE), a zero ends the
    // text and an odd last byte is dropped, so the seven-byte case gives en. The explicit lengths
    // preserve embedded zeros, and the literals are split because a following e or d would
    // continue the hexadecimal escape.
    const struct {
        std::string bytes;
        const char* locale;
    } cases[] = {
        {std::string("\xFF\xFE" "e\0n\0S\0G\0", 10), "enSG"},
        {std::string("\xFF\xFE" "d\0e\0D\0E\0x\0", 12), "deDE"},
        {"frFR\r\n", "frFR"},
        {"", ""},
        {"\xFF", "\xFF"},
        {"\xFF\xFE" "e", ""},
        {std::string("\xFF\xFE" "e\0n\0U", 7), "en"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases) {
        const STL::String locale =
            DecodeProductLocale(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(S(locale), c.locale) << c.bytes.size();
    }
}

TEST_F(PatchPlanLayout, TheProductLocaleIsReadWithoutChangingTheWorkingDirectory)
{
    // Nothing records the product, so the installer's folder takes the
    // place of the working directory, which holds no product.
    const fs::path product = Temp("VN");
    Archive(product, "Mods/Core.VT2Mod/Base.VT2Data",
            {{"ProductLocale.txt", std::string("\xFF\xFE" "e\0n\0S\0G\0", 10)}});
    GetStandInApplicationServices().SetInstallerPath(product.c_str());

    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Were both the same folder, a change into the product would go unnoticed.
    ASSERT_NE(fs::path(before), product);
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::atomic<int> looks{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            // A relative path resolves against the directory of the moment.
            if (fs::absolute("x").parent_path() != fs::path(before)) ++changes;
            ++looks;
        }
    });
    STL::String installed;
    bool match = false;
    for (int i = 0; i < 20; ++i) match = ReadProductLocale("enUS", installed);
    while (looks.load() < 10) std::this_thread::yield();
    // The watcher has looked at least ten times by now, so zero changes cannot just mean that it
    // never ran.
    stop = true;
    watcher.join();
    EXPECT_TRUE(match);
    // The archive says enSG, which is reported as enUS and therefore matches the request.
    EXPECT_EQ(S(installed), "enUS");
    EXPECT_EQ(changes.load(), 0);
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);

    // A mismatch returns false but still delivers the installed locale.
    EXPECT_FALSE(ReadProductLocale("deDE", installed));
    EXPECT_EQ(S(installed), "enUS");
}

TEST_F(PatchPlanLayout, ShortOrMissingLocaleFiles)
{
    const fs::path product = Temp("VN");
    GetStandInApplicationServices().SetInstallerPath(product.c_str());
    STL::String installed = "old";
    // No archive has been written yet: the call fails and clears the old text, so it cannot be
    // mistaken for an answer.
    EXPECT_FALSE(ReadProductLocale("enUS", installed));
    EXPECT_EQ(S(installed), "");
    for (const std::string& bytes :
         {std::string(), std::string("\xFF"), std::string("\xFF\xFE" "e"), std::string("\xFF\xFE" "e\0n\0S", 7)}) {
        fs::remove_all(product);
        Archive(product, "Mods/Core.VT2Mod/Base.VT2Data", {{"ProductLocale.txt", bytes}});
        ReadProductLocale("enUS", installed);
        // Only an upper bound is checked: a locale longer than the file's bytes could not have
        // come from the file.
        EXPECT_LE(installed.size(), bytes.size()) << bytes.size();
    }
}

}  // namespace
}  // namespace Corvalde::Installer
