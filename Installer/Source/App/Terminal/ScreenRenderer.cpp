// Screen mode: the visible progress window as a title line, a bar as wide
// as the terminal, the message line and the button row, and a dialog as a
// box under it. Redrawn in place, at most every 50 ms, at once when a
// dialog opens or closes.
#include "App/Terminal/TerminalFrontEnd.h"
#include "Platform/Clock.h"

namespace Corvalde::Installer {

namespace {
constexpr int64_t kRedrawNanoseconds = 50'000'000;

int64_t Now() { return static_cast<int64_t>(Platform::MonotonicNanoseconds()); }

std::string KeyName(const std::string& key) {
    if (key == "\r") return "Enter";
    if (key == "\x1b") return "Esc";
    return key;
}

// The escape codes are added after the title is cleaned, since cleaning removes ESC. A disabled
// button is drawn dim.
std::string ButtonText(const Ui::ButtonState& button, const std::string& key) {
    std::string text = "< " + Ui::CleanForTerminal(button.title) + " [" + key + "] >";
    return button.m_enabled ? text : "\033[2m" + text + "\033[0m";
}

// The item text dim, its links underlined over exactly their bytes.
std::string ItemText(const Ui::ErrorItem& item) {
    std::string out = "\033[2m";
    std::size_t at = 0;
    // The spans must be in ascending order, must not overlap and must lie inside the text, because
    // each plain stretch runs from the end of the last link to the start of the next. For "see
    // docs now" with a link at 4 of length 4, "see " is plain, "docs" is underlined, and at
    // becomes 8 for " now".
    for (const Ui::LinkSpan& link : item.links) {
        out += Ui::CleanForTerminal(item.text.substr(at, link.begin - at));
        // Code 24 ends only the underline; the dim style lasts until the final reset.
        out += "\033[4m" + Ui::CleanForTerminal(item.text.substr(link.begin, link.length)) + "\033[24m";
        at = link.begin + link.length;
    }
    out += Ui::CleanForTerminal(item.text.substr(at));
    return out + "\033[0m";
}
}  // namespace

// Builds a whole frame from the model's current state, beginning with cursor home and clear
// screen, so nothing of the previous frame has to be tracked.
std::string TerminalFrontEnd::RenderScreen(uint16_t columns) const {
    std::string screen = "\033[H\033[2J";
    if (!model_) return screen;
    // The floor of 8 keeps the bar at six cells or more, so the repeat counts below cannot go
    // negative on a tiny terminal.
    const int width = columns > 8 ? columns : 8;
    if (model_->ProgressChosen() && model_->Progress().visible) {
        const Ui::ProgressWindowState& progress = model_->Progress();
        screen += "\033[1m" + Ui::CleanForTerminal(progress.title) + "\033[0m\r\n";
        const int inner = width - 2;
        // An empty or reversed range shows an empty bar instead of dividing by zero.
        double fraction = progress.bar.max > progress.bar.min
                              ? (progress.bar.pos - progress.bar.min) / (progress.bar.max - progress.bar.min)
                              : 0.0;
        // The clamp keeps filled between 0 and inner; a value outside would turn into a huge
        // string length in the casts below.
        if (fraction < 0) fraction = 0;
        if (fraction > 1) fraction = 1;
        // Rounds to the nearest cell. At 80 columns inner is 78, so a bar at 25 of 0 to 100 gives
        // 19.5 + 0.5 = 20 '#' and 58 '.'.
        int filled = static_cast<int>(fraction * inner + 0.5);
        screen += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                  std::string(static_cast<std::size_t>(inner - filled), '.') + "]\r\n";
        screen += Ui::CleanForTerminal(progress.message) + "\r\n";
        if (!progress.pageUrl.empty()) screen += "notes: " + Ui::CleanForTerminal(progress.pageUrl) + " [o]\r\n";
        const bool ok = progress.stop.mode == Ui::ButtonMode::OK;
        screen += ButtonText(progress.stop, ok ? "Enter" : "Esc") + "\r\n";
    }
    if (model_->ErrorSheetOpen()) {
        const Ui::ErrorDialogState& dialog = model_->ErrorDialog();
        std::string rule(static_cast<std::size_t>(width > 60 ? 60 : width), '-');
        screen += "\r\n" + rule + "\r\n\033[1m" + Ui::CleanForTerminal(dialog.message) + "\033[0m\r\n";
        for (const Ui::ErrorItem& item : dialog.items) {
            std::string text = ItemText(item);
            std::string lines;
            // Continuation lines are indented by four columns to line up with the text after the
            // three-character marker and its space.
            for (char c : text) lines += c == '\n' ? std::string("\r\n    ") : std::string(1, c);
            screen += std::string(TerminalFrontEnd::Marker(item.icon)) + " " + lines + "\r\n";
        }
        screen += "1 " + ButtonText(dialog.button1, KeyName(dialog.button1.keyEquivalent));
        if (dialog.hasButton2) screen += "   2 " + ButtonText(dialog.button2, KeyName(dialog.button2.keyEquivalent));
        screen += "\r\n" + rule + "\r\n";
    }
    if (model_->DiscDialogOpen()) {
        const Ui::DiscDialogState& disc = model_->DiscDialog();
        std::string rule(static_cast<std::size_t>(width > 60 ? 60 : width), '-');
        screen += "\r\n" + rule + "\r\n\033[1m" + Ui::CleanForTerminal(disc.title) + "\033[0m\r\n" +
                  Ui::CleanForTerminal(disc.text) + "\r\n< " + Ui::CleanForTerminal(disc.cancelTitle) +
                  " [Esc] >\r\n" + rule + "\r\n";
    }
    return screen;
}

// Changes that arrive while a timer is pending need no timer of their own, as the frame is
// rendered from the model when it fires.
void TerminalFrontEnd::ScheduleRedraw(bool now) {
    if (now) {
        Redraw();
        return;
    }
    if (redrawTimer_) return;
    int64_t wait = lastRedraw_ + kRedrawNanoseconds - Now();
    if (wait <= 0) {
        Redraw();
        return;
    }
    // The extra millisecond makes up for the truncating division, so the timer does not come
    // early. Drawn 20 ms ago, 30 ms remain and the timer is set to 31.
    redrawTimer_ = loop_.AddTimer(static_cast<uint32_t>(wait / 1'000'000 + 1), false, [this] {
        // The one-shot timer has fired, so its id is cleared before Redraw could try to cancel it.
        redrawTimer_ = 0;
        Redraw();
    });
}

void TerminalFrontEnd::Redraw() {
    // This frame already shows what the pending timer was waiting to draw.
    if (redrawTimer_) {
        loop_.CancelTimer(redrawTimer_);
        redrawTimer_ = 0;
    }
    lastRedraw_ = Now();
    std::string screen = RenderScreen(Columns());
    if (model_ && model_->ProgressChosen() && model_->Progress().visible) {
        std::string title = Ui::CleanForTerminal(model_->Progress().title);
        // The cleaned title holds no BEL or ESC that could end the OSC early.
        if (title != lastTitle_) {
            // The terminal's own window title is set only when it differs from the last one sent,
            // and goes out in the same write as the frame.
            lastTitle_ = title;
            screen = "\033]0;" + title + "\007" + screen;
        }
    }
    Write(screen);
}

}  // namespace Corvalde::Installer
