// The shortcut function as the application answers it: a symbolic link that
// replaces a file or an earlier link, never a folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "App/Services.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Platform/Shortcut.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

// Puts the application's services in place for each test and hands back the earlier ones
// afterwards. The three texts are set here so that the expected messages can be written out in
// full.
class AppShortcut : public ::testing::Test {
protected:
    void SetUp() override
    {
        Global::InstallerLocalization().Set("CouldntCreateShortcut%s", "No shortcut %s.");
        Global::InstallerLocalization().Set("CreatedShortcut%s", "Made %s");
        Global::InstallerLocalization().Set("Folder%sAlreadyExists", "Folder %s exists.");
        before_ = InstallApplicationServices();
        target_ = temp_.Write("target", "t");
    }
    void TearDown() override
    {
        SetApplicationServices(before_);
        Global::InstallerLocalization().Reset();
    }
    InstallerStatus Create(const std::string& shortcut)
    {
        // Scripts give installer paths.
        std::string installer = shortcut;
        for (char& c : installer)
            if (c == '/') c = '\\';
        // Only the leading slash of the target is turned, so "/tmp/t/target" goes in as
        // "\tmp/t/target". The link must still hold the native path, even though its separators
        // were mixed.
        return InstallerCreateShortcut(("\\" + target_.substr(1)).c_str(), installer.c_str(), "tooltip");
    }
    std::string LinkText(const std::string& path)
    {
        char text[PATH_MAX];
        // The buffer is read only when ReadShortcut succeeds; otherwise the fixed text makes a
        // comparison fail readably.
        return Platform::ReadShortcut(path.c_str(), text, sizeof text) ? text : "<no link>";
    }
    ApplicationServices* before_ = nullptr;
    Testing::TempFolder temp_;
    std::string target_;
};

TEST_F(AppShortcut, MadeAndRenewed)
{
    const std::string link = temp_.File("link");
    // The second run meets the link made by the first and must replace it with the same result.
    for (int run = 0; run < 2; ++run) {
        const InstallerStatus status = Create(link);
        // Success is not silent: it comes back as a message status with the text for a created
        // shortcut.
        EXPECT_EQ(status.code, kResultMessage);
        EXPECT_EQ(std::string(status.message.c_str()), "Made " + link);
        EXPECT_EQ(LinkText(link), target_);
    }
}

TEST_F(AppShortcut, AFileIsReplacedAFolderIsKept)
{
    const std::string file = temp_.Write("file", "keep me?");
    EXPECT_EQ(Create(file).code, kResultMessage);
    EXPECT_EQ(LinkText(file), target_);

    const std::string folder = temp_.File("dir");
    fs::create_directories(folder + "/inside");
    const InstallerStatus status = Create(folder);
    EXPECT_EQ(status.code, kResultWarning);
    // Two table texts are joined: the first takes only the last part of the target path, the
    // second the full path of the folder in the way.
    EXPECT_EQ(std::string(status.message.c_str()), "No shortcut target. Folder " + folder + " exists.");
    // symlink_status does not follow links, so a link put in place of the folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_directory(folder + "/inside"));
}

TEST_F(AppShortcut, ALinkToAFolderIsReplacedAndItsFolderKept)
{
    const std::string other = temp_.File("o");
    fs::create_directories(other);
    std::ofstream(other + "/x") << "x";
    const std::string link = temp_.File("l2");
    // A check that followed this link would see a folder and refuse with a warning, as in the test
    // above. It must look at the link itself.
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(Create(link).code, kResultMessage);
    EXPECT_EQ(LinkText(link), target_);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(other)));
    // The old target keeps its contents as well.
    EXPECT_TRUE(fs::exists(other + "/x"));
}

}  // namespace
}  // namespace Corvalde::Installer
