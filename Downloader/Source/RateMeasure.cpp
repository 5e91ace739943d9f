#include "RateMeasure.h"

#include <algorithm>
#include <cmath>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Downloader {

namespace {

constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kShortBucket = 400 * kMs, kLongBucket = 600 * kMs;
constexpr uint32_t kShortCount = 20, kLongCount = 40;

}  // namespace

// The core has no seconds call of its own that keeps pace with the
// millisecond clock, so seconds are derived from it.
uint32_t WireSeconds()
{
    return Time::GetMilliseconds() / 1000;
}

RateMeasure::RateMeasure(double maxRatePeriod, double fudge)
    : short_(kShortBucket, kShortCount), long_(kLongBucket, kLongCount),
      maxRatePeriod_(static_cast<int32_t>(maxRatePeriod)),
      rateSince_(WireSeconds() - static_cast<uint32_t>(static_cast<int64_t>(fudge)))
{
}

void RateMeasure::Update(uint64_t bytes)
{
    total_ += bytes;
    const uint64_t now = Time::GetNanoseconds();
    short_.Add(now, bytes);
    long_.Add(now, bytes);
    short_.RateAt(now);
    long_.RateAt(now);
    shortRate_ = double(short_.rate());
    longRate_ = double(long_.rate());
    // rateSince = max(rateSince, now - maxRatePeriod), by difference.
    const uint32_t floor = WireSeconds() - static_cast<uint32_t>(maxRatePeriod_);
    if (static_cast<int32_t>(floor - rateSince_) > 0)
        rateSince_ = floor;
}

double RateMeasure::GetRate(int which)
{
    Update(0);
    return which == 1 ? longRate_ : shortRate_;
}

uint64_t RateMeasure::TimeUntilShortRate(double rate)
{
    const uint64_t now = Time::GetNanoseconds();
    short_.RateAt(now);
    shortRate_ = double(short_.rate());
    if (!(rate >= 0.0)) return 0;
    // The meter's rate is windowed bytes over the window: the bytes that
    // may stay are rate x window.
    const double limit = std::floor(rate * double(short_.window()) / 1e9);
    const uint64_t ns = short_.TimeUntilWindowed(now, limit >= 1.8e19 ? ~uint64_t(0) : uint64_t(limit));
    return (ns + 999999) / 1000000;
}

uint32_t RateMeasure::TimeUntilRate(double rate) const
{
    if (rate >= shortRate_)
        return 0;
    const double t = double(static_cast<int32_t>(WireSeconds() - rateSince_));
    const double scaled = std::clamp(std::trunc(t * shortRate_ / rate), 0.0, 4294967295.0);
    return static_cast<uint32_t>(std::clamp(scaled - t, 0.0, 20.0));
}

void RateMeasure::Reset()
{
    short_ = SlidingRateMeter(kShortBucket, kShortCount);
    long_ = SlidingRateMeter(kLongBucket, kLongCount);
    shortRate_ = longRate_ = 0.0;
}

}  // namespace Corvalde::Downloader
