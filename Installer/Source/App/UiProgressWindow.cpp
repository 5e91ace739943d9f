// The progress window: the variant, the page, the skin, the bar, the title,
// the message line, stop and OK, closing and visibility.
#include <cstdio>

#include "App/UiModel.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MessageFormat.h"
#include "Engine/ProductNames.h"
#include "Engine/StringUtilities.h"
#include "Platform/UrlOpener.h"

namespace Corvalde::Installer::Ui {

namespace {
// Upper limit handed to CutAtCharacter for the window title.
constexpr std::size_t kTitleLimit = 1023;

std::string Localized(const char* key) {
    return std::string(Global::InstallerLocalization().Expand(key).c_str());
}

// The path is escaped before the locale is appended, so the '?' added here remains the query
// separator.
std::string NotesPageUrl(const std::string& page) {
    STL::String posix = ToPosixPath(STL::String(page.c_str()));
    STL::String escaped = EscapeURL(posix);
    STL::String locale = Global::InstallerProductData().Expand("{ProductLocaleCode}");
    return "file://" + std::string(escaped.c_str()) + "?" + std::string(locale.c_str());
}
}  // namespace

// Sets the image name without loading the images; LoadSkinProgressSheet has already loaded the
// "btn_cancel" set when the window was chosen.
void UiModel::SetStopMode(ProgressWindowState& window) {
    window.stop.mode = ButtonMode::Stop;
    window.stop.imageSet = "btn_cancel";
    window.stop.keyEquivalent.clear();
    window.stop.action = "clickedProgressSheetStopButton:";
    window.stop.m_enabled = true;
    window.stop.title = StripMnemonic(Localized("{Cancel}"));
}

// Writes into the chosen window's state, so chosen_ must be set before the call.
void UiModel::LoadSkinProgressSheet(bool withPage) {
    ProgressWindowState& window = Chosen();
    window.background = withPage ? "main_backgnd_patchnote.png" : "main_backgnd.png";
    LoadImage(window.background);
    window.bar.fullImage = "progressbar.png";
    window.bar.emptyImage = "progressbar_empty.png";
    LoadImage(window.bar.fullImage);
    LoadImage(window.bar.emptyImage);
    window.bar.leftSpace = 13.0f;
    window.bar.rightSpace = 13.0f;
    window.bar.min = 0.0;
    window.bar.max = 1.0;
    window.stop.imageSet = "btn_cancel";
    LoadButtonImages(window.stop.imageSet);
}

void UiModel::ResetForRun() {
    ProgressWindowState& window = Chosen();
    // ProgressSheetUpdateBar accepts rising values only, so a bar left at 1.0 by the last run
    // would block the whole next run.
    window.bar.pos = 0.0;
    window.message = Localized("{PreparingToInstall}");
    SetStopMode(window);
    Changed(chosen_, What::Bar);
    Changed(chosen_, What::Message);
    Changed(chosen_, What::StopButton);
}

void UiModel::ProgressSheetShow(const std::string& page) {
    // On a later run the page argument is ignored and the visibility is left alone, so a window
    // that was hidden stays hidden.
    if (ProgressChosen()) {
        // A later run keeps the window and its variant, but must be
        // stoppable again: the last run left an OK button behind.
        ResetForRun();
        return;
    }
    // Set first, because Chosen, and through it the skin loading and the reset below, depends on
    // it.
    chosen_ = page.empty() ? Window::PlainProgress : Window::HtmlProgress;
    LoadSkinProgressSheet(!page.empty());
    ProgressWindowState& window = Chosen();
    if (!page.empty()) {
        window.pageUrl = NotesPageUrl(page);
        Changed(chosen_, What::Page);
    }
    window.title = std::string(GetInstallerTitle().c_str());
    Changed(chosen_, What::Background);
    Changed(chosen_, What::Title);
    ResetForRun();
    // The window starts hidden only if the launcher is connected and bit 0x100 of the logging
    // level is clear; without a launcher it is shown.
    bool hidden = LauncherUp() && (InstallerEngine::GetLoggingLevel() & 0x100) == 0;
    ShowMainWindow(!hidden);
}

void UiModel::ProgressSheetUpdateBar(float fraction, const std::string& patchName) {
    if (!ProgressChosen()) return;
    ProgressWindowState& window = Chosen();
    // The bar never moves back within a run: at 0.5, a report of 0.4 or another 0.5 is dropped
    // before the title or the launcher is touched. The negated comparison also drops NaN, for
    // which a plain "<=" test would be false and let it through.
    if (!(static_cast<double>(fraction) > window.bar.pos)) return;
    window.bar.pos = static_cast<double>(fraction);
    int32_t percent = ProgressPercent(static_cast<double>(fraction));
    // The launcher is told parts of a million: 42 percent is sent as 420000 of 1000000.
    if (LauncherUp()) InstallerEngine::SendProgress(static_cast<uint32_t>(percent) * 10000u, 1000000u);
    std::string title = std::string(GetInstallerTitle().c_str());
    // Sixteen bytes hold even the longest 32-bit number: 11 characters, the 4 of "% - " and the
    // terminator.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%d%% - ", static_cast<int>(percent));
    // At 42 percent with a patch name the title reads "42% - ", the installer title, " - " and the
    // patch name.
    std::string full = prefix + title;
    if (!patchName.empty()) full += " - " + patchName;
    window.title = CutAtCharacter(full, kTitleLimit);
    Changed(chosen_, What::Bar);
    Changed(chosen_, What::Title);
}

void UiModel::ProgressSheetSetMessage(const std::string& text) {
    if (ProgressChosen()) {
        Chosen().message = text;
        Changed(chosen_, What::Message);
    }
    // Sent even when no progress window was chosen, so the text does not depend on a window being
    // there.
    InstallerEngine::SendText(text.c_str());
}

void UiModel::ProgressSheetEnableStop() {
    if (!ProgressChosen()) return;
    Chosen().stop.m_enabled = true;
    Changed(chosen_, What::StopButton);
}

void UiModel::ProgressSheetDisableStop() {
    if (!ProgressChosen()) return;
    Chosen().stop.m_enabled = false;
    Changed(chosen_, What::StopButton);
}

// Turns the stop button into OK and keeps the event for the click; it returns at once, and the
// waiting is done by whoever holds the event.
void UiModel::ProgressSheetWaitForOK(Thread::Event* okEvent) {
    // Stored before anything else, because the launcher branch below presses OK within this same
    // call.
    okEvent_ = okEvent;
    if (ProgressChosen()) {
        ProgressWindowState& window = Chosen();
        // The stop button may have been disabled during the run, and a disabled button ignores
        // presses.
        window.stop.m_enabled = true;
        window.stop.keyEquivalent = "\r";
        window.stop.imageSet = "btn_ok";
        window.stop.mode = ButtonMode::OK;
        window.stop.action = "clickedProgressSheetOKButton:";
        window.stop.title = StripMnemonic(Localized("{OK}"));
        LoadButtonImages(window.stop.imageSet);
        Changed(chosen_, What::StopButton);
    }
    // With the launcher connected no click is awaited: it is told that the run finished, and the
    // event is signalled straight away.
    if (LauncherUp()) {
        GetInstallerEngine().launcherConnection->SendFinished();
        ClickedProgressSheetOKButton();
    }
}

// Hides the window but keeps the chosen variant, so the next ProgressSheetShow takes the later-run
// path.
void UiModel::ProgressSheetHide() {
    if (!ProgressChosen()) return;
    ShowMainWindow(false);
}

void UiModel::ClickedProgressSheetStopButton() { InstallerEngine::RequestStop(); }

void UiModel::ClickedProgressSheetOKButton() {
    Thread::Event* event = okEvent_;
    // Cleared before the signal, so a second click finds null and does nothing, and the model
    // keeps no pointer to an event that the woken waiter may destroy.
    okEvent_ = nullptr;
    if (event) event->Signal();
}

void UiModel::PressProgressButton() {
    if (!ProgressChosen()) return;
    const ButtonState& stop = Chosen().stop;
    // Key presses come through here as well, so a disabled button has to be refused in the model
    // and not just drawn grey.
    if (!stop.m_enabled) return;
    if (stop.mode == ButtonMode::OK) ClickedProgressSheetOKButton();
    else ClickedProgressSheetStopButton();
}

void UiModel::ShowMainWindow(bool show) {
    if (!ProgressChosen()) return;
    ProgressWindowState& window = Chosen();
    // Asking for the current state does nothing, which spares the front end repeated Present and
    // Hide calls.
    if (window.visible == show) return;
    window.visible = show;
    if (show) frontEnd_.Present(chosen_);
    else frontEnd_.Hide(chosen_);
    Changed(chosen_, What::Visibility);
}

// Activates the application even if the window was already visible, because ShowMainWindow
// returning early does not stop the lines after it.
void UiModel::ShowWindow(bool show) {
    ShowMainWindow(show);
    if (show) {
        frontEnd_.Activate();
        if (LauncherUp()) frontEnd_.BringToFront();
    }
}

void UiModel::ShowToggle() {
    if (!ProgressChosen()) return;
    ShowWindow(!Chosen().visible);
}

void UiModel::MiniaturizeWindow() { frontEnd_.Iconify(Window::Main); }

// The run decides when the window goes, so the close box asks for a stop and refuses the close.
bool UiModel::WindowShouldClose(Window) {
    InstallerEngine::RequestStop();
    return false;
}

// With the launcher connected, closing the progress window just hides it and the run goes on;
// otherwise it asks for a stop. Closing the error dialog counts as its first button, answer 1.
void UiModel::WindowWillClose(Window window) {
    if (window == chosen_ && ProgressChosen() && Chosen().visible) {
        if (LauncherUp()) ShowWindow(false);
        else ClickedProgressSheetStopButton();
    } else if (window == Window::ErrorDialog && error_.visible) {
        ClickedErrorSheetButton1();
    }
}

void UiModel::WebViewDidFinishLoad() { pageLoaded_ = true; }

// The result is false whether or not the link was opened, so the web view never creates a window
// itself.
bool UiModel::DecideNewWindow(const std::string& url) {
    OpenLink(url);
    return false;
}

bool UiModel::OpenLink(const std::string& url) {
    if (!Platform::IsOpenableUrl(url, NotesUrl())) {
        std::fprintf(stderr, "Not opening a link of this kind: %s\n", url.c_str());
        return false;
    }
    frontEnd_.OpenUrl(url);
    return true;
}

}  // namespace Corvalde::Installer::Ui
