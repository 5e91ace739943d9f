/*
 * Maps nested fractions onto one bar and hands each large enough advance to a replaceable hook.
 * PushRange converts a slice of the innermost range to whole-bar coordinates, so SetProgress needs
 * only the top of the stack. That stack must never be empty, which is why the constructor goes
 * through Reset.
 */
#include "Engine/InstallProgress.h"

#include <algorithm>

#include "Corvalde/Sys/Debug.h"

namespace Corvalde::Installer {

namespace {

void PostNothing(float, int32_t, const char*) {}

PostProgressHook gPostHook = PostNothing;

}  // namespace

PostProgressHook SetPostProgressHook(PostProgressHook hook)
{
    PostProgressHook previous = gPostHook;
    gPostHook = hook != nullptr ? hook : PostNothing;
    return previous;
}

InstallProgress::InstallProgress()
{
    Reset();
}

void InstallProgress::Reset()
{
    ranges_.clear();
    lastPosted_ = 0.0f;
    weight_ = 0.0f;
    ranges_.push_back(Range{0.0f, 1.0f});
}

void InstallProgress::PushRange(float start, float length)
{
    const Range outer = ranges_.back();
    // Inside {0.02, 0.96}, a push of (0.5, 0.25) stores start 0.02 + 0.48 = 0.5 and length 0.24.
    ranges_.push_back(Range{outer.start + start * outer.length, outer.length * length});
    SetProgress(0.0f);
}

void InstallProgress::PopRange()
{
    // Callers balance pushes and pops; an extra pop must not leave the
    // stack without its whole-bar range.
    CORVALDE_ASSERT_MSG(ranges_.size() > 1, "InstallProgress::PopRange without a pushed range");
    if (ranges_.size() > 1) ranges_.pop_back();
}

void InstallProgress::SetProgress(float fraction)
{
    const Range& range = ranges_.back();
    const float position = range.start + range.length * fraction;
    if (position - lastPosted_ >= 0.001f) {
        gPostHook(std::min(position + 0.001f, 1.0f), 0, "");
        // Keeps the position without the 0.001 lead: 0.5 posts 0.501, and the next post needs a
        // position of about 0.501.
        lastPosted_ = position;
    }
}

InstallProgress& GetInstallProgress()
{
    static InstallProgress progress;
    return progress;
}

namespace {
[[maybe_unused]] const InstallProgress& gBuiltBeforeMain = GetInstallProgress();
}  // namespace

}  // namespace Corvalde::Installer
