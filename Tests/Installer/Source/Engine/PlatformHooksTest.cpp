// The location hooks: the stand-in's answers from the install folder and
// the XDG folders, and the replacement of the hooks.
#include "Engine/PlatformHooks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/EngineHooks.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

// Turns /tmp/x into \tmp\x, the form in which the desktop hook answers.
std::string InstallerForm(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The environment the hooks read, pointed into a temporary folder and
// restored afterwards, with the install folder as it was.
class EnginePlatformHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, so that TearDown can unset it again and not
            // leave it empty.
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        // The hooks answer with real paths, so the root is resolved first; otherwise a temporary
        // folder reached through a link would not compare equal.
        root_ = fs::canonical(folder_.Path()).string();
        fs::create_directories(root_ + "/home");
        ::setenv("HOME", (root_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        // The install folder belongs to the global installer state, and the tests overwrite it.
        installFolder_ = GetInstallerState().installFolder;
    }
    void TearDown() override
    {
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kVariables[i]);
        }
        GetInstallerState().installFolder = installFolder_;
    }

    // saved_ has its entries in this order, and TearDown pairs the two by index.
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    TempFolder folder_;
    std::string root_;
    std::vector<std::optional<std::string>> saved_;
    STL::String installFolder_;
};

TEST_F(EnginePlatformHooks, StartMenuAndApplicationDataAreTheInstallFolder)
{
    using Hook = STL::String (*)();
    const Hook hooks[] = {&GetStartMenuFolder, &GetStartMenuUserFolder, &GetStartMenuUserRootFolder,
                          &GetAppDataUserFolder, &GetAppDataCommonFolder};
    // The folder comes back exactly as stored: empty, with a closing backslash, or with forward
    // slashes and none at the end.
    for (const char* folder : {"", "\\opt\\Games\\Gamma\\", "/opt/Games/Gamma"}) {
        GetInstallerState().installFolder = folder;
        for (std::size_t i = 0; i < std::size(hooks); ++i)
            EXPECT_EQ(S(hooks[i]()), folder) << "hook " << i << " with \"" << folder << "\"";
    }
}

TEST_F(EnginePlatformHooks, DesktopIsTheRealFolderInInstallerFormAndNeverMade)
{
    GetInstallerState().installFolder = "\\opt\\Games\\Gamma\\";
    // No install folder is used in place of a missing desktop, and asking for it must not create
    // it.
    EXPECT_EQ(S(GetDesktopFolder()), "");
    EXPECT_FALSE(fs::exists(root_ + "/home/Desktop"));

    fs::create_directories(root_ + "/home/Desktop");
    EXPECT_EQ(S(GetDesktopFolder()), InstallerForm(root_ + "/home/Desktop/"));

    // The user's own desktop folder, reached through a link.
    fs::create_directories(root_ + "/config");
    fs::create_directories(root_ + "/real/Schreibtisch");
    fs::create_directory_symlink(root_ + "/real/Schreibtisch", root_ + "/home/Desk");
    {
        std::FILE* dirs = std::fopen((root_ + "/config/user-dirs.dirs").c_str(), "w");
        ASSERT_NE(dirs, nullptr);
        // The hook reads this file from XDG_CONFIG_HOME and expands $HOME itself. The entry wins
        // over home/Desktop, which still exists.
        std::fputs("XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", dirs);
        std::fclose(dirs);
    }
    // The answer names the link's target, not home/Desk.
    EXPECT_EQ(S(GetDesktopFolder()), InstallerForm(root_ + "/real/Schreibtisch/"));
    // Only the target goes; the link stays behind and leads nowhere.
    fs::remove(root_ + "/real/Schreibtisch");
    EXPECT_EQ(S(GetDesktopFolder()), "") << "a dangling link is no desktop";
}

TEST_F(EnginePlatformHooks, DocumentsAreTheRealDataFolderOrElseTheInstallFolder)
{
    GetInstallerState().installFolder = "\\opt\\Games\\Gamma\\";
    EXPECT_EQ(S(GetMyDocumentsFolder()), "\\opt\\Games\\Gamma\\") << "missing";
    EXPECT_FALSE(fs::exists(root_ + "/data"));

    fs::create_directories(root_ + "/data");
    // Unlike the desktop, this path keeps its forward slashes and only gains a backslash at the
    // end.
    EXPECT_EQ(S(GetMyDocumentsFolder()), root_ + "/data\\");

    // Without XDG_DATA_HOME, the home's data folder, here a link.
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(root_ + "/home/.local");
    fs::create_directory_symlink(root_ + "/data", root_ + "/home/.local/share");
    // The link resolves to the folder used before, so the answer is the same.
    EXPECT_EQ(S(GetMyDocumentsFolder()), root_ + "/data\\");

    // A real path beyond 1023 characters is not given.
    std::string deep = root_ + "/data";
    while (deep.size() <= 1023) deep += "/" + std::string(200, 'd');
    // The path grows by 201 characters a step until it passes 1023, while each folder name stays
    // short enough for the file system.
    fs::create_directories(deep);
    ::setenv("XDG_DATA_HOME", deep.c_str(), 1);
    EXPECT_EQ(S(GetMyDocumentsFolder()), "\\opt\\Games\\Gamma\\");
    GetInstallerState().installFolder.clear();
    // The fallback is the install folder even when that is empty.
    EXPECT_EQ(S(GetMyDocumentsFolder()), "");
}

// Overrides two of the hooks and inherits the rest, so the test can tell replaced answers from
// inherited ones.
class FixedHooks : public StandInPlatformHooks {
public:
    STL::String GetDesktopFolder() override { return STL::String("\\Desk\\"); }
    STL::String GetAppDataCommonFolder() override { return STL::String("\\Common\\"); }
};

TEST_F(EnginePlatformHooks, InstalledHooksAnswerUntilRemoved)
{
    GetInstallerState().installFolder = "\\Game\\";
    FixedHooks fixed;
    // Returns the hooks that were active before; the test uses that pointer to recognise them when
    // they come back.
    PlatformHooks* previous = SetPlatformHooks(&fixed);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(S(GetDesktopFolder()), "\\Desk\\");
    EXPECT_EQ(S(GetAppDataCommonFolder()), "\\Common\\");
    EXPECT_EQ(S(GetAppDataUserFolder()), "\\Game\\") << "the calls it does not override";
    // The hooks are held by pointer, so fixed has to be removed before it goes out of scope.
    EXPECT_EQ(SetPlatformHooks(nullptr), &fixed);
    EXPECT_EQ(&GetPlatformHooks(), previous) << "null restores the stand-in";
    EXPECT_EQ(S(GetAppDataCommonFolder()), "\\Game\\");
}

TEST_F(EnginePlatformHooks, ThePlatformStepsSucceedAndLeaveRestartClear)
{
    for (const InstallerResult& step :
         {PlatformCreateAddRemoveProgramsEntry("Game", "/t/icon.png", "/u/Uninstall", "/t/", "1.0"),
          PlatformUpdateAddRemoveProgramsVersion("Game", "1.1")}) {
        EXPECT_EQ(step.code, 0);
        EXPECT_EQ(S(step.message), "");
    }
    // Passed by reference, so the call could change it; it must still be false afterwards.
    bool restart = false;
    const InstallerResult installed = PlatformInstallDirectX(9, 0, "9.0c", restart);
    EXPECT_EQ(installed.code, 0);
    EXPECT_EQ(S(installed.message), "");
    EXPECT_FALSE(restart);
}

}  // namespace
}  // namespace Corvalde::Installer

namespace Corvalde::Installer {
namespace {

TEST(EnginePlatformHooksConstant, AnswersOfThisPlatform)
{
    EXPECT_FALSE(AlwaysFalseModeQuery());
    EmptyPlatformHook();
    EXPECT_EQ(GetInstallerProcessId(), static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(IsUserAdmin());
    // The bridge's restart takes the message and does nothing here.
    RestartComputer("Restart now?");
    // Shortcut folders are not mapped on this platform: the text comes back as given, and null
    // gives an empty string.
    EXPECT_EQ(S(MapShortcutFolder("Game\\Run Game")), "Game\\Run Game");
    EXPECT_EQ(S(MapShortcutFolder(nullptr)), "");
}

}  // namespace
}  // namespace Corvalde::Installer
