// The main window's pure rules and the alert table.
#include "manager/MainWindowRules.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {

TEST(AlertTableTest, OneRowPerAlertWithTheTexts) {
    std::set<AlertId> ids;
    // insert reports false for an id already in the set, so a second row for the same alert fails
    // here rather than being silently merged.
    for (const AlertText& a : alertTable()) EXPECT_TRUE(ids.insert(a.id).second);
    // The enum value of ConfirmDropAll plus one is the expected row count, so a row for an alert
    // numbered after it breaks this check until the bound moves.
    EXPECT_EQ(ids.size(), static_cast<size_t>(AlertId::ConfirmDropAll) + 1);
    EXPECT_STREQ(alertText(AlertId::LauncherNotRunningAbort).title, "Abort");
    EXPECT_STREQ(alertText(AlertId::LauncherNotRunningAlert).title, "Alert");
    EXPECT_STREQ(alertText(AlertId::ConfirmDelete).buttons[0], "Remove");
    EXPECT_STREQ(alertText(AlertId::CouldNotLaunchConsole).message, "Could not launch qvsql.");
    EXPECT_STREQ(alertText(AlertId::PreferencesWriteRefused).message,
                 "You do not have permission to write to defaults file. Your action was aborted.");
    EXPECT_STREQ(alertText(AlertId::RestoreRemovesAll).buttons[1], "Cancel");
}

TEST(ButtonModeTest, TableOfModes) {
    struct Row {
        const char* mode;
        std::set<int> on;
        std::set<int> buttonsOn;
    };
    using B = Button;
    std::vector<Row> rows = {
        {"edit", {1, 2, 4, 6, 8, 9, 10}, {int(B::Config), int(B::Delete), int(B::Start)}},
        {"edit-started", {1, 3, 4, 5, 7, 9, 10, 11, 12, 14, 15, 16},
         {int(B::Isql), int(B::Schema), int(B::Stop), int(B::Edit), int(B::View)}},
        {"blank", {1, 4, 10}, {}},
        {"starting", {1, 4, 9, 10}, {}},
        {"stopping", {1, 4, 9, 10}, {}},
    };
    for (const Row& r : rows) {
        // A fresh MenuTags for each row keeps one mode's enabled tags from leaking into the next.
        MenuTags tags;
        tags.apply(buttonMode(r.mode));
        for (int t = 1; t <= 16; ++t) EXPECT_EQ(tags.validateMenuItem(t), r.on.count(t) == 1) << r.mode << t;
        // Tag 17 lies beyond the tags the rows list and must stay enabled in every mode.
        EXPECT_TRUE(tags.validateMenuItem(17));
        ButtonMode m = buttonMode(r.mode);
        for (int b = 0; b < 9; ++b) {
            // Add holds -1 in every mode, a third value beside 1 for on and 0 for off.
            if (b == int(B::Add)) EXPECT_EQ(m.buttons[b], -1) << r.mode;
            else EXPECT_EQ(m.buttons[b], r.buttonsOn.count(b) ? 1 : 0) << r.mode << b;
        }
        // No row lists tag 13, so the loop above expects it disabled, yet its entry here is -1 and
        // not 0.
        EXPECT_EQ(m.tags[13], -1) << r.mode;
    }
    MenuTags other;
    other.enableMenu(2);
    // An unrecognised mode name must leave the menu alone: tag 2, enabled just before, survives.
    other.apply(buttonMode("unknown"));
    EXPECT_TRUE(other.validateMenuItem(2));
    EXPECT_TRUE(other.validateMenuItem(1));
}

TEST(ButtonModeTest, ModeOfState) {
    EXPECT_EQ(modeForState(std::nullopt), "blank");
    // The index is the state number; 0, 3 and 5 all give "edit", while a missing state gives
    // "blank".
    const char* modes[] = {"edit", "edit-started", "starting", "edit", "stopping", "edit"};
    for (int s = 0; s <= 5; ++s) EXPECT_EQ(modeForState(s), modes[s]);
}

TEST(NameCheckTest, Cases) {
    struct Case {
        std::string name;
        std::optional<AlertId> problem;
    };
    // 49 characters is the longest accepted name. Fifty dashes break two rules and must report the
    // length. The explicit size 3 keeps the embedded NUL in the string; without it the name would
    // shrink to a valid "a".
    std::vector<Case> cases = {
        {std::string(49, 'a'), std::nullopt},
        {std::string(50, 'a'), AlertId::NameTooLong},
        {std::string(50, '-'), AlertId::NameTooLong},
        {"my-db", AlertId::NameInvalidCharacters},
        {"my_db", std::nullopt},
        {"a b", AlertId::NameInvalidCharacters},
        {"", AlertId::NameEmpty},
        {std::string("a\0b", 3), AlertId::NameInvalidCharacters},
    };
    for (const Case& c : cases) EXPECT_EQ(databaseNameProblem(c.name), c.problem) << c.name;
}

TEST(SortTest, CaseInsensitiveNameThenHost) {
    EXPECT_TRUE(entryLess("abc", "h1", "ABD", "h0", false));
    // Byte order would put "B" (66) before "a" (97), so this holds only if hosts are compared
    // without case too.
    EXPECT_TRUE(entryLess("Abc", "a", "abc", "B", false));
    // Entries equal but for case are not less in either direction, as std::sort requires of a
    // comparator.
    EXPECT_FALSE(entryLess("abc", "a", "ABC", "A", false));
    EXPECT_FALSE(entryLess("ABC", "A", "abc", "a", false));
    // With the last argument true the host decides first: "a" precedes "b" although "zzz" follows
    // "aaa".
    EXPECT_TRUE(entryLess("zzz", "a", "aaa", "b", true));
}

TEST(DatagramTest, Prefixes) {
    struct Case {
        std::string bytes;
        Datagram kind;
        std::string text;
    };
    // Size 20 covers the 13-byte prefix, "h3", the NUL and "junk"; the text must end at the NUL. A
    // space, as in "db h", stays in the text.
    std::vector<Case> cases = {
        {":addhost:h1", Datagram::AddHost, "h1"},
        {":startdatabase:x", Datagram::StartDatabase, "x"},
        {":startingdatabase:db h", Datagram::StartingDatabase, "db h"},
        {":runningdatabase:x", Datagram::RunningDatabase, "x"},
        {":refreshhost:h2", Datagram::RefreshHost, "h2"},
        {std::string(":refreshhost:h3\0junk", 20), Datagram::RefreshHost, "h3"},
        {"hello", Datagram::None, ""},
    };
    for (const Case& c : cases) {
        ParsedDatagram d = parseDatagram(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(d.kind, c.kind) << c.bytes;
        EXPECT_EQ(d.text, c.text) << c.bytes;
    }
}

TEST(HostListTest, PiecesWithoutAtAreSkipped) {
    auto hosts = parseHostList("h1@10.0.0.1|h2");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].host, "h1");
    EXPECT_EQ(hosts[0].address, "10.0.0.1");
    EXPECT_TRUE(parseHostList("").empty());
    // Splitting at newlines gives four pieces, one of them empty; the empty one is dropped and the
    // unterminated last line still counts.
    EXPECT_EQ(parseHostsFile("one\r\n\ntwo\nthree").size(), 3u);
}

} // namespace qv
