/*
 * Turns received byte counts into a steadied remaining time. Add feeds the rate meter and the
 * missing and received totals; Estimate divides what is missing by that rate, rounds the quotient
 * and decides whether the new figure may replace the one shown. Both read the clock, and the first
 * Add starts it.
 */
#include "DownloadProgressMeter.h"

#include <algorithm>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Downloader {
namespace {

constexpr uint64_t kBucketNs = 375000000ULL;
constexpr uint32_t kBucketCount = 32;
constexpr uint64_t kSecond = 1000000000ULL;
constexpr uint64_t kKnownAfterNs = 60 * kSecond;
constexpr int64_t kKnownAfterBytes = 2097152;
constexpr uint64_t kSlowestRate = 50;

}  // namespace

uint32_t EstimateStep(uint32_t eta)
{
    struct Step {
        uint32_t upTo, step;
    };
    static constexpr Step kSteps[] = {{30, 1}, {120, 2}, {300, 5}, {600, 15}, {1800, 30}};
    for (const Step& s : kSteps)
        if (eta <= s.upTo) return s.step;
    return 60;
}

uint32_t RoundEstimate(uint32_t eta)
{
    const uint32_t step = EstimateStep(eta);
    if (step == 1) return eta;
    const uint32_t down = eta - eta % step;
    // 137 has step 5 and remainder 2, which equals 5 / 2, so it becomes 140; 136 becomes 135.
    return eta % step >= step / 2 ? down + step : down;
}

DownloadProgressMeter::DownloadProgressMeter(int64_t left) : meter_(kBucketNs, kBucketCount), left_(left) {}

void DownloadProgressMeter::Add(uint64_t bytes)
{
    const uint64_t now = Time::GetNanoseconds();
    if (!started_) {
        started_ = true;
        startTime_ = lastChange_ = now;
    }
    left_ -= int64_t(bytes);
    got_ += int64_t(bytes);
    meter_.Add(now, bytes);
    meter_.RateAt(now);
    rate_ = meter_.rate();
}

void DownloadProgressMeter::Refund(uint64_t bytes)
{
    left_ += int64_t(bytes);
    got_ -= int64_t(bytes);
}

uint32_t DownloadProgressMeter::Estimate()
{
    if (!started_) return 0;
    // Adding nothing still moves the window on, so the rate falls when no bytes arrive.
    Add(0);
    const uint64_t now = Time::GetNanoseconds();
    if (left_ <= 0) {
        shown_ = 0;
        return 0;
    }
    if (now - startTime_ < kKnownAfterNs && got_ < kKnownAfterBytes) {
        shown_ = kUnknown;
        return kUnknown;
    }
    // This also keeps a zero rate out of the division below.
    if (rate_ < kSlowestRate) {
        shown_ = kUnknown;
        return kUnknown;
    }
    uint32_t eta = uint32_t(uint64_t(left_) / rate_);
    raw_ = eta;
    const uint32_t step = EstimateStep(eta);
    eta = RoundEstimate(eta);
    if (eta == 0) eta = 1;

    const uint32_t diff = eta > shown_ ? eta - shown_ : shown_ - eta;
    if (diff == 0) return shown_;
    // At step 5, a change under 20 seconds is held until 3.75 seconds have passed since the last
    // change; at step 1 a change shows at once.
    const uint64_t hold = std::min<uint64_t>(uint64_t(step) * 750000000ULL, 10 * kSecond);
    const uint32_t bound = step < 2 ? step : step * 4;
    if (diff < bound && now - lastChange_ <= hold) return shown_;
    shown_ = eta;
    lastChange_ = now;
    return eta;
}

}  // namespace Corvalde::Downloader
