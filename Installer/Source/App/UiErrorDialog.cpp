// The error dialog: its texts, buttons, items with links, and the answers.
#include "App/UiModel.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/ProductNames.h"

namespace Corvalde::Installer::Ui {

// The image is chosen from the raw text, because SelectButtonImage compares with localised texts
// that still hold their mnemonics. Passing the stripped title could miss the match.
void UiModel::ApplyButtonTitle(ButtonState& button, const std::string& raw) {
    button.title = StripMnemonic(raw);
    button.imageSet = SelectButtonImage(raw);
    LoadButtonImages(button.imageSet);
}

void UiModel::DoErrorSheet(const StatusList& statuses, const std::string& heading, const std::string& button1,
                           const char* button2, Completion onClosed) {
    error_.background = "pref_backgnd.png";
    LoadImage(error_.background);
    error_.title = std::string(GetInstallerTitle().c_str());
    ApplyButtonTitle(error_.button1, button1);
    error_.button1.keyEquivalent = "\r";
    error_.button1.action = "clickedErrorSheetButton1:";
    error_.hasButton2 = button2 != nullptr;
    // Starts from a fresh state so that nothing from an earlier dialog's second button, such as
    // its Escape key, carries over.
    error_.button2 = ButtonState{};
    if (button2) {
        ApplyButtonTitle(error_.button2, button2);
        error_.button2.keyEquivalent = "\x1b";
        error_.button2.action = "clickedErrorSheetButton2:";
    } else {
        // Invisible, and without Escape: a one-button dialog has no cancel.
        error_.button2.zeroSize = true;
    }
    error_.message = heading;
    error_.items.clear();
    for (const InstallerStatus& status : statuses) {
        // A status without text gets no row.
        if (status.message.empty()) continue;
        std::string text(status.message.c_str());
        error_.items.push_back({IconForSeverity(status.code), text, DetectURLs(text)});
    }
    // A non-null completion is what marks the dialog as open, so a missing one becomes a function
    // that does nothing.
    errorCompletion_ = onClosed ? std::move(onClosed) : [] {};
    error_.visible = true;
    frontEnd_.Present(Window::ErrorDialog);
    Changed(Window::ErrorDialog, What::Content);
}

void UiModel::CloseErrorDialog(int32_t answer) {
    // Stored before the completion runs, since the completion may read it through GetErrorResult.
    errorResult_ = answer;
    error_.visible = false;
    frontEnd_.Hide(Window::ErrorDialog);
    // Cleared before the call, so ErrorSheetOpen is already false inside it and the completion may
    // open the next dialog.
    Completion done = std::move(errorCompletion_);
    errorCompletion_ = nullptr;
    Changed(Window::ErrorDialog, What::Answer);
    if (done) done();
}

void UiModel::ClickedErrorSheetButton1() {
    if (ErrorSheetOpen()) CloseErrorDialog(1);
}

void UiModel::ClickedErrorSheetButton2() {
    // Escape in the terminal ends up here too, so the check keeps a one-button dialog open.
    if (ErrorSheetOpen() && error_.hasButton2) CloseErrorDialog(2);
}

// Unlike the second button's click, this closes a one-button dialog as well, with answer 2.
void UiModel::CancelErrorDialog() {
    if (ErrorSheetOpen()) CloseErrorDialog(2);
}

}  // namespace Corvalde::Installer::Ui
