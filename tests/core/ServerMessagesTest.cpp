/*
 * Checks where the server's messages end up: in the message log, in the client connection and in
 * the batches queued for sending. Both fixtures build on ServerTestRoot, whose fresh directory and
 * database name "shop" give the log path and the prefix seen in the expected lines. Log tests
 * compare what was added since an earlier reading. Queue tests compare batch counts, which cannot
 * fall while no sender runs. The last tests apply host settings, which change state shared by the
 * process, and so they put it back.
 */
#include "core/ClientConn.h"
#include "core/Collation.h"
#include "core/HostSettings.h"
#include "core/ServerObject.h"
#include "ServerTestRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    // Changes are queued just in normal operation, so it is turned on here; the empty log expected
    // for "change" then comes from the kind of message and not from notifications being off.
    ServerObject::setNormalOperation(true);
    for (const Case& c : cases) {
        // The log grows from case to case, so its earlier length marks where this case's output
        // begins.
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
    // The limit of 2047 covers the prefix but not the newline. "&shop: " takes 7 characters,
    // "&shop:WARNING - " 16 and "&ABORT - shop: " 15, which leaves 2040, 2031 and 2032 for the
    // text.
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
    // The client's copy has the type but not the "&shop:" prefix. "ERROR - " takes 8 of the 149
    // characters, so 141 of the 300 remain.
    EXPECT_EQ(std::string(conn.message()), "ERROR - " + std::string(149 - 8, 'e'));

    // A plain message leaves it alone.
    ServerObject::messageNotify("plain");
    EXPECT_EQ(std::string(conn.message()), "ERROR - " + std::string(149 - 8, 'e'));
}

TEST_F(ServerMessagesTest, TextsThatDoNotFitTheCurrentBatchStartANewOne) {
    ServerObject::outgoingMessage("&shop: before");
    int start = ServerObject::queuedMessageBatches();
    std::string half(1500, 'h');
    // Two texts of 1500 characters are too much for one batch, so the pair must add exactly one.
    ServerObject::outgoingMessage(half.c_str());
    ServerObject::outgoingMessage(half.c_str());
    EXPECT_EQ(ServerObject::queuedMessageBatches(), start + 1);
    // Small texts fill the current batch before another is made.
    for (int i = 0; i < 40; ++i) ServerObject::outgoingMessage("&shop: small");
    // Forty texts of 12 characters make 480, which still fit beside the 1500 already in the new
    // batch.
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
        // Read after the fill, since the fill may itself start a batch; the difference below then
        // belongs to changeAction alone.
        int before = ServerObject::queuedMessageBatches();
        ServerObject::changeAction("(update)", "people", "17", "", "");
        EXPECT_EQ(ServerObject::queuedMessageBatches(), before + (c.queued ? 1 : 0))
            << c.normal << c.earDisabled;
    }
    // The flag is static in ServerObject and would silence change notifications in later tests of
    // this process.
    ServerObject::setEarDisabled(false);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

class StartUpSettings : public ::testing::Test, protected qvtest::ServerTestRoot {
protected:
    // Puts back what applyHostSettings may have changed: the collation, the ear flag and the
    // external log. The test framework calls it after a test, and PostTheirMessages also calls it
    // between its cases.
    void TearDown() override {
        initCollation(kDefaultSortChars, kDefaultSortCharsCaps);
        ServerObject::setEarDisabled(false);
        ServerObject::closeExternalLog();
    }
};

// Each host setting the start-up applies says so in the message log, in the
// system's own words; the defaults say nothing.
TEST_F(StartUpSettings, PostTheirMessages) {
    const std::string logs = root.file("sqllogs");
    std::filesystem::create_directory(logs);
    struct Case {
        const char* what;
        // A plain function pointer takes lambdas without captures only, so the log directory is
        // handed in as an argument.
        void (*set)(HostSettings&, const std::string& logs);
        std::string lines;
    } cases[] = {
        {"defaults", [](HostSettings&, const std::string&) {}, ""},
        {"sort order",
         [](HostSettings& s, const std::string&) {
             s.sortChars = "zyx";
             s.sortCharsCaps = "ZYX";
             s.customSortOrder = true;
         },
         "&shop: Using customized sort order.\n"},
        {"ear", [](HostSettings& s, const std::string&) { s.disableEar = true; }, "&shop: Notification disabled.\n"},
        {"log",
         [](HostSettings& s, const std::string& dir) {
             s.logSQL = true;
             // The setting is cut at its newline, and the database name is then added as the file
             // name, giving the directory followed by "/shop".
             s.logSQLFile = dir + "\nignored";
         },
         "&shop: Opening external log file: " + logs + "/shop\n"},
        {"log nowhere",
         [](HostSettings& s, const std::string& dir) {
             s.logSQL = true;
             // The directory does not exist. The opening message is posted before the attempt, so
             // the failure appears as a second line after it.
             s.logSQLFile = dir + "/missing";
         },
         "&shop: Opening external log file: " + logs + "/missing/shop\n" +
             "&shop: Could not open log file -- log aborted.\n"},
    };
    for (const Case& c : cases) {
        HostSettings settings;
        c.set(settings, logs);
        const std::string before = messageLog();
        ServerObject::applyHostSettings(settings);
        EXPECT_EQ(messageLog().substr(before.size()), c.lines) << c.what;
        // Without this an open log or a disabled ear would carry over into the next case.
        TearDown();
    }
}

TEST_F(StartUpSettings, TakeEffect) {
    HostSettings settings;
    settings.sortChars = "ba";
    settings.sortCharsCaps = "BA";
    settings.customSortOrder = true;
    settings.disableEar = true;
    settings.logSQL = true;
    settings.logSQLFile = root.path();
    ServerObject::applyHostSettings(settings);
    // With "ba" as the sort list, b comes before a, the reverse of the default order.
    EXPECT_EQ(XQsortCmp("b", "a", 1), -1);
    EXPECT_TRUE(ServerObject::isEarDisabled());
    EXPECT_TRUE(ServerObject::isExternalLogOpen());
    EXPECT_TRUE(std::filesystem::exists(root.file("shop")));
}

} // namespace
} // namespace qv
