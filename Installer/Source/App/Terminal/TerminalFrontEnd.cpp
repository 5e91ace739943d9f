/*
 * Connects the installer's UI model to a terminal, either as plain lines or as a redrawn screen.
 * Attach stores the model, prepares the terminal in screen mode and starts watching the input;
 * until then Changed, Present and Hide do nothing. After that, those three send each model event
 * to the line printer or to ScheduleRedraw, according to mode_. Output goes through Write, and
 * Restore puts the terminal settings back, at the latest in the destructor.
 */
#include "App/Terminal/TerminalFrontEnd.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/UrlOpener.h"

namespace Corvalde::Installer {

// Both descriptors must be terminals, since screen mode reads single keys from one and draws on
// the other. A pipe on either side, or TERM unset, empty or "dumb", gives line mode.
TerminalFrontEnd::Mode TerminalFrontEnd::DetectMode(int inFd, int outFd) {
    const char* term = std::getenv("TERM");
    if (::isatty(inFd) && ::isatty(outFd) && term && *term && std::strcmp(term, "dumb") != 0) return Mode::Screen;
    return Mode::Line;
}

TerminalFrontEnd::TerminalFrontEnd(int inFd, int outFd, Mode mode) : in_(inFd), out_(outFd), mode_(mode) {}

TerminalFrontEnd::~TerminalFrontEnd() {
    // The watch callback holds this, so it has to go before the object does.
    if (watch_) loop_.UnwatchFd(watch_);
    Restore();
}

void TerminalFrontEnd::Attach(Ui::UiModel& model) {
    model_ = &model;
    if (mode_ == Mode::Screen && ::tcgetattr(in_, &saved_) == 0) {
        termios raw = saved_;
        // Keys arrive without Enter and are not echoed over the frame. ISIG is left alone, so
        // Ctrl-C still raises its signal.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // A read waits for at least one byte and has no timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(in_, TCSANOW, &raw) == 0) rawMode_ = true;
        // Hides the cursor while the screen is ours.
        Write("\033[?25l");
    }
    if (in_ >= 0) watch_ = loop_.WatchFd(in_, [this] { OnReadable(); });
}

// Acts only if Attach really changed the settings, so saved_ is valid here, and clearing rawMode_
// makes a second call harmless.
void TerminalFrontEnd::Restore() {
    if (rawMode_) {
        ::tcsetattr(in_, TCSANOW, &saved_);
        rawMode_ = false;
        Write("\033[?25h\n");
    }
}

// Continues after partial writes and interrupted calls; on any other error the rest of the text is
// dropped without a report.
void TerminalFrontEnd::Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(out_, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

const char* TerminalFrontEnd::Marker(Ui::Icon icon) {
    switch (icon) {
        case Ui::Icon::Message: return "[i]";
        case Ui::Icon::Warning: return "[!]";
        case Ui::Icon::Error: return "[x]";
    }
    // Reached only by a value outside the enumeration, which is shown as an error.
    return "[x]";
}

void TerminalFrontEnd::Beep() { Write("\a"); }

void TerminalFrontEnd::OpenUrl(const std::string& url) {
    // The model checked the URL, the notes page included.
    Platform::OpenUrl(url, url);
}

void TerminalFrontEnd::Changed(Ui::Window window, Ui::What what) {
    if (!model_) return;
    if (mode_ == Mode::Line) LineChanged(window, what);
    else ScheduleRedraw(false);
}

void TerminalFrontEnd::Present(Ui::Window window) {
    if (!model_) return;
    if (mode_ == Mode::Screen) {
        ScheduleRedraw(true);
        return;
    }
    switch (window) {
        case Ui::Window::PlainProgress:
        case Ui::Window::HtmlProgress: {
            Write("window: shown\n");
            const Ui::ProgressWindowState& progress = model_->Progress();
            if (!progress.pageUrl.empty()) Write("notes: " + Ui::CleanForTerminal(progress.pageUrl) + "\n");
            Write("title: " + Ui::CleanForTerminal(progress.title) + "\n");
            Write("message: " + Ui::CleanForTerminal(progress.message) + "\n");
            break;
        }
        case Ui::Window::ErrorDialog: LinePrintDialog(); break;
        case Ui::Window::DiscDialog: Write("disc: " + Ui::CleanForTerminal(model_->DiscDialog().text) + "\n"); break;
        default: break;
    }
    // Input lines queued before this window opened may already answer it.
    AnswerPending();
}

void TerminalFrontEnd::Hide(Ui::Window window) {
    if (!model_) return;
    if (mode_ == Mode::Screen) {
        ScheduleRedraw(true);
        return;
    }
    if (window == Ui::Window::PlainProgress || window == Ui::Window::HtmlProgress) Write("window: hidden\n");
}

// Falls back to 80 when the output is no terminal or reports zero columns.
uint16_t TerminalFrontEnd::Columns() const {
    winsize size{};
    if (::ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Takes the first link of the first item that has one; a dialog without links falls through to the
// notes page.
void TerminalFrontEnd::OpenFirstLink() {
    if (model_->ErrorSheetOpen()) {
        for (const Ui::ErrorItem& item : model_->ErrorDialog().items)
            if (!item.links.empty()) {
                model_->OpenLink(item.links.front().target);
                return;
            }
    }
    if (!model_->NotesUrl().empty()) model_->OpenLink(model_->NotesUrl());
}

}  // namespace Corvalde::Installer
