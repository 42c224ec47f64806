// The server's rules for reading dates, times and money typed by users and
// for showing them under the host's display settings, and the conversion of
// a stored value of one column type to the text of another.
//
// Stored forms: a date is the text "@yyyy-mm-dd" (type "D"), a time
// "#hh:mm" (type "T"), money a 64-bit count of hundredths ("M"), a date-time
// the seconds since 2001-01-01 00:00:00 GMT as a double ("!"). NULL is the
// text "\n" in every text form.
//
// The display settings ("Date", "Time", "MoneyPrefix", "MoneyPostfix",
// "CalendarFormat" of QvDefaults) are read once, on the first operation that
// needs them; the server makes that first call before it serves requests.
// initDefaults reads them again and must not run while other threads
// convert. Every other operation works on the caller's buffer only.
//
// Operations that work in place take the buffer and its size: the text in
// it is replaced by the result, cut to size-1 bytes and terminated; the
// buffer is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv {

class ConvertTypes {
public:
    ConvertTypes() = delete;

    // (Re)reads the display settings of this host, absent keys at their
    // defaults, and initialises the process's GMT offset.
    static void initDefaults();

    // The conversions in place take the size of the caller's buffer and
    // answer it, or nullptr (buffer untouched) when the result would not fit.
    //
    // User date to "@yyyy-mm-dd"; an empty text stays empty.
    static char* convertToDate(char* text, size_t size);
    // "@yyyy-mm-dd" to the display style of "Date"; a text that is empty or
    // does not begin with "@" stays as it is.
    static char* convertFromDate(char* text, size_t size);
    // User time to "#hh:mm"; an empty text stays empty.
    static char* convertToTime(char* text, size_t size);
    // "#hh:mm" to the display style of "Time"; an empty text stays empty.
    static char* convertFromTime(char* text, size_t size);

    // Whether a user's text for a column of type D, T or ! stands for one
    // value in a form these conversions read exactly, so that storing it
    // cannot give another date or time than the one written: nullptr when
    // it does (and for every other type, the NULL text "\n", the empty
    // text, "now" and "*"), else what it failed to be ("date", "time",
    // "date-time").
    // Dates: m/d/y, m-d-y, d.m.y, "Mon d, y", "Mon d y", "d Mon y",
    // "Mon y", "Mon" (month names and their prefixes of three letters or
    // more), "@yyyy-mm-dd"; a day must exist in its month. Times: h, h:mm,
    // either with am/pm (hour 1 to 12), "#hh:mm". Date-times: a number of
    // seconds, or yyyy[-mm[-dd[ hh[:mm[:ss[ +hhmm]]]]]] with whole hours of
    // offset.
    static const char* unreadableAs(char type, const char* text);

    // true for the empty text and for digits and points only, with a minus
    // sign allowed first: a date-time written as a number of seconds.
    static bool isDateNumber(const char* text);
    // A date-time text ("yyyy-mm-dd hh:mm:ss +hhmm", fields from the right
    // optional) to seconds.
    static double dateTimeToFloat(const char* text);
    // Seconds to the date-time text in local time, into size bytes at
    // buffer; nullptr (buffer untouched) when it does not fit (it needs at
    // most kDateTimeTextSize, core/Calendar.h).
    static char* floatToDateTime(double seconds, char* buffer, size_t size);

    // Money text to hundredths: its first 49 characters, only the
    // characters "0123456789.-" kept, exactly two decimals (later ones
    // dropped, not rounded). NULL gives 0.
    static int64_t MoneyToLongLong(const char* text);
    // The same into the 32-bit form, working on the caller's text in place
    // (and without the 49-character cut). Nothing when the amount does not
    // fit 32 bits (or is the 32-bit NULL value), or its hundredths text does
    // not fit the size bytes of text: it is refused, never wrapped or cut.
    static std::optional<int32_t> MoneyToLong(char* text, size_t size);
    // Display text of an amount of hundredths: digits grouped by "," in
    // threes, a point before the last two, MoneyPrefix before and
    // MoneyPostfix after.
    static char* LongLongToMoney(int64_t hundredths, char* buffer, size_t size);
    static char* LongToMoney(int32_t hundredths, char* buffer, size_t size);
    static double LongLongMoneyToDouble(int64_t hundredths) { return static_cast<double>(hundredths) / 100.0; }

    // The stored value at value (a C text for "C", "O", "D", "T"; int32_t for
    // "I" and "L"; int64_t for "M" and "Q"; double for "!" and "F") as text
    // for destType. 1 on success; 0 for an unknown type, with "\n" in the
    // buffer. A NULL value gives "\n".
    static int convertData(const void* value, char type, char* buffer, size_t size, char destType);

    // Helpers of the money forms, in place; nullptr (text untouched) when the
    // result would not fit size bytes.
    // Keeps only "1234567890.-", in order.
    static char* stripNumber(char* text);
    // Hundredths text with a point before its last two digits (padded to at
    // least three digits): 5 gives 0.05, -125 gives -1.25.
    static char* movePointToLeft(char* text, size_t size);
    // Decimal text to hundredths text: two decimals moved before the point
    // (filled with "0"), the point and later decimals dropped.
    static char* movePointToRight(char* text, size_t size);

    // The fields of user texts; -1 where none is found.
    static int getHour(const char* text);
    static int getMin(const char* text);
    static int getMonth(const char* text);
    static int getDay(const char* text);
    static int getYear(const char* text);

    // Fields of the local time now: month 1-12, year in full.
    static int currentHour();
    static int currentMin();
    static int currentDay();
    static int currentMonth();
    static int currentYear();
};

} // namespace qv
