/*
 * Estimates a byte rate from counts kept in a ring of time buckets. Add and RateAt first call
 * Advance, which empties the slots the clock has entered, so that total_ stays the sum of the
 * ring. Times passed in must not run backwards, and bucket length and count must not be 0, as both
 * are divisors.
 */
#include "SlidingRateMeter.h"

#include <algorithm>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Downloader {

// Products of a byte count and nanoseconds can pass 64 bits.
__extension__ typedef unsigned __int128 Wide;

uint64_t ClearRateBuckets(uint64_t first, uint64_t last, uint32_t count, uint64_t* buckets, uint64_t total)
{
    for (uint64_t i = first; i <= last; ++i) {
        total -= buckets[i % count];
        buckets[i % count] = 0;
    }
    return total;
}

SlidingRateMeter::SlidingRateMeter(uint64_t bucketNs, uint32_t bucketCount)
    : bucketNs_(bucketNs), buckets_(bucketCount, 0)
{
}

void SlidingRateMeter::Advance(uint64_t nowNs)
{
    const uint64_t window = bucketNs_ * buckets_.size();
    // After a long pause the start is pulled up to one window ago, which bounds the clearing: 4
    // buckets of 100 ns at time 10000 clear numbers 97 to 100.
    const uint64_t start = std::max(lastAdvance_, nowNs > window ? nowNs - window : 0);
    // At most N + 1 bucket numbers: an idle meter simply empties.
    if (nowNs / bucketNs_ >= start / bucketNs_ + 1)
        total_ = ClearRateBuckets(start / bucketNs_ + 1, nowNs / bucketNs_, uint32_t(buckets_.size()),
                                  buckets_.data(), total_);
    lastAdvance_ = nowNs;
}

void SlidingRateMeter::Add(uint64_t nowNs, uint64_t bytes)
{
    Advance(nowNs);
    const uint64_t current = nowNs / bucketNs_, previous = lastAdd_ / bucketNs_;
    const std::size_t n = buckets_.size();
    // With 100 ns buckets, 1000 bytes at 230 after an add at 150 put 300 in bucket 2 and the
    // remaining 700 in bucket 1. Taking the rest by subtraction loses nothing to rounding.
    if (current == previous + 1) {
        // The bytes arrived over the boundary: split them by time.
        const uint64_t part = uint64_t((Wide)(nowNs % bucketNs_) * bytes / bucketNs_);
        buckets_[current % n] += part;
        buckets_[previous % n] += bytes - part;
    } else {
        buckets_[current % n] += bytes;
    }
    total_ += bytes;
    lastAdd_ = lastAdvance_ = nowNs;
}

void SlidingRateMeter::Rate()
{
    RateAt(Time::GetNanoseconds());
}

void SlidingRateMeter::RateAt(uint64_t nowNs)
{
    Advance(nowNs);
    const uint64_t window = bucketNs_ * buckets_.size();
    // The oldest bucket stands in for the part of the current one still to come: total 1000,
    // oldest 200 and 70 of 100 ns uncovered give 1140.
    const uint64_t leaving = buckets_[(nowNs / bucketNs_ + 1) % buckets_.size()];
    const int64_t uncovered = int64_t(bucketNs_ - nowNs % bucketNs_);
    windowed_ = uint64_t(int64_t(total_) + int64_t(leaving) * uncovered / int64_t(bucketNs_));
    rate_ = uint64_t(((Wide)windowed_ * 1000000000u + window / 2) / window);
}

uint64_t SlidingRateMeter::TimeUntilWindowed(uint64_t nowNs, uint64_t limit) const
{
    const std::size_t n = buckets_.size();
    const uint64_t current = nowNs / bucketNs_;
    const uint64_t uncovered = bucketNs_ - nowNs % bucketNs_;
    const uint64_t leaving = buckets_[(current + 1) % n];
    if (total_ + uint64_t((Wide)leaving * uncovered / bucketNs_) <= limit) return 0;
    // At the end of each bucket the oldest one has left entirely.
    uint64_t sum = total_;
    // With 70 ns uncovered, total 1000, oldest buckets 200 and 300 and limit 600, the sums 1000,
    // 800, 500 end at k = 2: 270 ns.
    for (uint64_t k = 0; k < n; ++k) {
        if (sum <= limit) return uncovered + k * bucketNs_;
        sum -= buckets_[(current + 1 + k) % n];
    }
    return uncovered + n * bucketNs_;
}

}  // namespace Corvalde::Downloader
