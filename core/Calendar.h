// The calendar behind date-time values and the process's offset from GMT.
//
// A date-time value is a double count of seconds since 2001-01-01 00:00:00
// GMT, negative before that instant. Calendar fields follow the Gregorian
// calendar in every year, those before its adoption included (year 0 and
// negative years are counted astronomically). Its text is
//   "%04d-%02d-%02d %02d:%02d:%02d %s"
// year to second in the process's local time, then gmtstring(); for example
// "2001-01-01 00:00:00 +0000".
//
// gmtoffset and gmtstring are set once when the display settings are first
// read and read afterwards from any thread; both are atomic. Everything else
// here works only on its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace qv {

// Room for any date-time text QV_formatDate writes, the NUL included.
inline constexpr size_t kDateTimeTextSize = 40;

// The process's offset from GMT in whole hours, east positive (0 until set).
int gmtoffset();
// The offset as a sign and four digits: "+0100", "-0500", "+0000".
const char* gmtstring();

// Takes the offset in force at this moment in the host's time zone, cut to
// whole hours toward zero, as the process's offset.
void initDateTime();
// The same with the offset in force at the instant given.
void initDateTime(std::time_t at);
// Sets the offset from its value times 100 (+0100 is 100); a value outside
// -2400..2400 counts as 0. The offset becomes value / 100, cut toward zero.
void initGMTOffset(int offsetTimes100);
// The local offset from GMT at the given moment in whole hours east, cut
// toward zero (re-reads the TZ environment variable).
int QV_localOffsetHours(time_t when);

bool isLeapYear(int year);

// Seconds from 2001-01-01 to January 1 of the year; negative before 2001.
int64_t yearToseconds(int year);
// Seconds of the days of the year before the month (1..12), one day more from
// March on when leap is 1; 0 for a month outside 1..12.
int64_t monthToSeconds(int month, int leap);
// (day - 1) days, n hours and n minutes in seconds.
int64_t daysToSeconds(int day);
int64_t hoursToSeconds(int n);
int64_t minutesToSeconds(int n);

// Each takes one calendar field out of *seconds and leaves the rest there,
// from the largest field down: first secondsToYear on a count from
// 2001-01-01 (any sign; a count whose year would not fit an int is first
// brought to the nearest one that does), then secondsToMonth with that year's
// leap flag, secondsToDays (1 for a month's first day), secondsToHours and
// secondsToMin; what remains are the seconds of the minute. Each rest is
// never negative.
int secondsToYear(int64_t* seconds);
int secondsToMonth(int64_t* seconds, int leap);
int secondsToDays(int64_t* seconds);
int secondsToHours(int64_t* seconds);
int secondsToMin(int64_t* seconds);

// The date-time text of the value in the process's local time (the value
// plus gmtoffset hours, in the second that holds it). A NaN reads as 0;
// values beyond the years an int counts are brought to the nearest such year.
std::string QV_formatDate(double value);
// The same into size bytes at buffer; answers buffer, or nullptr (buffer
// untouched) when the text and its NUL do not fit.
char* QV_formatDate(double value, char* buffer, size_t size);
// The same into an array known to hold any such text (kDateTimeTextSize).
template <size_t N>
char* QV_formatDate(double value, char (&buffer)[N]) {
    static_assert(N >= kDateTimeTextSize, "the buffer must hold kDateTimeTextSize bytes");
    return QV_formatDate(value, buffer, N);
}

// The value of a date-time text. Fields are read as decimal integers from
// fixed places: year at 0, month at 5, day at 8, hour at 11, minute at 14,
// second at 17, offset at 20; a field the text is too short for takes month 1,
// day 1, hour 12, minute 0, second 0 and the offset gmtoffset. The offset
// reads as hours times 100 (+0100). Fields are not range-checked: day 32 runs
// into the next month. A NULL text reads as the empty one.
double dateToFloat(const char* text);

} // namespace qv
