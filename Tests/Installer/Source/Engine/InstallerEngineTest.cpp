// Whole runs through the engine: the start on the test's thread, which
// also plays the main thread of the scripted bridge, the install thread,
// and the completion step pumped from the bridge's queue.
#include "Engine/InstallerEngine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DiskManifest.h"
#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"
#include "TestArchive.h"
#include "TestElements.h"

namespace Corvalde::Installer {
namespace {

using Testing::BridgeCall;
using Testing::DiskManifest;
using Testing::ScriptedBridge;
using Testing::TempFolder;

// The engine's own expansion of a key, as the tests see it.
std::string Text(const char* key)
{
    // Expected texts go through the same table as the engine's, so the checks do not depend on the
    // wording of a message.
    const std::string format = std::string("{") + key + "}";
    return FormatLocalizedMessage(format.c_str()).c_str();
}

// Services whose clean-up and extraction the tests watch; installer data
// still comes from the stand-in's configuration.
class WatchedServices : public StandInApplicationServices {
public:
    // Records "base|name" and touches no disk, so a test can compare the deletions and their
    // order.
    InstallerResult DeleteFolderTree(const char* base, const char* name, int32_t) override
    {
        deletions.push_back(std::string(base) + "|" + name);
        return {};
    }
    STL::String ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract) override
    {
        return GetStandInApplicationServices().ResolveInstallerDataPath(name, status, extract);
    }
    InstallerResult ExtractInstallerDataFile(const char*, int32_t, int32_t, int32_t) override
    {
        // Counts attempts, failed ones included.
        ++extractions;
        return extractResult;
    }
    std::vector<std::string> deletions;
    int extractions = 0;
    // With this default error the notes test still gets its page from the internal archive. The
    // early-exit test sets kResultCancel instead, which ends the start.
    InstallerResult extractResult{kResultError, STL::String("nothing")};
};

// Gives each test an empty target folder and a reset engine whose main-thread calls go to the
// scripted bridge. Engine, options, symbols and services are process-wide, so what a test changes
// beyond SetUp and TearDown it has to put back itself.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThreadBridge(&bridge);
        ClearOptions();
        GetStandInApplicationServices().ClearConfiguration();
        Testing::RegisterTestElements();
        InstallerEngine::Reset();
        GetInstallerEngine().notesPage.clear();
        target = temp.Path() + "/target";
        std::filesystem::create_directory(target);
        // The same folder in two forms: target is for checks on disk, installer is what the engine
        // and the scripts receive.
        installer = ToInstallerPath(STL::String(target.c_str())).c_str();
        Global::Symbols().Define("OriginalInstallPath", installer.c_str());
        // Set after the Reset above; tests that reset the engine again between runs also set this
        // again.
        GetInstallerState().installFolder = installer.c_str();
    }
    void TearDown() override
    {
        InstallerEngine::Reset();
        ClearOptions();
        GetStandInApplicationServices().ClearConfiguration();
        // The services and the bridge are objects of the test, so neither global may keep pointing
        // at them for the next one.
        SetApplicationServices(nullptr);
        SetMainThreadBridge(nullptr);
        DeleteTempDataFolder();
    }

    // A script of test elements inside one pass.
    void Script(const std::string& elements)
    {
        // Each call rewrites the same file, so the last script written is the one the next start
        // reads.
        const std::string path = temp.Write("InstallerFileList.xml", "<?xml version=\"1.0\"?>\n<then>\n<test_pass/>\n" +
                                                                         elements + "\n</then>\n");
        GetStandInApplicationServices().MapInstallerData("InstallerFileList.xml", path.c_str());
    }
    // A file with the text "new NAME" that replaces what is there.
    static std::string File(const char* name)
    {
        // File("a.txt") installs a.txt with the text "new a.txt". Because of the replace setting
        // it can also be aimed at a file that exists, as some tests do with old.txt.
        return "<test_file path=\"{OriginalInstallPath}\\" + std::string(name) + "\" text=\"new " + name +
               "\" conflict=\"replace\"/>";
    }

    // Pumps the install thread's main-thread calls; the last one, which
    // does not wait, is the completion step.
    void FinishRun()
    {
        // The bridge keeps its log across runs, so counting goes on where the last run ended:
        // after three calls in earlier runs, this one starts by waiting for the fourth.
        for (std::size_t seen = mainThreadCalls + 1;; ++seen) {
            // Waiting comes first, because the install thread may not have posted the call yet;
            // then the queue is pumped up to that call, which lets the thread go on.
            bridge.WaitForCall("RunOnMainThread", seen);
            bridge.PumpUntil(static_cast<int>(seen));
            std::size_t index = 0;
            for (const BridgeCall& call : bridge.Calls()) {
                // The index moves on calls of this name alone, so it stops at the call numbered
                // seen and skips sheets, sounds and thread starts between.
                if (call.name != "RunOnMainThread" || ++index != seen) continue;
                // The first number is the wait flag. Zero means the thread does not wait for the
                // call, which marks the completion step.
                if (call.numbers[0] == 0.0) {
                    mainThreadCalls = seen;
                    return;
                }
            }
        }
    }
    void Run(const char* conditions = "")
    {
        InstallerEngine::StartInstall(conditions);
        // The count covers the whole test, so this helper fits its first run; later runs call
        // StartInstall and FinishRun themselves and compare with an earlier count.
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), 1u);
        FinishRun();
    }

    // Copies of the error sheets in the order shown, from all runs of the test so far. Loops
    // therefore compare with the size taken before a run.
    std::vector<BridgeCall> Sheets()
    {
        std::vector<BridgeCall> sheets;
        for (const BridgeCall& call : bridge.Calls())
            if (call.name == "ShowErrorSheet") sheets.push_back(call);
        return sheets;
    }

    TempFolder temp;
    std::string target;
    std::string installer;
    ScriptedBridge bridge;
    // Main-thread calls of the install threads so far, all pumped.
    std::size_t mainThreadCalls = 0;
};

class EngineStart : public EngineFixture {};
class EngineInstall : public EngineFixture {};

TEST_F(EngineStart, WhileBusyDoesNothing)
{
    Script(File("a.txt"));
    // Plays a run in progress without starting one, so the flag has to be cleared by hand as well.
    GetInstallerEngine().busy.store(true);
    InstallerEngine::StartInstall("a");
    GetInstallerEngine().busy.store(false);
    EXPECT_TRUE(bridge.Calls().empty());
    EXPECT_TRUE(GetInstallerEngine().operations.IsEmpty());
    // Even the run conditions are not applied: the busy check comes before they are read.
    EXPECT_FALSE(GetConditions().IsConditionTrue("a"));
}

TEST_F(EngineStart, ScriptThatCannotBeReadIsReportedOnce)
{
    // Nothing mapped and no internal archive: the start ends before any
    // thread, with the run conditions up to the first empty field set.
    InstallerEngine::StartInstall("a,b,,c");
    EXPECT_TRUE(GetConditions().IsConditionTrue("a"));
    EXPECT_TRUE(GetConditions().IsConditionTrue("b"));
    EXPECT_FALSE(GetConditions().IsConditionTrue("c"));
    const std::vector<BridgeCall> sheets = Sheets();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].texts[0], Text("InstallerCouldntInitialize"));
    ASSERT_EQ(sheets[0].statuses.size(), 1u);
    // With no mapped file list the engine turns to the internal archive, so that is the failure
    // reported.
    EXPECT_EQ(sheets[0].statuses[0].message, "No internal archive. (OpenInternalArchive)");
    EXPECT_EQ(bridge.CountCalls("StartDetachedThread"), 0u);
    EXPECT_EQ(bridge.CountCalls("PlaySound"), 1u);
    EXPECT_FALSE(GetConditions().IsConditionTrue("InstallComplete"));
}

TEST_F(EngineStart, ParserWarningIsAskedAbout)
{
    struct Case {
        int32_t answer;
        bool installs;
    };
    // The declined case has to come first: the thread counts below cover both rounds, so it
    // expects 0 and the accepted one then expects 1.
    for (const Case& c : {Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(c.answer);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        const std::size_t asked = Sheets().size();
        // A deprecated element in a branch that is not taken: a warning of
        // the parser and no operation.
        Script("<if true_condition=\"NeverSet\"><copy/></if>" + File("a.txt"));
        // Queued before the start, because the sheet is shown and answered inside StartInstall.
        bridge.QueueAnswer(c.answer);
        InstallerEngine::StartInstall("");
        const std::vector<BridgeCall> sheets = Sheets();
        ASSERT_EQ(sheets.size(), asked + 1);
        const BridgeCall& sheet = sheets.back();
        // The heading is followed by the two buttons in order, so answer 1 is Install and answer 2
        // is Cancel.
        EXPECT_EQ(sheet.texts, (std::vector<std::string>{Text("ConflictWarning"), Text("Install"), Text("Cancel")}));
        ASSERT_EQ(sheet.statuses.size(), 1u);
        EXPECT_EQ(sheet.statuses[0].code, kResultWarning);
        EXPECT_NE(sheet.statuses[0].message.find("deprecated"), STL::String::npos);
        if (c.installs) {
            ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), 1u);
            FinishRun();
            EXPECT_EQ(TempFolder::Read(target + "/a.txt"), "new a.txt");
        } else {
            EXPECT_EQ(bridge.CountCalls("StartDetachedThread"), 0u);
            EXPECT_EQ(DiskManifest(target), "");
        }
    }
}

TEST_F(EngineStart, ConflictCheckErrorCreatesNothing)
{
    // The file comes before the failing element, so an untouched target shows that the whole
    // conflict check is done before anything is created.
    Script(File("a.txt") + "<test_result phase=\"conflictcheck\" code=\"3\" text=\"in the way\"/>");
    InstallerEngine::StartInstall("");
    const std::vector<BridgeCall> sheets = Sheets();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].texts[0], Text("InstallFailed"));
    ASSERT_EQ(sheets[0].statuses.size(), 1u);
    EXPECT_EQ(sheets[0].statuses[0].message, "in the way");
    EXPECT_EQ(bridge.CountCalls("StartDetachedThread"), 0u);
    EXPECT_EQ(DiskManifest(target), "");
}

TEST_F(EngineStart, NotesPageComesFromTheInternalArchiveUnlessTurnedOff)
{
    const std::string archive = temp.File("internal.qpk");
    ASSERT_TRUE(Testing::BuildTestArchive(archive, {{"patch.html", "<p>notes</p>"}}));
    WatchedServices services;
    services.SetInternalArchivePath(archive.c_str());
    SetApplicationServices(&services);

    SetOption(kOptionNoPatchNotes, "1");
    // A value from before the run, to show that with the option set the engine neither replaces
    // nor clears the page.
    GetInstallerEngine().notesPage = "kept.html";
    // The second run below uses this script too. Both runs fail on purpose, since the test looks
    // at the notes page and the progress sheet alone.
    Script(File("a.txt") + "<test_result phase=\"preflight\" code=\"3\" text=\"stop here\"/>");
    Run();
    EXPECT_EQ(services.extractions, 0);
    EXPECT_EQ(GetInstallerEngine().notesPage, "kept.html");

    SetOption(kOptionNoPatchNotes, nullptr);
    GetInstallerEngine().notesPage.clear();
    InstallerEngine::Reset();
    GetInstallerState().installFolder = installer.c_str();
    InstallerEngine::StartInstall("");
    // Two, because the log still holds the thread of the first run.
    ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), 2u);
    FinishRun();
    // The services are asked first and answer with their default error; the page checked below
    // then comes out of the archive.
    EXPECT_EQ(services.extractions, 1);
    const std::string page = GetInstallerEngine().notesPage.c_str();
    EXPECT_EQ(page, std::string(GetTempDataFolder().c_str()) + "patch.html");
    EXPECT_EQ(TempFolder::Read(page), "<p>notes</p>");
    const std::vector<BridgeCall> calls = bridge.Calls();
    std::vector<std::string> shown;
    for (const BridgeCall& call : calls)
        if (call.name == "ShowProgressSheet") shown.push_back(call.texts[0]);
    // The notes page is the first text of the progress sheet, one sheet for each run.
    EXPECT_EQ(shown, (std::vector<std::string>{"kept.html", page}));
    // Called here because this object no longer exists when TearDown runs.
    services.DeleteTempDataFolder();
}

TEST_F(EngineInstall, SuccessIsLoggedOnlyWithTheErrorsOption)
{
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        // In the first round the engine is given no log path at all; "unused.log" is a name that
        // must stay without content.
        const std::string log = temp.File(logged ? "messages.log" : "unused.log");
        SetOption(kOptionErrors, logged ? log.c_str() : nullptr);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        // Without a fresh folder the files of the first round would satisfy the checks of the
        // second.
        std::filesystem::remove_all(target);
        std::filesystem::create_directory(target);
        Script(File("a.txt") + "<test_folder path=\"{OriginalInstallPath}\\Data\"/>");
        const std::size_t threads = bridge.CountCalls("StartDetachedThread");
        InstallerEngine::StartInstall("");
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), threads + 1);
        FinishRun();
        EXPECT_TRUE(GetInstallerEngine().success.load());
        EXPECT_TRUE(GetConditions().IsConditionTrue("InstallComplete"));
        EXPECT_EQ(TempFolder::Read(target + "/a.txt"), "new a.txt");
        EXPECT_TRUE(std::filesystem::is_directory(target + "/Data"));
        // No working name may remain once the files have their final names.
        EXPECT_EQ(DiskManifest(target).find(".temp"), std::string::npos);
        EXPECT_TRUE(Sheets().empty());
        const std::string text = TempFolder::Read(log);
        if (logged) {
            EXPECT_NE(text.find("MESSAGE: " + Text("InstallSuccessful")), std::string::npos);
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // Covers both rounds: a successful run plays no sound.
    EXPECT_EQ(bridge.CountCalls("PlaySound"), 0u);
}

TEST_F(EngineInstall, EmptyScriptSucceedsQuietly)
{
    // Written directly, because Script() would put a pass element inside the block.
    const std::string path = temp.Write("InstallerFileList.xml", "<?xml version=\"1.0\"?>\n<then/>\n");
    GetStandInApplicationServices().MapInstallerData("InstallerFileList.xml", path.c_str());
    Run();
    EXPECT_TRUE(GetInstallerEngine().success.load());
    EXPECT_TRUE(Sheets().empty());
    EXPECT_EQ(DiskManifest(target), "");
}

// Results of the execute phase inside and outside a nonfatal block, as the
// user sees them at the end.
TEST_F(EngineInstall, NonfatalBlockDecidesWhetherAnErrorFailsTheRun)
{
    struct Case {
        const char* name;
        const char* script;
        bool succeeds;
        const char* heading;  // null: no sheet
        const char* status;
    };
    // An error outside a nonfatal block fails the run, while one inside is dropped without a
    // sheet. A warning is reported in both places and fails neither run.
    const Case cases[] = {
        {"error outside", "<test_result phase=\"execute\" code=\"3\" text=\"bad\"/>", false, "InstallFailed",
         "bad"},
        {"error inside", "<test_nonfatal><test_result phase=\"execute\" code=\"3\" text=\"bad\"/></test_nonfatal>",
         true, nullptr, nullptr},
        {"warning outside", "<test_result phase=\"execute\" code=\"2\" text=\"odd\"/>", true,
         "InstalledWithWarnings", "odd"},
        {"warning inside", "<test_nonfatal><test_result phase=\"execute\" code=\"2\" text=\"odd\"/></test_nonfatal>",
         true, "InstalledWithWarnings", "odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directory(target);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        // The file follows the result, so its presence shows that the run went on past it and was
        // committed.
        Script(c.script + File("a.txt"));
        const std::size_t sheets = Sheets().size();
        const std::size_t threads = bridge.CountCalls("StartDetachedThread");
        InstallerEngine::StartInstall("");
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), threads + 1);
        FinishRun();
        EXPECT_EQ(GetInstallerEngine().success.load(), c.succeeds);
        // An absent file reads as an empty string, which is what a failed run has to give.
        EXPECT_EQ(TempFolder::Read(target + "/a.txt"), c.succeeds ? "new a.txt" : "");
        if (c.heading == nullptr) {
            EXPECT_EQ(Sheets().size(), sheets);
            continue;
        }
        ASSERT_EQ(Sheets().size(), sheets + 1);
        const BridgeCall sheet = Sheets().back();
        EXPECT_EQ(sheet.texts[0], Text(c.heading));
        ASSERT_EQ(sheet.statuses.size(), 1u);
        EXPECT_EQ(std::string(sheet.statuses[0].message.c_str()), c.status);
    }
}

TEST_F(EngineInstall, SizeLimitForJobTakesTheLeadingNumber)
{
    struct Case {
        const char* value;
        uint32_t limit;
    };
    const uint32_t standard = InstallerState::kDefaultSizeLimitForJob;
    // Digits are read up to the first other character, so "1048576 bytes" gives 1048576. Zero, a
    // text without a leading digit, and 4294967296, one more than a uint32_t can hold, leave the
    // standard limit.
    for (const Case& c : {Case{"1048576 bytes", 1048576}, Case{"0", standard}, Case{"4294967296", standard},
                          Case{"x12", standard}}) {
        SCOPED_TRACE(c.value);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        // Set by hand so that a limit from the previous case, such as 1048576, cannot be mistaken
        // for the result of this one.
        GetInstallerState().sizeLimitForJob = standard;
        Global::InstallerProductData().Define("SizeLimitForJob", c.value);
        Script("");
        const std::size_t threads = bridge.CountCalls("StartDetachedThread");
        InstallerEngine::StartInstall("");
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), threads + 1);
        FinishRun();
        EXPECT_EQ(GetInstallerState().sizeLimitForJob, c.limit);
    }
    // SetUp and TearDown do not clear the product data, so the limit would carry over into later
    // tests.
    Global::InstallerProductData().Clear();
}

// A safe repair program beside the stop: stopped runs offer no repair and
// play no sound.
void WriteRepairProgram(const std::string& path, mode_t mode)
{
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The shell puts the script's own path in $0, so the word goes to a ".fifo" file beside the
    // program. A test that creates a pipe there can see that the program ran.
    std::fputs("#!/bin/sh\necho repaired > \"$0.fifo\"\n", file);
    std::fclose(file);
    // Set explicitly because the umask filters the mode of a newly created file; a group-write bit
    // could be lost that way.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST_F(EngineInstall, StopBeforeTheCommitLeavesTheDiskAndOffersNothing)
{
    // The program is there and executable, so a sheet without a repair button is due to the stop
    // and not to a missing program.
    WriteRepairProgram(target + "/Repair.exe", 0755);
    const std::string before = DiskManifest(target);
    // One file comes before the stop and one after it. The first has been through the execute
    // phase, yet it must not show up on disk either.
    Script(File("a.txt") + "<test_result phase=\"execute\" code=\"2\" text=\"careful\"/>" +
           "<test_stop phase=\"execute\"/>" + File("b.txt"));
    Run();
    // The request stays readable after the run has ended; the busy flag does not stay set, as the
    // last check shows.
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    EXPECT_FALSE(GetInstallerEngine().success.load());
    EXPECT_EQ(DiskManifest(target), before);
    EXPECT_EQ(bridge.CountCalls("PlaySound"), 0u);
    const std::vector<BridgeCall> sheets = Sheets();
    ASSERT_EQ(sheets.size(), 1u);
    // One button and no second: "<null>" stands where a repair button would be.
    EXPECT_EQ(sheets[0].texts, (std::vector<std::string>{Text("InstallStopped"), Text("OK"), "<null>"}));
    ASSERT_EQ(sheets[0].statuses.size(), 1u);
    // A warning collected before the stop is still shown, under the heading of a stopped run.
    EXPECT_EQ(sheets[0].statuses[0].message, "careful");
    EXPECT_FALSE(GetInstallerEngine().busy.load());
}

TEST_F(EngineInstall, NonDestructiveRunUndoesEverything)
{
    ASSERT_TRUE(Testing::BuildTree(target, "old.txt=old Gone/ Gone/x=x"));
    const std::string before = DiskManifest(target);
    SetOption(kOptionNondestructive, "1");
    // Creates a file, replaces one and deletes a folder that has content, so the equal manifests
    // show that each of these kinds of change is taken back.
    Script(File("a.txt") + File("old.txt") + "<test_delete path=\"{OriginalInstallPath}\\Gone\" type=\"folder\"/>");
    Run();
    EXPECT_EQ(DiskManifest(target), before);
    // A non-destructive run ends as a stopped one, which is why the heading is InstallStopped
    // although nothing failed.
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    EXPECT_EQ(bridge.CountCalls("PlaySound"), 0u);
    const std::vector<BridgeCall> sheets = Sheets();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].texts[0], Text("InstallStopped"));
    ASSERT_FALSE(sheets[0].statuses.empty());
    // The explanation comes last, after whatever statuses the run collected.
    EXPECT_EQ(sheets[0].statuses.back().code, kResultCancel);
    EXPECT_EQ(sheets[0].statuses.back().message,
              "Installation completed successfully in non-destructive mode. All changes have been undone.");
}

TEST_F(EngineInstall, FailedPostflightKeepsTheCommittedFiles)
{
    ASSERT_TRUE(Testing::BuildTree(target, "old.txt=old"));
    // Postflight runs after the commit, so this error comes too late to undo the new file or the
    // replacement.
    Script(File("a.txt") + File("old.txt") + "<test_result phase=\"postflight\" code=\"3\" text=\"late\"/>");
    Run();
    EXPECT_FALSE(GetInstallerEngine().success.load());
    EXPECT_EQ(TempFolder::Read(target + "/a.txt"), "new a.txt");
    EXPECT_EQ(TempFolder::Read(target + "/old.txt"), "new old.txt");
    // The replaced old.txt must not remain in a trash folder, even though the run failed.
    EXPECT_EQ(DiskManifest(target).find(".Trash"), std::string::npos);
    const std::vector<BridgeCall> sheets = Sheets();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].texts[0], Text("InstallFailed"));
    std::vector<std::string> messages;
    for (const InstallerStatus& status : sheets[0].statuses) messages.push_back(status.message.c_str());
    EXPECT_EQ(messages,
              (std::vector<std::string>{"late", Text("FilesMayBeLeftBehind") + " (InstallerEngine::Install)"}));
    EXPECT_EQ(sheets[0].statuses[1].code, kResultWarning);
    EXPECT_EQ(bridge.CountCalls("PlaySound"), 1u);
}

// A launching process that accepts the connection.
class AcceptingConnection : public StandInLauncherConnection {
public:
    AcceptingConnection() : StandInLauncherConnection(0) {}
    // Reports success without opening a connection, so the engine behaves as if a launcher were
    // there.
    bool Connect(int32_t, void*) override { return true; }
};
// Matches the factory type; the number passed in is ignored, since nothing is really connected.
std::unique_ptr<LauncherConnection> MakeAcceptingConnection(uint16_t)
{
    return std::make_unique<AcceptingConnection>();
}

TEST_F(EngineInstall, EarlyExitWithALauncherLeavesNoPreparedObjects)
{
    InstallerEngine& engine = GetInstallerEngine();
    // The factory has to be replaced before the channel starts, because starting it creates the
    // connection. The earlier factory is kept for the end of the test.
    const LauncherConnectionFactory previous = SetLauncherConnectionFactory(&MakeAcceptingConnection);
    ASSERT_TRUE(InstallerEngine::StartClientChannel(true, 9112, false));
    WatchedServices services;
    // Plays a stop that arrives during the notes step, which comes after the conflict check and
    // before the install thread.
    services.extractResult = InstallerResult{kResultCancel, STL::String()};
    SetApplicationServices(&services);

    ASSERT_TRUE(Testing::BuildTree(target, "old.txt=old"));
    const std::string before = DiskManifest(target);
    Script(File("a.txt") + File("old.txt") + "<test_folder path=\"{OriginalInstallPath}\\Data\"/>");
    InstallerEngine::StartInstall("");
    // The notes step saw the stop after the conflict manager had prepared
    // its objects.
    EXPECT_EQ(services.extractions, 1);
    // No thread means no completion step, so FinishRun is not called here; it would wait for a
    // call that never comes.
    EXPECT_EQ(bridge.CountCalls("StartDetachedThread"), 0u);
    EXPECT_EQ(DiskManifest(target), before);
    // With a launcher connected, the early exit shows no sheet.
    EXPECT_TRUE(Sheets().empty());

    // The engine is global, so the test takes the connection down itself: first the flag, then the
    // object, then the pointer, so that nothing refers to a deleted connection.
    engine.launcherConnected.store(false);
    delete engine.launcherConnection;
    engine.launcherConnection = nullptr;
    SetLauncherConnectionFactory(previous);
}

TEST_F(EngineInstall, CleanUpDeletesEachFolderOnce)
{
    struct Case {
        const char* name;
        std::string original;  // empty: undefined
        std::vector<std::string> bases;
    };
    std::string upper = installer + "\\";
    // Gives the install folder in capitals with a closing backslash, so a plain text comparison
    // would take it for a second folder.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Begins with the whole install path but is a different folder, so comparing just the
    // beginnings would wrongly join the two.
    const std::string other = installer + "Other";
    const Case cases[] = {
        {"same folder apart from case", upper, {upper}},
        {"another folder", other, {other, installer}},
        // Left as "{OriginalInstallPath}", it would be a relative base.
        {"undefined", "", {installer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedServices services;
        SetApplicationServices(&services);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        // Drops the definition from SetUp so that the undefined case is real. The script below
        // therefore spells out the install path and does not use the symbol.
        Global::Symbols().Clear();
        if (!c.original.empty()) Global::Symbols().Define("OriginalInstallPath", c.original.c_str());
        Script("<test_folder path=\"" + installer + "\\Data\"/>");
        const std::size_t threads = bridge.CountCalls("StartDetachedThread");
        InstallerEngine::StartInstall("");
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), threads + 1);
        FinishRun();
        EXPECT_TRUE(GetInstallerEngine().success.load());
        std::vector<std::string> expected;
        // The original folder comes before the install folder, and within each the three names
        // keep this order. Two different folders give six deletions, one folder gives three.
        for (const std::string& base : c.bases)
            for (const char* name : {"temp", "Temporary", "Trash"}) expected.push_back(base + "|" + name);
        EXPECT_EQ(services.deletions, expected);
        // The services object ends with this round of the loop, so the global must let go of it
        // first.
        SetApplicationServices(nullptr);
    }
    Global::Symbols().Define("OriginalInstallPath", installer.c_str());
}

TEST_F(EngineInstall, RepairIsOfferedOnlyForATrustedProgram)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool link;
        bool offered;
    };
    // Each refused case differs from the first in one point: 0775 adds the group's write bit, 0757
    // adds the write bit for others, 0644 has no execute bit, and the last is reached through a
    // link.
    const Case cases[] = {
        {"trusted", 0755, false, true},
        {"group-writable", 0775, false, false},
        {"other-writable", 0757, false, false},
        {"not executable", 0644, false, false},
        {"symbolic link", 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directory(target);
        // The mode of a new folder depends on the umask. Fixing it leaves the program as the one
        // thing that varies between cases.
        ASSERT_EQ(chmod(target.c_str(), 0755), 0);
        const std::string program = target + "/Repair.exe";
        if (c.link) {
            WriteRepairProgram(temp.File("elsewhere.exe"), c.mode);
            ASSERT_EQ(symlink(temp.File("elsewhere.exe").c_str(), program.c_str()), 0);
        } else {
            WriteRepairProgram(program, c.mode);
        }
        // The pipe must exist before the program runs, or the shell would create an ordinary file
        // under that name.
        ASSERT_EQ(mkfifo((program + ".fifo").c_str(), 0600), 0);
        InstallerEngine::Reset();
        GetInstallerState().installFolder = installer.c_str();
        Script(File("a.txt") + "<test_result phase=\"execute\" code=\"3\" text=\"broken\"/>");
        // Answer 2 is the second button, which is the repair button when it is offered.
        bridge.QueueAnswer(2);
        const std::size_t threads = bridge.CountCalls("StartDetachedThread");
        const std::size_t sounds = bridge.CountCalls("PlaySound");
        InstallerEngine::StartInstall("");
        ASSERT_EQ(bridge.CountCalls("StartDetachedThread"), threads + 1);
        FinishRun();
        EXPECT_EQ(bridge.CountCalls("PlaySound"), sounds + 1);
        const BridgeCall sheet = Sheets().back();
        EXPECT_EQ(sheet.texts[0], Text("InstallFailed"));
        EXPECT_EQ(sheet.texts[2], c.offered ? Text("RepairButton") : "<null>");
        // When repair is offered, a hint to click the button follows the error; otherwise the
        // error is the last status.
        EXPECT_EQ(std::string(sheet.statuses.back().message.c_str()), c.offered ? Text("ClickRepairButton") : "broken");
        if (c.offered) {
            // The program writes into the pipe once it runs.
            const int fifo = open((program + ".fifo").c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fifo, 0);
            pollfd ready{fifo, POLLIN, 0};
            // Waits up to 60 seconds for the program, which runs on its own after the sheet is
            // answered.
            ASSERT_EQ(poll(&ready, 1, 60000), 1);
            char text[16] = {};
            // Reads at most 15 of the 16 zeroed bytes, so the text always ends in a null.
            EXPECT_GT(read(fifo, text, sizeof text - 1), 0);
            EXPECT_STREQ(text, "repaired\n");
            close(fifo);
        }
    }
}

}  // namespace
}  // namespace Corvalde::Installer
