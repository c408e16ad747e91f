/*
 * Converts among three forms of time: UTC seconds, the packed DOS date/time and the day-count date
 * value. Conversions that involve local time go through localtime_r and mktime, while
 * DosDateTimeAsUtc does its own Gregorian day arithmetic with no time zone. Packing clamps years
 * outside 1980..2107 to DosDateMin or DosDateMax, and each conversion from a packed value checks
 * it first with IsValidDosDateTime. TryEncodeDate/TryEncodeTime and DecodeDate/DecodeTime are
 * inverse pairs over one day count, where day 0 is 30 December 1899.
 */
#include "platform/DosTime.h"

#include <cmath>

namespace corvaline {

namespace {

// Days before each 1-based month, with row 1 for leap years; index 0 is unused so the month
// indexes the row directly. TryEncodeDate adds the day, so 1 March of a leap year is day 61 of the
// year.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

constexpr double kMSecsPerDay = 86400000.0;

// Shifts each field into place without range checks, so callers must pass a year of 1980..2107 and
// valid fields. Seconds lose their low bit: 45 is stored as 22 and reads back as 44.
uint32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
    return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
           (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
           (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

uint32_t PackTm(const struct tm& t) {
    int year = t.tm_year + 1900;
    // Out-of-range years are clamped rather than wrapped, because the seven-bit year field holds
    // only 1980..2107.
    if (year < 1980) return DosDateMin;
    if (year > 2107) return DosDateMax;
    int sec = t.tm_sec > 59 ? 59 : t.tm_sec;  // a leap second
    return PackDos(year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, sec);
}

}  // namespace

bool IsLeapYear(int year) {
    return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month];
}

bool IsValidDosDateTime(uint32_t v) {
    // DaysInMonth rejects 30 February, and 29 February outside leap years; a seconds field of 30
    // or more would mean 60 seconds or more.
    unsigned date = v >> 16, time = v & 0xFFFF;
    int year = static_cast<int>(date >> 9) + 1980;
    int month = static_cast<int>((date >> 5) & 15);
    int day = static_cast<int>(date & 31);
    unsigned hour = time >> 11, minute = (time >> 5) & 63, sec2 = time & 31;
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) &&
           hour <= 23 && minute <= 59 && sec2 <= 29;
}

uint32_t UnixToDosDateTime(time_t utc) {
    struct tm t{};
    // When localtime_r cannot convert the time, the sign of the input picks which end to clamp to.
    if (!localtime_r(&utc, &t)) return utc < 0 ? DosDateMin : DosDateMax;
    return PackTm(t);
}

time_t DosDateTimeAsUtc(uint32_t v) {
    if (!IsValidDosDateTime(v)) return -1;
    // Days since 1970 of the proleptic Gregorian date, counted in years
    // that start on 1 March so that a leap day ends its year.
    int year = static_cast<int>(v >> 25) + 1980;
    const int month = static_cast<int>((v >> 21) & 15);
    const int day = static_cast<int>((v >> 16) & 31);
    // January and February count as the last months of the previous year, so the leap day falls at
    // the end of the counted year.
    if (month <= 2) --year;
    const int era = year / 400;  // years from 1979 on: never negative
    const int yearOfEra = year - era * 400;
    // Gives the days before the month in a year that starts in March: March gives 0, April 31,
    // January (month 1, shifted to 10) 306.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1 January 1980: year 1979, era 4, yearOfEra 379, dayOfYear 306, dayOfEra 138732, days
    // 4*146097 + 138732 - 719468 = 3652, which is ten years plus two leap days.
    const int64_t days = int64_t{era} * 146097 + dayOfEra - 719468;
    const int64_t secs = static_cast<int64_t>((v >> 11) & 31) * 3600 + ((v >> 5) & 63) * 60 + (v & 31) * 2;
    return static_cast<time_t>(days * 86400 + secs);
}

time_t DosDateTimeToUnix(uint32_t v) {
    if (!IsValidDosDateTime(v)) return -1;
    struct tm t{};
    t.tm_year = static_cast<int>(v >> 25) + 80;
    t.tm_mon = static_cast<int>((v >> 21) & 15) - 1;
    t.tm_mday = static_cast<int>((v >> 16) & 31);
    t.tm_hour = static_cast<int>((v >> 11) & 31);
    t.tm_min = static_cast<int>((v >> 5) & 63);
    t.tm_sec = static_cast<int>(v & 31) * 2;
    // With tm_isdst at -1, the C library decides whether daylight saving applies to this local
    // time.
    t.tm_isdst = -1;
    return mktime(&t);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    // Counts the days in all years before `year` using the Gregorian leap rule, then shifts so
    // that 30 December 1899 is 0. For 1 January 1900, y is 1899 and the sum is 693596, so the
    // result is 2.
    int y = year - 1;
    int dayOfYear = kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month] + day;
    date = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - 693594);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return false;
    // The time is the fraction of a day that has passed; for example, 12:00:00.000 gives 0.5.
    time = ((hour * 3600 + minute * 60 + second) * 1000.0 + msec) / kMSecsPerDay;
    return true;
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
    constexpr int D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
    long t = static_cast<long>(std::trunc(date)) + 693594;  // 1 = 1 January 0001
    // Dates before 1 January 0001 decode as all zeros, which DateTimeToFileDate then clamps to
    // DosDateMin.
    if (t <= 0) {
        year = month = day = 0;
        return;
    }
    long d = t - 1;
    int y = 1;
    // Removes whole cycles of 400, 100, 4 and 1 years (146097, 36524, 1461 and 365 days).
    y += static_cast<int>(d / D400) * 400;
    d %= D400;
    long i = d / D100;
    d %= D100;
    // A quotient of 4 happens only on the last day of a longer cycle, which belongs to the
    // previous block. For d = 146096, the result is year 400 with d = 365, which is 31 December.
    if (i == 4) { --i; d += D100; }
    y += static_cast<int>(i) * 100;
    y += static_cast<int>(d / D4) * 4;
    d %= D4;
    i = d / D1;
    d %= D1;
    if (i == 4) { --i; d += D1; }
    y += static_cast<int>(i);
    int m = 1;
    // d is now the zero-based day of the year; month lengths are subtracted until it falls within
    // a month.
    while (d >= DaysInMonth(y, m)) {
        d -= DaysInMonth(y, m);
        ++m;
    }
    year = y;
    month = m;
    day = static_cast<int>(d) + 1;
}

void DecodeTime(TDateTime date, int& hour, int& minute, int& second, int& msec) {
    // fabs makes the time of a negative date count forward from midnight.
    double frac = std::fabs(date - std::trunc(date));
    long ms = std::lround(frac * kMSecsPerDay);
    // Rounding a fraction just under 1 can reach a whole day, so the time is held at 23:59:59.999
    // to keep the date part unchanged.
    if (ms >= static_cast<long>(kMSecsPerDay)) ms = static_cast<long>(kMSecsPerDay) - 1;
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    msec = static_cast<int>(ms % 1000);
}

TDateTime FileDateToDateTime(uint32_t v) {
    // Both encodes succeed here because IsValidDosDateTime has already checked every field.
    if (!IsValidDosDateTime(v)) return 0;
    TDateTime d = 0, t = 0;
    TryEncodeDate(static_cast<int>(v >> 25) + 1980, static_cast<int>((v >> 21) & 15),
                  static_cast<int>((v >> 16) & 31), d);
    TryEncodeTime(static_cast<int>((v >> 11) & 31), static_cast<int>((v >> 5) & 63),
                  static_cast<int>(v & 31) * 2, 0, t);
    return d + t;
}

uint32_t DateTimeToFileDate(TDateTime date) {
    int y, m, d, h, mi, s, ms;
    DecodeDate(date, y, m, d);
    DecodeTime(date, h, mi, s, ms);
    if (y < 1980) return DosDateMin;
    if (y > 2107) return DosDateMax;
    return PackDos(y, m, d, h, mi, s);
}

TDateTime UnixToDateTime(time_t utc) {
    struct tm t{};
    if (!localtime_r(&utc, &t)) return 0;
    TDateTime d = 0, tm = 0;
    TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, d);
    // A leap second is held at 59, since TryEncodeTime rejects 60.
    TryEncodeTime(t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec, 0, tm);
    return d + tm;
}

time_t DateTimeToUnix(TDateTime localDate) {
    int y, m, d, h, mi, s, ms;
    DecodeDate(localDate, y, m, d);
    DecodeTime(localDate, h, mi, s, ms);
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

TDateTime Now() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t{};
    localtime_r(&ts.tv_sec, &t);
    TDateTime d = 0, tm = 0;
    TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, d);
    TryEncodeTime(t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000), tm);
    return d + tm;
}

}  // namespace corvaline
