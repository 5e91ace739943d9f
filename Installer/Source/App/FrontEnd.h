// What the application object asks of a user interface. The window front
// ends implement it; NullFrontEnd, which presents nothing, serves tests and
// runs without a display.
#pragma once

#include <atomic>
#include <cstdint>

#include "App/MainLoop.h"

namespace Corvalde::Installer {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual MainLoop& Loop() = 0;
    virtual void Beep() = 0;
    virtual void BringToFront() = 0;
    // Activates the application ignoring other applications.
    virtual void Activate() = 0;
    virtual bool IsInFront() const = 0;
    virtual void RequestAttention() = 0;
};

class NullFrontEnd : public FrontEnd {
public:
    MainLoop& Loop() override { return loop_; }
    void Beep() override { beeps_.fetch_add(1); }
    void BringToFront() override {}
    void Activate() override { activations_.fetch_add(1); }
    bool IsInFront() const override { return false; }
    void RequestAttention() override {}

    uint32_t beeps() const { return beeps_.load(); }
    uint32_t activations() const { return activations_.load(); }

private:
    PollMainLoop loop_;
    std::atomic<uint32_t> beeps_{0};
    std::atomic<uint32_t> activations_{0};
};

}  // namespace Corvalde::Installer
