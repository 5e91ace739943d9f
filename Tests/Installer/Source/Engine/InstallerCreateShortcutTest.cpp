/*
 * Runs InstallerCreateShortcut on real files in a temporary folder and compares the status code,
 * the message and the link left on disk. The fixture loads the three message formats, turns slash
 * paths into installer paths for the call, and reads a link back for comparison. Each test builds
 * its tree first, then creates shortcuts in it.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "DiskManifest.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/StringUtilities.h"
#include "Platform/Shortcut.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::BuildTree;
using Testing::DiskManifest;
using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

class EngineInstallerCreateShortcut : public testing::Test {
protected:
    EngineInstallerCreateShortcut()
    {
        // The tests' expected messages are built from these formats, so a changed wording here has
        // to be changed there too.
        Global::InstallerLocalization().Set("CouldntCreateShortcut%s", "Couldn't create shortcut %s.");
        Global::InstallerLocalization().Set("CreatedShortcut%s", "Created shortcut %s");
        Global::InstallerLocalization().Set("Folder%sAlreadyExists", "The folder %s already exists.");
    }
    // The table is global, so it is emptied before another test can see these entries.
    ~EngineInstallerCreateShortcut() override { Global::InstallerLocalization().Reset(); }

    std::string Installer(const std::string& relative) const
    {
        return S(ToInstallerPath(STL::String(folder.File(relative).c_str())));
    }
    InstallerStatus Create(const std::string& target, const std::string& shortcut)
    {
        return InstallerCreateShortcut(Installer(target).c_str(), Installer(shortcut).c_str(), "tip");
    }
    std::string LinkText(const std::string& relative) const
    {
        char text[PATH_MAX];
        return Platform::ReadShortcut(folder.File(relative).c_str(), text, sizeof text) ? text : "<no link>";
    }

    TempFolder folder;
};

TEST_F(EngineInstallerCreateShortcut, ReplacesAFileOrALinkWithALinkToTheTargetInItsRealCase)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "Data/Game.bin=g Data/game.BIN=other Menu/S=placeholder Old->Data/Game.bin"));
    // Neither entry in Data matches this spelling. "Game.bin" wins over "game.BIN" because 'G'
    // (0x47) sorts before 'g' (0x67).
    InstallerStatus status = Create("data/GAME.BIN", "menu/s");
    EXPECT_EQ(status.code, kResultMessage);
    // The message repeats the path as it was asked for, although the link replaces the entry
    // "Menu/S".
    EXPECT_EQ(S(status.message), "Created shortcut " + folder.File("menu/s"));
    // A name missing as written takes the smallest variant; an exact entry
    // wins over a smaller variant.
    EXPECT_EQ(LinkText("Menu/S"), folder.File("Data/Game.bin"));
    status = Create("Data/game.BIN", "Menu/S");
    EXPECT_EQ(status.code, kResultMessage);
    EXPECT_EQ(LinkText("Menu/S"), folder.File("Data/game.BIN"));

    // A link at the shortcut path goes itself; what it points to stays.
    status = Create("Menu", "Old");
    EXPECT_EQ(status.code, kResultMessage);
    EXPECT_EQ(LinkText("Old"), folder.File("Menu"));
    EXPECT_NE(DiskManifest(folder.Path()).find("Data/Game.bin f"), std::string::npos);
}

TEST_F(EngineInstallerCreateShortcut, AFolderThereIsKeptAndAFailureIsAWarning)
{
    ASSERT_TRUE(BuildTree(folder.Path(), "Data/game.bin Taken/inside.txt"));
    // Both failures below must leave the tree equal to this manifest.
    const std::string before = DiskManifest(folder.Path());
    InstallerStatus status = Create("Data/game.bin", "Taken");
    EXPECT_EQ(status.code, kResultWarning);
    // The first sentence names just the last part of the target; the reason names the whole path
    // of the folder in the way.
    EXPECT_EQ(S(status.message),
              "Couldn't create shortcut game.bin. The folder " + folder.File("Taken") + " already exists.");
    // The shortcut's folder is missing: symlink fails.
    status = Create("Data/game.bin", "Nowhere/S");
    EXPECT_EQ(status.code, kResultWarning);
    EXPECT_EQ(S(status.message), "Couldn't create shortcut game.bin. (InstallerCreateShortcut)");
    EXPECT_EQ(DiskManifest(folder.Path()), before);
}

}  // namespace
}  // namespace Corvalde::Installer
