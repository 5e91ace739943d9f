// The rate meter: what the layer streamed, and how fast.
//
// Stores add their bytes; every 101 ms or more the running total goes into
// a ring of 51 samples, and the meter reports to the archive library's
// transfer-status formatter. The rate is taken over the ring. Reports are
// held back while the meter is inactive and during the first 5,000 ms after
// its start time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Quarry/QFile.h"

namespace Corvalde::Streaming {

class RateMeter {
public:
    static constexpr uint32_t kSamples = 51;
    static constexpr uint32_t kSampleStep = 101;
    static constexpr uint32_t kHoldTime = 5000;

    struct Sample {
        uint64_t bytes;
        uint32_t time;
    };

    // Zero-initialised: reports nothing until activated.
    RateMeter() = default;

    // Zeroes every count and the ring; the start time becomes now.
    void Reset();
    void AddStoredBytes(uint64_t n);
    void AddQueuedBytes(uint64_t n) { queued.fetch_add(n, std::memory_order_relaxed); }
    void AddPresentBytes(uint64_t n) { present.fetch_add(n, std::memory_order_relaxed); }
    // Writes {stored total, now} into the next ring slot.
    void TakeSample();
    void SetStartTime(uint32_t milliseconds) { startTime.store(milliseconds); }
    void SetActive(bool active) { active_.store(active); }
    bool IsActive() const { return active_.load(); }
    // Bytes per second over the ring.
    uint32_t Rate();
    // Calls the formatter (the archive library's, unless one was set for
    // testing) with the counts and the rate, when reports are due.
    void Report();
    void SetFormatterForTesting(Quarry::TransferStatusFormatter formatter) { formatter_.store(formatter); }
    // Tests: the ring as it stands.
    Sample SampleAt(uint32_t index);
    uint32_t Index();

    std::atomic<uint64_t> queued{0};   // preloads queued
    std::atomic<uint64_t> present{0};  // preloads found present
    std::atomic<uint64_t> stored{0};
    std::atomic<uint32_t> startTime{0};

private:
    void Advance(uint64_t total, uint32_t now);
    uint32_t RateLocked();

    std::mutex mutex_;
    Sample ring_[kSamples] = {};
    uint32_t index_ = 0;
    std::atomic<bool> active_{false};
    std::atomic<Quarry::TransferStatusFormatter> formatter_{nullptr};
};

}  // namespace Corvalde::Streaming
