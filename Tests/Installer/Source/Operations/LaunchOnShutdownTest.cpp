// The command left for shutdown: its path, the option that turns it off,
// and the target folder it is taken from.
#include "Operations/LaunchOnShutdown.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

// The stored command and the options are process-wide. They are cleared before each test as well
// as after it, so neither an earlier test nor a failed one can affect the next.
class OperationsLaunchOnShutdown : public Testing::OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        GetInstallerState().SetLaunchOnShutdownCommand(nullptr);
        ClearOptions();
    }
    void TearDown() override
    {
        OperationsTest::TearDown();
        GetInstallerState().SetLaunchOnShutdownCommand(nullptr);
        ClearOptions();
    }
};

TEST_F(OperationsLaunchOnShutdown, Attributes)
{
    struct Case {
        std::vector<const char*> pairs;
        const char* path;
        int32_t code;
        const char* message;
    };
    // The path is expanded but keeps its backslashes at this point. An unknown attribute gives
    // code 3 without undoing what was read before it, so "a" survives the bad "args". Names are
    // matched by case, which makes "PATH" unknown and leaves the path empty.
    const Case kCases[] = {
        {{}, "", 0, ""},
        {{"path", "bin\\{Game}.sh"}, "bin\\run.sh", 0, ""},
        {{"path", "a", "path", "b"}, "b", 0, ""},
        {{"PATH", "a"}, "", 3, "Unrecognized attribute \"PATH\". (AttributeParser::Parse)"},
        {{"path", "a", "args", "-x"}, "a", 3, "Unrecognized attribute \"args\". (AttributeParser::Parse)"},
    };
    Global::Symbols().Set("Game", "run");
    for (const Case& item : kCases) {
        SCOPED_TRACE(&item - kCases);
        // Starts from a stale cancel result, so the rows that expect code 0 and no text also prove
        // that making the object overwrites it.
        InstallerResult result{kResultCancel, "stale"};
        std::unique_ptr<LaunchOnShutdown> made = Make<LaunchOnShutdown>(result, item.pairs);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(S(made->path), item.path);
        EXPECT_FALSE(made->skip);
        EXPECT_EQ(result.code, item.code);
        EXPECT_EQ(S(result.message), item.message);
    }
}

TEST_F(OperationsLaunchOnShutdown, ValidateWantsAPathAndReadsTheOption)
{
    InstallerResult parsed;
    std::unique_ptr<LaunchOnShutdown> empty = Make<LaunchOnShutdown>(parsed, {"path", ""});
    InstallerResult result = empty->Validate();
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(S(result.message), "Path not specified. Call support. (LaunchOnShutdown::Validate)");

    struct Case {
        const char* option;  // null: not given
        bool skip;
    };
    // What counts is whether the option has any text, not what it says: "0" skips the launch just
    // as "1" does, while an empty value is the same as none.
    for (const Case& item : {Case{nullptr, false}, Case{"", false}, Case{"1", true}, Case{"0", true}}) {
        SCOPED_TRACE(item.option == nullptr ? "(none)" : item.option);
        SetOption(kOptionSkipPostLaunch, item.option);
        // Validate copies the option into the object's skip flag, so each value is tried on a
        // fresh object.
        std::unique_ptr<LaunchOnShutdown> made = Make<LaunchOnShutdown>(parsed, {"path", "run.sh"});
        EXPECT_EQ(made->Validate().code, 0);
        EXPECT_EQ(made->skip, item.skip);
    }
}

TEST_F(OperationsLaunchOnShutdown, PostflightStoresTheCommandFromTheTargetFolderAsItStands)
{
    InstallerState& state = GetInstallerState();
    InstallerResult parsed;
    std::unique_ptr<LaunchOnShutdown> first = Make<LaunchOnShutdown>(parsed, {"path", "bin\\run game.sh"});
    std::unique_ptr<LaunchOnShutdown> second = Make<LaunchOnShutdown>(parsed, {"path", "later.sh"});
    ASSERT_EQ(first->Validate().code, 0);
    ASSERT_EQ(second->Validate().code, 0);

    // Only the postflight phase stores it.
    state.targetPath = "/games/gamma\\";
    // The phases are called through pointers to members of the base class, in the way the engine
    // sees an operation.
    for (InstallerResult (FileOperation::*phase)() :
         {&FileOperation::CalculateDiskSpaceAndInstallDuration, &FileOperation::ConflictCheck,
          &FileOperation::Preflight, &FileOperation::Preload, &FileOperation::Execute}) {
        EXPECT_EQ((first.get()->*phase)().code, 0);
        EXPECT_EQ(S(state.launchOnShutdownCommand), "");
    }
    // The target folder and the path are joined and turned to forward slashes: "/games/gamma\" and
    // "bin\run game.sh" give "/games/gamma/bin/run game.sh". The space is neither quoted nor
    // escaped.
    EXPECT_EQ(first->Postflight().code, 0);
    EXPECT_EQ(S(state.launchOnShutdownCommand), "/games/gamma/bin/run game.sh");

    // A later element replaces it, with the folder of its own position.
    state.targetPath = "/other\\";
    // This object was validated before the target path changed, yet it uses "/other". The folder
    // is thus read in Postflight.
    EXPECT_EQ(second->Postflight().code, 0);
    EXPECT_EQ(S(state.launchOnShutdownCommand), "/other/later.sh");

    // Skipped: nothing is stored, the earlier command stays.
    SetOption(kOptionSkipPostLaunch, "1");
    // Validation has to run again, because that is where the option is read; setting it alone
    // would not change the flag already held.
    ASSERT_EQ(first->Validate().code, 0);
    EXPECT_EQ(first->Postflight().code, 0);
    EXPECT_EQ(S(state.launchOnShutdownCommand), "/other/later.sh");
}

}  // namespace
}  // namespace Corvalde::Installer
