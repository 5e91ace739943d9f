// The frame of a script: install, pass and nonfatal, their phase slots,
// the log header and the install log's registration.
#include "Operations/BeginInstall.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/BeginNonfatal.h"
#include "Operations/OpenPass.h"
#include "Operations/OperationFramework.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Whether text has the shape of pattern: 'A' an upper-case letter, 'a' a
// lower-case one, '9' a digit, '_' a space or digit, anything else itself.
bool Fits(const std::string& text, const std::string& pattern)
{
    // Equal lengths are required first, which also keeps pattern[i] in range in the loop.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        bool ok = false;
        switch (pattern[i]) {
            case 'A': ok = c >= 'A' && c <= 'Z'; break;
            case 'a': ok = c >= 'a' && c <= 'z'; break;
            case '9': ok = digit; break;
            case '_': ok = digit || c == ' '; break;
            default: ok = c == pattern[i]; break;
        }
        if (!ok) return false;
    }
    return true;
}

// Slot indexes run from 0 to 6 in phase order. kSlotNames, CallSlot and ClassSlots::slots share
// that order, so a change to one has to be made in the others.
constexpr std::size_t kSlotCount = 7;
const char* const kSlotNames[kSlotCount] = {"Validate", "CalculateDiskSpace", "ConflictCheck", "Preflight",
                                             "Preload",  "Execute",            "Postflight"};

InstallerResult CallSlot(FileOperation& operation, std::size_t slot)
{
    switch (slot) {
        case 0: return operation.Validate();
        case 1: return operation.CalculateDiskSpaceAndInstallDuration();
        case 2: return operation.ConflictCheck();
        case 3: return operation.Preflight();
        case 4: return operation.Preload();
        case 5: return operation.Execute();
        // Index 6, and any higher one, lands here.
        default: return operation.Postflight();
    }
}

// The run state, conditions, log path and localization texts are global, so they are cleaned both
// before and after a test. That way neither an earlier test nor this one leaks into the next.
class OperationsFrame : public testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    static void Clean()
    {
        Testing::ResetRunState();
        GetConditions().ClearRunConditions();
        // A null path means that no install log is configured, which is the starting point the
        // registration test relies on.
        GetStandInApplicationServices().SetInstallLogPath(nullptr);
        Global::InstallerLocalization().Clear();
    }
};

// What each slot returns and does to the pass number and nonfatal depth.
// "log" stands for a header line appended to the install log.
struct Slot {
    int32_t code;
    const char* message;
    // Added to the starting values of the test: with pass 4 and depth 2, a change of 1 in
    // passChange expects pass 5, and -1 in depthChange expects depth 1.
    int32_t passChange;
    int32_t depthChange;
    bool logLine;
};
constexpr Slot kSuccess{0, "", 0, 0, false};
// Opening a pass advances the number in whichever phase it is called, because each phase walks the
// script again and counts its passes anew.
constexpr Slot kNextPass{0, "", 1, 0, false};

struct ClassSlots {
    const char* name;
    // Returns a new object that the caller owns; the test puts it straight into a unique_ptr.
    std::function<FileOperation*()> make;
    std::array<Slot, kSlotCount> slots;
};

TEST_F(OperationsFrame, PhaseSlotsOfEveryClass)
{
    // FinishInstall takes its closing message from this table, so the text must be set before its
    // Postflight runs. That slot answers with code 1 where the other slots answer 0.
    Global::InstallerLocalization().Set("InstallSuccessful", "Installation successful.");
    const ClassSlots kClasses[] = {
        {"BeginInstall",
         [] { return new BeginInstall; },
         {kSuccess, kSuccess, kSuccess, Slot{0, "", 0, 0, true}, kSuccess, kSuccess, kSuccess}},
        {"FinishInstall",
         [] { return new FinishInstall; },
         {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, Slot{1, "Installation successful.", 0, 0, false}}},
        {"OpenPass",
         [] { return new OpenPass; },
         {kNextPass, kNextPass, kNextPass, kNextPass, kNextPass, kNextPass, kNextPass}},
        {"BeginNonfatal",
         [] { return new BeginNonfatal; },
         {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, Slot{0, "", 0, 1, false}, kSuccess}},
        {"EndNonfatal",
         [] { return new EndNonfatal; },
         {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, Slot{0, "", 0, -1, false}, kSuccess}},
    };
    InstallerState& state = GetInstallerState();
    for (const ClassSlots& item : kClasses) {
        std::unique_ptr<FileOperation> operation(item.make());
        // One object goes through the seven phases in order, while the log, pass and depth are set
        // again before each call. A difference seen afterwards therefore belongs to that slot
        // alone.
        for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
            SCOPED_TRACE(std::string(item.name) + "::" + kSlotNames[slot]);
            GetHtmlInstallLog().Clear();
            state.passNumber = 4;
            // Starting at 2 leaves room in both directions: BeginNonfatal raises it to 3 and
            // EndNonfatal lowers it to 1, both in Execute.
            state.nonfatalDepth = 2;
            const InstallerResult result = CallSlot(*operation, slot);
            const Slot& expected = item.slots[slot];
            EXPECT_EQ(result.code, expected.code);
            EXPECT_EQ(S(result.message), expected.message);
            EXPECT_EQ(state.passNumber, 4 + expected.passChange);
            EXPECT_EQ(state.nonfatalDepth, 2 + expected.depthChange);
            EXPECT_EQ(!GetHtmlInstallLog().IsEmpty(), expected.logLine);
        }
        // None of them takes room or time.
        EXPECT_EQ(operation->byteCount, 0u);
        // Read after the loop, so the disk space phase has already had its chance to set both
        // values.
        EXPECT_EQ(operation->weight, 0.0f);
    }
}

TEST_F(OperationsFrame, TheLogHeaderNamesProductKindFolderAndTime)
{
    // The key itself contains the conversions. The value takes the product with its suffix, then
    // the folder, then the time.
    Global::InstallerLocalization().Set("Installing%sTo%sOn%s", "Installing %s to %s on %s");
    // Mixed separators go in, and the header is expected to show /games/Quarry/Data/ with the
    // final separator kept.
    GetInstallerState().installFolder = "/games/Quarry\\Data\\";
    struct Case {
        std::vector<const char*> conditions;
        const char* suffix;
    };
    // When several conditions hold, a fixed precedence decides and not the order of setting:
    // MigrationInstallEX beats 24xMigrationInstallEX, which beats FullInstallEX. The sixth row
    // shows it, since the winner there is neither first nor last. The lower-case name in the final
    // row matches nothing, so condition names are case-sensitive.
    const Case kCases[] = {
        {{}, ""},
        {{"FullInstallEX"}, " - Full Installer"},
        {{"24xMigrationInstallEX"}, " - 2.4.x Migration Installer"},
        {{"MigrationInstallEX"}, " - 2.x.x Migration Installer"},
        {{"FullInstallEX", "24xMigrationInstallEX"}, " - 2.4.x Migration Installer"},
        {{"FullInstallEX", "MigrationInstallEX", "24xMigrationInstallEX"}, " - 2.x.x Migration Installer"},
        {{"fullinstallex"}, ""},
    };
    BeginInstall begin;
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.suffix);
        // Without this, conditions of earlier rows would remain set and could outrank the one
        // under test.
        GetConditions().ClearRunConditions();
        for (const char* condition : item.conditions) GetConditions().SetRunCondition(condition, true);
        GetHtmlInstallLog().Clear();
        // The same object serves every row, so Preflight has to read the conditions afresh on each
        // call.
        const InstallerResult result = begin.Preflight();
        EXPECT_EQ(result.code, 0);
        const std::string line = S(GetHtmlInstallLog().GetEntryText());
        const std::string head = std::string("Installing Corvalde Updater") + item.suffix + " to /games/Quarry/Data/ on ";
        // Has to be an assertion that ends the test: if the line were shorter than head, the
        // substr below would throw.
        ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
        // The C library's time text without its line feed.
        EXPECT_TRUE(Fits(line.substr(head.size()), "Aaa Aaa _9 99:99:99 9999\r\n")) << line;
    }
}

TEST_F(OperationsFrame, TheLogHeaderNeverUsesItsTextsAsFormats)
{
    // A product name and folder holding conversions are shown as they are,
    // and the line is escaped for the HTML log.
    Global::InstallerLocalization().Set("Installing%sTo%sOn%s", "Installing %s to %s on %s");
    // If the finished text were used as a format again, the %s here and the %n in the folder would
    // be taken as conversions.
    Global::InstallerProductData().Set("DisplayProductName", "50%s <Off>");
    GetInstallerState().installFolder = "/tmp/%n%d";
    BeginInstall begin;
    EXPECT_EQ(begin.Preflight().code, 0);
    // The fixture's own cleaning does not name this table, so the test empties it itself, before
    // the check on the line.
    Global::InstallerProductData().Clear();
    const std::string line = S(GetHtmlInstallLog().GetEntryText());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The angle brackets arrive as entities and the percent signs unchanged.
    EXPECT_EQ(line.rfind("Installing 50%s &lt;Off&gt; to /tmp/%n%d on ", 0), 0u) << line;
}

TEST_F(OperationsFrame, TheInstallLogIsRegisteredInPassOneAndNeverFails)
{
    Testing::TempFolder folder;
    FinishInstall finish;
    ConflictManager& manager = GetConflictManager();

    // No log configured: nothing is registered.
    EXPECT_EQ(finish.ConflictCheck().code, 0);
    // 0 means that no pass has any registered object.
    EXPECT_EQ(manager.GetLastPass(), 0u);

    // Registered as created in pass 1, whatever the current pass.
    const std::string log = folder.File("Install.html");
    GetStandInApplicationServices().SetInstallLogPath(log.c_str());
    // A current pass other than 1 is needed to tell registration in pass 1 from registration in
    // the current pass.
    GetInstallerState().passNumber = 3;
    const InstallerResult fresh = finish.ConflictCheck();
    EXPECT_EQ(fresh.code, 0) << S(fresh.message);
    // 0 stands for nothing there, so before pass 1 the log does not exist, and after it the path
    // holds a file.
    EXPECT_EQ(manager.GetObjectTypeBeforePass(1, log.c_str()), 0u);
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, log.c_str()), 1u);  // a file

    // An existing log would be a warning; the warning is dropped.
    manager.Reset();
    folder.Write("Install.html", "old");
    // With the manager reset, this check meets the file on disk and not the entry made above.
    const InstallerResult existing = finish.ConflictCheck();
    EXPECT_EQ(existing.code, 0) << S(existing.message);
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, log.c_str()), 1u);
    // The conflict check only registers the path; the old content must still be there.
    EXPECT_EQ(Testing::TempFolder::Read(log), "old");
    manager.Reset();
}

TEST_F(OperationsFrame, FrameElementsRefuseEveryAttribute)
{
    RegisterScriptOperations();
    // The refusal messages insert this text, so the expected strings below depend on it.
    Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    struct Case {
        const char* script;
        const char* message;
        std::size_t operations;  // what the list holds after the refusal
    };
    // A refused object is not added, but parsing goes on and the end tags still add theirs. The
    // last script would give five objects; without the refused BeginNonfatal, 4 remain. In the
    // first, both start objects are refused and only the closing one is left. Its message is
    // OpenPass's, the later of two equal codes.
    const Case kCases[] = {
        // install makes both of its start objects, and both refuse.
        {"<install x=\"1\"></install>", "Unrecognized attribute. Call support. (OpenPass::Create)", 1},
        {"<multipass_install Pass=\"2\"></multipass_install>",
         "Unrecognized attribute. Call support. (BeginInstall::Create)", 1},
        {"<multipass_install><pass n=\"1\"/></multipass_install>",
         "Unrecognized attribute. Call support. (OpenPass::Create)", 2},
        {"<install><nonfatal depth=\"1\"></nonfatal></install>",
         "Unrecognized attribute. Call support. (BeginNonfatal::Create)", 4},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.script);
        // A new list and parser for each script keep the counts and the worst result apart. The
        // list comes first so that it outlives the parser that fills it.
        OperationList list;
        FileListParser parser(list);
        const std::string script = item.script;
        const InstallerResult result = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
        EXPECT_EQ(result.code, 3);
        EXPECT_EQ(S(result.message), item.message);
        EXPECT_EQ(list.operations.size(), item.operations);
    }
}

TEST_F(OperationsFrame, AnInstallScriptParsesIntoItsFrame)
{
    RegisterScriptOperations();
    OperationList list;
    FileListParser parser(list);
    const std::string script = "<install><nonfatal></nonfatal></install>";
    const InstallerResult result = parser.LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    EXPECT_EQ(result.code, 0) << S(result.message);
    // Ends the test on a wrong count, since the lines below index the list. Two elements give five
    // objects: install adds two at its start and one at its end, nonfatal one at each.
    ASSERT_EQ(list.operations.size(), 5u);
    EXPECT_NE(dynamic_cast<BeginInstall*>(list.operations[0]), nullptr);
    EXPECT_NE(dynamic_cast<OpenPass*>(list.operations[1]), nullptr);
    EXPECT_NE(dynamic_cast<BeginNonfatal*>(list.operations[2]), nullptr);
    EXPECT_NE(dynamic_cast<EndNonfatal*>(list.operations[3]), nullptr);
    EXPECT_NE(dynamic_cast<FinishInstall*>(list.operations[4]), nullptr);
}

}  // namespace
}  // namespace Corvalde::Installer
