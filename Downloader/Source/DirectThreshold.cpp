/*
 * Turns periodic capacity readings into threshold changes and HTTP pauses. Step holds the sampling
 * run between calls, and MeanAndDeviation judges the ring once it is full.
 */
#include "DirectThreshold.h"

#include <algorithm>
#include <cmath>

namespace Corvalde::Downloader {

// The mean drops its fraction. Five samples of 100 and five of 120 give mean 110 and deviation 10,
// which just misses Step's test for below 10.
void DirectThreshold::MeanAndDeviation(const std::array<uint32_t, 10>& ring, uint64_t sum, uint32_t& mean,
                                       uint32_t& deviation)
{
    mean = static_cast<uint32_t>(sum / 10);
    long double variance = 0;
    for (const uint32_t sample : ring) {
        const int64_t difference = int64_t(mean) - int64_t(sample);
        variance += static_cast<long double>(difference) * static_cast<long double>(difference) / 10;
    }
    const long double root = std::sqrt(variance);
    deviation = root >= 4294967295.0L ? 0xFFFFFFFFu : static_cast<uint32_t>(root);
}

DirectThreshold::Outcome DirectThreshold::Step(const Inputs& in)
{
    Outcome out;
    if (in.capacity > in.threshold) {
        out.setThreshold = true;
        out.thresholdValue = in.capacity;
        return out;
    }
    if (in.httpRate <= 0) {
        sampling_ = false;
        return out;
    }
    if (!sampling_) {
        sampling_ = true;
        filled_ = false;
        index_ = 0;
        sum_ = 0;
        ring_.fill(0);
        lastSample_ = in.nowMs;
        return out;
    }
    // Unsigned subtraction stays right when the millisecond clock wraps: from 4294967196 to 500
    // gives 600.
    const uint32_t dt = in.nowMs - lastSample_;
    if (dt <= 499)
        return out;
    if (dt > 1999) {
        sampling_ = false;
        return out;
    }
    // The slot's old value leaves the sum as the new one enters, so sum_ matches the ring without
    // adding it up again.
    sum_ = sum_ - ring_[index_] + in.capacity;
    ring_[index_] = in.capacity;
    lastSample_ = in.nowMs;
    if (filled_ || index_ == 9) {
        filled_ = true;
        MeanAndDeviation(ring_, sum_, mean_, deviation_);
        const double d = in.downloadRate - double(in.httpRate);
        if (d > 10240.0) {
            // With httpRate and d both 1250000, each term is 0.1 and the pause is about 200 ms.
            const float pause = (float(in.httpRate) / 12500000.0f + float(d) / 12500000.0f) * 1000.0f;
            out.pause = true;
            out.pauseMs = pause <= 0.0f ? 0u : pause >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(pause);
            if (deviation_ < 10 && in.capacity < in.threshold) {
                out.setThreshold = true;
                out.thresholdValue = in.capacity;
            }
        } else {
            sampling_ = false;
        }
    }
    index_ = (index_ + 1) % 10;
    return out;
}

}  // namespace Corvalde::Downloader
