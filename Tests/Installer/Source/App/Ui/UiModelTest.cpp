// The window model's rules: the bar, the title, the second show, the close
// box, links, menus and button images, and both dialogs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "App/UiModel.h"
#include "UiTestSupport.h"

namespace Corvalde::Installer::Ui {
namespace {

// Records what the model asks of the front end, in order, so tests can check calls that leave no
// trace in the model's state.
class RecordingFrontEnd : public NullFrontEnd {
public:
    void Present(Window window) override { presented.push_back(window); }
    void Hide(Window window) override { hidden.push_back(window); }
    void OpenUrl(const std::string& url) override { opened.push_back(url); }
    std::vector<Window> presented, hidden;
    std::vector<std::string> opened;
};

// The texts, the product data and the stop flag are global. The flag is cleared on both sides of a
// test because the stop button and the close box set it.
class UiModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::OpenTestSkin();
        auto& loc = Global::InstallerLocalization();
        loc.Set("OK", "OK");
        // Carries an access key suffix. Buttons show "Cancel", but their image is chosen by the
        // full text.
        loc.Set("Cancel", "Cancel(&C)");
        loc.Set("RepairButton", "Repair");
        loc.Set("PreparingToInstall", "Preparing");
        loc.Set("Installer", "Installer");
        loc.Set("PleaseInsertCD%s", "Insert %s");
        Global::InstallerProductData().Set("DisplayProductName", "Demo Product");
        Global::InstallerProductData().Set("ProductLocaleCode", "enUS");
        GetInstallerEngine().stopFlag = false;
    }
    void TearDown() override { GetInstallerEngine().stopFlag = false; }

    RecordingFrontEnd frontEnd;
    UiModel model{frontEnd};
};

TEST_F(UiModelTest, BarMovesOnlyForwardAndRetitles) {
    // Without a notes page the plain window is chosen.
    model.ProgressSheetShow("");
    ASSERT_EQ(model.ChosenProgressWindow(), Window::PlainProgress);
    EXPECT_EQ(model.Progress().title, "Demo Product");
    EXPECT_EQ(model.Progress().message, "Preparing");
    EXPECT_TRUE(model.Progress().visible);
    EXPECT_EQ(model.Progress().bar.leftSpace, 13.0f);
    model.ProgressSheetUpdateBar(0.5f, "");
    EXPECT_EQ(model.Progress().title, "50% - Demo Product");
    // An equal or a smaller value is dropped as a whole: not even the new text "patch" reaches the
    // title, and no change is counted.
    uint64_t changes = model.ChangeCount();
    model.ProgressSheetUpdateBar(0.5f, "patch");
    model.ProgressSheetUpdateBar(0.25f, "patch");
    EXPECT_EQ(model.ChangeCount(), changes);
    EXPECT_EQ(model.Progress().bar.pos, 0.5);
    // About 0.623, shown as 62%.
    model.ProgressSheetUpdateBar(0.12345f + 0.5f, "p1");
    EXPECT_EQ(model.Progress().title, "62% - Demo Product - p1");
    // The full title would have 21 + 3000 characters; it is cut to 1023.
    model.ProgressSheetUpdateBar(0.9f, std::string(3000, 'x'));
    EXPECT_EQ(model.Progress().title.size(), 1023u);
}

TEST_F(UiModelTest, ASecondShowResetsAndMakesTheButtonAStopButtonAgain) {
    model.ProgressSheetShow("\\notes\\page one.html");
    ASSERT_EQ(model.ChosenProgressWindow(), Window::HtmlProgress);
    // Backslashes become slashes, the space becomes %20, and the product locale follows as the
    // query.
    EXPECT_EQ(model.Progress().pageUrl, "file:///notes/page%20one.html?enUS");
    EXPECT_EQ(model.Progress().background, "main_backgnd_patchnote.png");
    model.ProgressSheetUpdateBar(0.7f, "");
    model.ProgressSheetSetMessage("done");
    // The model signals this object when the button is pressed, so it has to live until then.
    Thread::Event event;
    model.ProgressSheetWaitForOK(&event);
    EXPECT_EQ(model.Progress().stop.mode, ButtonMode::OK);
    EXPECT_EQ(model.Progress().stop.keyEquivalent, "\r");
    EXPECT_EQ(model.Progress().stop.imageSet, "btn_ok");
    model.PressProgressButton();
    // A timeout of 0 only asks whether the event is already signalled.
    EXPECT_NE(event.WaitTimeout(0), nullptr);

    std::size_t presented = frontEnd.presented.size();
    model.ProgressSheetShow("");
    // The window chosen by the first show stays, although this one names no page.
    EXPECT_EQ(model.ChosenProgressWindow(), Window::HtmlProgress);
    EXPECT_EQ(model.Progress().bar.pos, 0.0);
    EXPECT_EQ(model.Progress().message, "Preparing");
    // The bar is back at 0, but the title keeps the last percentage until the next update.
    EXPECT_EQ(model.Progress().title, "70% - Demo Product");
    // The window is already showing, so the front end is not asked to present it again.
    EXPECT_EQ(frontEnd.presented.size(), presented);
    const ButtonState& stop = model.Progress().stop;
    EXPECT_EQ(stop.mode, ButtonMode::Stop);
    EXPECT_EQ(stop.imageSet, "btn_cancel");
    EXPECT_EQ(stop.keyEquivalent, "");
    EXPECT_TRUE(stop.m_enabled);
    EXPECT_EQ(stop.title, "Cancel");
    // What a press does depends on the button's mode: in OK mode it signalled the event, now it
    // requests a stop.
    model.PressProgressButton();
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
}

TEST_F(UiModelTest, CloseBoxRequestsAStopAndStaysOpen) {
    model.ProgressSheetShow("");
    // Refusing the close keeps the window up while the engine stops; only a hide takes it away.
    EXPECT_FALSE(model.WindowShouldClose(Window::PlainProgress));
    EXPECT_TRUE(InstallerEngine::IsStopRequested());
    EXPECT_TRUE(model.Progress().visible);
    model.ProgressSheetHide();
    EXPECT_FALSE(model.Progress().visible);
    // Toggling after a hide shows the window again.
    model.ShowToggle();
    EXPECT_TRUE(model.Progress().visible);
}

TEST_F(UiModelTest, OnlySafeLinksReachTheBrowser) {
    model.ProgressSheetShow("/p.html");
    const std::string own = model.NotesUrl();
    EXPECT_FALSE(model.AllowsContextMenu());
    // Navigation is allowed only once the page has finished loading.
    EXPECT_FALSE(model.AllowsNavigation());
    model.WebViewDidFinishLoad();
    EXPECT_TRUE(model.AllowsNavigation());
    // The answer is false even for links that are accepted: no new window opens, and the address
    // goes to the front end instead.
    for (const char* url : {"http://a.b/", "https://a.b/", "ftp://a.b/", "mailto:x@y"})
        EXPECT_FALSE(model.DecideNewWindow(url));
    // The notes page is a file address itself and is let through because it is the model's own;
    // another file address is refused below.
    EXPECT_TRUE(model.OpenLink(own));
    // "http:x" has the right scheme name but lacks the two slashes, so it is refused too.
    for (const char* url : {"file:///etc/passwd", "steam://run/1", "javascript:alert(1)", "", "http:x"})
        EXPECT_FALSE(model.OpenLink(url)) << url;
    // Five entries in the order of the calls, so none of the refused links got through.
    EXPECT_EQ(frontEnd.opened, (std::vector<std::string>{"http://a.b/", "https://a.b/", "ftp://a.b/", "mailto:x@y", own}));
}

TEST_F(UiModelTest, MenusAndButtonImages) {
    Global::InstallerLocalization().Set("Mac_MenuQuitInstaller", "&Quit *");
    // The translated title replaces the expanded one as it stands; its & and * are not
    // interpreted.
    model.ExpandMenuTitles("Test");
    ASSERT_NE(model.Menu("menuQuit"), nullptr);
    EXPECT_EQ(model.Menu("menuQuit")->title, "Quit Test");
    model.LocalizeMenus();
    EXPECT_EQ(model.Menus().size(), 19u);
    EXPECT_EQ(model.Menu("menuQuit")->title, "&Quit *");
    EXPECT_EQ(model.SelectButtonImage("Cancel(&C)"), "btn_cancel");
    // The image is found by comparing with the table's text. "Cancel" without its suffix does not
    // equal "Cancel(&C)" and falls back to the OK image, so the choice has to be made before the
    // suffix is cut off.
    EXPECT_EQ(model.SelectButtonImage("Cancel"), "btn_ok");
    EXPECT_EQ(model.SelectButtonImage("Repair"), "btn_repair");
    EXPECT_EQ(model.SelectButtonImage("OK"), "btn_ok");
}

StatusList Statuses(std::initializer_list<std::pair<int32_t, const char*>> list) {
    StatusList statuses;
    for (const auto& [code, text] : list) statuses.push_back(InstallerStatus{code, STL::String(text)});
    return statuses;
}

TEST_F(UiModelTest, ErrorDialogItemsButtonsAndAnswers) {
    int closed = 0;
    // Five statuses give four items, because the one with code 1 has no text. Codes 0 and 4 show
    // as messages, 2 as a warning and 3 as an error.
    model.DoErrorSheet(Statuses({{0, "done"}, {4, "stopped"}, {1, ""}, {2, "careful"}, {3, "broken see www.x.org"}}),
                       "Heading", "OK", "Cancel(&C)", [&] { ++closed; });
    const ErrorDialogState& dialog = model.ErrorDialog();
    ASSERT_EQ(dialog.items.size(), 4u);
    const Icon icons[] = {Icon::Message, Icon::Message, Icon::Warning, Icon::Error};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(dialog.items[i].icon, icons[i]) << i;
    ASSERT_EQ(dialog.items[3].links.size(), 1u);
    EXPECT_EQ(dialog.items[3].links[0].target, "http://www.x.org");
    EXPECT_EQ(dialog.button1.title, "OK");
    EXPECT_EQ(dialog.button2.title, "Cancel");
    EXPECT_EQ(dialog.button2.imageSet, "btn_cancel");
    // The Escape key answers with the second button.
    EXPECT_EQ(dialog.button2.keyEquivalent, "\x1b");
    EXPECT_EQ(dialog.title, "Demo Product");
    model.ClickedErrorSheetButton2();
    EXPECT_EQ(model.GetErrorResult(), 2);
    EXPECT_EQ(closed, 1);

    model.DoErrorSheet(Statuses({{2, "careful"}}), "Heading", "OK", nullptr, [&] { ++closed; });
    // A null title leaves no second button: it has no size and no key, and a click on it is
    // ignored, so the dialog stays open.
    EXPECT_TRUE(model.ErrorDialog().button2.zeroSize);
    EXPECT_EQ(model.ErrorDialog().button2.keyEquivalent, "");
    model.ClickedErrorSheetButton2();
    EXPECT_TRUE(model.ErrorSheetOpen());
    // Closing a dialog that has only one button counts as pressing it.
    model.WindowWillClose(Window::ErrorDialog);
    EXPECT_EQ(model.GetErrorResult(), 1);
    EXPECT_EQ(closed, 2);

    // An empty list and a null callback are both accepted.
    model.DoErrorSheet(Statuses({}), "Heading", "OK", nullptr, nullptr);
    EXPECT_TRUE(model.ErrorDialog().items.empty());
    model.CancelErrorDialog();
    // A cancelled dialog answers 2 even though it has no second button.
    EXPECT_EQ(model.GetErrorResult(), 2);
    EXPECT_FALSE(model.ErrorSheetOpen());
}

TEST_F(UiModelTest, DiscDialogPollsEjectsAndCloses) {
    int searches = 0, ejects = 0, closed = 0;
    model.SetDiscServices(
        [&](const std::string& volume, const std::string& path) {
            EXPECT_EQ(volume, "DISC2");
            EXPECT_EQ(path, "Data\\x.qpk");
            // The first two searches find nothing and the third returns the root.
            return ++searches < 3 ? std::string() : std::string("/m/cd/");
        },
        [&] { ++ejects; });
    model.DoCDRequestDialog("DISC2", "Data\\x.qpk", "Disc 2", [&] { ++closed; });
    EXPECT_EQ(model.DiscDialog().text, "Insert Disc 2");
    EXPECT_EQ(model.DiscDialog().cancelTitle, "Cancel");
    EXPECT_EQ(model.DiscDialog().title, "Installer");
    model.CheckForRequestedCD();
    model.CheckForRequestedCD();
    // Opening the dialog does not search; each of the two failed checks ejected once.
    EXPECT_EQ(ejects, 2);
    EXPECT_TRUE(model.DiscDialogOpen());
    model.CheckForRequestedCD();
    EXPECT_FALSE(model.DiscDialogOpen());
    EXPECT_EQ(model.DiscResponse(), "/m/cd/");
    EXPECT_EQ(closed, 1);

    // Once this text exists it is used in place of the one for a CD.
    Global::InstallerLocalization().Set("PleaseInsertUSB%s", "Plug in %s");
    model.DoCDRequestDialog("D", "", "Stick", nullptr);
    EXPECT_EQ(model.DiscDialog().text, "Plug in Stick");
    model.ClickedCDRequestDialogCancel();
    // Cancelling leaves an empty answer, not the root found by the earlier request.
    EXPECT_EQ(model.DiscResponse(), "");
}

TEST_F(UiModelTest, AHostileDiscTextFallsBackToTheKey) {
    // The text asks for more than the one string it will be given. The key, "PleaseInsertCD%s", is
    // used as the format instead, so the disc name still appears.
    Global::InstallerLocalization().Set("PleaseInsertCD%s", "%s%n");
    // The dialog can open without disc services.
    model.SetDiscServices(nullptr, nullptr);
    model.DoCDRequestDialog("D", "", "Disc 2", nullptr);
    EXPECT_EQ(model.DiscDialog().text.find("%n"), std::string::npos);
    EXPECT_NE(model.DiscDialog().text.find("Disc 2"), std::string::npos);
    model.ClickedCDRequestDialogCancel();
}

}  // namespace
}  // namespace Corvalde::Installer::Ui
