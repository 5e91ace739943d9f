// Input: keys in screen mode, lines in line mode, and the end of input.
#include <unistd.h>

#include <cerrno>

#include "App/Installer.h"
#include "App/Terminal/TerminalFrontEnd.h"

namespace Corvalde::Installer {

// Runs when the input descriptor is readable and does one read per call. Screen mode hands the
// bytes to HandleKey; line mode gathers them in pendingInput_ until a newline, so a line split
// over several reads is joined.
void TerminalFrontEnd::OnReadable() {
    char buffer[256];
    ssize_t count = ::read(in_, buffer, sizeof buffer);
    // An interrupted or empty read is not the end of input, so the watch stays.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
        // A descriptor at its end stays readable, so keeping the watch would wake the loop again
        // and again.
        loop_.UnwatchFd(watch_);
        watch_ = 0;
        if (mode_ == Mode::Line) {
            // A last line without a newline still counts as an answer, so it is queued before
            // endOfInput_ is set.
            if (!pendingInput_.empty()) lines_.push_back(pendingInput_);
            pendingInput_.clear();
            endOfInput_ = true;
            AnswerPending();
        }
        return;
    }
    if (mode_ == Mode::Screen) {
        // A lone Escape is a key; Escape followed by more bytes in the same
        // read is a key sequence (an arrow, say) and is ignored.
        for (ssize_t i = 0; i < count; ++i) {
            // An up arrow arrives as Escape, '[' and 'A': at i = 0 more bytes follow, so the rest
            // of the read is dropped and no dialog is cancelled.
            if (buffer[i] == '\033' && i + 1 < count) break;
            HandleKey(buffer[i]);
        }
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        if (buffer[i] == '\n') {
            if (!pendingInput_.empty() && pendingInput_.back() == '\r') pendingInput_.pop_back();
            lines_.push_back(pendingInput_);
            pendingInput_.clear();
        } else if (pendingInput_.size() < 4096) {
            // Bytes past 4096 are dropped until the newline, which bounds memory on endless input.
            pendingInput_ += buffer[i];
        }
    }
    AnswerPending();
}

// An open error dialog takes the key first, then the disc dialog, then the progress button.
void TerminalFrontEnd::HandleKey(char key) {
    if (!model_) return;
    const bool errorOpen = model_->ErrorSheetOpen();
    const bool discOpen = model_->DiscDialogOpen();
    switch (key) {
        case '\r':
        case '\n':
            if (errorOpen) model_->ClickedErrorSheetButton1();
            else if (!discOpen && model_->ProgressChosen() && model_->Progress().stop.mode == Ui::ButtonMode::OK)
                model_->PressProgressButton();
            break;
        case '\033':
            // Without a second button Escape does nothing.
            if (errorOpen) model_->ClickedErrorSheetButton2();
            else if (discOpen) model_->ClickedCDRequestDialogCancel();
            else if (model_->ProgressChosen() && model_->Progress().stop.mode == Ui::ButtonMode::Stop)
                model_->PressProgressButton();
            break;
        case '1':
            if (errorOpen) model_->ClickedErrorSheetButton1();
            break;
        case '2':
            if (errorOpen) model_->ClickedErrorSheetButton2();
            break;
        case 'o': OpenFirstLink(); break;
        case 'q': {
            Installer* installer = Installer::Get();
            // Quitting follows the same check as the menu item; a refusal rings.
            if (installer && installer->ValidateMenuItem()) installer->Quit();
            else Beep();
            break;
        }
        default: break;
    }
}

}  // namespace Corvalde::Installer
