// The host preferences panel's rules (Preferences.h).
#include "manager/Preferences.h"

#include "core/ConvertTypes.h"
#include "core/HostSettings.h"
#include "core/SrvDefaults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {

// Every non-empty collation list begins with "_" and ends with the digits.
std::pair<std::string, std::string> framed(const std::string& lower, const std::string& upper) {
    // The lower-case list comes first, the capitals second. In each preset both have the same
    // length, so a letter and its capital share a position.
    return {"_" + lower + "0123456789", "_" + upper + "0123456789"};
}

// Only the first character counts: "1" and "10" are on, "0", "YES" and the empty text are off.
bool switchOn(const std::string& value) { return !value.empty() && value[0] == '1'; }

} // namespace

std::optional<std::pair<std::string, std::string>> sortPreset(int tag) {
    const std::string az = "abcdefghijklmnopqrstuvwxyz";
    const std::string AZ = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    switch (tag) {
    case 1: return framed(az, AZ);
    case 2:  // a umlaut behind a, o umlaut behind o, u umlaut behind u
        // The literals are split after an escape because a hex escape takes in every hex digit
        // that follows: "\xD9" joined to "bcdef" would be read as one oversized character.
        return framed("a\xD9" "bcdefghijklmno\xF0" "pqrstu\xF6" "vwxyz",
                      "A\x85" "BCDEFGHIJKLMNO\x96" "PQRSTU\x9A" "VWXYZ");
    case 3: return framed("abgdezhuiklmnjoprstyfxcv", "ABGDEZHUIKLMNJOPRSTYFXCV");
    case 4: return framed(az + "\xD9\xF0\xDA", AZ + "\x85\x96\x86");
    case 5:  // the accented letters behind their plain ones; the capitals
             // repeat the plain letter where the character set has none
        return framed("a\xD6" "bcde\xDD" "fghi\xE2" "jklmn\xE7" "o\xED" "pqrstu\xF3\xF6" "vwxyz",
                      "AABCDEEFGHIIJKLMN\x91" "OOPQRSTUUUVWXYZ");
    case 6: return framed(az + "\xF1\xF9\xDA", AZ + "\xE1\xE9\x86");
    // A pair of empty lists, unlike the nullopt below: sortLanguage(7) clears both controls, while
    // an unknown tag leaves them untouched.
    case 7: return std::pair<std::string, std::string>{};
    default: return std::nullopt;
    }
}

Preferences::Preferences(ManagerServices& services, std::function<std::vector<std::string>()> hosts,
                         PasswordChangePanel& passwordPanel)
    : services_(services), hosts_(std::move(hosts)), passwordPanel_(passwordPanel) {}

// Keeps the order of the known hosts and puts a missing host last. The comparison is exact, so a
// name in other capitals counts as missing.
std::vector<std::string> Preferences::initPopupWith(const std::string& host) const {
    std::vector<std::string> names = hosts_ ? hosts_() : std::vector<std::string>{};
    if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
    return names;
}

bool Preferences::openPreferencesForHost(const std::string& host) {
    // Set before the read, so after a failed read setPassword() still works on this host although
    // setPreferences() refuses.
    hostNameString_ = host;
    // Blank first: nothing of the host shown before may stay on screen, or
    // be written, for this one.
    controls = PreferenceControls{};
    hostWasRead_ = false;
    Ref<SrvDefaults> store = SrvDefaults::newForHost(services_.addressOf(host).c_str());
    std::optional<Dictionary> read = store->readDefaultDictionary();
    if (!read) return false;
    // Null for a key the host does not have; the setters below then leave the control at its blank
    // value.
    auto text = [&](const char* key) -> const std::string* { return read->text(key); };
    auto setSwitch = [&](const char* key, bool& control) {
        if (const std::string* v = text(key)) control = switchOn(*v);
    };
    auto setText = [&](const char* key, std::string& control) {
        if (const std::string* v = text(key)) control = *v;
    };
    setSwitch(hostkey::kCleanupOnExit, controls.cleanupOnExit);
    setSwitch(hostkey::kLogSQL, controls.logSQL);
    setSwitch(hostkey::kDisableNet, controls.disableNet);
    setSwitch(hostkey::kDisableEar, controls.disableLocalEar);
    // atoi gives 0 for text that does not start with a number, the same tag as a blank control.
    if (const std::string* v = text(hostkey::kDate)) controls.dateType = std::atoi(v->c_str());
    if (const std::string* v = text(hostkey::kTime)) controls.timeType = std::atoi(v->c_str());
    setText(hostkey::kMoneyPostfix, controls.moneyPostfix);
    setText(hostkey::kMoneyPrefix, controls.moneyPrefix);
    setText(hostkey::kLogSQLFile, controls.logSQLfile);
    setText(hostkey::kSortChars, controls.sortOrder);
    setText(hostkey::kSortCharsCaps, controls.sortOrderCaps);
    controls.queryExecutors = std::to_string(5);  // shown when the host sets no count
    setText(hostkey::kExecutors, controls.queryExecutors);
    // Set only after every control is filled, as this flag is what lets setPreferences() write.
    hostWasRead_ = true;
    return true;
}

// Puts twelve settings into a new store, then asks for the host password and writes them in one
// call. Without a password it returns -1 before that call. plusPercent is not among the settings.
int Preferences::setPreferences() {
    if (!hostWasRead_) {
        services_.alerts->show(AlertId::PreferencesNotRead);
        return 0;
    }
    // The store of the host that was read, by the same address.
    Ref<SrvDefaults> store = SrvDefaults::newForHost(services_.addressOf(hostNameString_).c_str());
    auto flag = [](bool on) { return on ? "1" : "0"; };
    store->setDefault(hostkey::kCleanupOnExit, flag(controls.cleanupOnExit));
    store->setDefault(hostkey::kLogSQL, flag(controls.logSQL));
    store->setDefault(hostkey::kDisableNet, flag(controls.disableNet));
    store->setDefault(hostkey::kDisableEar, flag(controls.disableLocalEar));
    store->setDefault(hostkey::kDate, std::to_string(controls.dateType).c_str());
    store->setDefault(hostkey::kTime, std::to_string(controls.timeType).c_str());
    store->setDefault(hostkey::kMoneyPostfix, controls.moneyPostfix.c_str());
    store->setDefault(hostkey::kMoneyPrefix, controls.moneyPrefix.c_str());
    store->setDefault(hostkey::kLogSQLFile, controls.logSQLfile.c_str());
    store->setDefault(hostkey::kSortChars, controls.sortOrder.c_str());
    store->setDefault(hostkey::kSortCharsCaps, controls.sortOrderCaps.c_str());
    // Passing through atoi reduces the typed text to its leading number: "8 x" is stored as "8",
    // an empty field as "0".
    store->setDefault(hostkey::kExecutors, std::to_string(std::atoi(controls.queryExecutors.c_str())).c_str());
    std::optional<std::string> password = DatabaseDescriptor::verifiedPasswordForHost(services_, hostNameString_);
    if (!password) return -1;
    const int written = store->writeDefaultsWithPassword(password->c_str());
    // Any answer other than 1 counts as refused, shows the alert and makes the result 0.
    if (written != 1) services_.alerts->show(AlertId::PreferencesWriteRefused);
    ConvertTypes::initDefaults();
    return written == 1 ? 1 : 0;
}

void Preferences::changePercent() {
    char text[64];
    // atof stops at the percent sign, so text this method has already formatted can be passed
    // through it again. Text without a leading number counts as 0.
    std::snprintf(text, sizeof text, "%2f%%", std::atof(controls.plusPercent.c_str()));
    controls.plusPercent = text;
}

// Changes only the controls; the host gets the lists with the next setPreferences().
void Preferences::sortLanguage(int tag) {
    if (auto preset = sortPreset(tag)) {
        controls.sortOrder = preset->first;
        controls.sortOrderCaps = preset->second;
    }
}

// The current password is asked for first, so cancelling there never opens the change panel. The
// two typed fields are compared before the host is contacted, and a mismatch ends with an alert
// and 0.
int Preferences::setPassword() {
    std::optional<std::string> oldPassword = DatabaseDescriptor::verifiedPasswordForHost(services_, hostNameString_);
    if (!oldPassword) return 0;
    std::optional<std::pair<std::string, std::string>> typed = passwordPanel_.run();
    if (!typed) return 0;
    if (typed->first != typed->second) {
        services_.alerts->show(AlertId::PasswordMismatch);
        return 0;
    }
    const int answer = DatabaseDescriptor::setPassword(services_, typed->first, hostNameString_, *oldPassword);
    services_.alerts->show(answer == 1 ? AlertId::PasswordChanged : AlertId::PasswordNotChanged);
    return answer == 1 ? 1 : 0;
}

} // namespace qv
