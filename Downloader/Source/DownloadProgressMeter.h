// Counts the piece bytes a download receives, keeps its rate over the last
// 12 seconds and turns the bytes still missing into a remaining time in
// seconds, rounded and held so that the figure shown does not flicker. No
// lock: the session serialises the callers.
#pragma once

#include <cstdint>

#include "SlidingRateMeter.h"

namespace Corvalde::Downloader {

class DownloadProgressMeter {
public:
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;

    explicit DownloadProgressMeter(int64_t left);

    void Add(uint64_t bytes);
    // Bytes of a piece that failed verification.
    void Refund(uint64_t bytes);
    // Seconds, or kUnknown.
    uint32_t Estimate();

    int64_t left() const { return left_; }
    uint64_t rate() const { return rate_; }
    uint32_t raw() const { return raw_; }

private:
    SlidingRateMeter meter_;
    bool started_ = false;
    int64_t left_;
    int64_t got_ = 0;
    uint64_t rate_ = 0;
    uint64_t startTime_ = 0;
    uint32_t shown_ = 0;
    uint32_t raw_ = 0;
    uint64_t lastChange_ = 0;
};

// The rounding step for an estimate in seconds, and the estimate rounded
// to it (half the step, integer half, rounds up).
uint32_t EstimateStep(uint32_t eta);
uint32_t RoundEstimate(uint32_t eta);

}  // namespace Corvalde::Downloader
