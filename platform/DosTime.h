// Time conversions: UTC seconds, local broken-down time, the packed DOS
// date/time of ZIP headers, and the engine's date value (TDateTime: days
// since 30 December 1899 plus the time of day as a fraction).
//
// Packed DOS date/time: date in the high word (bits 9-15 year-1980, 5-8
// month, 0-4 day), time in the low word (bits 11-15 hour, 5-10 minute,
// 0-4 seconds/2). It holds local time.
#pragma once

#include <time.h>

#include <cstdint>

namespace corvaline {

using TDateTime = double;

// Days from 30 December 1899 to 1 January 1970.
constexpr double UnixDateDelta = 25569.0;

constexpr uint32_t DosDateMin = 0x00210000u;  // 1 January 1980, 00:00:00
constexpr uint32_t DosDateMax = 0xFF9FBF7Du;  // 31 December 2107, 23:59:58

// UTC seconds to packed DOS date/time in local time. An odd second is
// rounded down; times before 1980 give DosDateMin, after 2107 DosDateMax.
uint32_t UnixToDosDateTime(time_t utc);
// Packed DOS date/time (local) to UTC seconds; -1 for a value that is not a
// valid date and time (month 0, hour 24, ...).
time_t DosDateTimeToUnix(uint32_t dosDateTime);
// The packed fields read as UTC (no time zone): seconds since 1970, or -1
// for a value that is not a valid date and time.
time_t DosDateTimeAsUtc(uint32_t dosDateTime);
// True when every field of the packed value lies in range.
bool IsValidDosDateTime(uint32_t dosDateTime);

// Calendar helpers for the date value.
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Date value of a calendar date (year 1..9999); false when out of range.
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime date, int& hour, int& minute, int& second, int& msec);

// Packed DOS date/time <-> date value (local time both). An invalid packed
// value gives 0; dates outside 1980..2107 pack as DosDateMin/DosDateMax.
TDateTime FileDateToDateTime(uint32_t dosDateTime);
uint32_t DateTimeToFileDate(TDateTime date);
// UTC seconds <-> date value in local time.
TDateTime UnixToDateTime(time_t utc);
time_t DateTimeToUnix(TDateTime localDate);
// The current local date and time.
TDateTime Now();

}  // namespace corvaline
