// The message console's queue: five texts per turn, "&" lines only, texts
// from two threads.
#include "manager/DatabaseConsole.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {

TEST(ConsoleTest, BurstOfTwelveShowsFiveFiveTwo) {
    std::vector<std::string> lines;
    DatabaseConsole console([&](const std::string& l) { lines.push_back(l); });
    for (int i = 0; i < 12; ++i) console.sendRemoteNotification("&m" + std::to_string(i));
    // False means texts of this batch still wait: five of the twelve are out, seven remain.
    EXPECT_FALSE(console.messagesProcessed());
    EXPECT_EQ(lines.size(), 5u);
    // A text that comes meanwhile waits for the next batch.
    console.sendRemoteNotification("&late");
    EXPECT_FALSE(console.messagesProcessed());
    EXPECT_EQ(lines.size(), 10u);
    // The third turn shows m10 and m11 and answers true although "late" is still queued: true
    // marks the end of the batch, not an empty queue. The next turn shows "late" as a batch of its
    // own.
    EXPECT_TRUE(console.messagesProcessed());
    EXPECT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[11], "m11\n");
    EXPECT_TRUE(console.messagesProcessed());
    EXPECT_EQ(lines.back(), "late\n");
    EXPECT_TRUE(console.messagesProcessed());
}

TEST(ConsoleTest, OnlyAmpersandTextsAreShownAndCut) {
    EXPECT_EQ(DatabaseConsole::lineFor("&sales: started"), "sales: started\n");
    EXPECT_FALSE(DatabaseConsole::lineFor("sales"));
    EXPECT_FALSE(DatabaseConsole::lineFor(""));
    // The limit holds for the whole returned line, here 1023 characters out of 2000.
    EXPECT_EQ(DatabaseConsole::lineFor("&" + std::string(2000, 'x'))->size(), 1023u);
}

TEST(ConsoleTest, TwoThreadsBothShown) {
    std::vector<std::string> lines;
    DatabaseConsole console([&](const std::string& l) { lines.push_back(l); });
    auto send = [&](char c) {
        for (int i = 0; i < 100; ++i) console.sendRemoteNotification(std::string("&") + c);
    };
    std::thread a(send, 'a'), b(send, 'b');
    a.join();
    b.join();
    // Both senders have ended before this loop, so no text can arrive behind the turn that answers
    // true and be missed by the count.
    while (!console.messagesProcessed()) {
    }
    EXPECT_EQ(lines.size(), 200u);
}

} // namespace qv
