// Line mode: one line per change, with the fixed prefixes that scripts and
// tests read, flushed as it is written.
#include "App/Terminal/TerminalFrontEnd.h"

namespace Corvalde::Installer {

// Turns one model change into at most one line of output. While the progress window is hidden its
// changes print nothing, so Present writes the current texts when it appears.
void TerminalFrontEnd::LineChanged(Ui::Window window, Ui::What what) {
    using Ui::What;
    if (window == Ui::Window::PlainProgress || window == Ui::Window::HtmlProgress) {
        const Ui::ProgressWindowState& progress = model_->Progress();
        // OK is asked even of a hidden window, or its waiter would hang.
        if (what == What::StopButton && progress.stop.mode == Ui::ButtonMode::OK && !okAsked_) {
            // Set before AnswerPending, because QuestionPending counts the OK button only once
            // this flag is set. It also keeps repeated button changes from printing the prompt
            // again.
            okAsked_ = true;
            if (progress.visible) Write("ok: waiting\n");
            AnswerPending();
            return;
        }
        if (!progress.visible) return;
        switch (what) {
            case What::Title: Write("title: " + Ui::CleanForTerminal(progress.title) + "\n"); break;
            case What::Bar: {
                int32_t percent = Ui::ProgressPercent(progress.bar.pos);
                // Small moves of the bar within the same whole percent print nothing, so scripts
                // see each new value once.
                if (percent != lastPercent_) {
                    lastPercent_ = percent;
                    Write("progress: " + std::to_string(percent) + "%\n");
                }
                break;
            }
            case What::Message: Write("message: " + Ui::CleanForTerminal(progress.message) + "\n"); break;
            case What::StopButton: {
                if (progress.stop.mode != Ui::ButtonMode::OK) {
                    // A visible button that leaves OK mode rearms the prompt, so a later OK is
                    // asked again.
                    okAsked_ = false;
                    int enabled = progress.stop.m_enabled ? 1 : 0;
                    if (enabled != lastStop_) {
                        lastStop_ = enabled;
                        Write(enabled ? "stop: enabled\n" : "stop: disabled\n");
                    }
                }
                break;
            }
            default: break;
        }
        return;
    }
    if (window == Ui::Window::ErrorDialog && what == What::Answer)
        Write("answer: " + std::to_string(model_->GetErrorResult()) + "\n");
    if (window == Ui::Window::DiscDialog && what == What::Answer) {
        const std::string& root = model_->DiscResponse();
        Write(root.empty() ? std::string("disc: cancelled\n") : "disc-found: " + Ui::CleanForTerminal(root) + "\n");
    }
}

void TerminalFrontEnd::LinePrintDialog() {
    const Ui::ErrorDialogState& dialog = model_->ErrorDialog();
    std::string text = "dialog: " + Ui::CleanForTerminal(dialog.message) + "\n";
    for (const Ui::ErrorItem& item : dialog.items)
        text += std::string("  ") + TerminalFrontEnd::Marker(item.icon) + " " + Ui::CleanForTerminal(item.text) + "\n";
    text += "buttons: 1=" + Ui::CleanForTerminal(dialog.button1.title);
    if (dialog.hasButton2) text += " 2=" + Ui::CleanForTerminal(dialog.button2.title);
    Write(text + "\n");
}

// The OK button counts only after LineChanged has asked for it; the error and disc dialogs count
// as soon as they are open.
bool TerminalFrontEnd::QuestionPending() const {
    return model_->ErrorSheetOpen() || model_->DiscDialogOpen() ||
           (model_->ProgressChosen() && model_->Progress().stop.mode == Ui::ButtonMode::OK && okAsked_);
}

// Answers the open question from a queued line, or with its default once
// the input has ended.
void TerminalFrontEnd::AnswerPending() {
    if (mode_ != Mode::Line) return;
    // One pass uses up one queued line, even a line that answers nothing, and the question then
    // stays open for the next. With "x" and "1" queued on an error dialog, "x" is dropped and "1"
    // presses the first button.
    while (QuestionPending() && (!lines_.empty() || endOfInput_)) {
        if (lines_.empty()) {
            HandleEndOfInput();
            return;
        }
        std::string line = lines_.front();
        // Removed before it is handled, so that a nested AnswerPending, should the click open
        // another question, cannot take the same line twice.
        lines_.pop_front();
        HandleLine(line);
    }
}

// The error dialog comes first, then the disc dialog, then OK, so a line answers only the foremost
// question. An empty line is button 1 on an error dialog and OK on a finished progress window, but
// does nothing to a disc request.
void TerminalFrontEnd::HandleLine(const std::string& line) {
    if (model_->ErrorSheetOpen()) {
        if (line.empty() || line == "1") model_->ClickedErrorSheetButton1();
        else if (line == "2") model_->ClickedErrorSheetButton2();
    } else if (model_->DiscDialogOpen()) {
        if (line == "c") model_->ClickedCDRequestDialogCancel();
    } else if (okAsked_ && line.empty()) {
        // Cleared before the click, so code called back from it no longer finds this OK pending.
        okAsked_ = false;
        model_->ClickedProgressSheetOKButton();
    }
}

// Sets endOfInput_ first, so questions opened later are answered by AnswerPending without waiting
// for input. The loop stops after eight answers, which bounds it if each answer opens another
// question.
void TerminalFrontEnd::HandleEndOfInput() {
    endOfInput_ = true;
    // Every caller's default answer is 1; OK counts as pressed; a disc
    // request is cancelled.
    for (int guard = 0; guard < 8 && QuestionPending(); ++guard) {
        if (model_->ErrorSheetOpen()) model_->ClickedErrorSheetButton1();
        else if (model_->DiscDialogOpen()) model_->ClickedCDRequestDialogCancel();
        else if (okAsked_) {
            okAsked_ = false;
            model_->ClickedProgressSheetOKButton();
        }
    }
}

}  // namespace Corvalde::Installer
