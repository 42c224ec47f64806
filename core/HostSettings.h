// The host setting keys of "QvDefaults" as the server reads them: every key
// with its default and its limits, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class SrvDefaults;

namespace hostkey {
inline constexpr const char* kDate = "Date";
inline constexpr const char* kTime = "Time";
inline constexpr const char* kMoneyPrefix = "MoneyPrefix";
inline constexpr const char* kMoneyPostfix = "MoneyPostfix";
inline constexpr const char* kCalendarFormat = "CalendarFormat";
inline constexpr const char* kSortChars = "SortChars";
inline constexpr const char* kSortCharsCaps = "SortCharsCaps";
inline constexpr const char* kExecutors = "Executors";
inline constexpr const char* kDisableNet = "DisableNet";
inline constexpr const char* kDisableEar = "DisableEar";
inline constexpr const char* kCleanupOnExit = "CleanupOnExit";
inline constexpr const char* kCleanupTime = "CleanupTime";
inline constexpr const char* kLogSQL = "LogSQL";
inline constexpr const char* kLogSQLFile = "LogSQLFile";
} // namespace hostkey

struct HostSettings {
    static constexpr const char* kDefaultSortChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr const char* kDefaultSortCharsCaps = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr const char* kDefaultCalendarFormat = "%m.%d.%y %H:%M %Z";
    static constexpr int kDefaultExecutors = 5;
    static constexpr int kMaxExecutors = 100;
    // The timer value that means "never".
    static constexpr int32_t kTimerOff = -1000;

    std::string date = "0";             // display style, first character "0".."4"
    std::string time = "0";             // "1": 24-hour display
    std::string moneyPrefix = "$";
    std::string moneyPostfix;
    std::string calendarFormat = kDefaultCalendarFormat;  // kept when not empty
    // Both collation lists: the host's when both are present and equally
    // long (customSortOrder), else both defaults.
    std::string sortChars = kDefaultSortChars;
    std::string sortCharsCaps = kDefaultSortCharsCaps;
    bool customSortOrder = false;
    int executors = kDefaultExecutors;  // 1..kMaxExecutors
    bool disableNet = false;
    bool disableEar = false;
    bool cleanupOnExit = false;
    int32_t cleanupTime = kTimerOff;    // idle seconds before a checkpoint
    bool logSQL = false;
    std::string logSQLFile;             // directory of the external SQL log

    // Every key from the store, absent ones at their defaults.
    static HostSettings read(SrvDefaults& store);

    // The external SQL log of a database: "LogSQLFile" up to its first
    // newline, "/" and the database name.
    std::string externalLogPath(const char* databaseName) const;
};

} // namespace qv
