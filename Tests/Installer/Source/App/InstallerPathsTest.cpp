/*
 * Checks how InstallerPaths finds a file on the mounted volumes and how it keeps its stored
 * folders. The fixture builds three temporary folders, mounts them through an in-memory provider
 * and makes that provider the process-wide one for each test. Lookups go through the static
 * FindVolumeByName, while the stored values live in the shared Global() object. Both the provider
 * setting and that object outlast a test, so TearDown restores the first and clears the second.
 */
#include "App/InstallerPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "App/Services.h"
#include "Engine/ApplicationServices.h"
#include "Platform/Volumes.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

std::string InstallerForm(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

class AppInstallerPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a", "b", "c"}) fs::create_directories(temp_.File(name));
        fs::create_directories(temp_.File("b/Data"));
        std::ofstream(temp_.File("b/Data/disc.txt")) << "x";
        provider_.Add("Disc", temp_.File("a"));
        // Disc and DISC are the same name once case is ignored. The order of the Add calls matters
        // too: a lookup with no name and no path expects folder a, which was mounted first.
        provider_.Add("DISC", temp_.File("b"));
        provider_.Add("Other", temp_.File("c"));
        previous_ = Platform::SetVolumeProvider(&provider_);
    }
    void TearDown() override
    {
        // provider_ is destroyed with the fixture, so the global pointer must stop referring to it
        // here.
        Platform::SetVolumeProvider(previous_);
        InstallerPaths::Global().Clear();
    }

    Testing::TempFolder temp_;
    Platform::InMemoryVolumeProvider provider_;
    Platform::VolumeProvider* previous_ = nullptr;
};

TEST_F(AppInstallerPaths, FindVolumeByName)
{
    // A found volume comes back with a closing backslash, so /tmp/x/a is expected as \tmp\x\a\.
    const std::string a = InstallerForm(temp_.File("a")) + "\\";
    const std::string b = InstallerForm(temp_.File("b")) + "\\";
    const std::string c = InstallerForm(temp_.File("c")) + "\\";
    const struct {
        const char* name;
        const char* path;
        std::string expected;
    } cases[] = {
        {"", "", a},                         // the first mounted volume
        {"other", "", c},                    // case differs
        {"disc", "Data/disc.txt", b},        // first "disc" lacks the file: skipped
        {"disc", "Data\\disc.txt", b},       // installer form of the path
        {"", "Data/disc.txt", b},
        {"Disc", "Data", ""},                // a folder is not a file
        {"Nowhere", "", ""},
        {"Disc", "Data/none.txt", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, InstallerPaths::FindVolumeByName(c.name, c.path).c_str()) << c.name << " " << c.path;
    }
    // The engine reaches the same lookup through the application's services.
    ApplicationServices* before = InstallApplicationServices();
    EXPECT_EQ(b, FindVolumeByName("disc", "Data/disc.txt").c_str());
    SetApplicationServices(before);
}

TEST_F(AppInstallerPaths, NoProviderMeansTheSystemsVolumes)
{
    // The system provider, over a fake root that mounts no disc.
    setenv(Platform::kPlatformRootVariable, temp_.Path().c_str(), 1);
    Platform::SetVolumeProvider(nullptr);
    EXPECT_EQ("", InstallerPaths::FindVolumeByName("", ""));
    unsetenv(Platform::kPlatformRootVariable);
}

TEST_F(AppInstallerPaths, ValuesAreCopiesInInstallerForm)
{
    InstallerPaths& paths = InstallerPaths::Global();
    paths.SetInstallFolder("/games/Sample");
    EXPECT_STREQ("\\games\\Sample\\", paths.GetInstallFolder().c_str());
    paths.SetInstallerPath("\\media\\disc\\");
    EXPECT_STREQ("\\media\\disc\\", paths.GetInstallerPath().c_str());
    paths.SetInstallFolder("");
    EXPECT_TRUE(paths.GetInstallFolder().empty());
    paths.SetAutostartInstall(true);
    EXPECT_TRUE(paths.IsAutostartInstall());
    // Start-up writes while other threads read: each read is a whole value.
    std::thread writer([&] {
        // The two folders differ in length and text, so a read that mixed them would equal neither
        // value.
        for (int i = 0; i < 2000; ++i) paths.SetInstallFolder(i % 2 ? "/one/folder" : "/another/folder/here");
    });
    for (int i = 0; i < 2000; ++i) {
        const STL::String value = paths.GetInstallFolder();
        // The empty value is allowed because the folder was cleared above and the writer may not
        // have stored anything yet.
        EXPECT_TRUE(value.empty() || value == "\\one\\folder\\" || value == "\\another\\folder\\here\\");
    }
    writer.join();
}

}  // namespace
}  // namespace Corvalde::Installer
