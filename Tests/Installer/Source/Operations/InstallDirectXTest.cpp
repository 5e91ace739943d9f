/*
 * Tests the hexadecimal version parser and the InstallDirectX operation, whose work is done in
 * Validate. Validate looks for the runtime in a folder beside the installer, then on a mounted
 * disc, then asks for the disc, and at last asks the user whether to go on without it. When the
 * user goes on, the failure is stored and comes back from Execute as a result of code 1. A
 * scripted bridge plays the user, and recording hooks stand in for the platform step, so nothing
 * is installed.
 */
#include "Operations/InstallDirectX.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/PlatformHooks.h"
#include "Engine/StreamingServices.h"
#include "OperationsTestSupport.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

// The parser reports no error; a number it cannot read leaves the caller's variable untouched.
// Callers therefore have to set both values beforehand.
TEST(OperationsReadHexPair, ReadsAsHexScanningReadsValidInput)
{
    struct Case {
        const char* text;
        uint32_t first;
        uint32_t second;
    };
    // Both numbers are hexadecimal, with an optional 0x prefix and leading blanks: "a,1F" gives 10
    // and 31. Nine digits overflow 32 bits and end at 0xFFFFFFFF instead of wrapping. Text after
    // the second number is ignored.
    const Case kCases[] = {
        {"9,0", 9, 0},
        {"0,9", 0, 9},
        {"a,1F", 10, 31},
        {"0x10,0X2", 16, 2},
        {" \t9, 3", 9, 3},
        {"9", 9, 77},       // no second number: it keeps what it had
        {"9 ,3", 9, 77},    // the separator must follow the digits
        {"9,", 9, 77},
        {"", 77, 77},
        {"xyz", 77, 77},
        {"g,1", 77, 77},
        {"0x,1", 0, 77},    // "0" and then a stray "x"
        {"123456789,FFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"9,0junk", 9, 0},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        // 77 is no expected parse result in the table, so finding it afterwards means the value
        // was not written. It is set anew for every row.
        uint32_t first = 77;
        uint32_t second = 77;
        ReadHexPair(item.text, first, second);
        EXPECT_EQ(first, item.first);
        EXPECT_EQ(second, item.second);
    }
}

// Reports streaming as running, which lets Validate succeed without looking for the runtime or
// calling the platform step.
class StreamingOn : public StandInStreamingServices {
public:
    bool IsStreamingInitialized() override { return true; }
};

// Records the platform step and asks for a restart when told to.
class RuntimeHooks : public StandInPlatformHooks {
public:
    // Each call becomes one string such as "9.0 9.0c", so a test can compare the version numbers
    // and text in one go. The restart flag is written on every call, also when it is false.
    InstallerResult PlatformInstallDirectX(uint32_t major, uint32_t minor, const char* versionText,
                                           bool& restart) override
    {
        calls.push_back(std::to_string(major) + "." + std::to_string(minor) + " " + versionText);
        restart = askRestart;
        return answer;
    }
    std::vector<std::string> calls;
    bool askRestart = false;
    InstallerResult answer;
};

// The bridge and hooks are members that the process-wide setters point to, so they must be
// withdrawn before the fixture is destroyed. Symbols, texts, options and conditions are
// process-wide as well and are put back in TearDown.
class OperationsInstallDirectX : public testing::Test {
protected:
    void SetUp() override
    {
        SetMainThreadBridge(&bridge_);
        SetPlatformHooks(&hooks_);
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
        Testing::SetInstallerTexts({{"ContactTechSupport", "Call support."},
                                    {"Folder%sNotFound", "Folder %s not found."},
                                    {"ErrorInstallingDirectX", "The runtime was not installed."},
                                    {"ConflictWarning", "Warnings."},
                                    {"Install", "Install"},
                                    {"Cancel", "Cancel"}});
        // Validate searches in these two places: "inst" plays the installer's own folder, and each
        // folder in "volumes" plays a mounted disc under its title.
        GetStandInApplicationServices().SetInstallerPath(folder_.File("inst").c_str());
        GetStandInApplicationServices().SetVolumesFolder(folder_.File("volumes").c_str());
        std::filesystem::create_directories(folder_.File("inst"));
        std::filesystem::create_directories(folder_.File("volumes"));
    }
    void TearDown() override
    {
        SetMainThreadBridge(nullptr);
        SetPlatformHooks(nullptr);
        SetStreamingServices(nullptr);
        // The message log test sets this option. Left in place, it would keep later tests from
        // ever showing the error sheet.
        SetOption(kOptionErrors, nullptr);
        GetStandInApplicationServices().ClearConfiguration();
        // The restart test turns both conditions on, so they are switched off here for whatever
        // runs next.
        GetConditions().SetCondition("PromptForRestart", false);
        GetConditions().SetCondition("RestartRequired", false);
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }

    Testing::TempFolder folder_;
    Testing::ScriptedBridge bridge_;
    RuntimeHooks hooks_;
};

TEST_F(OperationsInstallDirectX, AttributesAreExpanded)
{
    Global::Symbols().Set("V", "9");
    Global::Symbols().Set("D", "Disc 1");
    InstallerResult parsed;
    // Symbols are expanded before the version is read: "{V},c" becomes "9,c", and the hexadecimal
    // c gives 12.
    auto directX = Make<InstallDirectX>({"minimum_version", "{V},c", "version_string", "{V}.0c", "using_cd_title", "{D}", "cd_file",
                         "{D}\\dx.exe", "cd_name", "The {D}"},
                        &parsed);
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ(directX->minimumVersion[0], 9u);
    EXPECT_EQ(directX->minimumVersion[1], 12u);
    EXPECT_EQ(S(directX->versionString), "9.0c");
    EXPECT_EQ(S(directX->usingCdTitle), "Disc 1");
    EXPECT_EQ(S(directX->cdFile), "Disc 1\\dx.exe");
    EXPECT_EQ(S(directX->cdName), "The Disc 1");
    EXPECT_EQ(directX->storedResult.code, 0);
    // "version" is not an attribute of this operation, so parsing ends with code 3.
    Make<InstallDirectX>({"version", "9"}, &parsed);
    EXPECT_EQ(parsed.code, 3);

    auto plain = Make<InstallDirectX>({});
    EXPECT_EQ(plain->minimumVersion[0], 0u);
    EXPECT_EQ(plain->minimumVersion[1], 0u);
}

TEST_F(OperationsInstallDirectX, ValidationBranches)
{
    // Each row describes the surroundings, the scripted answers, and then what Validate, the
    // bridge, the hooks and Execute must show.
    struct Case {
        const char* name;
        std::initializer_list<const char*> attributes;
        bool streaming;
        bool folder;      // DirectX beside the installer
        bool volume;      // the disc is mounted
        std::vector<std::string> discAnswers;
        std::vector<int32_t> sheetAnswers;
        int32_t code;
        std::size_t discRequests;
        std::size_t sheets;
        bool platform;    // the platform step ran
        int32_t storedCode;
    };
    // Copying an initializer_list does not copy its elements, so the rows below refer to the
    // arrays behind these two lists. Both have to live until the loop is done.
    const std::initializer_list<const char*> plain = {"minimum_version", "9,0", "version_string", "9.0c"};
    const std::initializer_list<const char*> disc = {"minimum_version", "9,0", "version_string", "9.0c",
                                                     "using_cd_title", "GAME1", "cd_file", "DirectX\\dx.exe",
                                                     "cd_name", "Disc 1"};
    // A major version of 0 is refused even with the folder present, as "0,9" shows. Sheet answer 1
    // goes on and stores a result of code 1, while answer 2 cancels with code 4 and stores
    // nothing. In the last row the disc is mounted, but without a name it is neither used nor
    // requested, so the question comes straight away.
    const Case kCases[] = {
        {"no version", {"minimum_version", "0,9"}, false, true, false, {}, {}, 3, 0, 0, false, 0},
        {"streaming", plain, true, false, false, {}, {}, 0, 0, 0, false, 0},
        {"folder", plain, false, true, false, {}, {}, 0, 0, 0, true, 0},
        {"mounted disc", disc, false, false, true, {}, {}, 0, 0, 0, true, 0},
        {"inserted disc", disc, false, false, false, {"/media/GAME1\\"}, {}, 0, 1, 0, true, 0},
        {"no disc, go on", disc, false, false, false, {""}, {1}, 0, 1, 1, false, 1},
        {"no disc named, go on", plain, false, false, false, {}, {1}, 0, 0, 1, false, 1},
        {"cancelled", plain, false, false, false, {}, {2}, 4, 0, 1, false, 0},
        // A disc needs both its file and its name.
        {"half a disc", {"minimum_version", "9,0", "cd_file", "DirectX\\dx.exe"}, false, false, true, {}, {1}, 0, 0, 1,
         false, 1},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.name);
        // A new bridge per row starts with no queued answers and no recorded calls, so the counts
        // below belong to this row alone.
        Testing::ScriptedBridge bridge;
        SetMainThreadBridge(&bridge);
        for (const std::string& root : item.discAnswers) bridge.QueueDiscAnswer(root);
        for (int32_t answer : item.sheetAnswers) bridge.QueueAnswer(answer);
        StreamingOn streaming;
        SetStreamingServices(item.streaming ? &streaming : nullptr);
        // Leftovers would answer for a later row: the folder made for "folder" would satisfy
        // "mounted disc", and that row's disc would spare "inserted disc" its request.
        std::filesystem::remove_all(folder_.File("inst/DirectX"));
        std::filesystem::remove_all(folder_.File("volumes/GAME1"));
        if (item.folder) std::filesystem::create_directories(folder_.File("inst/DirectX"));
        if (item.volume) {
            std::filesystem::create_directories(folder_.File("volumes/GAME1/DirectX"));
            folder_.Write("volumes/GAME1/DirectX/dx.exe", "setup");
        }
        // The hooks belong to the fixture and not to the row, so their record has to be emptied by
        // hand.
        hooks_.calls.clear();

        auto directX = Make<InstallDirectX>(item.attributes);
        const InstallerResult validated = directX->Validate();
        EXPECT_EQ(validated.code, item.code);
        // Apart from an error, Validate returns an empty message, even when the user went on
        // without the runtime. That text waits for Execute.
        if (item.code != 3) {
            EXPECT_EQ(S(validated.message), "");
        }
        EXPECT_EQ(bridge.CountCalls("RequestDisc"), item.discRequests);
        EXPECT_EQ(bridge.CountCalls("ShowErrorSheet"), item.sheets);
        EXPECT_EQ(hooks_.calls, item.platform ? std::vector<std::string>{"9.0 9.0c"} : std::vector<std::string>{});
        // Execute hands back what Validate stored. The text joins the general failure with its
        // reason, built from the two localised entries set in SetUp.
        const InstallerResult executed = directX->Execute();
        EXPECT_EQ(executed.code, item.storedCode);
        if (item.storedCode == 1) {
            EXPECT_EQ(S(executed.message), "The runtime was not installed. Folder DirectX not found.");
        }
    }
    // The last row's bridge is destroyed with its loop body, so the global pointer goes back to
    // the fixture's own.
    SetMainThreadBridge(&bridge_);
}

TEST_F(OperationsInstallDirectX, TheQuestionAndItsTexts)
{
    // Only the sheet gets an answer. The disc request finds none queued and counts as no disc,
    // which leads on to the question.
    bridge_.QueueAnswer(1);
    auto directX = Make<InstallDirectX>({"minimum_version", "9,0", "using_cd_title", "GAME1", "cd_file", "DirectX\\dx.exe", "cd_name",
                         "Disc 1"});
    EXPECT_EQ(directX->Validate().code, 0);
    const std::vector<Testing::BridgeCall> calls = bridge_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "RequestDisc");
    EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"GAME1", "DirectX\\dx.exe", "Disc 1"}));
    EXPECT_EQ(calls[1].name, "ShowErrorSheet");
    EXPECT_EQ(calls[1].texts, (std::vector<std::string>{"Warnings.", "Install", "Cancel"}));
    ASSERT_EQ(calls[1].statuses.size(), 1u);
    // The sheet shows the bare reason with code 2, without the "was not installed" sentence that
    // Execute puts in front later.
    EXPECT_EQ(calls[1].statuses[0].code, 2);
    EXPECT_EQ(S(calls[1].statuses[0].message), "Folder DirectX not found.");
}

TEST_F(OperationsInstallDirectX, WithTheMessageLogTheDefaultAnswerApplies)
{
    const std::string log = folder_.File("m.log");
    // With this option set, the question goes to the log and is answered by its default. No answer
    // is queued, yet Validate succeeds and Execute returns the stored code 1, just as if Install
    // had been clicked.
    SetOption(kOptionErrors, log.c_str());
    auto directX = Make<InstallDirectX>({"minimum_version", "9,0"});
    EXPECT_EQ(directX->Validate().code, 0);
    EXPECT_EQ(bridge_.CountCalls("ShowErrorSheet"), 0u);
    EXPECT_EQ(directX->Execute().code, 1);
    const std::string text = Testing::TempFolder::Read(log);
    EXPECT_NE(text.find("WARNING: Folder DirectX not found.\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CLICKED: Install"), std::string::npos) << text;
}

TEST_F(OperationsInstallDirectX, APlatformRestartSetsTheRestartConditionsAndItsResultComesBack)
{
    std::filesystem::create_directories(folder_.File("inst/DirectX"));
    // The platform step's own result comes back from Validate unchanged, here a warning with its
    // text.
    hooks_.answer = InstallerResult{kResultWarning, "runtime warning"};
    auto directX = Make<InstallDirectX>({"minimum_version", "9,0"});
    InstallerResult validated = directX->Validate();
    EXPECT_EQ(validated.code, 2);
    EXPECT_EQ(S(validated.message), "runtime warning");
    EXPECT_FALSE(GetConditions().IsConditionTrue("RestartRequired"));
    hooks_.askRestart = true;
    // The same object is validated again with only the restart request changed, so the two
    // conditions must come from that flag and not from the warning.
    validated = directX->Validate();
    EXPECT_TRUE(GetConditions().IsConditionTrue("PromptForRestart"));
    EXPECT_TRUE(GetConditions().IsConditionTrue("RestartRequired"));
}

TEST_F(OperationsInstallDirectX, OtherSlotsSucceed)
{
    auto directX = Make<InstallDirectX>({"minimum_version", "9,0"});
    Testing::ExpectQuietPhases(*directX, false);
}

}  // namespace
}  // namespace Corvalde::Installer
