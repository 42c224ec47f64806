#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "ServerTestRoot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qv {
namespace {

// The sender thread is never started here, so what is queued stays queued.
class ServerMessagesTest : public ::testing::Test, protected qvtest::ServerTestRoot {};

TEST_F(ServerMessagesTest, EachKindWritesItsFormToTheMessageLog) {
    struct Case {
        const char* what;
        std::function<void()> post;
        std::string line;  // "" when nothing reaches the message log
    } cases[] = {
        {"plain", [] { ServerObject::messageNotify("Database clean."); }, "&shop: Database clean."},
        {"unlogged", [] { ServerObject::messageNotifyNoLock("Cleaning up database."); }, ""},
        {"typed", [] { ServerObject::messageNotify("bad", "SQL ERROR", nullptr); }, "&shop:SQL ERROR - bad"},
        {"abort", [] { ServerObject::messageAbort("gone"); }, "&ABORT - shop: gone"},
        {"change", [] { ServerObject::changeAction("(insert)", "t", "1", "", ""); }, ""},
        {"log only", [] { ServerObject::logMessage("rebuildIndexes"); }, "rebuildIndexes"},
    };
    ServerObject::setNormalOperation(true);
    for (const Case& c : cases) {
        std::string before = messageLog();
        c.post();
        std::string added = messageLog().substr(before.size());
        EXPECT_EQ(added, c.line.empty() ? "" : c.line + "\n") << c.what;
    }
}

TEST_F(ServerMessagesTest, MessagesAreCutTo2047CharactersPrefixIncluded) {
    std::string text(3000, 'w');
    ServerObject::messageNotify(text.c_str());
    ServerObject::messageNotify(text.c_str(), "WARNING", nullptr);
    ServerObject::messageAbort(text.c_str());
    std::string expected = "&shop: " + std::string(2047 - 7, 'w') + "\n" +
                           "&shop:WARNING - " + std::string(2047 - 16, 'w') + "\n" +
                           "&ABORT - shop: " + std::string(2047 - 15, 'w') + "\n";
    EXPECT_EQ(messageLog(), expected);
}

TEST_F(ServerMessagesTest, TypedMessagesLeaveTheClientMessageCutTo149) {
    ClientConn conn;
    ServerObject::messageNotify("[position 7, near 'x'] Unknown table.", "SQL ERROR", &conn);
    EXPECT_STREQ(conn.message(), "SQL ERROR - [position 7, near 'x'] Unknown table.");

    std::string longText(300, 'e');
    ServerObject::messageNotify(longText.c_str(), "ERROR", &conn);
    EXPECT_EQ(std::string(conn.message()), "ERROR - " + std::string(149 - 8, 'e'));

    // A plain message leaves it alone.
    ServerObject::messageNotify("plain");
    EXPECT_EQ(std::string(conn.message()), "ERROR - " + std::string(149 - 8, 'e'));
}

TEST_F(ServerMessagesTest, TextsThatDoNotFitTheCurrentBatchStartANewOne) {
    ServerObject::outgoingMessage("&shop: before");
    int start = ServerObject::queuedMessageBatches();
    std::string half(1500, 'h');
    ServerObject::outgoingMessage(half.c_str());
    ServerObject::outgoingMessage(half.c_str());
    EXPECT_EQ(ServerObject::queuedMessageBatches(), start + 1);
    // Small texts fill the current batch before another is made.
    for (int i = 0; i < 40; ++i) ServerObject::outgoingMessage("&shop: small");
    EXPECT_EQ(ServerObject::queuedMessageBatches(), start + 1);
    // A text whose escaped form passes the batch still goes out, cut.
    std::string braces(2047, '{');
    ServerObject::outgoingMessage(braces.c_str());
    EXPECT_EQ(ServerObject::queuedMessageBatches(), start + 2);
    EXPECT_FALSE(ServerObject::isSendingMessages());
}

TEST_F(ServerMessagesTest, ChangeNotificationsOnlyInNormalOperationWithTheEarOn) {
    struct Case {
        bool normal;
        bool earDisabled;
        bool queued;
    } cases[] = {{false, false, false}, {true, true, false}, {false, true, false}, {true, false, true}};
    for (const Case& c : cases) {
        ServerObject::setNormalOperation(c.normal);
        ServerObject::setEarDisabled(c.earDisabled);
        // Fill the current batch so that a queued line must start a new one.
        std::string fill(2980, 'f');
        ServerObject::outgoingMessage(fill.c_str());
        int before = ServerObject::queuedMessageBatches();
        ServerObject::changeAction("(update)", "people", "17", "", "");
        EXPECT_EQ(ServerObject::queuedMessageBatches(), before + (c.queued ? 1 : 0))
            << c.normal << c.earDisabled;
    }
    ServerObject::setEarDisabled(false);
}

} // namespace
} // namespace qv
