// progress: its attribute, and the sheet changes in the execute phase only,
// at the element's place in the script.
#include "Operations/ProgressMessage.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"
#include "ScriptedBridge.h"
#include "TestElements.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Puts a recording bridge in the place of the current one, so a test can read which progress texts
// were sent and in what order.
class OperationsProgressMessage : public testing::Test {
protected:
    void SetUp() override
    {
        Clean();
        previous_ = SetMainThreadBridge(&bridge);
        // Must follow Clean, which empties the symbols.
        Global::Symbols().Set("Step", "two");
    }
    void TearDown() override
    {
        // The recording bridge is a member and dies with the fixture, so the earlier one has to be
        // back in place before that.
        SetMainThreadBridge(previous_);
        Clean();
    }
    // Runs before and after a test. ResetRunState covers the registry, installer state, conflict
    // plan and log but not the symbols, so those are cleared here.
    static void Clean()
    {
        Global::Symbols().Clear();
        Testing::ResetRunState();
    }

    // The texts of the progress messages shown so far.
    std::vector<std::string> Shown()
    {
        std::vector<std::string> texts;
        for (const Testing::BridgeCall& call : bridge.Calls()) {
            // The bridge records other calls as well; only the progress ones count here.
            if (call.name != "SetProgressMessage") continue;
            EXPECT_EQ(call.texts.at(1), "");  // shown as it is
            EXPECT_EQ(call.numbers.at(0), 1.0);
            // at() throws if a recorded call lacks an argument, which fails the test instead of
            // reading past the end.
            texts.push_back(call.texts.at(0));
        }
        return texts;
    }

    Testing::ScriptedBridge bridge;

private:
    MainThreadBridge* previous_ = nullptr;
};

TEST_F(OperationsProgressMessage, TheMessageAttribute)
{
    struct Case {
        std::vector<const char*> attributes;
        const char* text;
        int32_t result;
    };
    // Known symbols are replaced while the attribute is parsed, and unknown ones such as {Total}
    // stay as written. Percent signs pass through unchanged. A wrongly cased or unknown name gives
    // code 3 and leaves the text empty, though the object exists.
    const Case kCases[] = {
        {{}, "", 0},
        {{"message", "Step {Step} of {Total}"}, "Step two of {Total}", 0},
        {{"message", "100%s %n"}, "100%s %n", 0},
        {{"message", "a", "message", "b"}, "b", 0},
        {{"MESSAGE", "a"}, "", 3},
        {{"text", "a"}, "", 3},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        std::vector<const char*> attributes = item.attributes;
        // The factory needs the terminating null; it is added to a copy because the cases are
        // const.
        attributes.push_back(nullptr);
        InstallerResult result;
        FileOperation* out = nullptr;
        CreateWithAttributes<ProgressMessage>(result, &out, attributes.data());
        std::unique_ptr<FileOperation> owned(out);
        auto* progress = dynamic_cast<ProgressMessage*>(out);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(result.code, item.result);
        EXPECT_EQ(S(progress->text), item.text);
    }
}

TEST_F(OperationsProgressMessage, OnlyExecutionShowsTheText)
{
    RegisterScriptOperations();
    // Supplies the test_result element used in the script below.
    Testing::RegisterTestElements();
    // The failing element after the second progress stops execution there:
    // the third is never shown.
    const std::string script =
        "<install><progress message=\"one\"/><progress message=\"{Step}\"/>"
        "<test_result phase=\"execute\" code=\"3\" text=\"stop\"/><progress message=\"three\"/></install>";
    OperationList list;
    const InstallerResult parsed =
        FileListParser(list).LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
    ASSERT_EQ(parsed.code, 0) << S(parsed.message);
    ResultList results;
    // The phases run in script order up to Preload, and nothing may have been shown by then.
    EXPECT_TRUE(list.Validate(results));
    EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDurations(results));
    EXPECT_TRUE(list.ConflictCheck(results));
    EXPECT_TRUE(list.Preflight(results));
    EXPECT_TRUE(list.Preload(results));
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(list.Execute(results));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"one", "two"}));
    // Postflight still succeeds after the failed execution, and it must not show a message of its
    // own: the count stays at 2.
    EXPECT_TRUE(list.Postflight(results));
    EXPECT_EQ(Shown().size(), 2u);
}

}  // namespace
}  // namespace Corvalde::Installer
