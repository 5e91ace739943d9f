/*
 * Checks the conversion between calendar fields and timestamps, which count nanoseconds from
 * 2000-01-01 00:00 UTC, then the parsing of a time of day and the clock readings. The conversion
 * tests need no set-up: MakeTimestamp and BreakDown must undo each other, and gmtime_r serves as
 * an independent reference. The clock tests install FakeClock through a fixture, set its static
 * readings, recalibrate where a known wall time matters and compare exact results. The fake's
 * state lasts for the whole process, so a test sets the readings it relies on first.
 */
#include "Corvalde/Sys/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <latch>
#include <thread>
#include <vector>

#include "Platform/Clock.h"

namespace Time = Corvalde::Time;
namespace Platform = Corvalde::Platform;

namespace {

constexpr int64_t kSecond = 1000000000;

Time::Fields Make(int y, int mo, int d, int h, int mi, int s, int ns)
{
    // The two -1 values stand in for weekday and dayOfYear, which MakeTimestamp does not read.
    return Time::Fields{y, mo, d, h, mi, s, ns, -1, -1};
}

// A fake platform clock whose readings the test sets.
struct FakeClock {
    static inline std::atomic<uint64_t> monotonic{0};
    static inline std::atomic<int> monotonicReads{0};
    static inline std::atomic<int64_t> wall{0};
    static inline std::atomic<int> wallReads{0};
    // When set, the next wall reading holds until another monotonic reading
    // comes, or 100 ms have passed.
    static inline std::atomic<bool> holdNextWallRead{false};
    // The lambdas capture nothing, so their state has to be static, and atomic because several
    // threads read the clock in one test.
    static constexpr Platform::ClockSource source{
        [] {
            ++monotonicReads;
            return monotonic.load();
        },
        [] {
            ++wallReads;
            // The exchange lets exactly one wall reading take the hold; a second one arriving
            // meanwhile returns at once and shows up in wallReads.
            if (holdNextWallRead.exchange(false)) {
                const int seen = monotonicReads.load();
                // The limit runs on the real steady clock, since the fake one does not advance by
                // itself and the loop would never time out.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                while (monotonicReads.load() == seen && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
            }
            return wall.load();
        },
    };
};

class TimeWithFakeClock : public testing::Test {
protected:
    void SetUp() override { Platform::SetClockForTesting(&FakeClock::source); }
    void TearDown() override
    {
        // The fake has to go before the recalibration. In the other order the offset would come
        // from the fake readings again and TimestampIsNearTheSystemClock would compare against it.
        Platform::SetClockForTesting(nullptr);
        Time::RecalibrateForTesting();
    }
};

}  // namespace

TEST(BreakDown, EpochAndTheNanosecondBeforeIt)
{
    Time::Fields f;
    Time::BreakDown(0, f);
    EXPECT_EQ(f.year, 2000);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.day, 1);
    EXPECT_EQ(f.hour, 0);
    EXPECT_EQ(f.minute, 0);
    EXPECT_EQ(f.second, 0);
    EXPECT_EQ(f.nanoseconds, 0);
    // Weekdays count from Sunday as 0, so 6 is a Saturday; dayOfYear counts from 0 as well.
    EXPECT_EQ(f.weekday, 6);
    EXPECT_EQ(f.dayOfYear, 0);

    // One nanosecond before the epoch must borrow through every field. Truncating division would
    // give second 0 and nanoseconds -1 instead of 59 and 999999999.
    Time::BreakDown(-1, f);
    EXPECT_EQ(f.year, 1999);
    EXPECT_EQ(f.month, 12);
    EXPECT_EQ(f.day, 31);
    EXPECT_EQ(f.hour, 23);
    EXPECT_EQ(f.minute, 59);
    EXPECT_EQ(f.second, 59);
    EXPECT_EQ(f.nanoseconds, 999999999);
    EXPECT_EQ(f.dayOfYear, 364);
}

// Dates after 2038 and before 1970 need the full 64-bit range and floor
// division of the seconds.
TEST(BreakDown, DatesBeyond32BitUnixTimeRoundTrip)
{
    struct Case {
        Time::Fields fields;
        int weekday;
        int dayOfYear;
    };
    // The 2038 case is 2^31 seconds after 1970, the first value a signed 32-bit count cannot hold.
    // For 2000-02-29 the day of year is 31 + 28 = 59.
    const Case cases[] = {
        {Make(2040, 1, 1, 0, 0, 0, 0), 0, 0},
        {Make(1969, 12, 31, 23, 59, 59, 500000000), 3, 364},
        {Make(1900, 1, 1, 0, 0, 0, 1), 1, 0},
        {Make(2199, 12, 31, 23, 59, 59, 999999999), 2, 364},
        {Make(2038, 1, 19, 3, 14, 8, 0), 2, 18},
        {Make(2000, 2, 29, 12, 0, 0, 0), 2, 59},
    };
    for (const Case& c : cases) {
        const Time::Timestamp t = Time::MakeTimestamp(c.fields);
        Time::Fields back;
        Time::BreakDown(t, back);
        EXPECT_EQ(back.year, c.fields.year);
        EXPECT_EQ(back.month, c.fields.month);
        EXPECT_EQ(back.day, c.fields.day);
        EXPECT_EQ(back.hour, c.fields.hour);
        EXPECT_EQ(back.minute, c.fields.minute);
        EXPECT_EQ(back.second, c.fields.second);
        EXPECT_EQ(back.nanoseconds, c.fields.nanoseconds);
        EXPECT_EQ(back.weekday, c.weekday) << c.fields.year;
        EXPECT_EQ(back.dayOfYear, c.dayOfYear) << c.fields.year;
        EXPECT_EQ(Time::MakeTimestamp(back), t);
    }
    // Absolute values catch an error that both directions share and a round trip would hide. 2040
    // is 40 years of 365 days plus 10 leap days after 2000: 14610 * 86400 = 1262304000 seconds.
    EXPECT_EQ(Time::MakeTimestamp(Make(2040, 1, 1, 0, 0, 0, 0)), 1262304000 * kSecond);
    EXPECT_EQ(Time::MakeTimestamp(Make(1969, 12, 31, 23, 59, 59, 500000000)), -946684800 * kSecond - kSecond / 2);
}

TEST(BreakDown, EveryTimestampRoundTripsAndMatchesTheCLibrary)
{
    // A fixed pseudo-random walk over the whole range of the type.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // The xorshift steps never turn a nonzero state into zero, and the fixed seed makes a failure
    // repeat at the same iteration.
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const auto t = static_cast<Time::Timestamp>(x);
        Time::Fields f;
        Time::BreakDown(t, f);
        ASSERT_EQ(Time::MakeTimestamp(f), t);
        ASSERT_GE(f.nanoseconds, 0);
        // The double remainder floors to whole seconds, where plain division would round towards
        // zero. For t = -1 the remainder is 999999999, the quotient -1 and the Unix time
        // 946684799, which is 1999-12-31 23:59:59.
        const time_t unix = static_cast<time_t>((t - (((t % kSecond) + kSecond) % kSecond)) / kSecond + 946684800);
        tm expected{};
        gmtime_r(&unix, &expected);
        ASSERT_EQ(f.year, expected.tm_year + 1900);
        ASSERT_EQ(f.second, expected.tm_sec);
        ASSERT_EQ(f.weekday, expected.tm_wday);
    }
}

TEST(Time, MakeTimestampIgnoresWeekdayAndSaturates)
{
    Time::Fields f = Make(2000, 1, 2, 0, 0, 0, 0);
    // 2000-01-02 was a Sunday, so both values are wrong on purpose; the result must still be
    // exactly one day.
    f.weekday = 5;
    f.dayOfYear = 300;
    EXPECT_EQ(Time::MakeTimestamp(f), 86400 * kSecond);
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 2000, so these
    // years clamp to the limits instead of wrapping.
    EXPECT_EQ(Time::MakeTimestamp(Make(100000, 1, 1, 0, 0, 0, 0)), INT64_MAX);
    EXPECT_EQ(Time::MakeTimestamp(Make(-100000, 1, 1, 0, 0, 0, 0)), INT64_MIN);
}

TEST(Time, ParseTimeOfDay)
{
    struct Case {
        const char* text;
        int64_t seconds;
    };
    // A missing minute part counts as zero, text without a number gives 0, and blanks before a
    // number are skipped: " 2: 5" is 2 * 3600 + 5 * 60 = 7500.
    const Case cases[] = {
        {"0:00", 0}, {"1:30", 5400}, {"23:59", 86340}, {"7", 25200}, {"7:", 25200},
        {"x", 0},    {"", 0},        {nullptr, 0},     {" 2: 5", 7500},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::ParseTimeOfDay(c.text), c.seconds * kSecond) << (c.text ? c.text : "(null)");
}

TEST_F(TimeWithFakeClock, ScalesTheMonotonicClock)
{
    FakeClock::monotonic = 5000123456789ull;
    EXPECT_EQ(Time::GetNanoseconds(), 5000123456789ull);
    // The units truncate, and this value is already above 2^32, so microseconds need a 64-bit
    // result.
    EXPECT_EQ(Time::GetMicroseconds(), 5000123456ull);
    EXPECT_EQ(Time::GetMilliseconds(), 5000123u);
    EXPECT_EQ(Time::GetSeconds(), 5000u);

    // 32-bit results keep the low 32 bits; no precision is lost past 2^53 ns.
    FakeClock::monotonic = (uint64_t{1} << 62) + 1;
    // A detour through double would round the final 1 away, as it holds only 53 significant bits.
    EXPECT_EQ(Time::GetNanoseconds(), (uint64_t{1} << 62) + 1);
    EXPECT_EQ(Time::GetMilliseconds(), static_cast<uint32_t>(((uint64_t{1} << 62) + 1) / 1000000));
}

TEST_F(TimeWithFakeClock, TimestampFollowsTheMonotonicClockFromTheCalibration)
{
    FakeClock::monotonic = 1000 * kSecond;
    FakeClock::wall = Time::kEpoch2000 + 42 * kSecond;
    // Calibration pairs monotonic 1000 s with 42 s after the epoch. From then on a timestamp is 42
    // s plus the monotonic time elapsed, so 1001.5 s reads as 43.5 s.
    Time::RecalibrateForTesting();
    EXPECT_EQ(Time::GetTimestamp(), 42 * kSecond);

    FakeClock::monotonic = 1000 * kSecond + 1500000000;
    FakeClock::wall = 0;  // a changed system clock does not move the timestamp
    EXPECT_EQ(Time::GetTimestamp(), 42 * kSecond + 1500000000);
}

TEST_F(TimeWithFakeClock, TimeOfDayKeepsHourAndMinute)
{
    FakeClock::monotonic = 1;
    // 2026-12-19 03:15:42.5 UTC
    FakeClock::wall = Time::kEpoch2000 + Time::MakeTimestamp(Make(2026, 12, 19, 3, 15, 42, 500000000));
    Time::RecalibrateForTesting();
    // Seconds and fractions are dropped: 03:15:42.5 becomes 11700 s.
    EXPECT_EQ(Time::GetTimeOfDay(), (3 * 3600 + 15 * 60) * kSecond);
}

TEST_F(TimeWithFakeClock, CalibratesOnceUnderConcurrentFirstReads)
{
    FakeClock::wallReads = 0;
    FakeClock::wall = Time::kEpoch2000;
    // The first calibration holds in its wall reading: a second calibration,
    // or a reading that does not wait for the first, reads the clock then.
    FakeClock::holdNextWallRead = true;
    std::latch start(8);
    // A slot that still holds -1 would reveal a thread that stored no reading, because the
    // expected timestamp is 0.
    std::vector<Time::Timestamp> readings(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&start, &readings, i] {
            // The latch releases all eight threads together, so that their first readings overlap.
            // Each one writes only its own element, which needs no lock.
            start.arrive_and_wait();
            readings[i] = Time::GetTimestamp();
        });
    for (std::thread& t : threads) t.join();
    // If nobody calibrated, the flag is still set and would delay a later wall reading.
    FakeClock::holdNextWallRead = false;
    // 0 when an earlier test of this process calibrated already.
    EXPECT_LE(FakeClock::wallReads.load(), 1);
    // Without a calibration here the offset comes from earlier readings, so the timestamps cannot
    // be predicted.
    if (FakeClock::wallReads.load() == 1) {
        for (Time::Timestamp t : readings) EXPECT_EQ(t, 0);
    }
}

TEST(Time, TimestampIsNearTheSystemClock)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t system = (now.tv_sec - 946684800) * kSecond + now.tv_nsec;
    const Time::Timestamp ours = Time::GetTimestamp();
    // The two seconds allow for the gap between the two readings and for system clock adjustments
    // since the calibration.
    EXPECT_LT(std::llabs(ours - system), 2 * kSecond);
}
