// The history list: file text, browsing and "!" lookups.
#include "console/ConsoleHistory.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

TEST(ConsoleHistory, FileTextDropsThePieceAfterTheLastNewline) {
    ConsoleHistory h;
    // The empty line between the two newlines counts as an entry, while "partial" has no newline
    // after it and is dropped, leaving three.
    h.load("select 1\n\ngo on\npartial");
    ASSERT_EQ(h.count(), 3u);
    EXPECT_EQ(h.entry(0), "select 1");
    EXPECT_EQ(h.entry(1), "");
    EXPECT_EQ(h.entry(2), "go on");
    EXPECT_EQ(h.position(), 3u);
    // Loading replaces the list instead of appending, so empty text leaves no entries.
    h.load("");
    EXPECT_EQ(h.count(), 0u);
}

TEST(ConsoleHistory, FileTextKeepsTheNewestEntries) {
    ConsoleHistory h;
    h.load("a\nb\nc\n");
    // The limit keeps entries from the newest end, still written oldest first; zero or less gives
    // empty text.
    EXPECT_EQ(h.fileText(2), "b\nc\n");
    EXPECT_EQ(h.fileText(50), "a\nb\nc\n");
    EXPECT_EQ(h.fileText(0), "");
    EXPECT_EQ(h.fileText(-1), "");
}

TEST(ConsoleHistory, BrowsingSavesAndGivesBackTheTypedLine) {
    ConsoleHistory h;
    h.add("one");
    h.add("two");
    EXPECT_EQ(h.next(), std::nullopt); // not browsing
    EXPECT_EQ(h.previous("typed"), "two");
    EXPECT_EQ(h.previous("two"), "one");
    // A failed step back leaves the position on "one", so the following next() gives "two".
    EXPECT_EQ(h.previous("one"), std::nullopt);
    EXPECT_EQ(h.next(), "two");
    // Stepping past the newest entry returns the text given to the first previous(); the later
    // arguments "two" and "one" did not replace it.
    EXPECT_EQ(h.next(), "typed");
    EXPECT_EQ(h.next(), std::nullopt);
    // A new entry ends browsing.
    EXPECT_EQ(h.previous("x"), "two");
    h.add("three");
    EXPECT_EQ(h.position(), 3u);
    EXPECT_EQ(h.previous(""), "three");

    ConsoleHistory empty;
    EXPECT_EQ(empty.previous("x"), std::nullopt);
    EXPECT_EQ(empty.next(), std::nullopt);
}

TEST(ConsoleHistory, SubstitutionLookups) {
    ConsoleHistory h;
    EXPECT_EQ(h.newest(), nullptr);
    h.add("select a");
    h.add("insert b");
    h.add("select c");
    EXPECT_EQ(*h.newest(), "select c");
    EXPECT_EQ(*h.numbered(1), "select a");
    EXPECT_EQ(*h.numbered(3), "select c");
    // Numbers start at 1, so with three entries both 0 and 4 give null.
    EXPECT_EQ(h.numbered(0), nullptr);
    EXPECT_EQ(h.numbered(4), nullptr);
    EXPECT_EQ(*h.newestStartingWith("sel"), "select c");
    EXPECT_EQ(*h.newestStartingWith("insert"), "insert b");
    // The prefix match is case-sensitive.
    EXPECT_EQ(h.newestStartingWith("Select"), nullptr);
    EXPECT_EQ(h.newestStartingWith("select cc"), nullptr);
}

} // namespace
