// The disc-request dialog: its text, and the polling step that closes it
// once the disc is mounted and ejects the wrong discs meanwhile.
#include "App/UiModel.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer::Ui {

// Fills in the texts and shows the dialog; it does not wait. The outcome is read from DiscResponse
// once onClosed runs: a non-empty path when the disc was found, empty after a cancel.
void UiModel::DoCDRequestDialog(const std::string& volume, const std::string& relativePath,
                                const std::string& display, Completion onClosed) {
    discResponse_.clear();
    disc_.volumeName = volume;
    disc_.relativePath = relativePath;
    const char* format = Global::InstallerLocalization().Contains("PleaseInsertUSB%s") ? "{PleaseInsertUSB%s}"
                                                                                         : "{PleaseInsertCD%s}";
    disc_.text = std::string(FormatLocalizedMessage(format, display.c_str()).c_str());
    disc_.cancelTitle = StripMnemonic(std::string(Global::InstallerLocalization().Expand("{Cancel}").c_str()));
    disc_.title = std::string(Global::InstallerLocalization().Expand("{Installer}").c_str());
    // DiscDialogOpen tests this for null, so a caller without a completion gets one that does
    // nothing; otherwise the dialog would count as closed.
    discCompletion_ = onClosed ? std::move(onClosed) : [] {};
    disc_.visible = true;
    frontEnd_.Present(Window::DiscDialog);
    Changed(Window::DiscDialog, What::Content);
}

void UiModel::CheckForRequestedCD() {
    if (!DiscDialogOpen()) return;
    // An empty result means not found, and the dialog stays open for the next step.
    discResponse_ = discSearch_ ? discSearch_(disc_.volumeName, disc_.relativePath) : std::string();
    if (!discResponse_.empty()) CloseCDRequestDialog();
    else if (eject_) eject_();
}

void UiModel::CloseCDRequestDialog() {
    if (!DiscDialogOpen()) return;
    disc_.visible = false;
    frontEnd_.Hide(Window::DiscDialog);
    // Taken out and cleared before it runs, so the completion finds the dialog closed and may open
    // another without its new completion being wiped.
    Completion done = std::move(discCompletion_);
    discCompletion_ = nullptr;
    Changed(Window::DiscDialog, What::Answer);
    if (done) done();
}

void UiModel::ClickedCDRequestDialogCancel() {
    discResponse_.clear();
    CloseCDRequestDialog();
}

}  // namespace Corvalde::Installer::Ui
