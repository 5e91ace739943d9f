// The terminal front end's screen and keys, without a terminal: the screen
// is rendered to a string and keys are handed in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "App/Terminal/TerminalFrontEnd.h"
#include "UiTestSupport.h"

namespace Corvalde::Installer {
namespace {

// The tests share process-wide state: the localization table, the product data and the engine's
// stop flag. The flag is cleared both before and after each test, because an Escape key in one
// test can set it, and a flag left set would reach whatever runs next.
class UiTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ui::Testing::OpenTestSkin();
        Global::InstallerLocalization().Set("OK", "OK");
        // The access-key mark is there on purpose: the screen is expected to show the button as "<
        // Cancel [Esc] >", so the tests also prove that "(&C)" is removed.
        Global::InstallerLocalization().Set("Cancel", "Cancel(&C)");
        Global::InstallerProductData().Set("DisplayProductName", "Demo Product");
        GetInstallerEngine().stopFlag = false;
        // The front end writes to this descriptor; the tests look at the string from RenderScreen
        // instead.
        null_ = ::open("/dev/null", O_WRONLY);
    }
    void TearDown() override {
        GetInstallerEngine().stopFlag = false;
        ::close(null_);
    }
    int null_ = -1;
};

TEST_F(UiTerminalTest, ScreenShowsTheBarMessageAndCleanedTexts) {
    TerminalFrontEnd frontEnd(-1, null_, TerminalFrontEnd::Mode::Screen);
    Ui::UiModel model(frontEnd);
    // The model takes the front end in its constructor, so the link back can be made only
    // afterwards.
    frontEnd.Attach(model);
    model.ProgressSheetShow("");
    model.ProgressSheetUpdateBar(0.5f, "");
    // A window-title escape sequence ended by BEL, then a byte that is not valid UTF-8.
    model.ProgressSheetSetMessage("\033]0;pwned\007 \xFF");
    std::string screen = frontEnd.RenderScreen(100);
    EXPECT_NE(screen.find("50% - Demo Product"), std::string::npos);
    // Of 100 columns the brackets take two, which leaves 98 cells; at 0.5 that is 49 filled and 49
    // empty.
    EXPECT_NE(screen.find("[" + std::string(49, '#') + std::string(49, '.') + "]"), std::string::npos);
    EXPECT_NE(screen.find("^[]0;pwned^G \xEF\xBF\xBD"), std::string::npos);
    // Looks for this one sequence and not for a bare escape, since the screen uses escape codes of
    // its own, such as the underline of links.
    EXPECT_EQ(screen.find("\033]0;pwned"), std::string::npos);
    EXPECT_NE(screen.find("< Cancel [Esc] >"), std::string::npos);
    // Escape is the stop button in stop mode.
    frontEnd.HandleKey('\033');
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
}

TEST_F(UiTerminalTest, KeysAnswerTheErrorDialog) {
    TerminalFrontEnd frontEnd(-1, null_, TerminalFrontEnd::Mode::Screen);
    Ui::UiModel model(frontEnd);
    frontEnd.Attach(model);
    StatusList one{InstallerStatus{2, STL::String("careful")}};
    model.DoErrorSheet(one, "Heading", "OK", nullptr, nullptr);
    std::string screen = frontEnd.RenderScreen(80);
    EXPECT_NE(screen.find("[!] "), std::string::npos);
    EXPECT_NE(screen.find("1 < OK [Enter] >"), std::string::npos);
    // With one button, neither Escape nor "2" has anything to choose, so the dialog must stay open
    // until Enter picks button 1.
    frontEnd.HandleKey('\033');
    frontEnd.HandleKey('2');
    EXPECT_TRUE(model.ErrorSheetOpen());
    frontEnd.HandleKey('\r');
    EXPECT_EQ(model.GetErrorResult(), 1);

    StatusList two{InstallerStatus{3, STL::String("see www.example.com")}};
    model.DoErrorSheet(two, "Heading", "OK", "Cancel(&C)", nullptr);
    screen = frontEnd.RenderScreen(80);
    EXPECT_NE(screen.find("\033[4mwww.example.com\033[24m"), std::string::npos);
    EXPECT_NE(screen.find("2 < Cancel [Esc] >"), std::string::npos);
    // Now there is a second button, and the same key answers with it.
    frontEnd.HandleKey('\033');
    EXPECT_EQ(model.GetErrorResult(), 2);
}

TEST_F(UiTerminalTest, LineModeAnswersFromLinesAndDefaultsAtTheEnd) {
    TerminalFrontEnd frontEnd(-1, null_, TerminalFrontEnd::Mode::Line);
    Ui::UiModel model(frontEnd);
    frontEnd.Attach(model);
    StatusList statuses{InstallerStatus{3, STL::String("broken")}};
    model.DoErrorSheet(statuses, "Heading", "OK", "Cancel", nullptr);
    frontEnd.HandleLine("2");
    EXPECT_EQ(model.GetErrorResult(), 2);
    model.DoCDRequestDialog("D", "", "Disc", nullptr);
    // An answer the disc question does not know leaves it open; the end of input then closes it,
    // as no further line can come.
    frontEnd.HandleLine("x");
    EXPECT_TRUE(model.DiscDialogOpen());
    frontEnd.HandleEndOfInput();
    EXPECT_FALSE(model.DiscDialogOpen());
    // After the end of input a new question takes its default at once.
    model.DoErrorSheet(statuses, "Heading", "OK", "Cancel", nullptr);
    EXPECT_FALSE(model.ErrorSheetOpen());
    EXPECT_EQ(model.GetErrorResult(), 1);
}

}  // namespace
}  // namespace Corvalde::Installer
