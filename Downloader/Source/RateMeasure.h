// A byte rate over two sliding windows: 20 x 400 ms (8 s, the short rate)
// and 40 x 600 ms (24 s, the long rate). Times are monotonic seconds
// compared by difference. No lock: each owner guards its measures.
#pragma once

#include <cstdint>

#include "SlidingRateMeter.h"

namespace Corvalde::Downloader {

class RateMeasure {
public:
    // fudge moves the start of the measured period back, so that a new
    // measure does not report a burst as a lasting rate.
    RateMeasure(double maxRatePeriod, double fudge);

    void Update(uint64_t bytes);
    // Update(0), then the long rate for which == 1, else the short rate.
    double GetRate(int which = 0);
    double GetRateNoUpdate() const { return shortRate_; }
    uint64_t GetTotal() const { return total_; }
    // Seconds until the short rate, at no further bytes, falls to rate;
    // 0 when it is already at or below, at most 20.
    uint32_t TimeUntilRate(double rate) const;
    // Milliseconds until the 8-s rate itself, at no further bytes, is at
    // most rate; 0 when it already is.
    uint64_t TimeUntilShortRate(double rate);
    // Empties both meters; the total stays.
    void Reset();

private:
    SlidingRateMeter short_;
    SlidingRateMeter long_;
    int32_t maxRatePeriod_;
    uint32_t rateSince_;
    double shortRate_ = 0.0;
    double longRate_ = 0.0;
    uint64_t total_ = 0;
};

// Monotonic seconds of the wire and its meters.
uint32_t WireSeconds();

}  // namespace Corvalde::Downloader
