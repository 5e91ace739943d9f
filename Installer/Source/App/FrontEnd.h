// What the application object asks of a user interface. The window front
// ends implement it; NullFrontEnd, which presents nothing, serves tests and
// runs without a display.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "App/MainLoop.h"

namespace Corvalde::Installer {

namespace Ui {
class UiModel;
// The windows of the model; Main is also "no progress window chosen".
enum class Window { Main, PlainProgress, HtmlProgress, ErrorDialog, DiscDialog, Menus };
// What of a window changed.
enum class What { Visibility, Title, Bar, Message, StopButton, Background, Page, Content, Answer, Titles };
}  // namespace Ui

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual MainLoop& Loop() = 0;
    // The model to render; input is read from then on.
    virtual void Attach(Ui::UiModel&) {}
    // Gives back what the front end took over (a terminal's mode); safe to
    // call more than once.
    virtual void Restore() {}
    virtual void Beep() = 0;
    virtual void BringToFront() = 0;
    // Activates the application ignoring other applications.
    virtual void Activate() = 0;
    virtual bool IsInFront() const = 0;
    virtual void RequestAttention() = 0;

    // The model's calls; each front end renders the model it was given.
    virtual void Changed(Ui::Window, Ui::What) {}
    virtual void Present(Ui::Window) {}
    virtual void Hide(Ui::Window) {}
    virtual void Iconify(Ui::Window) {}
    // The user's browser; the model passes only URLs it has checked.
    virtual void OpenUrl(const std::string&) {}
};

class NullFrontEnd : public FrontEnd {
public:
    MainLoop& Loop() override { return loop_; }
    void Beep() override { beeps_.fetch_add(1); }
    void BringToFront() override {}
    void Activate() override { activations_.fetch_add(1); }
    bool IsInFront() const override { return false; }
    void RequestAttention() override {}
    void OpenUrl(const std::string& url) override { lastUrl_ = url; }

    const std::string& lastUrl() const { return lastUrl_; }
    uint32_t beeps() const { return beeps_.load(); }
    uint32_t activations() const { return activations_.load(); }

private:
    PollMainLoop loop_;
    std::string lastUrl_;
    std::atomic<uint32_t> beeps_{0};
    std::atomic<uint32_t> activations_{0};
};

}  // namespace Corvalde::Installer
