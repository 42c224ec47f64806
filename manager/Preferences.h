// The host preferences panel without its window: the host-wide server
// settings ("QvDefaults") of one host, read through that host's launcher and
// written back through it with the verified host password, the collation
// presets, and the host password change.
//
// The window (manager/qt/PreferencesWindow.h) shows `controls` and hands
// what the user typed back into it before each action.
//
// A panel shows exactly one host's settings or none: every read starts from
// blank controls, and after a read that failed (no launcher, no answer,
// settings that do not decode) the controls stay blank and writing is
// refused, so one host's values are never written to another.
//
// Everything runs on the main thread.
#pragma once

#include "manager/DatabaseDescriptor.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// The panel's controls, in the order of the panel's fields.
struct PreferenceControls {
    int dateType = 0;  // tag of the selected date style
    std::string moneyPostfix;
    std::string moneyPrefix;
    int timeType = 0;  // tag of the selected time style
    bool cleanupOnExit = false;
    bool logSQL = false;
    std::string logSQLfile;
    std::string queryExecutors = "5";
    std::string plusPercent;
    bool disableNet = false;
    bool disableLocalEar = false;
    std::string sortOrder;
    std::string sortOrderCaps;

    bool operator==(const PreferenceControls&) const = default;
};

// The collation lists of a preset (tags 1 to 7), in the settings file's
// 8-bit character set; nothing for any other tag.
std::optional<std::pair<std::string, std::string>> sortPreset(int tag);

// The password change panel: the two typed fields, nothing when cancelled.
class PasswordChangePanel {
public:
    virtual ~PasswordChangePanel() = default;
    virtual std::optional<std::pair<std::string, std::string>> run() = 0;
};

class Preferences {
public:
    // hosts: the known host names (the main window's host list).
    Preferences(ManagerServices& services, std::function<std::vector<std::string>()> hosts,
                PasswordChangePanel& passwordPanel);

    // The host names of the pop-up list; the host is added when the list
    // does not hold it.
    std::vector<std::string> initPopupWith(const std::string& host) const;
    // Reads and shows the host's settings; false when the read failed (the
    // controls are then blank and writing is refused).
    bool openPreferencesForHost(const std::string& host);
    // Writes the controls to the host: 1 written, 0 refused or not read, -1
    // no host password given.
    int setPreferences();
    // "%2f%%" of the percentage's number.
    void changePercent();
    // Applies a collation preset; tags outside 1 to 7 do nothing.
    void sortLanguage(int tag);
    // Changes the host password: 1 changed; 0 otherwise.
    int setPassword();

    PreferenceControls controls;
    const std::string& hostNameString() const { return hostNameString_; }
    bool hostWasRead() const { return hostWasRead_; }

private:
    ManagerServices& services_;
    std::function<std::vector<std::string>()> hosts_;
    PasswordChangePanel& passwordPanel_;
    std::string hostNameString_;
    bool hostWasRead_ = false;
};

} // namespace qv
