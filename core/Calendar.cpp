#include "core/Calendar.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;
constexpr int kMaxOffsetHours = 24;

// The offset texts of every whole-hour offset the process may have, so that
// gmtstring is never rewritten under a reader.
struct OffsetText {
    char text[6];
};
constexpr std::array<OffsetText, 2 * kMaxOffsetHours + 1> makeOffsetTexts() {
    std::array<OffsetText, 2 * kMaxOffsetHours + 1> all{};
    for (int h = -kMaxOffsetHours; h <= kMaxOffsetHours; ++h) {
        const int v = (h < 0 ? -h : h) * 100;
        char* t = all[static_cast<size_t>(h + kMaxOffsetHours)].text;
        t[0] = h < 0 ? '-' : '+';
        t[1] = static_cast<char>('0' + v / 1000);
        t[2] = static_cast<char>('0' + v / 100 % 10);
        t[3] = static_cast<char>('0' + v / 10 % 10);
        t[4] = static_cast<char>('0' + v % 10);
        t[5] = '\0';
    }
    return all;
}
constexpr auto kOffsetTexts = makeOffsetTexts();

std::atomic<int> offsetHours{0};

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A decimal field as the C library's atoi reads it (blanks, a sign, digits),
// brought into the int range instead of overflowing.
int readField(const char* text) {
    return clampToInt(std::strtoll(text, nullptr, 10));
}

// Leap days from 2001: 24 a century, one more a 400-year span (q spans, c
// other centuries), one per 4 years of what is left (l); before 2001 the
// count runs back from 2000, which is itself a leap year.
constexpr int64_t secondsBeforeYear(int year) {
    const int64_t full = year;
    int64_t y = year > 2000 ? full - 2001 : full - 2000;
    int64_t c = 0;
    int64_t q = 0;
    if (y >= 100 || y <= -100) {
        c = y / 100;
        q = c / 4;
        c -= q;
        y -= (c + q) * 100;
    }
    const int64_t l = y / 4;
    const int64_t leapDays = 25 * q + 24 * c + l - (year <= 2000 ? 1 : 0);
    return (365 * (full - 2001) + leapDays) * kDay;
}

// The first and last counts whose year fits an int (INT_MAX is no leap year).
constexpr int64_t kFirstSecond = secondsBeforeYear(INT_MIN);
constexpr int64_t kLastSecond = secondsBeforeYear(INT_MAX) + 365 * kDay - 1;

} // namespace

int gmtoffset() { return offsetHours.load(std::memory_order_relaxed); }

const char* gmtstring() { return kOffsetTexts[static_cast<size_t>(gmtoffset() + kMaxOffsetHours)].text; }

void initGMTOffset(int offsetTimes100) {
    if (offsetTimes100 < -2400 || offsetTimes100 > 2400) offsetTimes100 = 0;
    offsetHours.store(offsetTimes100 / 100, std::memory_order_relaxed);
}

int QV_localOffsetHours(time_t when) {
    tzset();
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff / 3600);
}

// The offset in force now, not the standard offset plus an hour for zones
// that keep summer time: half the year that rule was an hour off.
void initDateTime() { initDateTime(time(nullptr)); }

void initDateTime(std::time_t at) { initGMTOffset(QV_localOffsetHours(at) * 100); }

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t yearToseconds(int year) { return secondsBeforeYear(year); }

int64_t monthToSeconds(int month, int leap) {
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) return 0;
    const int64_t days = kDaysBefore[month - 1] + (month >= 3 ? leap : 0);
    return days * kDay;
}

int64_t daysToSeconds(int day) { return (static_cast<int64_t>(day) - 1) * kDay; }
int64_t hoursToSeconds(int n) { return static_cast<int64_t>(n) * 3600; }
int64_t minutesToSeconds(int n) { return static_cast<int64_t>(n) * 60; }

// 2001-01-01 opens a 400-year cycle. Within a cycle the last day of its leap
// century, and within a 4-year span the last day of its leap year, would count
// as the start of a fifth span: the caps keep them in their own.
int secondsToYear(int64_t* seconds) {
    const int64_t s = std::clamp(*seconds, kFirstSecond, kLastSecond);
    const int64_t days = floorDiv(s, kDay);
    const int64_t cycles = floorDiv(days, kDaysPer400Years);
    int64_t d = days - cycles * kDaysPer400Years;
    const int64_t centuries = std::min<int64_t>(d / kDaysPer100Years, 3);
    d -= centuries * kDaysPer100Years;
    const int64_t spans = d / kDaysPer4Years;
    d -= spans * kDaysPer4Years;
    const int64_t years = std::min<int64_t>(d / 365, 3);
    const int year = clampToInt(2001 + 400 * cycles + 100 * centuries + 4 * spans + years);
    *seconds = s - yearToseconds(year);
    return year;
}

int secondsToMonth(int64_t* seconds, int leap) {
    const int64_t days = floorDiv(*seconds, kDay);
    int month = 1;
    while (month < 12 && monthToSeconds(month + 1, leap) / kDay <= days) ++month;
    *seconds -= monthToSeconds(month, leap);
    return month;
}

int secondsToDays(int64_t* seconds) {
    const int64_t days = floorDiv(*seconds, kDay);
    *seconds -= days * kDay;
    return clampToInt(days + 1);
}

int secondsToHours(int64_t* seconds) {
    const int64_t hours = floorDiv(*seconds, 3600);
    *seconds -= hours * 3600;
    return clampToInt(hours);
}

int secondsToMin(int64_t* seconds) {
    const int64_t minutes = floorDiv(*seconds, 60);
    *seconds -= minutes * 60;
    return clampToInt(minutes);
}

std::string QV_formatDate(double value) {
    char buffer[kDateTimeTextSize];
    return QV_formatDate(value, buffer, sizeof buffer);
}

char* QV_formatDate(double value, char* buffer, size_t size) {
    double local = std::isnan(value) ? 0.0 : value + static_cast<double>(hoursToSeconds(gmtoffset()));
    local = std::floor(std::clamp(local, static_cast<double>(kFirstSecond), static_cast<double>(kLastSecond)));
    int64_t rest = static_cast<int64_t>(local);
    const int year = secondsToYear(&rest);
    const int month = secondsToMonth(&rest, isLeapYear(year) ? 1 : 0);
    const int day = secondsToDays(&rest);
    const int hour = secondsToHours(&rest);
    const int minute = secondsToMin(&rest);
    char text[kDateTimeTextSize];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", year, month, day, hour,
                                minute, static_cast<int>(rest), gmtstring());
    if (!buffer || n < 0 || static_cast<size_t>(n) >= size) return nullptr;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return buffer;
}

double dateToFloat(const char* text) {
    if (text == nullptr) text = "";
    const size_t length = std::strlen(text);
    const int year = readField(text);
    const int month = length >= 6 ? readField(text + 5) : 1;
    const int day = length >= 9 ? readField(text + 8) : 1;
    const int hour = length >= 12 ? readField(text + 11) : 12;
    const int minute = length >= 15 ? readField(text + 14) : 0;
    const int second = length >= 18 ? readField(text + 17) : 0;
    const int offset = length > 20 ? readField(text + 20) / 100 : gmtoffset();
    const int64_t total = yearToseconds(year) + monthToSeconds(month, isLeapYear(year) ? 1 : 0) +
                          daysToSeconds(day) + hoursToSeconds(hour) + minutesToSeconds(minute) + second -
                          hoursToSeconds(offset);
    return static_cast<double>(total);
}

} // namespace qv
