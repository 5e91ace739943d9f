// The rate meter's ring, rate and report.
//
// 1. The rate is (newest bytes - oldest bytes) * 1000 / (newest time - oldest
//    time) in 64 bits, so a slow download does not read as stalled.
// 2. The sample at the current index is never used; with a single usable
//    sample the one after it is taken against the start time.
#include "Corvalde/Sys/Time.h"
#include "Quarry/Archive.h"
#include "Streaming/RateMeter.h"

namespace Corvalde::Streaming {

void RateMeter::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    queued.store(0);
    present.store(0);
    stored.store(0);
    for (Sample& sample : ring_) sample = {0, 0};
    index_ = 0;
    startTime.store(Time::GetMilliseconds());
}

void RateMeter::Advance(uint64_t total, uint32_t now)
{
    index_ = (index_ + 1) % kSamples;
    ring_[index_] = {total, now};
}

void RateMeter::AddStoredBytes(uint64_t n)
{
    const uint64_t total = stored.fetch_add(n) + n;
    const uint32_t now = Time::GetMilliseconds();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now - ring_[index_].time < kSampleStep) return;
        Advance(total, now);
    }
    Report();
}

void RateMeter::TakeSample()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Advance(stored.load(), Time::GetMilliseconds());
}

uint32_t RateMeter::RateLocked()
{
    uint32_t oldest = (index_ + 1) % kSamples;
    uint32_t walked = 0;
    while (ring_[oldest].time == 0 && walked < kSamples - 1) {
        oldest = (oldest + 1) % kSamples;
        ++walked;
    }
    uint32_t newest = (index_ + kSamples - 1) % kSamples;
    walked = 0;
    while (ring_[newest].time == 0 && walked < kSamples - 1) {
        newest = (newest + kSamples - 1) % kSamples;
        ++walked;
    }
    if (oldest == index_ || newest == index_) return 0;  // nothing but the current sample
    uint64_t bytes;
    uint32_t elapsed;
    if (oldest == newest) {
        const Sample& after = ring_[(newest + 1) % kSamples];
        if (after.time == 0) return 0;
        bytes = after.bytes;
        elapsed = after.time - startTime.load();
    } else {
        if (ring_[newest].bytes <= ring_[oldest].bytes) return 0;
        bytes = ring_[newest].bytes - ring_[oldest].bytes;
        elapsed = ring_[newest].time - ring_[oldest].time;
    }
    if (bytes == 0 || elapsed == 0) return 0;
    return uint32_t(std::min<uint64_t>(bytes * 1000 / elapsed, UINT32_MAX));
}

uint32_t RateMeter::Rate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return RateLocked();
}

void RateMeter::Report()
{
    if (!active_.load()) return;
    if (Time::GetMilliseconds() - startTime.load() < kHoldTime) return;
    Quarry::TransferStatusFormatter formatter = formatter_.load();
    if (formatter == nullptr) formatter = Quarry::GetTransferStatusFormatter();
    if (formatter == nullptr) return;
    formatter(queued.load(), present.load(), stored.load(), Rate());
}

RateMeter::Sample RateMeter::SampleAt(uint32_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ring_[index % kSamples];
}

uint32_t RateMeter::Index()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index_;
}

}  // namespace Corvalde::Streaming
