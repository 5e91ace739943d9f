/*
 * Patch command text goes through the parser here, and the tests check both places where its
 * values end up: the PatchSettings record the caller passes in and the process-wide installer
 * state. Most tests hand over text directly through Parse, while one reads the file from an
 * archive or from the path in an option. Because the record belongs to the caller, several parses
 * can build on each other, and a test that wants a clean start makes a new one.
 */
#include <gtest/gtest.h>

#include <string>

#include "Engine/QPKArchive.h"
#include "Patch/PatchSettings.h"
#include "PatchPlanTestSupport.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::S;

class PatchPlanCmd : public Testing::PatchPlanTest {
protected:
    // The text goes in as bytes with a length and needs no terminator, which lets
    // NulBytesAndEmptyFiles put zero bytes in the middle.
    InstallerResult Parse(const std::string& text, PatchSettings& settings)
    {
        return PatchList::ParsePatchCmdText("\\VN\\", reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size()), settings);
    }
};

TEST_F(PatchPlanCmd, OneRecordServesEveryArchiveOfAPass)
{
    PatchSettings settings = MakeInitialPatchSettings();
    EXPECT_EQ(S(settings.shortcutName), "Vantor II Shortcut");
    // This file names no target version and still passes, because ToolsPatch waives that check.
    ASSERT_EQ(Parse("ToolsPatch\nIgnoreBackupQpk\nPatchVersion 1.1\nComponent VN\nLanguage enUS\n", settings).code, 0);
    EXPECT_TRUE(State().toolsPatch);

    // The second file changes what it names and leaves the rest; only the
    // tools flag starts again, so the target version is checked now.
    const InstallerResult result = Parse("PatchVersion 1.2\nTargetVersion 1.0.0.0\n", settings);
    EXPECT_EQ(result.code, 0) << S(result.message);
    EXPECT_EQ(S(settings.patchVersion), "1.2");
    EXPECT_EQ(S(settings.component), "VN");
    EXPECT_EQ(S(settings.language), "enUS");
    EXPECT_FALSE(State().toolsPatch);
    EXPECT_TRUE(State().ignoreBackupArchives);
    EXPECT_EQ(S(State().targetVersion), "1.0.0.0");
}

TEST_F(PatchPlanCmd, LongValuesAreKeptOrCutAsTheFormatReadsThem)
{
    const std::string repair(3000, 'r');
    const std::string launcher(300, 'L');
    PatchSettings settings;
    ASSERT_EQ(Parse("TargetVersion 1.0.0.0\nRepairlist " + repair + "\nSetLauncher " + launcher + " tail\n", settings)
                  .code,
              0);
    // The repair list is kept at its full 3000 characters, whereas the launcher is cut to 255.
    EXPECT_EQ(State().repairList, repair);
    EXPECT_EQ(S(settings.launcher), launcher.substr(0, 255));

    ASSERT_EQ(Parse("TargetVersion 1.0.0.0\nSetLauncher \"$(InstallPath)\\" + launcher + "\"\n", settings).code, 0);
    // The cut comes before the prefix is taken off: "$(InstallPath)\" is 15 of the 255 characters,
    // so 240 of the L's remain.
    EXPECT_EQ(S(settings.launcher), launcher.substr(0, 255 - 15));
}

TEST_F(PatchPlanCmd, ALauncherThatLeavesTheProductFolderIsDropped)
{
    // A path that is absolute or climbs above the product folder gives code 2 and an empty
    // launcher. "Support\.." goes down and up again, stays inside and is kept as written, without
    // being shortened.
    const struct {
        const char* line;
        const char* launcher;
        int32_t code;
    } cases[] = {
        {"SetLauncher \"$(InstallPath)\\..\\..\\bin\\sh\"", "", 2},
        {"SetLauncher /usr/bin/x", "", 2},
        {"SetLauncher \\bin\\sh", "", 2},
        {"SetLauncher \"$(InstallPath)\\Vantor II.app\"", "Vantor II.app", 0},
        {"SetLauncher Support\\..\\Vantor.app", "Support\\..\\Vantor.app", 0},
    };
    for (const auto& c : cases) {
        // New for each row, so a launcher accepted in one cannot show up in the next.
        PatchSettings settings;
        const InstallerResult result = Parse(std::string("TargetVersion 1.0.0.0\n") + c.line + "\n", settings);
        EXPECT_EQ(result.code, c.code) << c.line;
        EXPECT_EQ(S(settings.launcher), c.launcher) << c.line;
    }
    PatchSettings settings;
    EXPECT_EQ(S(Parse("TargetVersion 1.0.0.0\nSetLauncher /usr/bin/x\n", settings).message),
              "Launcher path \"/usr/bin/x\" leaves the product folder and is ignored. (ParsePatchCmd)");
}

TEST_F(PatchPlanCmd, AnyBundleWordSkipsTheTargetVersionCheck)
{
    // A negative word counts as well: what matters is that it is not zero. With zero, the same
    // text is refused below.
    for (int32_t word : {1, 2, -1}) {
        GetInstallerState().restartMode = word;
        PatchSettings settings;
        EXPECT_EQ(Parse("TargetVersion 2.0.0.0\n", settings).code, 0) << word;
    }
    GetInstallerState().restartMode = 0;
    PatchSettings settings;
    EXPECT_EQ(S(Parse("TargetVersion 2.0.0.0\n", settings).message), "Vantor II 1.0.0.0 is expected.");
    EXPECT_EQ(Parse("TargetVersion x.y\n", settings).code, 3);
    EXPECT_EQ(Parse("TargetVersion 4.0.0.0\n", settings).code, 0);
}

TEST_F(PatchPlanCmd, TheFileComesFromTheArchiveOrTheOption)
{
    const fs::path archivePath = Temp("patch.qpk");
    // Both files use the same keys with different numbers, so the index shows which one was read.
    ASSERT_TRUE(Testing::BuildTestArchive(archivePath.string(),
                                          {{"patch.cmd", "PatchIndex 3\r\nTargetVersion 1.0.0.0\r\n"},
                                           {"deDE\\patch.cmd", "PatchIndex 4\r\nTargetVersion 1.0.0.0\r\n"}}));
    QPKArchive archive;
    ASSERT_FALSE(IsFailure(archive.Open(archivePath.c_str(), 0, 0)));
    PatchSettings settings;
    EXPECT_EQ(PatchList::ParsePatchCmd("\\VN\\", archive.GetHandle(), settings, "deDE\\patch.cmd").code, 0);
    // The stored index is one less than the written one: 4 in the deDE file becomes 3, while the
    // root file would have given 2.
    EXPECT_EQ(settings.patchIndex, 3);

    // A file that cannot be read changes nothing.
    State().toolsPatch = true;
    settings.patchVersion = "kept";
    const InstallerResult missing = PatchList::ParsePatchCmd("\\VN\\", archive.GetHandle(), settings, "frFR\\patch.cmd");
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(settings.patchIndex, 3);
    EXPECT_EQ(S(settings.patchVersion), "kept");

    const fs::path external = Temp("external.cmd");
    Version::Testing::WriteFile(external, "PatchIndex 6\nTargetVersion 1.0.0.0\n");
    // The option wins over the archive that is passed in: the 6 of the external file is stored as
    // 5.
    SetOption(kOptionExternalPatchCmd, external.c_str());
    EXPECT_EQ(PatchList::ParsePatchCmd("\\VN\\", archive.GetHandle(), settings, "patch.cmd").code, 0);
    EXPECT_EQ(settings.patchIndex, 5);
    // An option that names a missing file is a failure and does not fall back to the archive's
    // patch.cmd, so the index stays at 5.
    SetOption(kOptionExternalPatchCmd, Temp("none.cmd").c_str());
    EXPECT_EQ(PatchList::ParsePatchCmd("\\VN\\", archive.GetHandle(), settings, "patch.cmd").code, 3);
    EXPECT_EQ(settings.patchIndex, 5);
    archive.Close();
}

TEST_F(PatchPlanCmd, NulBytesAndEmptyFiles)
{
    PatchSettings settings;
    // NUL counts as a blank after a key, and a NUL line has no key.
    static const char raw[] = "PatchIndex\0003\nTargetVersion 1.0.0.0\n\0\n";
    // The explicit length keeps the inner zero bytes and drops just the terminator. In the literal
    // an octal escape ends after three digits, so "\0003" is a zero byte followed by the character
    // 3.
    const std::string text(raw, sizeof raw - 1);
    EXPECT_EQ(Parse(text, settings).code, 0);
    EXPECT_EQ(settings.patchIndex, 2);
    PatchSettings empty;
    State().targetVersion.clear();
    EXPECT_EQ(S(Parse("", empty).message), "Vantor II 1.0.0.0 is expected.");
}

}  // namespace
}  // namespace Corvalde::Installer
