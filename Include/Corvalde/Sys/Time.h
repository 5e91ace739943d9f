// Monotonic clocks, the wall-clock timestamp and UTC calendar fields.
//
// A timestamp is signed 64-bit nanoseconds since 2000-01-01 00:00:00 UTC. It
// is the wall clock taken once at calibration plus the monotonic time since,
// so it never jumps with the system clock. Calibration happens once, on the
// first clock reading.
#pragma once

#include <cstdint>

namespace Corvalde::Time {

using Timestamp = int64_t;

// Nanoseconds from the Unix epoch to 2000-01-01 00:00:00 UTC.
constexpr int64_t kEpoch2000 = 946684800LL * 1000000000LL;
static_assert(kEpoch2000 == 0x0D234CCF52430000LL);

// UTC calendar fields.
struct Fields {
    int32_t year;         // four digits
    int32_t month;        // 1-12
    int32_t day;          // 1-31
    int32_t hour;         // 0-23
    int32_t minute;       // 0-59
    int32_t second;       // 0-60
    int32_t nanoseconds;  // 0-999,999,999
    int32_t weekday;      // 0-6, 0 = Sunday
    int32_t dayOfYear;    // 0-365
};

// Monotonic time since the machine started. The 32-bit results keep the low
// 32 bits (milliseconds wrap after about 49.7 days: compare differences).
uint32_t GetSeconds();
uint32_t GetMilliseconds();
uint64_t GetMicroseconds();
uint64_t GetNanoseconds();

Timestamp GetTimestamp();

void BreakDown(Timestamp timestamp, Fields& fields);
// Reads year, month, day, hour, minute, second and nanoseconds; the weekday
// and the day of the year are ignored. Out-of-range fields carry over as
// timegm does; a result beyond the 64-bit range saturates.
Timestamp MakeTimestamp(const Fields& fields);

// The current UTC hour and minute as a timestamp on 2000-01-01.
Timestamp GetTimeOfDay();
// text read as "%d:%d" (hours, minutes) as a timestamp on 2000-01-01;
// numbers that are missing count as 0.
Timestamp ParseTimeOfDay(const char* text);

// Takes the calibration again from the current (possibly fake) platform
// clock. Tests only: it must not race with other clock readings.
void RecalibrateForTesting();

}  // namespace Corvalde::Time
