// A byte rate over a sliding window kept as a ring of N buckets of B
// nanoseconds each (window W = N x B). Bucket i of the clock lives in slot
// i mod N. No lock: each owner guards its meters.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalde::Downloader {

class SlidingRateMeter {
public:
    SlidingRateMeter(uint64_t bucketNs, uint32_t bucketCount);

    void Add(uint64_t nowNs, uint64_t bytes);
    // Reads the core nanosecond clock, advances and stores windowed and rate.
    void Rate();
    // The same at a given time.
    void RateAt(uint64_t nowNs);
    void Advance(uint64_t nowNs);

    uint64_t windowed() const { return windowed_; }
    uint64_t rate() const { return rate_; }
    uint64_t total() const { return total_; }
    uint64_t bucket(uint64_t number) const { return buckets_[number % buckets_.size()]; }
    // Nanoseconds from nowNs (the time of the last advance) until the
    // windowed bytes, with nothing added, are at most limit. Bounded above
    // by whole buckets: the result is never early.
    uint64_t TimeUntilWindowed(uint64_t nowNs, uint64_t limit) const;
    uint64_t window() const { return bucketNs_ * buckets_.size(); }

private:
    uint64_t bucketNs_;
    uint64_t lastAdvance_ = 0;
    uint64_t lastAdd_ = 0;
    uint64_t total_ = 0;
    uint64_t windowed_ = 0;
    uint64_t rate_ = 0;
    std::vector<uint64_t> buckets_;
};

// Clears bucket numbers first through last of the ring; returns the new total.
uint64_t ClearRateBuckets(uint64_t first, uint64_t last, uint32_t count, uint64_t* buckets, uint64_t total);

}  // namespace Corvalde::Downloader
