#include "Engine/StatusReport.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Engine/InstallerOptions.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::ScriptedBridge;
using Testing::TempFolder;

StatusList List(std::initializer_list<InstallerStatus> statuses) { return StatusList(statuses.begin(), statuses.end()); }

class EngineStatusReport : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetMainThreadBridge(&bridge_); }
    void TearDown() override
    {
        SetMainThreadBridge(nullptr);
        SetOption(kOptionErrors, nullptr);
        SetErrorSheetShowing(false);
    }
    ScriptedBridge bridge_;
    MainThreadBridge* previous_ = nullptr;
};

TEST_F(EngineStatusReport, MessageLogBlocksAreAppended)
{
    TempFolder folder;
    const std::string log = folder.File("m.log");
    SetOption(kOptionErrors, log.c_str());
    const StatusList list = List({{2, STL::String("w")}, {3, STL::String("e")}});
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "<OK>", nullptr, 1), 1);
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "one", "two", 2), 2);
    EXPECT_EQ(bridge_.CountCalls("ShowErrorSheet"), 0u);

    const std::string text = TempFolder::Read(log);
    const std::regex block(
        "\r\n====  Message Log \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}  ====\r\n"
        "WARNING: w\r\n  ERROR: e\r\nCLICKED: (<OK>|two)\r\n");
    auto begin = std::sregex_iterator(text.begin(), text.end(), block);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2);
    EXPECT_NE(text.find("CLICKED: two"), std::string::npos);

    // A log that cannot be made is skipped with the default answer.
    SetOption(kOptionErrors, folder.File("none/m.log").c_str());
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "<OK>", nullptr, 1), 1);
}

TEST_F(EngineStatusReport, SeverityNames)
{
    const char* names[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    for (int32_t code = 0; code < 5; ++code) EXPECT_STREQ(GetSeverityName(code), names[code]);
    EXPECT_STREQ(GetSeverityName(9), "");
}

TEST_F(EngineStatusReport, TheSheetShowsThroughTheBridge)
{
    bridge_.QueueAnswer(2);
    EXPECT_EQ(ShowStatusMessages(List({{3, STL::String("bad")}}), "Heading", "Install", "Cancel", 1), 2);
    ASSERT_EQ(bridge_.CountCalls("ShowErrorSheet"), 1u);
    const Testing::BridgeCall call = bridge_.Calls().back();
    EXPECT_EQ(call.texts, (std::vector<std::string>{"Heading", "Install", "Cancel"}));
    ASSERT_EQ(call.statuses.size(), 1u);
    EXPECT_EQ(call.statuses[0].code, 3);
    EXPECT_FALSE(IsErrorSheetShowing());

    // A lone silent cancel shows nothing; with a text it shows.
    EXPECT_EQ(ShowStatusMessage({4, STL::String()}, "H", "OK", nullptr, 1), 1);
    EXPECT_EQ(bridge_.CountCalls("ShowErrorSheet"), 1u);
    ShowStatusMessage({4, STL::String("stopped")}, "H", "OK", nullptr, 1);
    EXPECT_EQ(bridge_.CountCalls("ShowErrorSheet"), 2u);

    // An open sheet is closed before a newer one shows.
    SetErrorSheetShowing(true);
    ShowStatusMessage({3, STL::String("x")}, "H", "OK", nullptr, 1);
    const auto calls = bridge_.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].name, "CancelErrorDialog");
    EXPECT_EQ(calls.back().name, "ShowErrorSheet");
}

}  // namespace
}  // namespace Corvalde::Installer
