/*
 * Builds a firewall operation from name/value attribute pairs and checks its two names and the
 * errors for leaving one out. Parsing and validation are separate steps: a missing name passes the
 * parse and is reported by Validate, while an attribute the operation does not know already fails
 * the parse. Both global tables feed the expected texts, so the fixture empties them before and
 * after each test.
 */
#include "Operations/WindowsFirewallAddApp.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"
#include "OperationsTestSupport.h"

namespace Corvalde::Installer {
namespace {

using Testing::Make;
using Testing::S;

class OperationsWindowsFirewallAddApp : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        Global::Symbols().Clear();
        Global::InstallerLocalization().Clear();
    }
};

TEST_F(OperationsWindowsFirewallAddApp, BothNamesAreNeededExecutableFirst)
{
    Global::Symbols().Set("G", "Game");
    Global::InstallerLocalization().Set("ContactTechSupport", "Call support.");
    struct Case {
        std::initializer_list<const char*> attributes;
        int32_t code;
        const char* message;
    };
    // The first case lacks both names and still reports the executable, which fixes the order of
    // the two checks.
    const Case kCases[] = {
        {{}, 3, "Executable left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"display_name", "Game"}, 3, "Executable left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"executable", "game"}, 3, "Display name left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"display_name", "{G}", "executable", "{G}.bin"}, 0, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        InstallerResult parsed;
        auto app = Make<WindowsFirewallAddApp>(parsed, item.attributes);
        EXPECT_EQ(parsed.code, 0);
        const InstallerResult validated = app->Validate();
        EXPECT_EQ(validated.code, item.code);
        EXPECT_EQ(S(validated.message), item.message);
    }
    InstallerResult parsed;
    auto app = Make<WindowsFirewallAddApp>(parsed, {"display_name", "{G}", "executable", "{G}.bin"});
    // The names are stored already expanded: with G set to "Game", "{G}.bin" becomes "Game.bin".
    EXPECT_EQ(S(app->displayName), "Game");
    EXPECT_EQ(S(app->executable), "Game.bin");
    Make<WindowsFirewallAddApp>(parsed, {"name", "x"});
    EXPECT_EQ(parsed.code, 3);

    Testing::ExpectQuietPhases(*app, false);
}

}  // namespace
}  // namespace Corvalde::Installer
