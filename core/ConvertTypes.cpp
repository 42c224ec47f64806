/*
 * Turns what users type into the stored texts "@yyyy-mm-dd" and "#hh:mm" and amounts into whole
 * hundredths, and turns stored values back into text for display. The readers getDay, getMonth,
 * getYear, getHour and getMin are lenient: they pick what they can from a text, and convertToDate
 * and convertToTime fill the gaps from the clock or with defaults. unreadableAs is the strict
 * side: it matches a text against fixed forms and then runs the same conversion to see that both
 * agree. The display settings are shared by the process and are loaded on first use, together with
 * the date library's set-up.
 */
#include "core/ConvertTypes.h"
#include "core/Calendar.h"
#include "core/HostSettings.h"
#include "core/Numbers.h"
#include "core/SrvDefaults.h"
#include "core/Text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <strings.h>
#include <string>

namespace qv {

namespace {

// The display settings, with the sizes of their fields.
struct Display {
    char date[30] = "0";
    char time[30] = "0";
    char moneyPrefix[30] = "$";
    char moneyPostfix[30] = "";
    char calendarFormat[52] = "%m.%d.%y %H:%M %Z";
};

// Written under preferencesLock. On first use the release store of preferencesSet after the copy,
// paired with the acquire load in settings(), makes a reader that sees the flag see the filled
// struct too.
Display display;
std::atomic<bool> preferencesSet{false};
std::mutex preferencesLock;

// The caller holds preferencesLock. The settings are gathered in a local and copied over in one
// step at the end, so the flag turns true after every field is in place.
void readPreferences() {
    Display d;
    initDateTime();
    Ref<SrvDefaults> store = SrvDefaults::newDirectLoad();
    HostSettings s = HostSettings::read(*store);
    copyLimited(d.date, sizeof d.date, s.date);
    copyLimited(d.time, sizeof d.time, s.time);
    copyLimited(d.moneyPrefix, sizeof d.moneyPrefix, s.moneyPrefix);
    copyLimited(d.moneyPostfix, sizeof d.moneyPostfix, s.moneyPostfix);
    copyLimited(d.calendarFormat, sizeof d.calendarFormat, s.calendarFormat);
    display = d;
    preferencesSet.store(true, std::memory_order_release);
}

const Display& settings() {
    if (!preferencesSet.load(std::memory_order_acquire)) {
        std::lock_guard guard(preferencesLock);
        // Looked at again under the lock, since another thread may have loaded the settings while
        // this one waited. The lock already gives the ordering, so a relaxed load is enough.
        if (!preferencesSet.load(std::memory_order_relaxed)) readPreferences();
    }
    return display;
}

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The range test keeps a damaged month, such as the 0 that fieldAt gives for a short text, from
// indexing outside the table.
const char* monthName(int month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "???"; }

// The decimal number at text as the C library's atoi reads it (blanks, a
// sign, digits), held within int instead of overflowing.
int number(const char* text) {
    // Base 10 is given outright so that "08" reads as 8 and not as a broken octal number. A text
    // without digits gives 0, and reading stops at the first character that does not belong to the
    // number, which lets fieldAt read "08" out of "08-05".
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The number at position pos of text, 0 when the text is shorter.
int fieldAt(const char* text, size_t pos) { return std::strlen(text) > pos ? number(text + pos) : 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first number of text: -1 when stopAt or the end comes before any
// digit; 0 when a comma comes first and commaGivesZero.
int firstNumber(const char* text, char stopAt, bool commaGivesZero) {
    // For getDay, "Aug 5, 1998" gives 5, while "Aug, 1998" meets the comma first and gives 0, so
    // the year is not taken for a day. For getHour the colon is the stop, so ":30" has no hour.
    for (const char* p = text; *p; ++p) {
        if (isDigit(*p)) return number(p);
        if (stopAt && *p == stopAt) return -1;
        if (commaGivesZero && *p == ',') return 0;
    }
    return -1;
}

bool isNullText(const char* text) { return text[0] == '\n' && text[1] == '\0'; }

template <class T>
T load(const void* value) {
    // Copied bytewise because a column value may lie at an address not aligned for T.
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

constexpr int32_t kNull32 = INT32_MIN;
constexpr int64_t kNull64 = INT64_MIN;
constexpr uint64_t kNullDoubleBits = 0x36A0000000000000ull;

bool isNullDouble(double d) {
    uint64_t bits;
    // The bits are compared, not the values, so exactly one pattern stands for NULL.
    std::memcpy(&bits, &d, sizeof bits);
    return bits == kNullDoubleBits;
}

// "yyyy-mm-dd hh:mm:ss +zzzz" of an instant, local time.
struct Fields {
    int year, month, day, hour, minute;
};
Fields localFields(double seconds) {
    char text[kDateTimeTextSize];
    QV_formatDate(seconds, text);
    // The fields stand at fixed places: year at 0, month at 5, day at 8, hour at 11, minute at 14.
    // Each number ends at the separator after it.
    return Fields{number(text), fieldAt(text, 5), fieldAt(text, 8), fieldAt(text, 11), fieldAt(text, 14)};
}

std::tm now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// A formatted text, whole.
template <class... Args>
std::string formatted(const char* format, Args... args) {
    char out[128];
    int n = std::snprintf(out, sizeof out, format, args...);
    return n < 0 ? std::string() : std::string(out, std::min(static_cast<size_t>(n), sizeof out - 1));
}

// Puts result into the caller's buffer of size bytes, terminator included;
// nullptr, with the buffer untouched, when it does not fit: a cut date, time
// or amount would read as another value.
char* fitInto(char* text, size_t size, const std::string& result) {
    // The size counts the terminator: "@1998-08-05" has 11 characters and needs a buffer of 12.
    if (result.size() >= size) return nullptr;
    std::memcpy(text, result.c_str(), result.size() + 1);
    return text;
}

// Inserts "," between groups of three digits of the whole part of a
// "[-]digits.dd" text.
std::string groupThousands(const std::string& plain) {
    size_t start = plain[0] == '-' ? 1 : 0;
    size_t point = plain.find('.');
    if (point == std::string::npos) point = plain.size();
    std::string out = plain.substr(0, start);
    for (size_t i = start; i < point; ++i) {
        // A comma goes before a digit when a multiple of three digits remains up to the point, but
        // not before the first digit. "-1234567.89" becomes "-1,234,567.89", and "-123.45" gets
        // none.
        if (i > start && (point - i) % 3 == 0) out += ',';
        out += plain[i];
    }
    return out + plain.substr(point);
}

char* writeMoney(const char* decimal, char* buffer, size_t size) {
    char digits[40];
    copyLimited(digits, sizeof digits, decimal);
    // The point is set first because groupThousands counts its groups back from it. With the
    // prefix "$" and no postfix, 1234567 hundredths pass through "12345.67" and end as
    // "$12,345.67"; the prefix stands before a minus sign.
    ConvertTypes::movePointToLeft(digits, sizeof digits);
    const Display& d = settings();
    std::snprintf(buffer, size, "%s%s%s", d.moneyPrefix, groupThousands(digits).c_str(), d.moneyPostfix);
    return buffer;
}

} // namespace

void ConvertTypes::initDefaults() {
    // Reads the settings anew even when they are already loaded, unlike settings(), which loads
    // them once.
    std::lock_guard guard(preferencesLock);
    readPreferences();
}

// Dates -----------------------------------------------------------------------

int ConvertTypes::getYear(const char* text) {
    const char* at = nullptr;
    // The separators are tried in this order, whatever their places in the text, and the last
    // occurrence of the first kind found decides. "Aug 5, 1998" is read after its comma and "5 Aug
    // 1998" after its last blank.
    for (char sep : {',', '-', '/', '.', ' '}) {
        if ((at = std::strrchr(text, sep))) break;
    }
    if (!at) return -1;
    int year = number(at + 1);
    // Two-digit years belong to the 1900s: 98 gives 1998 and 5 gives 1905.
    return year <= 99 ? year + 1900 : year;
}

int ConvertTypes::getMonth(const char* text) {
    char t[256];
    copyLimited(t, sizeof t, text);
    auto valid = [](int m) { return m >= 1 && m <= 12 ? m : -1; };
    // With slashes or dashes the month comes first ("8/5/98"); with points it comes second
    // ("5.8.98"). Both are 5 August, and getDay must keep the same order.
    if (std::strchr(t, '/') || std::strchr(t, '-')) return valid(number(t));
    if (const char* point = std::strchr(t, '.')) return valid(number(point + 1));

    // The first letter of the whole text starts the month name, so "5 Aug 1998" works but "Wed Aug
    // 5" is judged by its W and gives -1.
    const char* p = t;
    while (*p && !std::isalpha(static_cast<unsigned char>(*p))) ++p;
    // The i-th character from the first letter, upper case; NUL past the end.
    auto at = [p](int i) {
        // Walks up to the place so that a short word such as "J" is not read past its terminator.
        for (int j = 0; j < i; ++j) {
            if (!p[j]) return '\0';
        }
        return static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
    };
    // Few letters decide, so abbreviations pass: "Jl" is July, "Jn" June, and "J" alone January.
    switch (at(0)) {
    case 'A': return at(1) == 'U' ? 8 : 4;
    case 'D': return 12;
    case 'F': return 2;
    case 'J':
        if (at(1) == 'U') return at(2) == 'L' ? 7 : 6;
        if (at(1) == 'L') return 7;
        if (at(1) == 'N') return 6;
        return 1;
    case 'M': {
        // Skips the A of "May" and "Mar", so "My" and "May" both meet their Y and give 5; without
        // a Y it is March.
        int next = at(1) == 'A' ? 2 : 1;
        return at(next) == 'Y' ? 5 : 3;
    }
    case 'N': return 11;
    case 'O': return 10;
    case 'S': return 9;
    default: return -1;
    }
}

int ConvertTypes::getDay(const char* text) {
    if (const char* slash = std::strchr(text, '/')) return number(slash + 1);
    if (const char* dash = std::strchr(text, '-')) return number(dash + 1);
    if (std::strchr(text, '.')) return number(text);
    // The number found here may be a year: "Aug 1998" gives 1998, which convertToDate turns into
    // day 1 as out of range.
    return firstNumber(text, '\0', true);
}

char* ConvertTypes::convertToDate(char* text, size_t size) {
    if (!text || !*text) return text;
    int day = getDay(text);
    int year = getYear(text);
    int month = getMonth(text);
    if (year < 1) year = currentYear();
    if (month >= 1 && month <= 12) {
        // A month without a usable day means its first: "Aug 1998" becomes "@1998-08-01".
        if (day < 1 || day > 31) day = 1;
    } else if (day == currentDay() || day <= 0) {
        // No month and no day, as in "*", means today; the year stays as read or completed above.
        day = currentDay();
        month = currentMonth();
    } else {
        // A day alone that is not today's falls in January.
        month = 1;
    }
    return fitInto(text, size, formatted("@%04d-%02d-%02d", year, month, day));
}

char* ConvertTypes::convertFromDate(char* text, size_t size) {
    if (!text || text[0] != '@') return text;
    // In "@1998-08-05" the year starts at 1, the month at 6 and the day at 9.
    int year = fieldAt(text, 1), month = fieldAt(text, 6), day = fieldAt(text, 9);
    std::string shown;
    // The first character of the setting picks the form. For a valid date with a year above 99,
    // each of these forms is read back to the same date by convertToDate, so a new form must suit
    // getDay, getMonth and getYear.
    switch (settings().date[0]) {
    case '1': shown = formatted("%d %s %d", day, monthName(month), year); break;
    case '2': shown = formatted("%02d-%02d-%4d", month, day, year); break;
    case '3': shown = formatted("%02d/%02d/%4d", month, day, year); break;
    case '4': shown = formatted("%d.%d.%4d", day, month, year); break;
    default: shown = formatted("%s %d, %d", monthName(month), day, year); break;
    }
    return fitInto(text, size, shown);
}

// Times -----------------------------------------------------------------------

int ConvertTypes::getHour(const char* text) {
    enum { None, Am, Pm } marker = None;
    for (const char* p = text; *p; ++p) {
        if (*p == 'A' || *p == 'a') { marker = Am; break; }
        if (*p == 'P' || *p == 'p') { marker = Pm; break; }
    }
    // Results lie in 0 to 23, or are -1 when there is no hour or it is above 24.
    int hour = firstNumber(text, ':', false);
    if (hour > 24) return -1;
    if (hour < 0) return hour;
    if (hour == 24) return marker == Pm ? 12 : 0;
    // The twelve-hour clock starts at 12: "12 am" is 0, "12 pm" stays 12 and "3 pm" is 15.
    if (marker == Am && hour == 12) return 0;
    if (marker == Pm && hour < 12) return hour + 12;
    return hour;
}

int ConvertTypes::getMin(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return -1;
    int minute = number(colon + 1);
    return minute > 59 ? -1 : minute;
}

char* ConvertTypes::convertToTime(char* text, size_t size) {
    if (!text || !*text) return text;
    int hour = getHour(text);
    int minute = getMin(text);
    // Both missing means the current time. This has to be tested before the single gaps are
    // filled, or a text such as "*" would give the current hour with minute 0.
    if (hour == -1 && minute == -1) {
        hour = currentHour();
        minute = currentMin();
    } else if (hour == -1) {
        hour = currentHour();
    }
    // An hour alone is the full hour: "3 pm" becomes "#15:00".
    if (minute == -1) minute = 0;
    return fitInto(text, size, formatted("#%02d:%02d", hour, minute));
}

char* ConvertTypes::convertFromTime(char* text, size_t size) {
    if (!text || !*text) return text;
    // Any text that is not empty is taken as "#hh:mm" without a look at the "#", so the caller
    // must pass a stored time.
    int hour = fieldAt(text, 1), minute = fieldAt(text, 4);
    std::string shown;
    if (settings().time[0] == '1') {
        shown = formatted("%02d:%02d", hour, minute);
    } else if (hour >= 12 && hour <= 23) {
        // "#15:05" shows as "3:05 pm" and "#12:05" as "12:05 pm"; the branch below shows "#00:05"
        // as "12:05 am".
        shown = formatted("%d:%02d %s", hour == 12 ? 12 : hour - 12, minute, "pm");
    } else {
        shown = formatted("%d:%02d %s", hour == 0 ? 12 : hour, minute, "am");
    }
    return fitInto(text, size, shown);
}

// Date-times ------------------------------------------------------------------

bool ConvertTypes::isDateNumber(const char* text) {
    if (!text) return false;
    // Looks at the characters and not at the form: an empty text passes, and so does a bare year
    // such as "1998".
    for (const char* p = text; *p; ++p) {
        if (isDigit(*p) || *p == '.') continue;
        if (*p == '-' && p == text) continue;
        return false;
    }
    return true;
}

double ConvertTypes::dateTimeToFloat(const char* text) { return dateToFloat(text); }

char* ConvertTypes::floatToDateTime(double seconds, char* buffer, size_t size) {
    // Called for its effect: the first call runs initDateTime before the date library is used.
    settings();
    return QV_formatDate(seconds, buffer, size);
}

// Readable forms ----------------------------------------------------------------

namespace {

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool dayExists(int year, int month, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes kDays.
    if (month < 1 || month > 12 || day < 1) return false;
    return day <= kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
}

int toInt(const std::csub_match& m) { return m.matched ? number(m.str().c_str()) : -1; }

// The month a word names: a full English month name or a prefix of one of
// at least three letters, any case; -1 for any other word.
int monthOfWord(const std::string& word) {
    static constexpr const char* kFull[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
    // Three letters tell all twelve names apart, so the order of the search does not matter: "jun"
    // and "jul", "mar" and "may" differ by then.
    if (word.size() < 3) return -1;
    std::string lower;
    for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int m = 0; m < 12; ++m) {
        if (std::string_view(kFull[m]).substr(0, lower.size()) == lower) return m + 1;
    }
    return -1;
}

bool isNowText(const char* text) { return std::strcmp(text, "*") == 0 || strcasecmp(text, "now") == 0; }

// The year as convertToDate completes it.
int fullYear(int year) { return year < 0 ? ConvertTypes::currentYear() : year <= 99 ? year + 1900 : year; }

bool readableDate(const char* text) {
    static const std::regex stored(R"(@(\d{4})-(\d{2})-(\d{2}))");
    // The back reference asks for the same separator twice, so "8/5-98" does not match.
    static const std::regex monthFirst(R"((\d{1,2})([/-])(\d{1,2})\2(\d{1,4}))");
    static const std::regex dayPointMonth(R"((\d{1,2})\.(\d{1,2})\.(\d{1,4}))");
    static const std::regex nameDayYear(R"(([A-Za-z]+) (\d{1,2})(?:, ?| )(\d{1,4}))");
    static const std::regex dayNameYear(R"((\d{1,2}) ([A-Za-z]+) (\d{1,4}))");
    static const std::regex nameYear(R"(([A-Za-z]+),? (\d{3,4}))");
    static const std::regex nameOnly(R"(([A-Za-z]+))");
    std::cmatch m;
    // The values for what a form leaves out, chosen as convertToDate does: day 1, and -1 for a
    // year that fullYear replaces by the current one.
    int year = -1, month = -1, day = 1;
    if (std::regex_match(text, m, stored)) {
        // A stored date is judged by its fields alone. Put through convertToDate, "@1998-08-05"
        // would have the 05 after its last dash taken for the year.
        return dayExists(toInt(m[1]), toInt(m[2]), toInt(m[3]));
    } else if (std::regex_match(text, m, monthFirst)) {
        month = toInt(m[1]), day = toInt(m[3]), year = toInt(m[4]);
    } else if (std::regex_match(text, m, dayPointMonth)) {
        day = toInt(m[1]), month = toInt(m[2]), year = toInt(m[3]);
    } else if (std::regex_match(text, m, nameYear)) {
        // Before "Mon d y": "Aug 1998" is no 19th of August '98.
        month = monthOfWord(m[1].str()), year = toInt(m[2]);
    } else if (std::regex_match(text, m, nameDayYear)) {
        month = monthOfWord(m[1].str()), day = toInt(m[2]), year = toInt(m[3]);
    } else if (std::regex_match(text, m, dayNameYear)) {
        day = toInt(m[1]), month = monthOfWord(m[2].str()), year = toInt(m[3]);
    } else if (std::regex_match(text, m, nameOnly)) {
        month = monthOfWord(m[1].str());
    } else {
        return false;
    }
    year = fullYear(year);
    // Also refuses a word that names no month, since monthOfWord then left -1.
    if (!dayExists(year, month, day)) return false;
    // The form was read as the conversion reads it: the same date results.
    char converted[64];
    // A copy, because convertToDate writes its result over its argument. Should the forms above
    // and the lenient readers ever disagree, the text is refused rather than stored as another
    // date.
    copyLimited(converted, sizeof converted, text);
    if (!ConvertTypes::convertToDate(converted, sizeof converted)) return false;
    return formatted("@%04d-%02d-%02d", year, month, day) == converted;
}

bool readableTime(const char* text) {
    static const std::regex stored(R"(#(\d{2}):(\d{2}))");
    // Takes "3", "3:05", "3pm" and "3:05 p"; minutes need two digits.
    static const std::regex userTime(R"((\d{1,2})(?::(\d{2}))? ?(?:([AaPp])[Mm]?)?)");
    std::cmatch m;
    if (std::regex_match(text, m, stored)) return toInt(m[1]) <= 23 && toInt(m[2]) <= 59;
    if (!std::regex_match(text, m, userTime)) return false;
    int hour = toInt(m[1]);
    int minute = m[2].matched ? toInt(m[2]) : 0;
    if (minute > 59) return false;
    if (m[3].matched) {
        // Beside am or pm only 1 to 12 makes sense, so "13 pm" is refused here although getHour
        // would read it as 13.
        if (hour < 1 || hour > 12) return false;
        bool pm = m[3].str()[0] == 'p' || m[3].str()[0] == 'P';
        if (hour == 12) hour = pm ? 12 : 0;
        else if (pm) hour += 12;
    } else {
        if (hour > 24) return false;
        if (hour == 24) hour = 0;
    }
    char converted[64];
    copyLimited(converted, sizeof converted, text);
    if (!ConvertTypes::convertToTime(converted, sizeof converted)) return false;
    return formatted("#%02d:%02d", hour, minute) == converted;
}

// The fixed places that dateTimeToFloat reads, each field complete.
bool readableDateTime(const char* text) {
    if (ConvertTypes::isDateNumber(text)) return true;
    // Each field is nested in the one before, so a text may stop after any complete field, as
    // "1998-08" does, but cannot skip one. A bare year has already passed as a number above.
    static const std::regex form(
        R"((\d{4})(?:-(\d{2})(?:-(\d{2})(?: (\d{2})(?::(\d{2})(?::(\d{2})(?: [+-](\d{2})00)?)?)?)?)?)?)");
    std::cmatch m;
    if (!std::regex_match(text, m, form)) return false;
    int year = toInt(m[1]);
    // A missing month or day counts as 1 so that dayExists can judge the rest.
    int month = m[2].matched ? toInt(m[2]) : 1;
    int day = m[3].matched ? toInt(m[3]) : 1;
    if (!dayExists(year, month, day)) return false;
    if (m[4].matched && toInt(m[4]) > 23) return false;
    if (m[5].matched && toInt(m[5]) > 59) return false;
    if (m[6].matched && toInt(m[6]) > 59) return false;
    return !m[7].matched || toInt(m[7]) <= 24;
}

} // namespace

const char* ConvertTypes::unreadableAs(char type, const char* text) {
    // nullptr means no objection; otherwise the answer is the word for what the text should have
    // been. Types other than these three are not checked.
    if (type != 'D' && type != 'T' && type != '!') return nullptr;
    if (!text || !*text || isNullText(text)) return nullptr;
    switch (type) {
    case 'D': return isNowText(text) || readableDate(text) ? nullptr : "date";
    case 'T': return isNowText(text) || readableTime(text) ? nullptr : "time";
    default: return readableDateTime(text) ? nullptr : "date-time";
    }
}

// Money -----------------------------------------------------------------------

char* ConvertTypes::stripNumber(char* text) {
    // Works in place, since the write position cannot overtake the read position. "$1,234.56"
    // becomes "1234.56".
    char* out = text;
    for (const char* p = text; *p; ++p) {
        if (isDigit(*p) || *p == '.' || *p == '-') *out++ = *p;
    }
    *out = '\0';
    return text;
}

char* ConvertTypes::movePointToRight(char* text, size_t size) {
    char* point = std::strchr(text, '.');
    std::string out;
    if (!point) {
        out = std::string(text) + "00";
    } else {
        out.assign(text, point);
        bool stopped = false;
        for (int i = 1; i <= 2; ++i) {
            // Once the text has ended nothing more is read from it and zeros fill up: "12.5" gives
            // "1250" and "12." gives "1200". Digits after the second are dropped, not rounded:
            // "12.345" gives "1234".
            char c = stopped ? '\0' : point[i];
            if (c == '\0' || !(isDigit(c) || c == '.' || c == '-')) stopped = true;
            out += stopped ? '0' : c;
        }
    }
    return fitInto(text, size, out);
}

char* ConvertTypes::movePointToLeft(char* text, size_t size) {
    std::string sign, digits(text);
    if (!digits.empty() && digits[0] == '-') {
        sign.push_back('-');
        digits.erase(0, 1);
    }
    // Padding to three digits leaves one before the point: "5" becomes "0.05". The sign was taken
    // off first so that "-5" becomes "-0.05".
    if (digits.size() < 3) digits = std::string(3 - digits.size(), '0') + digits;
    std::string out = sign;
    out.append(digits, 0, digits.size() - 2);
    out.push_back('.');
    out.append(digits, digits.size() - 2, 2);
    return fitInto(text, size, out);
}

int64_t ConvertTypes::MoneyToLongLong(const char* text) {
    if (!text) return 0;
    char t[52];
    // The limit is two below the buffer's size to leave room for the two digits movePointToRight
    // may append. Working on a copy leaves the caller's text as it was, unlike MoneyToLong.
    copyLimited(t, 50, text);
    stripNumber(t);
    movePointToRight(t, sizeof t);
    return atoll(t);
}

std::optional<int32_t> ConvertTypes::MoneyToLong(char* text, size_t size) {
    if (!text) return 0;
    stripNumber(text);
    if (!movePointToRight(text, size)) return std::nullopt;
    // Cleared first because strtoll sets errno on failure but does not reset it on success.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    // The lowest int32 is refused as well, since it marks NULL in a column. "21474836.47" is the
    // largest amount that fits.
    if (errno == ERANGE || v > INT32_MAX || v <= kNull32) return std::nullopt;
    return static_cast<int32_t>(v);
}

char* ConvertTypes::LongLongToMoney(int64_t hundredths, char* buffer, size_t size) {
    char decimal[kLongLongTextSize];
    lltoa(hundredths, decimal);
    return writeMoney(decimal, buffer, size);
}

char* ConvertTypes::LongToMoney(int32_t hundredths, char* buffer, size_t size) {
    char decimal[16];
    std::snprintf(decimal, sizeof decimal, "%d", hundredths);
    return writeMoney(decimal, buffer, size);
}

// Column values -----------------------------------------------------------------

int ConvertTypes::convertData(const void* value, char type, char* buffer, size_t size, char destType) {
    // A break out of a case means NULL and leads to the newline text after the switch, with the
    // answer 1.
    switch (type) {
    case 'C':
    case 'O':
    case 'D':
    case 'T': {
        const char* text = static_cast<const char*>(value);
        // Texts are copied as they stand, except a date or time that is wanted as an instant
        // ('!').
        if (isNullText(text) || destType != '!' || type == 'C' || type == 'O') {
            copyLimited(buffer, size, text);
            return 1;
        }
        char dateTime[64];
        if (type == 'D') {
            // No stored date, no instant.
            if (text[0] != '@') break;
            std::snprintf(dateTime, sizeof dateTime, "%04d-%02d-%02d", fieldAt(text, 1), fieldAt(text, 6),
                          fieldAt(text, 9));
        } else {
            // A time alone names no day, so one fixed day is used for every time.
            std::snprintf(dateTime, sizeof dateTime, "2001-01-01 %02d:%02d:00", fieldAt(text, 1), fieldAt(text, 4));
        }
        settings();
        // Plain decimals without an exponent, so that isDateNumber recognises the text as a number
        // again.
        std::snprintf(buffer, size, "%.10f", dateToFloat(dateTime));
        return 1;
    }
    case 'I':
    case 'L': {
        int32_t v = load<int32_t>(value);
        if (v == kNull32) break;
        std::snprintf(buffer, size, "%d", v);
        return 1;
    }
    case 'M':
    case 'Q': {
        int64_t v = load<int64_t>(value);
        if (v == kNull64) break;
        // Both types are 64-bit integers; 'M' holds hundredths and gets the point, the grouping
        // and the currency marks, while 'Q' is written as it is.
        if (type == 'M') {
            LongLongToMoney(v, buffer, size);
        } else {
            char decimal[kLongLongTextSize];
            lltoa(v, decimal);
            copyLimited(buffer, size, decimal);
        }
        return 1;
    }
    case '!':
    case 'F': {
        double v = load<double>(value);
        if (isNullDouble(v)) break;
        if (destType == 'D' || destType == 'T') {
            // Loads the date library's set-up before localFields formats the instant.
            settings();
            Fields f = localFields(v);
            // Gives the stored forms, the same as convertToDate and convertToTime write, in local
            // time.
            if (destType == 'D') std::snprintf(buffer, size, "@%04d-%02d-%02d", f.year, f.month, f.day);
            else std::snprintf(buffer, size, "#%02d:%02d", f.hour, f.minute);
        } else {
            std::snprintf(buffer, size, "%.10f", v);
        }
        return 1;
    }
    default:
        // The text is the same as for NULL, so only the answer 0 tells an unknown type from a NULL
        // value.
        copyLimited(buffer, size, "\n");
        return 0;
    }
    // A NULL value of a known type.
    copyLimited(buffer, size, "\n");
    return 1;
}

// Now -----------------------------------------------------------------------------

int ConvertTypes::currentHour() { return now().tm_hour; }
int ConvertTypes::currentMin() { return now().tm_min; }
int ConvertTypes::currentDay() { return now().tm_mday; }
// The C library counts months from 0 and years from 1900.
int ConvertTypes::currentMonth() { return now().tm_mon + 1; }
int ConvertTypes::currentYear() { return now().tm_year + 1900; }

} // namespace qv
