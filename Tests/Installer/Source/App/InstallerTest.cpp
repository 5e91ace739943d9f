/*
 * Drives the Installer object through launch, quit, signals and wake-up with a NullFrontEnd, which
 * counts beeps and activations and supplies the main loop. The engine's busy flag decides how a
 * quit or a signal is treated, and an accepted quit ends in the terminate hook. Engine, hook and
 * entry are process-wide, so the fixture resets them around each test. The last two tests cover
 * the menu titles and the bundle name put into them.
 */
#include "App/Installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "App/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Platform/PropertyList.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

std::atomic<bool> gEntryRan{false};
// A plain variable, so it may be read only after gEntryRan is seen true; RecordingEntry writes it
// before storing that flag.
std::thread::id gEntryThread;
MainLoop* gLoop = nullptr;

void RecordingEntry(void*)
{
    gEntryThread = std::this_thread::get_id();
    gEntryRan.store(true);
    // The empty task gives the waiting loop work after the flag is set, so RunNested can test its
    // condition again. gLoop must be set before the thread starts.
    gLoop->Post([] {});
}

int gHookCalls = 0;
int CountingHook()
{
    ++gHookCalls;
    return 7;
}

class AppLifeCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetCommandLineForTesting();
        gHookCalls = 0;
        gEntryRan.store(false);
        Installer::SetTerminateHook(&CountingHook);
    }
    void TearDown() override
    {
        GetInstallerEngine().busy.store(false);
        Installer::SetEngineEntry(nullptr);
        Installer::SetTerminateHook(nullptr);
        ResetCommandLineForTesting();
    }
};

TEST_F(AppLifeCycle, QuitWhileBusyBeepsOnceAndIsRefused)
{
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    installer.Load();
    EXPECT_EQ(&installer, Installer::Get());
    GetInstallerEngine().busy.store(true);
    installer.Quit();
    EXPECT_EQ(1u, frontEnd.beeps());
    EXPECT_EQ(0, gHookCalls);
    GetInstallerEngine().busy.store(false);
    installer.Quit();
    EXPECT_EQ(1u, frontEnd.beeps());
    EXPECT_EQ(1, gHookCalls);
    // The accepted quit ended the loop with the hook's status.
    EXPECT_EQ(7, frontEnd.Loop().Run());
}

TEST_F(AppLifeCycle, MenuItemsAreEnabledExactlyWhileNotBusy)
{
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    for (bool busy : {false, true, false}) {
        GetInstallerEngine().busy.store(busy);
        EXPECT_EQ(!busy, installer.ValidateMenuItem());
    }
}

TEST_F(AppLifeCycle, EngineEntryRunsOnAnotherThread)
{
    NullFrontEnd frontEnd;
    gLoop = &frontEnd.Loop();
    Installer::SetEngineEntry(&RecordingEntry);
    Installer installer(frontEnd);
    installer.Load();
    installer.DidFinishLaunching();
    frontEnd.Loop().RunNested([] { return gEntryRan.load(); });
    EXPECT_TRUE(gEntryRan.load());
    EXPECT_NE(std::this_thread::get_id(), gEntryThread);
}

TEST_F(AppLifeCycle, WithoutAnEntryNothingStarts)
{
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    installer.DidFinishLaunching();
    EXPECT_FALSE(gEntryRan.load());
    EXPECT_FALSE(Installer::StartDetachedThread(nullptr, nullptr));
}

TEST_F(AppLifeCycle, SignalStopsABusyEngineAndQuitsAnIdleOne)
{
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    installer.Load();
    GetInstallerEngine().busy.store(true);
    installer.HandleSignal(SIGINT);
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    EXPECT_EQ(0, gHookCalls);
    // Unlike Quit, a signal during busy work asks the engine to stop instead of beeping.
    EXPECT_EQ(0u, frontEnd.beeps());
    GetInstallerEngine().busy.store(false);
    installer.HandleSignal(SIGTERM);
    EXPECT_EQ(1, gHookCalls);
    // TearDown clears the busy flag but not the stop request raised above, so it is reset here for
    // later tests.
    InstallerEngine::Reset();
}

TEST_F(AppLifeCycle, WakeUpActivates)
{
    NullFrontEnd frontEnd;
    Installer installer(frontEnd);
    installer.WakeUp();
    EXPECT_EQ(1u, frontEnd.activations());
}

TEST(AppMenuTitle, StarBecomesTheBundleName)
{
    const struct {
        const char* title;
        const char* expected;
    } cases[] = {
        {"About *", "About Sample"},
        {"Quit *", "Quit Sample"},
        {"Hide * now*ignored", "Hide Sample now"},
        {"*", "Sample"},
        {"Preferences", "Preferences"},
        {"", ""},
    };
    // The first star is replaced and the text from a second star on is dropped: "Hide *
    // now*ignored" gives "Hide Sample now".
    for (const auto& c : cases) EXPECT_STREQ(c.expected, ExpandMenuTitle(c.title, "Sample").c_str()) << c.title;
}

TEST(AppMenuTitle, BundleNameFromInfoPlistElseTheFolderName)
{
    Testing::TempFolder temp;
    const std::string bundle = temp.File("Sample.app");
    std::filesystem::create_directories(bundle + "/Contents");
    const char* saved = std::getenv("CORVALDE_BUNDLE_PATH");
    // Copied because the pointer from getenv may no longer be valid after setenv.
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("CORVALDE_BUNDLE_PATH", bundle.c_str(), 1);
    // No Info.plist exists yet, so the name comes from Sample.app without its extension.
    EXPECT_STREQ("Sample", GetBundleName().c_str());
    std::string xml;
    ASSERT_TRUE(Platform::WriteXmlStringDictionary({{"CFBundleName", "Corvalde Sample"}}, xml));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // name is read again.
    std::ofstream(bundle + "/Contents/Info.plist") << xml;
    EXPECT_STREQ("Corvalde Sample", GetBundleName().c_str());
    if (saved != nullptr) ::setenv("CORVALDE_BUNDLE_PATH", before.c_str(), 1);
    else ::unsetenv("CORVALDE_BUNDLE_PATH");
}

}  // namespace
}  // namespace Corvalde::Installer
