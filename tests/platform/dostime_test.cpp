/*
 * Pins the time zone to UTC, then checks the packed DOS date-time format against Unix seconds and
 * against day-count date values that start at 1899-12-30. The conversions clamp out-of-range
 * times, round seconds down to even and return -1 for fields that are no real moment. The
 * day-count functions are checked on fixed dates and on every day of 400 years.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/DosTime.h"

using namespace corvaline;

namespace {
// Local time is UTC in these tests, so results do not depend on the machine.
struct UtcZone : ::testing::Environment {
    // TZ is set before any test runs, and tzset makes the C library read it again, so local-time
    // conversion equals UTC.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Registering during static initialization puts the environment in place before the tests run;
// gtest takes ownership of the object.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new UtcZone);
}  // namespace

TEST(DosTime, UnixToDosPacksLocalTimeWithHalvedSeconds) {
    // Packing follows the layout built in the every-day test: year - 1980 from bit 25, month at
    // 21, day at 16, hour at 11, minute at 5 and seconds / 2 in the low 5 bits. For example,
    // 1980-01-01 00:00:00 is 1 << 21 | 1 << 16 = 0x00210000.
    struct Case { time_t utc; uint32_t dos; } cases[] = {
        {315532800, 0x00210000},          // 1980-01-01 00:00:00
        {315532801, 0x00210000},          // an odd second is rounded down
        {951782400 + 3600 * 13 + 59, 0x285D681D},  // 2000-02-29 13:00:59 -> :58
        {0, DosDateMin},                  // before 1980
        {4354819200, DosDateMax},         // 2108-01-01
    };
    for (const auto& c : cases) EXPECT_EQ(UnixToDosDateTime(c.utc), c.dos) << c.utc;
}

TEST(DosTime, DosToUnixRejectsInvalidFields) {
    EXPECT_EQ(DosDateTimeToUnix(0x00210000), 315532800);
    EXPECT_EQ(DosDateTimeToUnix(0x285D681D), 951782400 + 3600 * 13 + 58);
    for (uint32_t bad : {0u, 0x00200000u /* month 0 */, 0x01A10000u /* month 13 */,
                         0x0C5D0000u /* 1986-02-29 */, 0x0021C000u /* hour 24 */,
                         0x00210780u /* minute 60 */, 0x0021001Eu /* second 60 */})
        EXPECT_EQ(DosDateTimeToUnix(bad), -1) << std::hex << bad;
}

TEST(DosTime, AsUtcMatchesTimegmOnEveryDay) {
    // Every valid day of the packed range, at a time that moves through
    // the hours, minutes and seconds; invalid fields give -1.
    int checked = 0;
    // 128 years of 365 days plus 31 leap days (2100 is not one) give the 46751 days counted.
    for (int year = 1980; year <= 2107; ++year)
        for (int month = 1; month <= 12; ++month)
            for (int day = 1; day <= DaysInMonth(year, month); ++day) {
                // The time fields move with day and month, so over the run every hour and every
                // even second occurs.
                const int hour = (day + month) % 24, minute = (day * 7) % 60, sec = (day * 2) % 60;
                const uint32_t v = (static_cast<uint32_t>(year - 1980) << 25) | (month << 21) |
                                   (day << 16) | (hour << 11) | (minute << 5) | (sec / 2);
                struct tm t {};
                t.tm_year = year - 1900;
                t.tm_mon = month - 1;
                t.tm_mday = day;
                t.tm_hour = hour;
                t.tm_min = minute;
                // sec / 2 * 2 drops the odd second that the packed field cannot hold; for example,
                // 13 becomes 12.
                t.tm_sec = sec / 2 * 2;
                // ASSERT stops at the first mismatch instead of reporting thousands.
                ASSERT_EQ(DosDateTimeAsUtc(v), timegm(&t)) << std::hex << v;
                ++checked;
            }
    EXPECT_EQ(checked, 46751);
    EXPECT_EQ(DosDateTimeAsUtc(DosDateMin), 315532800);
    EXPECT_EQ(DosDateTimeAsUtc(0x0C5D0000u /* 1986-02-29 */), -1);
    EXPECT_EQ(DosDateTimeAsUtc(0x0021C000u /* hour 24 */), -1);
}

TEST(DosTime, DateValuesMatchTheCalendar) {
    // Day 0 is 1899-12-30. 1900-03-01 is day 61: 2 days to 1900-01-01, then 31 for January and 28
    // for February, so 1900 has no February 29, as the refused 1900-02-29 below also shows.
    struct Case { int y, m, d; double value; } cases[] = {
        {1899, 12, 30, 0},     {1980, 1, 1, 29221}, {1900, 3, 1, 61},
        {2000, 2, 29, 36585},  {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
    };
    for (const auto& c : cases) {
        TDateTime v = -1;
        ASSERT_TRUE(TryEncodeDate(c.y, c.m, c.d, v));
        EXPECT_EQ(v, c.value) << c.y << "-" << c.m << "-" << c.d;
        int y, m, d;
        DecodeDate(v, y, m, d);
        EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
    }
    TDateTime v;
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
    // Every day of four centuries decodes back to itself.
    for (double day = 0; day < 146097; day += 1) {
        int y, m, d;
        DecodeDate(day, y, m, d);
        ASSERT_TRUE(TryEncodeDate(y, m, d, v));
        ASSERT_EQ(v, day);
    }
}

TEST(DosTime, FileDatesAndDateValuesRoundTrip) {
    // The low 5 bits hold 7, which doubles to 14 seconds.
    const uint32_t dos = 0x285D6807;  // 2000-02-29 13:00:14
    TDateTime v = FileDateToDateTime(dos);
    EXPECT_DOUBLE_EQ(v, 36585 + (13 * 3600 + 14) / 86400.0);
    EXPECT_EQ(DateTimeToFileDate(v), dos);
    // A value with no valid date converts to 0 rather than to an error.
    EXPECT_EQ(FileDateToDateTime(0), 0);
    EXPECT_EQ(UnixToDateTime(315532800), 29221);
    // 29221 is 1980-01-01, so half a day later is 43200 seconds past that date's Unix time.
    EXPECT_EQ(DateTimeToUnix(29221.5), 315532800 + 43200);
    int h, mi, s, ms;
    DecodeTime(0.999999999, h, mi, s, ms);
    EXPECT_EQ(h * 10000 + mi * 100 + s, 235959) << "never rounds up to 24:00";
    // Now returns a day count, so a value above 40000 shows that the clock was actually read.
    EXPECT_GT(Now(), 40000);
}
