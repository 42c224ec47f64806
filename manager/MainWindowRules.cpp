/*
 * Turns plain values into the main window's decisions and changes nothing but the MenuTags object
 * that apply() is called on. For the menu and buttons, modeForState() names a mode, buttonMode()
 * expands it into tables of 1, 0 and -1, and MenuTags::apply() copies the tag part into the live
 * menu flags. The other functions stand alone: they check and order names, and cut datagrams, host
 * lists and hosts files into pieces, dropping what does not fit the form.
 */
#include "manager/MainWindowRules.h"

#include <cstring>
#include <strings.h>

namespace qv {

namespace {

// Entries start at -1, so whatever no list names stays as it was; the off lists run last and win
// over a duplicate. Tags index the array unchecked and must be 0 to 16.
ButtonMode make(std::initializer_list<int> on, std::initializer_list<int> off, std::initializer_list<Button> bOn,
                std::initializer_list<Button> bOff) {
    ButtonMode mode;
    mode.tags.fill(-1);
    mode.buttons.fill(-1);
    mode.tags[kTagShowConsole] = 1;
    mode.tags[kTagInfo] = 1;
    for (int t : on) mode.tags[t] = 1;
    for (int t : off) mode.tags[t] = 0;
    for (Button b : bOn) mode.buttons[static_cast<int>(b)] = 1;
    for (Button b : bOff) mode.buttons[static_cast<int>(b)] = 0;
    return mode;
}

// Button::Add is left out, so its entry stays -1 in every mode.
constexpr std::initializer_list<Button> kAllEight = {Button::Start, Button::Stop,   Button::Edit, Button::Config,
                                                     Button::View,  Button::Delete, Button::Isql, Button::Schema};

} // namespace

// No list names tag 13, so applying a mode leaves that item alone. "blank" and "starting" differ
// only in tag 9.
ButtonMode buttonMode(const std::string& mode) {
    using B = Button;
    if (mode == "edit")
        return make({2, 4, 6, 8, 9}, {3, 5, 7, 11, 12, 14, 15, 16}, {B::Config, B::Delete, B::Start},
                    {B::Isql, B::Schema, B::Stop, B::Edit, B::View});
    if (mode == "edit-started")
        return make({3, 4, 5, 7, 9, 11, 12, 14, 15, 16}, {2, 6, 8}, {B::Isql, B::Schema, B::Stop, B::Edit, B::View},
                    {B::Config, B::Delete, B::Start});
    if (mode == "blank") return make({4}, {2, 3, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16}, {}, kAllEight);
    if (mode == "starting" || mode == "stopping")
        return make({4, 9}, {2, 3, 5, 6, 7, 8, 11, 12, 14, 15, 16}, {}, kAllEight);
    return make({}, {}, {}, {});
}

std::string modeForState(std::optional<int> state) {
    if (!state) return "blank";
    switch (*state) {
    case 1: return "edit-started";
    case 2: return "starting";
    case 4: return "stopping";
    default: return "edit";
    }
}

void MenuTags::apply(const ButtonMode& mode) {
    for (int tag = 1; tag <= kMenuTagCount; ++tag)
        if (mode.tags[tag] >= 0) set(tag, mode.tags[tag] == 1);
}

std::optional<AlertId> databaseNameProblem(const std::string& name) {
    if (name.size() > 49) return AlertId::NameTooLong;
    static const char* allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_";
    // strchr also finds the terminating zero of the allowed set, so a zero byte in the name needs
    // its own test.
    for (char c : name)
        if (c == '\0' || !std::strchr(allowed, c)) return AlertId::NameInvalidCharacters;
    if (name.empty()) return AlertId::NameEmpty;
    return std::nullopt;
}

bool entryLess(const std::string& nameA, const std::string& hostA, const std::string& nameB,
               const std::string& hostB, bool hostSort) {
    const std::string& a1 = hostSort ? hostA : nameA;
    const std::string& b1 = hostSort ? hostB : nameB;
    // The second key decides only when the first ties ignoring case. Two entries equal in both
    // give false either way round, as a sort's strict order requires.
    int c = strcasecmp(a1.c_str(), b1.c_str());
    if (c != 0) return c < 0;
    const std::string& a2 = hostSort ? nameA : hostA;
    const std::string& b2 = hostSort ? nameB : hostB;
    return strcasecmp(a2.c_str(), b2.c_str()) < 0;
}

// Reads up to the first zero byte or length, so the bytes need no terminator. ":addhost:alpha"
// gives AddHost with "alpha"; an unknown prefix gives None.
ParsedDatagram parseDatagram(const char* bytes, size_t length) {
    size_t end = 0;
    while (end < length && bytes[end] != '\0') ++end;
    std::string text(bytes, end);
    struct Prefix {
        const char* text;
        Datagram kind;
    };
    // ":startingdatabase:" is what the launchers send once a server runs.
    static const Prefix prefixes[] = {{":addhost:", Datagram::AddHost},
                                      {":startingdatabase:", Datagram::StartingDatabase},
                                      {":startdatabase:", Datagram::StartDatabase},
                                      {":runningdatabase:", Datagram::RunningDatabase},
                                      {":refreshhost:", Datagram::RefreshHost}};
    for (const Prefix& p : prefixes)
        if (text.rfind(p.text, 0) == 0) return {p.kind, text.substr(std::strlen(p.text))};
    return {};
}

std::vector<HostAddress> parseHostList(const std::string& result) {
    std::vector<HostAddress> hosts;
    size_t begin = 0;
    // "a@1|b|c@2" gives a/1 and c/2, as "b" has no "@". With a trailing "|" begin equals the size,
    // which substr still accepts, and the empty last piece is dropped.
    while (begin <= result.size()) {
        size_t bar = result.find('|', begin);
        std::string piece = result.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin);
        size_t at = piece.find('@');
        if (at != std::string::npos) hosts.push_back({piece.substr(0, at), piece.substr(at + 1)});
        if (bar == std::string::npos) break;
        begin = bar + 1;
    }
    return hosts;
}

std::vector<std::string> parseHostsFile(const std::string& text) {
    std::vector<std::string> hosts;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t nl = text.find('\n', begin);
        std::string line = text.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
        // Cut to 99 bytes before the carriage return is looked for; the rest of a longer line is
        // dropped, not taken as another host.
        line = line.substr(0, 99);
        if (size_t cr = line.find('\r'); cr != std::string::npos) line.resize(cr);
        if (!line.empty()) hosts.push_back(line);
        if (nl == std::string::npos) break;
        begin = nl + 1;
    }
    return hosts;
}

} // namespace qv
