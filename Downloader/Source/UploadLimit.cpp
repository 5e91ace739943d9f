/*
 * Records which download rates were seen at which upload rates and derives an upload cap from
 * that. Each update files the current pair of rates, picks the most promising upload bucket, moves
 * through the waiting, holding and probing phases, and then scales the result by completion and by
 * the share already uploaded. Everything lives in one global state that has no lock, so calls must
 * not overlap.
 */
#include "UploadLimit.h"

#include <algorithm>

#include "Corvalde/Sys/Time.h"
#include "Glue/Conn.h"

namespace Corvalde::Downloader {
namespace {

constexpr uint32_t kBuckets = 128;
constexpr uint64_t kSecond = 1000000000ULL;
constexpr uint64_t kWaitNs = 60 * kSecond;
constexpr uint64_t kHoldNs = 50 * kSecond;
constexpr uint64_t kProbeNs = 30 * kSecond;

enum Phase : uint32_t { kWaiting = 0, kHolding = 1, kProbing = 2 };

struct UploadLimitState {
    // Download rate credited to each upload bucket over the long run; DecayUploadHistory ages it.
    uint32_t bestDownload[kBuckets];
    // Highest download rate for each bucket since the last decay, which sets it back to 0.
    uint32_t recentDownload[kBuckets];
    uint32_t samples[kBuckets];
    uint32_t peakUpload;
    uint32_t peakDownload;
    uint32_t limit;
    uint32_t phase;
    uint64_t phaseStart;
    // Bytes per second added to the base while probing.
    uint32_t boost;
    bool started;
    bool complete;
    bool secondFlag;
    uint64_t downloaded, uploaded, total;
};

UploadLimitState g_state{};

}  // namespace

// Rounds to the nearest multiple of 2048: 1023 falls in bucket 0, 1024 to 3071 in bucket 1. The
// sum is made in 64 bits so that a rate near the 32-bit maximum does not wrap to bucket 0.
uint32_t UploadRateBucket(uint32_t rate)
{
    return std::min<uint32_t>(uint32_t((uint64_t(rate) + 1024) / 2048), kBuckets - 1);
}

// Ages the table so that old successes fade. With a best of 30000 and a recent 24000, more than
// two samples give (24000 + 60000) / 3 = 28000; with fewer samples the best just shrinks to 27000.
// A best of 999 or less is replaced outright.
void DecayUploadHistory()
{
    UploadLimitState& s = g_state;
    for (uint32_t i = 0; i < kBuckets; ++i) {
        if (s.bestDownload[i] <= 999)
            s.bestDownload[i] = s.recentDownload[i];
        else if (s.samples[i] > 2)
            s.bestDownload[i] = uint32_t((uint64_t(s.recentDownload[i]) + 2ULL * s.bestDownload[i]) / 3);
        else
            s.bestDownload[i] = uint32_t(uint64_t(s.bestDownload[i]) * 9 / 10);
        s.samples[i] = 0;
        // The last non-empty bucket wins, and its upper edge becomes the peak: bucket 3 gives
        // 7167. This can lower the peak, and with it the range that the next update scans.
        if (s.bestDownload[i] != 0) s.peakUpload = 1023 + 2048 * i;
    }
    std::fill(std::begin(s.recentDownload), std::end(s.recentDownload), 0u);
}

void UpdateUploadLimit(uint32_t down, uint32_t up)
{
    UploadLimitState& s = g_state;
    const uint32_t b = UploadRateBucket(up);
    s.bestDownload[b] = std::max(s.bestDownload[b], down);
    s.recentDownload[b] = std::max(s.recentDownload[b], down);
    ++s.samples[b];
    s.peakUpload = std::max(s.peakUpload, up);
    s.peakDownload = std::max(s.peakDownload, down);

    const uint32_t n = std::min(UploadRateBucket(s.peakUpload) + 1, kBuckets);
    uint32_t best = 0, choice = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A higher bucket wins if it beats the current best, or if its download reaches three
        // quarters of its own upload rate. Bucket 10 thus needs only 15360, even when bucket 5
        // holds 50000.
        if (s.bestDownload[i] > best || uint64_t(s.bestDownload[i]) >= 1536ULL * i) {
            choice = i;
            best = s.bestDownload[i];
        }
    }
    // A choice in the last bucket scanned gives no base limit.
    if (choice == kBuckets - 1 || choice + 2 > n) choice = 0;
    const uint32_t base = choice * 2048;

    const uint64_t now = Time::GetNanoseconds();
    // The wait is timed from the first update, not from the clock's zero,
    // so that it lasts its 60 s however the first pass uploads.
    if (!s.started) {
        s.started = true;
        s.phaseStart = now;
    }
    switch (s.phase) {
    case kWaiting:
        // An upload below 1000 restarts the wait, so the 60 s must pass without such an update.
        if (up <= 999) s.phaseStart = now;
        if (now - s.phaseStart > kWaitNs) {
            DecayUploadHistory();
            s.phase = kHolding;
            s.phaseStart = now;
            s.boost = 0;
        }
        break;
    case kHolding:
        s.limit = base;
        if (now - s.phaseStart > kHoldNs) {
            s.phase = kProbing;
            s.phaseStart = now;
            s.boost = 0;
        }
        break;
    default:
        s.limit = base + s.boost;
        // Grows by 0.8% of the base at each update, so a base of 20480 gains 163 each time. The
        // step depends on how often updates come, not on elapsed time.
        s.boost += uint32_t(base * 0.008);
        if (now - s.phaseStart > kProbeNs) {
            DecayUploadHistory();
            s.phase = kHolding;
            s.limit = base;
            s.phaseStart = now;
        }
        break;
    }

    if (Net::Conn::GetPendingBytes(0) == 0) s.limit = 0;
    const bool uploadedMore = int64_t(s.uploaded) > int64_t(s.downloaded);
    // A limit that is set never falls below a tenth of the peak download or 10240. A limit of 0
    // becomes the peak upload in the three cases below and otherwise stays 0, which means no cap.
    if (s.limit != 0)
        s.limit = std::max({s.limit, s.peakDownload / 10, 10240u});
    else if (s.complete || !s.secondFlag || uploadedMore)
        s.limit = s.peakUpload;

    double f = s.complete ? 0.475 : 0.95;
    if (!s.secondFlag) f *= 0.9;
    if (uploadedMore) {
        // An excess of 25% scales by 0.6, and 50% or more by 0.2. With nothing downloaded the
        // quotient is infinite and min brings it down to 0.5.
        const double r = double(s.uploaded) / double(s.downloaded) - 1.0;
        f *= 1.0 - 1.6 * std::min(r, 0.5);
    }
    const double scaled = f * double(s.limit);
    // Clamped first, because converting a double outside the range of uint32_t is undefined.
    s.limit = scaled <= 0 ? 0 : scaled >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(scaled);
}

void SetUploadLimitInputs(bool complete, bool secondFlag, uint64_t downloaded, uint64_t uploaded, uint64_t total)
{
    g_state.complete = complete;
    g_state.secondFlag = secondFlag;
    g_state.downloaded = downloaded;
    g_state.uploaded = uploaded;
    g_state.total = total;
}

uint32_t GetUploadLimit()
{
    return g_state.limit;
}

uint32_t GetPeakDownloadRate()
{
    return g_state.peakDownload;
}

uint32_t GetSecondLimit()
{
    return 0;
}

void ResetUploadLimitForTesting()
{
    g_state = UploadLimitState{};
}

uint32_t GetUploadLimitPhaseForTesting()
{
    return g_state.phase;
}

}  // namespace Corvalde::Downloader
