// The terminal front end. It renders the window model in one of two modes
// and keeps nothing of its own about what the windows show.
//
// 1. Screen mode (both ends are terminals, TERM not "dumb"): the visible
//    progress window and any dialog are redrawn in place, at most every
//    50 ms and at once when a dialog opens or closes; keys act at once.
// 2. Line mode: one line per change with fixed prefixes, flushed; questions
//    read one line, and at the end of input every question takes its
//    default answer, so a run without input never hangs.
// 3. Every text from data passes the cleaner before it is written.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <string>

#include "App/FrontEnd.h"
#include "App/UiModel.h"

namespace Corvalde::Installer {

class TerminalFrontEnd : public FrontEnd {
public:
    enum class Mode { Screen, Line };
    // Screen when both descriptors are terminals and TERM is not "dumb".
    static Mode DetectMode(int inFd, int outFd);

    TerminalFrontEnd(int inFd, int outFd, Mode mode);
    ~TerminalFrontEnd() override;
    TerminalFrontEnd(const TerminalFrontEnd&) = delete;
    TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

    // The model to render; input is read from then on.
    void Attach(Ui::UiModel& model) override;
    Mode mode() const { return mode_; }
    // Restores the terminal; safe to call more than once.
    void Restore() override;

    MainLoop& Loop() override { return loop_; }
    void Beep() override;
    void BringToFront() override {}
    void Activate() override {}
    // A terminal cannot tell: a finished run rings and posts a notice.
    bool IsInFront() const override { return false; }
    void RequestAttention() override { Beep(); }
    void Changed(Ui::Window window, Ui::What what) override;
    void Present(Ui::Window window) override;
    void Hide(Ui::Window window) override;
    void OpenUrl(const std::string& url) override;

    // The renderers and the key handler, for the tests and the benchmark.
    std::string RenderScreen(uint16_t columns) const;
    void HandleKey(char key);
    void HandleLine(const std::string& line);
    void HandleEndOfInput();
    // "[i]", "[!]" or "[x]".
    static const char* Marker(Ui::Icon icon);

private:
    void Write(const std::string& text);
    void OnReadable();
    // Line mode.
    void LineChanged(Ui::Window window, Ui::What what);
    void LinePrintDialog();
    void AnswerPending();
    bool QuestionPending() const;
    // Screen mode.
    void ScheduleRedraw(bool now);
    void Redraw();
    uint16_t Columns() const;
    void OpenFirstLink();

    PollMainLoop loop_;
    int in_, out_;
    Mode mode_;
    Ui::UiModel* model_ = nullptr;
    uint64_t watch_ = 0;
    bool endOfInput_ = false;
    std::string pendingInput_;
    std::deque<std::string> lines_;
    // What line mode last wrote, so it writes changes only.
    int32_t lastPercent_ = -1;
    int lastStop_ = -1;
    bool okAsked_ = false;
    // Screen mode.
    bool rawMode_ = false;
    termios saved_{};
    uint64_t redrawTimer_ = 0;
    int64_t lastRedraw_ = 0;
    std::string lastTitle_;
};

// Chooses the front end as CORVALDE_UI says: "terminal"; "gtk" (the
// desktop one, or the terminal with one line when it is not built in or no
// display can be opened); unset (the desktop one when built in and a
// display is there, else the terminal); or anything else (the terminal,
// with one line).
FrontEnd* SelectFrontEnd();

}  // namespace Corvalde::Installer
