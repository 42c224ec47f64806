/*
 * Checks the conversions between calendar dates and seconds counted from the start of 2001 in GMT,
 * in both directions and as text. Expected values come from small tables and, over wide ranges,
 * from the standard library's calendar. Formatting and parsing share one process-wide GMT offset,
 * set by initGMTOffset or initDateTime, so the fixture puts it back to 0 after each test. The TZ
 * variable is not put back, so a test that depends on the local zone must set its own first.
 */
#include "core/Calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace qv {
namespace {

// 64 bits wide, so that products such as 146097 * kDay, about 12.6 billion, do not overflow an
// int.
constexpr int64_t kDay = 86400;

std::string format(double value) {
    char buffer[kDateTimeTextSize];
    EXPECT_EQ(QV_formatDate(value, buffer), buffer);
    EXPECT_EQ(QV_formatDate(value), buffer);
    return buffer;
}

// The standard library's civil calendar, as an independent reference.
int64_t referenceYearStart(int year) {
    using namespace std::chrono;
    // The parameter hides chrono's type of the same name, hence the full std::chrono::year.
    const sys_days day{std::chrono::year{year} / January / 1};
    const sys_days epoch{std::chrono::year{2001} / January / 1};
    return (day - epoch).count() * kDay;
}

std::string referenceText(int64_t seconds, const char* offset) {
    using namespace std::chrono;
    int64_t days = seconds / kDay;
    // Division rounds towards zero, but a day before 2001 needs rounding down: for -1 the quotient
    // is 0 and becomes -1, which leaves 86399 seconds, 23:59:59 of the day before.
    if (seconds % kDay < 0) --days;
    const int64_t inDay = seconds - days * kDay;
    const year_month_day ymd{sys_days{std::chrono::year{2001} / January / 1} + std::chrono::days{days}};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d %s", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60),
                  offset);
    return text;
}

class CalendarTest : public ::testing::Test {
protected:
    void TearDown() override { initGMTOffset(0); }
};

TEST_F(CalendarTest, LeapYears) {
    // Year 0 and negative years follow the same rule: -100 is divisible by 100 but not by 400, so
    // it is no leap year, while -400 is.
    const struct {
        int year;
        bool leap;
    } cases[] = {{2000, true}, {1900, false}, {2004, true}, {2001, false}, {2100, false},
                 {2400, true}, {1600, true},  {0, true},    {-4, true},    {-100, false}, {-400, true}};
    for (const auto& c : cases) EXPECT_EQ(isLeapYear(c.year), c.leap) << c.year;
}

TEST_F(CalendarTest, SecondsBeforeAYear) {
    // Years before 2001 give negative counts. From 2001 to 2101 there are 100 * 365 + 24 = 36524
    // days, as 2100 is no leap year; a full 400 years have 146097.
    const struct {
        int year;
        int64_t seconds;
    } cases[] = {
        {2001, 0},
        {2002, 31536000},
        {2000, -31622400},
        {2101, 36524 * kDay},
        {2401, 146097 * kDay},
        {1601, -146097 * kDay},
        {1900, -36890 * kDay},
        {1901, -36525 * kDay},
    };
    for (const auto& c : cases) EXPECT_EQ(yearToseconds(c.year), c.seconds) << c.year;
}

TEST_F(CalendarTest, SecondsBeforeEveryYearAgreeWithTheCivilCalendar) {
    // The range stays inside chrono's own limit of 32767 years either way. ASSERT stops at the
    // first wrong year instead of reporting thousands.
    for (int year = -30000; year <= 30000; ++year) {
        ASSERT_EQ(yearToseconds(year), referenceYearStart(year)) << year;
    }
}

TEST_F(CalendarTest, MonthsDaysHoursMinutes) {
    // Days before the month begins, so the leap flag matters from March on. A month outside 1 to
    // 12 counts as 0 days.
    const struct {
        int month;
        int leap;
        int64_t days;
    } cases[] = {{1, 1, 0},    {2, 0, 31},   {2, 1, 31},   {3, 0, 59},  {3, 1, 60},  {4, 0, 90},
                 {12, 0, 334}, {12, 1, 335}, {0, 0, 0},    {13, 1, 0},  {-5, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(monthToSeconds(c.month, c.leap), c.days * kDay) << c.month;
    EXPECT_EQ(daysToSeconds(1), 0);
    EXPECT_EQ(daysToSeconds(31), 30 * kDay);
    // Days count from 1, so one is taken off. For the smallest int that step must happen in 64
    // bits, or it would overflow.
    EXPECT_EQ(daysToSeconds(-2147483647 - 1), (-2147483648LL - 1) * kDay);
    EXPECT_EQ(hoursToSeconds(-2), -7200);
    EXPECT_EQ(minutesToSeconds(2147483647), 2147483647LL * 60);
}

TEST_F(CalendarTest, FieldsComeOutOneByOne) {
    // Each call returns its field and leaves the rest in s, so the calls must run from the year
    // down. One second before 2001 lies in 2000, with 366 days less one second left over.
    int64_t s = -1;
    EXPECT_EQ(secondsToYear(&s), 2000);
    EXPECT_EQ(s, 366 * kDay - 1);
    EXPECT_EQ(secondsToMonth(&s, 1), 12);
    EXPECT_EQ(secondsToDays(&s), 31);
    EXPECT_EQ(secondsToHours(&s), 23);
    EXPECT_EQ(secondsToMin(&s), 59);
    EXPECT_EQ(s, 59);

    s = yearToseconds(2004) + 59 * kDay + 3661;  // 2004-02-29 01:01:01
    EXPECT_EQ(secondsToYear(&s), 2004);
    EXPECT_EQ(secondsToMonth(&s, 1), 2);
    EXPECT_EQ(secondsToDays(&s), 29);
    EXPECT_EQ(secondsToHours(&s), 1);
    EXPECT_EQ(secondsToMin(&s), 1);
    EXPECT_EQ(s, 1);

    // Day 146096 of the cycle, counted from 0, is exactly four times a century's 36524 days. A
    // plain division would therefore start a fifth century; the day must stay in 2400.
    s = yearToseconds(2400) + 365 * kDay;  // the last day of a 400-year cycle
    EXPECT_EQ(secondsToYear(&s), 2400);
    EXPECT_EQ(secondsToMonth(&s, 1), 12);
    EXPECT_EQ(secondsToDays(&s), 31);
}

TEST_F(CalendarTest, FormatInAGmtProcess) {
    // Fractions are rounded down and not towards zero: -0.25 belongs to the last second of 2000,
    // and 0.999 to the first of 2001. Years have at least four digits and grow beyond that.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "2001-01-01 00:00:00 +0000"},
        {-1, "2000-12-31 23:59:59 +0000"},
        {-0.25, "2000-12-31 23:59:59 +0000"},
        {0.999, "2001-01-01 00:00:00 +0000"},
        {-31622400, "2000-01-01 00:00:00 +0000"},
        {static_cast<double>(yearToseconds(2004) + 365 * kDay + 43200), "2004-12-31 12:00:00 +0000"},
        {static_cast<double>(yearToseconds(2400) + 365 * kDay + 43200), "2400-12-31 12:00:00 +0000"},
        {static_cast<double>(yearToseconds(1) - 1), "0000-12-31 23:59:59 +0000"},
        {static_cast<double>(yearToseconds(10000)), "10000-01-01 00:00:00 +0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.value), c.text) << c.value;
}

TEST_F(CalendarTest, FormatAgreesWithTheCivilCalendar) {
    std::mt19937_64 random(2001);
    // About 28,500 years either way, which keeps the reference inside chrono's range; the second
    // distribution covers some 158 years around 2001. The fixed seed makes a failure repeatable,
    // and a double holds all these whole numbers exactly.
    std::uniform_int_distribution<int64_t> anywhere(-900000000000LL, 900000000000LL);
    std::uniform_int_distribution<int64_t> nearby(-5000000000LL, 5000000000LL);
    for (int i = 0; i < 200000; ++i) {
        const int64_t s = (i % 2 == 0) ? anywhere(random) : nearby(random);
        ASSERT_EQ(format(static_cast<double>(s)), referenceText(s, "+0000")) << s;
    }
}

TEST_F(CalendarTest, FormatAddsTheProcessOffset) {
    // The offset is written as hours times 100, so 100 means one hour ahead. It moves the printed
    // time as well as the suffix: -500 turns midnight into 19:00 of the day before.
    initGMTOffset(100);
    EXPECT_EQ(format(0), "2001-01-01 01:00:00 +0100");
    initGMTOffset(-500);
    EXPECT_EQ(format(0), "2000-12-31 19:00:00 -0500");
}

TEST_F(CalendarTest, FormatSurvivesValuesWithoutACalendarDay) {
    // NaN prints as 0 would. Values too large for the calendar stop at the last second of the
    // largest int year or the first of the smallest, as converting such a double to an integer is
    // undefined.
    EXPECT_EQ(format(std::nan("")), "2001-01-01 00:00:00 +0000");
    EXPECT_EQ(format(1e300), "2147483647-12-31 23:59:59 +0000");
    EXPECT_EQ(format(-1e300), "-2147483648-01-01 00:00:00 +0000");
    EXPECT_EQ(format(-std::numeric_limits<double>::infinity()), "-2147483648-01-01 00:00:00 +0000");
}

TEST_F(CalendarTest, TextToValue) {
    // The text's offset is subtracted: 12:00 at +0100 is 11:00 GMT, 39600 seconds. A missing month
    // or day counts as the first, and an empty text as year 0.
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"2001-01-01 00:00:00 +0000", 0},
        {"2001-01-01", 43200},                  // noon when no time is given
        {"2001-01-01 12:00:00 +0100", 39600},
        {"2001-01-01 00:00:00 -0500", 18000},
        {"2001-01-01 00:00:00 +0530", -18000},  // whole hours only
        {"2001-01-32 00:00:00 +0000", 31 * kDay}, // runs into February
        {"2001-13-01 00:00:00 +0000", 0},       // no such month: none of its days
        {"2000-12-31 23:59:59 +0000", -1},
        {"2004-03-01 00:00:00 +0000", static_cast<double>(yearToseconds(2004) + 60 * kDay)},
        {"2001", 43200},
        {"", static_cast<double>(yearToseconds(0) + 43200)},
        // A year beyond an int is brought to the largest; its month field
        // (999999) names no month and its day field is 999.
        {"99999999999", static_cast<double>(yearToseconds(2147483647) + 998 * kDay + 43200)},
    };
    for (const auto& c : cases) EXPECT_EQ(dateToFloat(c.text), c.value) << c.text;
    EXPECT_EQ(dateToFloat(nullptr), dateToFloat(""));
}

TEST_F(CalendarTest, TextWithoutOffsetTakesTheProcessOffset) {
    initGMTOffset(200);
    // Midnight two hours ahead of GMT is 22:00 GMT the day before, hence -7200. The assumed noon
    // is local as well, but an offset in the text overrides the process's.
    EXPECT_EQ(dateToFloat("2001-01-01 00:00:00"), -7200);
    EXPECT_EQ(dateToFloat("2001-01-01"), 43200 - 7200);
    EXPECT_EQ(dateToFloat("2001-01-01 00:00:00 +0000"), 0);
}

// Every end of February, March 1 and December 31 from 1600 to 2400, in three
// process offsets, reads back as written.
TEST_F(CalendarTest, RoundTripAcrossFourCenturies) {
    for (int offset : {0, 100, -500}) {
        initGMTOffset(offset);
        // Taken after the offset is set, so the text carries the offset the formatter will print.
        // Parsing subtracts it and formatting adds it, which must give back the same text.
        const std::string zone = gmtstring();
        for (int year = 1600; year <= 2400; ++year) {
            const std::string lastOfFebruary = isLeapYear(year) ? "-02-29" : "-02-28";
            for (const std::string& day : {lastOfFebruary, std::string("-03-01"), std::string("-12-31")}) {
                for (const char* time : {" 00:00:00 ", " 23:59:59 ", " 12:34:56 "}) {
                    char yearText[8];
                    std::snprintf(yearText, sizeof yearText, "%04d", year);
                    const std::string text = yearText + day + time + zone;
                    ASSERT_EQ(format(dateToFloat(text.c_str())), text);
                }
            }
        }
    }
}

TEST_F(CalendarTest, OffsetAndItsText) {
    // The hours are the value divided by 100, rounded towards zero: -1199 gives -11. Beyond 2400
    // either way the offset becomes 0. The text is made from whole hours, so 150 reads "+0100".
    const struct {
        int value;
        int hours;
        const char* text;
    } cases[] = {
        {2500, 0, "+0000"},  {-500, -5, "-0500"},  {1000, 10, "+1000"}, {0, 0, "+0000"},
        {2400, 24, "+2400"}, {-2400, -24, "-2400"}, {2401, 0, "+0000"}, {-2401, 0, "+0000"},
        {150, 1, "+0100"},   {-99, 0, "+0000"},     {-1199, -11, "-1100"},
    };
    for (const auto& c : cases) {
        initGMTOffset(c.value);
        EXPECT_EQ(gmtoffset(), c.hours) << c.value;
        EXPECT_STREQ(gmtstring(), c.text) << c.value;
    }
}

// tzset makes the C library read TZ again; localtime_r is not required to do so by itself.
void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Midnight GMT of the given day, found without the local zone, so the result does not change with
// TZ as mktime's would.
time_t utc(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return system_clock::to_time_t(sys_days{std::chrono::year{year} / month / day});
}

TEST_F(CalendarTest, LocalOffsetIsTheOneInForce) {
    // TZ strings count hours west of Greenwich, so EST5 is -5 and "<+0530>-5:30" is ahead of GMT.
    // Half hours are cut towards zero: 5:30 gives 5 and -3:30 gives -3.
    setZone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(QV_localOffsetHours(utc(2020, 1, 15)), -5);
    EXPECT_EQ(QV_localOffsetHours(utc(2020, 7, 15)), -4);
    setZone("<+0530>-5:30");
    EXPECT_EQ(QV_localOffsetHours(utc(2020, 7, 15)), 5);
    setZone("<-0330>3:30");
    EXPECT_EQ(QV_localOffsetHours(utc(2020, 7, 15)), -3);
    setZone("UTC0");
    EXPECT_EQ(QV_localOffsetHours(utc(2020, 7, 15)), 0);
}

// A zone that keeps summer time gets the extra hour only while it is in force:
// checked on fixed days of both seasons, so the answer never depends on the
// day the test runs.
TEST_F(CalendarTest, StartUpTakesTheOffsetOfNow) {
    setZone("EST5EDT,M3.2.0,M11.1.0");
    initDateTime(utc(2020, 1, 15));
    EXPECT_EQ(gmtoffset(), -5) << "winter: no summer hour";
    EXPECT_STREQ(gmtstring(), "-0500");
    initDateTime(utc(2020, 7, 15));
    EXPECT_EQ(gmtoffset(), -4);
    setZone("<+10>-10<+11>,M10.1.0,M4.1.0/3");  // southern summer in January
    initDateTime(utc(2020, 1, 15));
    EXPECT_EQ(gmtoffset(), 11);
    initDateTime(utc(2020, 7, 15));
    EXPECT_EQ(gmtoffset(), 10);

    setZone("EST5EDT,M3.2.0,M11.1.0");
    // Without an argument initDateTime uses the current time, so the expected hour comes from the
    // C library's own summer time flag for now.
    const time_t now = time(nullptr);
    struct tm local {};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    initDateTime();
    EXPECT_EQ(gmtoffset(), local.tm_isdst > 0 ? -4 : -5);
    setZone("<+03>-3");
    initDateTime();
    EXPECT_EQ(gmtoffset(), 3);
    EXPECT_STREQ(gmtstring(), "+0300");
}

} // namespace
} // namespace qv
