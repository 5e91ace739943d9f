/*
 * Checks the two ways a status list is reported: as text blocks appended to a log when the errors
 * option names a file, or else as an error sheet shown through the main thread bridge. The fixture
 * installs a scripted bridge that records calls and gives queued answers. Bridge, option and the
 * flag for a showing sheet are global state, so the teardown resets them after each test. Small
 * helpers split the log into lines and check its time header.
 */
#include "Engine/StatusReport.h"

#include <cctype>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/InstallerOptions.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::ScriptedBridge;
using Testing::TempFolder;

// "====  Message Log Www Mmm dd hh:mm:ss yyyy  ====", the day padded with a blank.
bool IsHeader(const std::string& line)
{
    const std::string head = "====  Message Log ";
    const std::string tail = "  ====";
    // The length is tested first, so the fixed offsets below stay inside the line: 18 characters
    // of head, 24 of time and 6 of tail make 48.
    if (line.size() != head.size() + 24 + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string time = line.substr(head.size(), 24);
    // Here 'a' stands for a letter, 'd' for a digit and '_' for a blank or a digit, while other
    // characters must match themselves. Both " 7" and "17" pass as the day.
    const char* shape = "aaa aaa _d dd:dd:dd dddd";
    for (std::size_t i = 0; i < 24; ++i) {
        // The character tests are undefined for negative values, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(time[i]);
        const bool ok = shape[i] == 'a'   ? std::isalpha(c) != 0
                        : shape[i] == 'd' ? std::isdigit(c) != 0
                        : shape[i] == '_' ? (c == ' ' || std::isdigit(c) != 0)
                                          : c == static_cast<unsigned char>(shape[i]);
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> CrLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // Text after the last line end is kept as a marked extra line: "A\r\nB" gives "A" and
    // "<unterminated>B", so a block cut short upsets the line count.
    if (start != text.size()) lines.push_back("<unterminated>" + text.substr(start));
    return lines;
}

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
    // The last argument is the default answer, returned at once when a log is used. With 2 the
    // second button's text is logged as the one clicked.
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "<OK>", nullptr, 1), 1);
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "one", "two", 2), 2);
    EXPECT_EQ(bridge_.CountCalls("ShowErrorSheet"), 0u);

    const std::vector<std::string> lines = CrLfLines(TempFolder::Read(log));
    // Each block takes five lines: a blank one, the header, two statuses and the answer. The
    // heading is not logged.
    ASSERT_EQ(lines.size(), 10u);
    for (std::size_t block = 0; block < 2; ++block) {
        const std::size_t at = block * 5;
        EXPECT_EQ(lines[at], "");
        EXPECT_TRUE(IsHeader(lines[at + 1])) << lines[at + 1];
        EXPECT_EQ(lines[at + 2], "WARNING: w");
        EXPECT_EQ(lines[at + 3], "  ERROR: e");
        EXPECT_EQ(lines[at + 4], block == 0 ? "CLICKED: <OK>" : "CLICKED: two");
    }

    // A log that cannot be made is skipped with the default answer.
    SetOption(kOptionErrors, folder.File("none/m.log").c_str());
    EXPECT_EQ(ShowStatusMessages(list, "Heading", "<OK>", nullptr, 1), 1);
}

TEST_F(EngineStatusReport, ReportsFromSeveralThreadsKeepEveryBlock)
{
    TempFolder folder;
    const std::string log = folder.File("m.log");
    SetOption(kOptionErrors, log.c_str());
    constexpr int kThreads = 3;
    constexpr int kReports = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has its own range of numbers: report 5 of thread 1 carries the text
            // "105".
            for (int i = 0; i < kReports; ++i)
                ShowStatusMessage({2, STL::String(std::to_string(t * kReports + i).c_str())}, "H", "<OK>", nullptr, 1);
        });
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = CrLfLines(TempFolder::Read(log));
    // A block with one status has four lines, so 3 threads with 100 reports each give 1200.
    // Stepping by four also catches interleaved blocks, because a stray line would break the
    // pattern. The numbers go unchecked, as the order of the threads is not fixed.
    ASSERT_EQ(lines.size(), 4u * kThreads * kReports);
    for (std::size_t i = 0; i < lines.size(); i += 4) {
        EXPECT_EQ(lines[i], "");
        EXPECT_TRUE(IsHeader(lines[i + 1])) << lines[i + 1];
        EXPECT_EQ(lines[i + 2].compare(0, 9, "WARNING: "), 0) << lines[i + 2];
        EXPECT_EQ(lines[i + 3], "CLICKED: <OK>");
    }
}

TEST_F(EngineStatusReport, SeverityNames)
{
    // The names are padded to seven characters so that the texts after them line up in the log.
    // Code 9 lies outside the table and gives an empty name.
    const char* names[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    for (int32_t code = 0; code < 5; ++code) EXPECT_STREQ(GetSeverityName(code), names[code]);
    EXPECT_STREQ(GetSeverityName(9), "");
}

TEST(EngineStatusReportTime, TimeTextIsCtimeWithoutItsLineFeed)
{
    // The test program runs in the C locale, where ctime and the time text
    // agree; the second may turn over between the two readings.
    auto ctimeText = [](std::time_t at) {
        // ctime_r needs room for at least 26 characters, including the line feed that is cut off
        // below.
        char text[32];
        const std::string line = ctime_r(&at, text) != nullptr ? text : "";
        return line.empty() ? line : line.substr(0, line.size() - 1);
    };
    const std::time_t before = std::time(nullptr);
    const std::string text(CurrentTimeText().c_str());
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(text == ctimeText(before) || text == ctimeText(after)) << text;
}

TEST_F(EngineStatusReport, TheSheetShowsThroughTheBridge)
{
    // The queued answer differs from the default of 1, so a result of 2 must have come through the
    // bridge.
    bridge_.QueueAnswer(2);
    EXPECT_EQ(ShowStatusMessages(List({{3, STL::String("bad")}}), "Heading", "Install", "Cancel", 1), 2);
    ASSERT_EQ(bridge_.CountCalls("ShowErrorSheet"), 1u);
    const Testing::BridgeCall call = bridge_.Calls().back();
    EXPECT_EQ(call.texts, (std::vector<std::string>{"Heading", "Install", "Cancel"}));
    ASSERT_EQ(call.statuses.size(), 1u);
    EXPECT_EQ(call.statuses[0].code, 3);
    // The flag is down again by the time the call returns.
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
    // The last two recorded calls are compared in place, because the order of closing and showing
    // matters here.
    EXPECT_EQ(calls[calls.size() - 2].name, "CancelErrorDialog");
    EXPECT_EQ(calls.back().name, "ShowErrorSheet");
}

}  // namespace
}  // namespace Corvalde::Installer
