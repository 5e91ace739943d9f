#include "Operations/WindowsFirewallAddApp.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {
namespace {

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

std::unique_ptr<WindowsFirewallAddApp> Make(std::initializer_list<const char*> pairs, InstallerResult& result)
{
    std::vector<const char*> attributes(pairs);
    attributes.push_back(nullptr);
    FileOperation* out = nullptr;
    CreateWithAttributes<WindowsFirewallAddApp>(result, &out, attributes.data());
    return std::unique_ptr<WindowsFirewallAddApp>(static_cast<WindowsFirewallAddApp*>(out));
}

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
    const Case kCases[] = {
        {{}, 3, "Executable left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"display_name", "Game"}, 3, "Executable left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"executable", "game"}, 3, "Display name left unspecified. Call support. (WindowsFirewallAddApp::Validate)"},
        {{"display_name", "{G}", "executable", "{G}.bin"}, 0, ""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.message);
        InstallerResult parsed;
        auto app = Make(item.attributes, parsed);
        EXPECT_EQ(parsed.code, 0);
        const InstallerResult validated = app->Validate();
        EXPECT_EQ(validated.code, item.code);
        EXPECT_EQ(S(validated.message), item.message);
    }
    InstallerResult parsed;
    auto app = Make({"display_name", "{G}", "executable", "{G}.bin"}, parsed);
    EXPECT_EQ(S(app->displayName), "Game");
    EXPECT_EQ(S(app->executable), "Game.bin");
    Make({"name", "x"}, parsed);
    EXPECT_EQ(parsed.code, 3);

    for (const InstallerResult& phase : {app->CalculateDiskSpaceAndInstallDuration(), app->ConflictCheck(),
                                         app->Preflight(), app->Preload(), app->Execute(), app->Postflight()}) {
        EXPECT_EQ(phase.code, 0);
        EXPECT_EQ(S(phase.message), "");
    }
    EXPECT_EQ(app->byteCount, 0u);
    EXPECT_EQ(app->weight, 0.0f);
    EXPECT_EQ(app->GetJobSyncFlags(), 2u);
}

}  // namespace
}  // namespace Corvalde::Installer
