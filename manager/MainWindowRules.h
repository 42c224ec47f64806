// The main window's pure rules: button modes and the menu tags they make
// usable, database-name checks, the sort order and the notification
// datagrams.
#pragma once

#include "manager/Alerts.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Menu tags of the main window's actions (1 to 16).
enum MenuTag : int {
    kTagShowConsole = 1, kTagStart, kTagStop, kTagAdd, kTagEdit, kTagConfig, kTagViewData, kTagDelete,
    kTagPreferences, kTagInfo, kTagPrintSchema, kTagIsql, kTagSuggestion, kTagBackup, kTagRestore, kTagRunScript,
};
constexpr int kMenuTagCount = 16;

enum class Button { Start, Stop, Add, Edit, Config, View, Delete, Isql, Schema };

// What one mode makes usable: a menu tag is 1 usable, 0 unusable, -1 left
// as it is; the same for the buttons.
struct ButtonMode {
    std::array<int, kMenuTagCount + 1> tags{};   // index = tag
    std::array<int, 9> buttons{};                // index = Button
};

// The mode of a text ("edit", "edit-started", "blank", "starting",
// "stopping"); another text touches only tags 1 and 10.
ButtonMode buttonMode(const std::string& mode);
// The mode of an entry's state, "blank" for no entry.
std::string modeForState(std::optional<int> state);

// Menu items the window validates by tag: a tag over 16 is always usable.
class MenuTags {
public:
    void enableMenu(int tag) { set(tag, true); }
    void disableMenu(int tag) { set(tag, false); }
    bool validateMenuItem(int tag) const { return tag > kMenuTagCount || (tag >= 0 && menuItems_[tag]); }
    void apply(const ButtonMode& mode);

private:
    void set(int tag, bool on) {
        if (tag >= 0 && tag <= kMenuTagCount) menuItems_[tag] = on;
    }
    std::array<bool, kMenuTagCount + 1> menuItems_{};
};

// The name rule; the alert to show when the name is refused. The empty
// name is refused (no launcher can hold a database without a name).
std::optional<AlertId> databaseNameProblem(const std::string& name);

// Case-insensitive order of the list (hostSort: host first).
bool entryLess(const std::string& nameA, const std::string& hostA, const std::string& nameB,
               const std::string& hostB, bool hostSort);

// A notification datagram.
enum class Datagram { None, AddHost, StartDatabase, StartingDatabase, RunningDatabase, RefreshHost };
struct ParsedDatagram {
    Datagram kind = Datagram::None;
    std::string text;  // after the prefix
};
ParsedDatagram parseDatagram(const char* bytes, size_t length);

// One "hostList" result: host and address per "|" piece with an "@".
struct HostAddress {
    std::string host;
    std::string address;
};
std::vector<HostAddress> parseHostList(const std::string& result);

// The host names of a "Hosts" file's text.
std::vector<std::string> parseHostsFile(const std::string& text);

} // namespace qv
