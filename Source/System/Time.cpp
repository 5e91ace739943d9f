// Clocks and calendar conversion.
//
// 1. The monotonic clock is the platform's tick counter scaled by its time
//    base; with a 1/1 base the scalings are plain integer divisions, exact
//    across the whole 64-bit range.
// 2. Calibration (reference ticks and the wall-clock offset) is taken once,
//    under std::call_once, and published before any reading uses it.
// 3. Calendar conversion uses 64-bit time_t with floor division, so dates
//    after 2038 and before 1970 come out right.
#include "Corvalde/Sys/Time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "Platform/Clock.h"

namespace Corvalde::Time {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kUnixSecondsAt2000 = kEpoch2000 / kNanosecondsPerSecond;

struct Calibration {
    uint64_t referenceTicks;
    int64_t wallOffset;
    uint32_t numer;
    uint32_t denom;
};

Calibration g_calibration;
std::once_flag g_calibrationOnce;
std::atomic<bool> g_calibrated{false};

void Calibrate()
{
    const Platform::TimeBase base = Platform::GetTimeBase();
    g_calibration.numer = base.numer != 0 ? base.numer : 1;
    g_calibration.denom = base.denom != 0 ? base.denom : 1;
    g_calibration.referenceTicks = Platform::MonotonicNanoseconds();
    g_calibration.wallOffset = Platform::WallNanoseconds() - kEpoch2000;
}

inline const Calibration& Calibrated()
{
    if (!g_calibrated.load(std::memory_order_acquire)) {
        std::call_once(g_calibrationOnce, [] {
            Calibrate();
            g_calibrated.store(true, std::memory_order_release);
        });
    }
    return g_calibration;
}

inline uint64_t ToNanoseconds(const Calibration& c, uint64_t ticks)
{
    if (c.numer == c.denom) return ticks;
    return static_cast<uint64_t>(static_cast<Wide>(ticks) * c.numer / c.denom);
}

inline uint64_t NowNanoseconds()
{
    const Calibration& c = Calibrated();
    return ToNanoseconds(c, Platform::MonotonicNanoseconds());
}

inline int ClampToInt(int64_t v)
{
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Reads an optionally signed decimal number as %d would, saturating.
const char* ReadNumber(const char* p, int32_t& out, bool& ok)
{
    char* end = nullptr;
    // strtol saturates at LONG_MIN/LONG_MAX, which the clamp turns into the int range.
    const long v = std::strtol(p, &end, 10);
    ok = end != p;
    if (ok) out = ClampToInt(v);
    return end;
}

}  // namespace

uint32_t GetSeconds()
{
    return static_cast<uint32_t>(NowNanoseconds() / 1000000000u);
}

uint32_t GetMilliseconds()
{
    return static_cast<uint32_t>(NowNanoseconds() / 1000000u);
}

uint64_t GetMicroseconds()
{
    return NowNanoseconds() / 1000u;
}

uint64_t GetNanoseconds()
{
    return NowNanoseconds();
}

Timestamp GetTimestamp()
{
    const Calibration& c = Calibrated();
    const uint64_t elapsed = ToNanoseconds(c, Platform::MonotonicNanoseconds() - c.referenceTicks);
    return static_cast<Timestamp>(static_cast<uint64_t>(c.wallOffset) + elapsed);
}

void BreakDown(Timestamp timestamp, Fields& fields)
{
    int64_t seconds = timestamp / kNanosecondsPerSecond;
    int64_t nanoseconds = timestamp % kNanosecondsPerSecond;
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerSecond;
        --seconds;
    }
    // |seconds| < 9.3e9, so this cannot overflow, and gmtime_r always succeeds.
    const time_t unixSeconds = static_cast<time_t>(seconds + kUnixSecondsAt2000);
    tm t{};
    gmtime_r(&unixSeconds, &t);
    fields.year = t.tm_year + 1900;
    fields.month = t.tm_mon + 1;
    fields.day = t.tm_mday;
    fields.hour = t.tm_hour;
    fields.minute = t.tm_min;
    fields.second = t.tm_sec;
    fields.nanoseconds = static_cast<int32_t>(nanoseconds);
    fields.weekday = t.tm_wday;
    fields.dayOfYear = t.tm_yday;
}

Timestamp MakeTimestamp(const Fields& fields)
{
    tm t{};
    t.tm_year = ClampToInt(int64_t{fields.year} - 1900);
    t.tm_mon = ClampToInt(int64_t{fields.month} - 1);
    t.tm_mday = fields.day;
    t.tm_hour = fields.hour;
    t.tm_min = fields.minute;
    t.tm_sec = fields.second;
    errno = 0;
    const time_t unixSeconds = timegm(&t);
    if (unixSeconds == static_cast<time_t>(-1) && errno == EOVERFLOW)
        return fields.year < 2000 ? INT64_MIN : INT64_MAX;
    int64_t result = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(unixSeconds) - kUnixSecondsAt2000, kNanosecondsPerSecond,
                               &result) ||
        __builtin_add_overflow(result, int64_t{fields.nanoseconds}, &result))
        return unixSeconds < kUnixSecondsAt2000 ? INT64_MIN : INT64_MAX;
    return result;
}

Timestamp GetTimeOfDay()
{
    Fields f;
    BreakDown(GetTimestamp(), f);
    f.year = 2000;
    f.month = 1;
    f.day = 1;
    f.second = 0;
    f.nanoseconds = 0;
    return MakeTimestamp(f);
}

Timestamp ParseTimeOfDay(const char* text)
{
    Fields f{2000, 1, 1, 0, 0, 0, 0, 0, 0};
    if (text != nullptr) {
        bool ok = false;
        const char* p = ReadNumber(text, f.hour, ok);
        if (ok && *p == ':') ReadNumber(p + 1, f.minute, ok);
    }
    return MakeTimestamp(f);
}

void RecalibrateForTesting()
{
    Calibrated();
    Calibrate();
}

}  // namespace Corvalde::Time
