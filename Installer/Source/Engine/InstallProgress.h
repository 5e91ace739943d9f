// Nested progress ranges reduced to one fraction of the whole bar.
//
// 1. Each level pushes a slice of the innermost range and reports fractions
//    of its own slice; only the innermost range is reported against.
// 2. A position is posted only when it passes the last posted one by at
//    least 0.001, so the bar never moves backwards and a run posts at most
//    about a thousand times. The posted value is 0.001 ahead, capped at 1.
// 3. The bottom range {0, 1} is never popped.
// All arithmetic is 32-bit float. No lock: the install thread and the job
// workers never use it at the same time.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalde::Installer {

// Receives each post (fraction, number, text); InstallProgress passes 0 and
// an empty text. Does nothing until the user interface installs itself.
using PostProgressHook = void (*)(float fraction, int32_t number, const char* text);

class InstallProgress {
public:
    struct Range {
        float start;
        float length;
    };

    InstallProgress();

    void Reset();
    void PushRange(float start, float length);
    void PopRange();
    void SetProgress(float fraction);
    void SetWeight(float weight) { weight_ = weight; }
    float GetWeight() const { return weight_; }

    std::size_t GetDepth() const { return ranges_.size(); }
    const Range& GetInnermost() const { return ranges_.back(); }
    float GetLastPosted() const { return lastPosted_; }

private:
    std::vector<Range> ranges_;
    float lastPosted_ = 0.0f;
    float weight_ = 0.0f;
};

// The global instance, built before main.
InstallProgress& GetInstallProgress();

// Returns the previous hook; null restores the hook that does nothing.
PostProgressHook SetPostProgressHook(PostProgressHook hook);

}  // namespace Corvalde::Installer
