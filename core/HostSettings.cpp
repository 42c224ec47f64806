/*
 * Turns the store's text values into typed settings. Reading starts from a HostSettings holding
 * the defaults and overwrites a field only where the store has a usable value, so absent keys need
 * no handling of their own.
 */
#include "core/HostSettings.h"
#include "core/SrvDefaults.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// The decimal value at the start of text (as the C library reads it), held
// within int32 instead of overflowing.
int32_t decimal(const char* text) {
    // strtoll stops at its own limits on overflow, so even a huge number reaches the two checks
    // below and is clamped. Text without a leading number gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Only the first character counts: "1" and "10" are true, "yes", "" and an absent key false.
bool flag(const char* text) { return text && text[0] == '1'; }

} // namespace

HostSettings HostSettings::read(SrvDefaults& store) {
    HostSettings s;
    auto take = [&store](const char* key, std::string& into) {
        // A key that is present but empty replaces the default with an empty text; only the
        // calendar format below refuses that.
        if (const char* v = store.getDefault(key)) into = v;
    };
    take(hostkey::kDate, s.date);
    take(hostkey::kTime, s.time);
    take(hostkey::kMoneyPrefix, s.moneyPrefix);
    take(hostkey::kMoneyPostfix, s.moneyPostfix);
    if (const char* v = store.getDefault(hostkey::kCalendarFormat); v && *v) s.calendarFormat = v;

    const char* small = store.getDefault(hostkey::kSortChars);
    const char* caps = store.getDefault(hostkey::kSortCharsCaps);
    if (small && caps && std::strlen(small) == std::strlen(caps)) {
        s.sortChars = small;
        s.sortCharsCaps = caps;
        s.customSortOrder = true;
    }

    if (const char* v = store.getDefault(hostkey::kExecutors)) {
        int32_t n = decimal(v);
        // "250" becomes 100, while "0", "-3" and "abc" become 1, so there is at least one
        // executor.
        s.executors = n > kMaxExecutors ? kMaxExecutors : n < 1 ? 1 : n;
    }
    s.disableNet = flag(store.getDefault(hostkey::kDisableNet));
    s.disableEar = flag(store.getDefault(hostkey::kDisableEar));
    s.cleanupOnExit = flag(store.getDefault(hostkey::kCleanupOnExit));
    if (const char* v = store.getDefault(hostkey::kCleanupTime)) s.cleanupTime = decimal(v);
    s.logSQL = flag(store.getDefault(hostkey::kLogSQL));
    take(hostkey::kLogSQLFile, s.logSQLFile);
    return s;
}

std::string HostSettings::externalLogPath(const char* databaseName) const {
    // Without a newline find gives npos and substr keeps the whole text. "/logs\nx" with database
    // "db" gives "/logs/db".
    std::string dir = logSQLFile.substr(0, logSQLFile.find('\n'));
    return dir + "/" + (databaseName ? databaseName : "");
}

} // namespace qv
