// A nonfatal block lowers the errors of execution inside it, and only those.
#include "Operations/BeginNonfatal.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/OperationRegistry.h"
#include "Operations/RegisterScriptOperations.h"
#include "OperationsTestSupport.h"
#include "TestElements.h"

namespace Corvalde::Installer {
namespace {

using Testing::S;

// Scripts are parsed from their element names, so both the script operations and the test elements
// are registered before a test body runs.
class OperationsNonfatal : public testing::Test {
protected:
    void SetUp() override
    {
        Clean();
        RegisterScriptOperations();
        Testing::RegisterTestElements();
    }
    void TearDown() override { Clean(); }
    static void Clean()
    {
        Testing::ResetRunState();
    }
};

TEST_F(OperationsNonfatal, OnlyExecuteErrorsInsideTheBlockAreLowered)
{
    struct Case {
        const char* phase;
        bool nonfatal;
        bool goesOn;
    };
    // Of the five rows only an execute error inside the block lets the run continue. Validate,
    // preflight and postflight errors stop it even inside.
    const Case kCases[] = {
        {"execute", true, true},   {"execute", false, false},   {"validate", true, false},
        {"preflight", true, false}, {"postflight", true, false},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(std::string(item.phase) + (item.nonfatal ? " inside" : " outside"));
        // The failing element goes either inside the block or directly after it. The second place
        // also checks that the lowering ends with the block.
        const std::string failing = std::string("<test_result phase=\"") + item.phase + "\" code=\"3\" text=\"bad\"/>";
        const std::string script = "<install><nonfatal>" + (item.nonfatal ? failing : std::string()) +
                                   "</nonfatal>" + (item.nonfatal ? std::string() : failing) + "</install>";
        OperationList list;
        const InstallerResult parsed =
            FileListParser(list).LoadXMLFromMemory(script.data(), static_cast<uint32_t>(script.size()));
        ASSERT_EQ(parsed.code, 0) << S(parsed.message);
        ResultList results;
        // The phases run in order, and && skips the rest once one returns false, so no phase
        // follows a failed one.
        bool goesOn = list.Validate(results) && list.CalculateDiskSpaceAndInstallDurations(results) &&
                      list.ConflictCheck(results) && list.Preflight(results) && list.Preload(results) &&
                      list.Execute(results) && list.Postflight(results);
        EXPECT_EQ(goesOn, item.goesOn);
        // A lowered error is a message and no longer among the reports.
        EXPECT_EQ(results.empty(), item.goesOn);
        if (item.goesOn) {
            // BeginNonfatal raises the depth in Execute and EndNonfatal lowers it there, so 0
            // shows that the two balanced out.
            EXPECT_EQ(GetInstallerState().nonfatalDepth, 0);
        }
        // The fixture cleans up around the whole test, not between rows, so pass number, depth and
        // registrations are reset here.
        GetInstallerState().Reset();
        GetConflictManager().Reset();
    }
}

}  // namespace
}  // namespace Corvalde::Installer
