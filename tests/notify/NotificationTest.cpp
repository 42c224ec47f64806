// Server messages reaching consoles over real connections: this process is
// the server; consoles are connections of this process or qv_testconsole
// processes, stopped by process id. The server is served at the launcher's
// fixed port, which clients reach without a name server.
#include "net/NetTestSupport.h"

#include "core/Message.h"
#include "core/NotificationComm.h"
#include "core/ServerMessagesInternal.h"
#include "core/ServerObject.h"
#include "net/NetConnection.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qv;
using namespace qvtest;

namespace {

// The part of the request dispatcher that registers consoles. The group
// stands for the one the requester logged in with.
class TestServer : public NetDelegate {
public:
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override {
        if (request.textOr("action") != "call_notificationPort") return std::nullopt;
        // Null when the request has no group, which stands for a requester not logged in. It is
        // passed on as null, apart from an empty group name.
        const std::string* group = request.text("group");
        // The messages go out over the sender's callback connection, not the one this request came
        // on. A sender without a callback ends in "failed".
        Ref<NotificationPort> port = NotificationComm::portFor(sender->callbackConnection());
        bool made = ServerObject::call_notificationPort(port.get(), group ? group->c_str() : nullptr);
        return Dictionary{{"result", made ? "succeed" : "failed"}};
    }
};

// A console in this process: keeps every message and the size of every
// batch it received.
class Recorder : public NetDelegate {
public:
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        if (request.textOr("action") != "notification") return Dictionary{};
        const std::string* data = request.data("data");
        // Requests arrive on a thread of the connection while the test thread polls, so both lists
        // are guarded. The lock is held over both additions: a batch is never seen in the list
        // without its messages following under the same lock.
        std::lock_guard lock(m_);
        // Kept as it was received, braces included, so tests can check sizes and exact text; the
        // split messages go to the other list.
        batches_.push_back(data ? *data : std::string());
        Message batch(data ? data->c_str() : "");
        std::string text;
        while (batch.nextString(text)) messages_.push_back(text);
        return Dictionary{{"result", "succeed"}};
    }
    // Returns a copy, so the caller can compare and print it while further batches arrive.
    std::vector<std::string> messages() {
        std::lock_guard lock(m_);
        return messages_;
    }
    std::vector<std::string> batches() {
        std::lock_guard lock(m_);
        return batches_;
    }
    size_t count(const std::string& text) {
        // Goes through messages(), which takes the lock itself. m_ is not recursive, so locking it
        // here as well would deadlock.
        auto all = messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }

private:
    std::mutex m_;
    std::vector<std::string> messages_;
    std::vector<std::string> batches_;
};

constexpr const char* kService = "qvstarter";
constexpr const char* kHost = "127.0.0.1";

// The message queue, the registered consoles and the reply limit are static state of the process,
// and the tests compare them with exact numbers such as 10 batches or 3 clients. A test therefore
// counts on nothing being left over from another one in the same process.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(install.root.file("logs"));
        // This name appears in the expected lines: "&shop: text" for a plain message,
        // "&shop:WARNING - text" for a typed one.
        ServerObject::setDatabaseName("shop");
        qv::testhooks::setAbortPause(0);
        // The socket is made here and not in the thread, so a failure stops the test and the port
        // exists before the first console connects.
        int socket = NetConnection::createServerSocketForPort(install.starterPort);
        ASSERT_GE(socket, 0);
        // Serves until the process ends.
        std::thread([socket] { NetConnection::runServerForSocket(socket, make<TestServer>()); }).detach();
        ServerObject::startMessageThread();
    }

    // A console of this process, registered with the given group.
    Ref<NetConnection> console(const Ref<Recorder>& recorder, const char* group = "admin") {
        // The checks here are EXPECT because gtest's ASSERT returns without a value and cannot be
        // used in a function that returns one.
        auto c = make<NetConnection>();
        EXPECT_TRUE(c->connectToServer(kService, kHost, recorder, nullptr, nullptr));
        // The null check comes first because a std::string must not be built from a null pointer.
        // Any group other than exactly "admin" is expected to be refused.
        EXPECT_EQ(registerConsole(c, group), group && std::string(group) == "admin" ? "succeed" : "failed");
        return c;
    }
    static std::string registerConsole(const Ref<NetConnection>& c, const char* group) {
        Dictionary request{{"action", "call_notificationPort"}};
        // A null group leaves the key out altogether, which the server sees differently from an
        // empty group.
        if (group) request["group"] = group;
        std::optional<Dictionary> r = c->sendDictionary(request);
        // Keeps a lost request apart from a refused one, which reads "failed".
        return r ? r->textOr("result") : "(no answer)";
    }

    // A console process.
    std::unique_ptr<Program> consoleProgram(const std::string& mode = "") {
        std::vector<std::string> args{kService, kHost, "admin"};
        if (!mode.empty()) args.push_back(mode);
        // The running number gives each console process its own output file, so two of them in one
        // test do not mix their lines.
        auto p = std::make_unique<Program>(programPath("qv_testconsole"), args,
                                           install.root.file("console." + std::to_string(++consoles_) + ".out"));
        // Waits until the console is registered, so a message made right after this call reaches
        // it. A "silent" console also gets this far, since its silence concerns notifications
        // alone.
        EXPECT_TRUE(p->waitForOutput("registered succeed", 30)) << p->output();
        return p;
    }

    Installation install;
    int consoles_ = 0;
};

TEST_F(Notifications, BatchesWaitForTheEleventhAndHoldAtMost3000Bytes) {
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    // Two of these fill a batch; typed messages do not wake the sender.
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        // The line is 16 bytes of "&shop:WARNING - " plus 1401 or 1402 of text, and braces add 2:
        // about 1420. Two make 2840 and fit below the limit, a third would make 4260. So 20
        // messages fill 10 batches.
        std::string text = std::to_string(i) + std::string(1400, 'w');
        ServerObject::messageNotify(text.c_str(), "WARNING", nullptr);
        sent.push_back("&shop:WARNING - " + text);
    }
    EXPECT_EQ(ServerObject::queuedMessageBatches(), 10);
    // Ten full batches are waiting and nothing has been sent, which shows that the tenth does not
    // wake the sender yet.
    EXPECT_TRUE(recorder->messages().empty());

    // Its 1430 bytes with braces do not fit beside two others, so it opens batch 11, and that
    // wakes the sender.
    std::string eleventh = "the eleventh" + std::string(1400, 'e');
    ServerObject::messageNotify(eleventh.c_str(), "WARNING", nullptr);
    sent.push_back("&shop:WARNING - " + eleventh);
    ASSERT_TRUE(eventually([&] { return recorder->messages().size() == sent.size(); })) << recorder->messages().size();
    EXPECT_EQ(recorder->messages(), sent);
    std::vector<std::string> batches = recorder->batches();
    EXPECT_EQ(batches.size(), 11u);
    for (const std::string& b : batches) EXPECT_LE(b.size(), 2996u);
    // The recorder has the last batch before the sender is done with its pass, so the queue is
    // counted after the pass has ended.
    EXPECT_TRUE(eventually([] { return !ServerObject::isSendingMessages(); }));
    EXPECT_EQ(ServerObject::queuedMessageBatches(), 0);
}

TEST_F(Notifications, PlainMessagesWakeTheSenderAndCarryWhatWaitedInOrder) {
    ServerObject server;
    server.initAction();
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    ServerObject::setNormalOperation(true);
    ServerObject::changeAction("(insert)", "people", "12", "", "");
    // Typed, so it waits in the queue together with the change line; the untyped message that
    // follows wakes the sender for all three.
    ServerObject::messageNotify("bad value", "ERROR", nullptr);
    // Braces enclose the messages within a batch, so this text would be split or altered if they
    // were not told apart from the delimiters.
    ServerObject::messageNotify("{braces} and \\ stay");
    std::vector<std::string> expected = {
        std::string("(insert)\tpeople\t") + ServerObject::serverIdentifier() + "\t12\t\t",
        "&shop:ERROR - bad value",
        "&shop: {braces} and \\ stay",
    };
    ASSERT_TRUE(eventually([&] { return recorder->messages().size() == expected.size(); }));
    EXPECT_EQ(recorder->messages(), expected);
    // The three short lines fit into one batch, so a second one would mean the sender was woken
    // too early.
    EXPECT_EQ(recorder->batches().size(), 1u);

    // The housekeeping tick's wake-up delivers what waited.
    ServerObject::changeAction("(unlock)", "people", "12", "", "");
    ServerObject::wakeMessageSender();
    ASSERT_TRUE(eventually([&] { return recorder->messages().size() == expected.size() + 1; }));
}

TEST_F(Notifications, ChangeLinesJoinTheirSixFieldsWithTabsAndAreCutAt499) {
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    ServerObject::setNormalOperation(true);
    const std::string id = ServerObject::serverIdentifier();
    // Both are longer than the limit. With the long table name "(delete)" and its tab take 9
    // bytes, so 490 of the 520 letters remain and the later fields do not appear at all.
    const std::string longValue(600, 'v'), longTable(520, 't');
    struct Case {
        const char* action;
        const char* table;
        const char* vid;
        const char* field;
        const char* value;
        std::string line;
    } cases[] = {
        {"(update)", "people", "17", "name", "Ann", "(update)\tpeople\t" + id + "\t17\tname\tAnn"},
        {nullptr, "people", nullptr, nullptr, nullptr, "\tpeople\t" + id + "\t\t\t"},
        {"(insert)", "people", "3", "", longValue.c_str(),
         ("(insert)\tpeople\t" + id + "\t3\t\t" + longValue).substr(0, 499)},
        {"(delete)", longTable.c_str(), "4", "f", "x", ("(delete)\t" + longTable).substr(0, 499)},
    };
    std::vector<std::string> expected;
    for (const Case& k : cases) {
        // Null arguments become empty fields and keep their tabs: the second case has six fields,
        // four of them empty, and still five tabs.
        ServerObject::changeAction(k.action, k.table, k.vid, k.field, k.value);
        expected.push_back(k.line);
    }
    // Change lines do not wake the sender by themselves, so without this call they would stay
    // queued.
    ServerObject::wakeMessageSender();
    ASSERT_TRUE(eventually([&] { return recorder->messages().size() == expected.size(); }));
    EXPECT_EQ(recorder->messages(), expected);
}

TEST_F(Notifications, AnAbortGoesOutAtOnceAsABatchOfItsOwn) {
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    // A typed message, so it is still waiting when the abort overtakes it.
    ServerObject::messageNotify("queued", "WARNING", nullptr);
    ServerObject::messageAbort("database directory not valid");
    // Read without polling on purpose: waiting here would hide an abort that is sent only later by
    // the message thread.
    std::vector<std::string> batches = recorder->batches();
    ASSERT_EQ(batches.size(), 1u) << "the abort is sent before messageAbort returns";
    EXPECT_EQ(batches[0], "{&ABORT - shop: database directory not valid}");
    EXPECT_EQ(ServerObject::queuedMessageBatches(), 1) << "what was queued stays queued";
}

TEST_F(Notifications, AKilledConsoleIsDroppedWhileTheOthersKeepReceiving) {
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    auto doomed = consoleProgram();
    auto survivor = consoleProgram();
    // The recorder in this process and the two console processes.
    ASSERT_EQ(NotificationComm::clientCount(), 3);

    // Shows that both processes receive before one is killed, so what is missing later is due to
    // the kill.
    ServerObject::messageNotify("first");
    ASSERT_TRUE(doomed->waitForOutput("got &shop: first"));
    ASSERT_TRUE(survivor->waitForOutput("got &shop: first"));

    doomed->kill();
    // Two messages are made after the kill, so one follows whichever pass first meets the dead
    // console. Neither may be lost or doubled for the others.
    ServerObject::messageNotify("second");
    ServerObject::messageNotify("third");
    EXPECT_TRUE(eventually([] { return NotificationComm::clientCount() == 2; }));
    EXPECT_TRUE(survivor->waitForOutput("got &shop: third"));
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: third") == 1; }));
    // Needs no polling: messages arrive in order, so once "third" is there "second" must be too.
    EXPECT_EQ(recorder->count("&shop: second"), 1u);
    EXPECT_EQ(doomed->output().find("second"), std::string::npos);

    ServerObject::messageNotify("fourth");
    EXPECT_TRUE(survivor->waitForOutput("got &shop: fourth"));
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: fourth") == 1; }));
}

TEST_F(Notifications, ASilentConsoleIsDroppedAfterTheReplyLimit) {
    // Set before the first message, as the limit has to hold for the pass that meets the silent
    // console.
    NotificationComm::setReplyLimit(std::chrono::milliseconds(300));
    auto silent = consoleProgram("silent");
    auto recorder = make<Recorder>();
    auto c = console(recorder);

    ServerObject::messageNotify("one");
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: one") == 1; }));
    EXPECT_TRUE(eventually([] { return NotificationComm::clientCount() == 1; }));
    ServerObject::messageNotify("two");
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: two") == 1; }));
    std::string out = silent->output();
    // The process prints "silent" once for each notification it hears. First and last position
    // agree if it heard "one" and not "two".
    EXPECT_EQ(out.find("silent"), out.rfind("silent")) << "a dropped console hears nothing more";
}

TEST_F(Notifications, MessagesQueueOnWhileTheSenderWaitsForASilentConsole) {
    // Far longer than the test should take, so the pass ends because the console is killed and not
    // because the limit ran out.
    NotificationComm::setReplyLimit(std::chrono::seconds(120));
    // Registered before the recorder, so the sender comes to it first and the recorder has to wait
    // behind it.
    auto silent = consoleProgram("silent");
    auto recorder = make<Recorder>();
    auto c = console(recorder);

    ServerObject::messageNotify("stuck");
    // Once this line is out the sender is held in the middle of its pass, which the checks below
    // depend on.
    ASSERT_TRUE(silent->waitForOutput("silent"));
    EXPECT_TRUE(ServerObject::isSendingMessages());
    // Request threads go on making messages; none of them waits for the
    // console (were one to, this test would not end).
    for (int i = 0; i < 50; ++i) ServerObject::messageNotify(("later " + std::to_string(i)).c_str());
    // The 50 lines take about 840 bytes with their braces and fit into one batch, so more than one
    // cannot be demanded.
    EXPECT_GE(ServerObject::queuedMessageBatches(), 1);
    EXPECT_EQ(recorder->count("&shop: stuck"), 0u);

    // The console goes away: the pass ends, the rest is delivered.
    silent->kill();
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: later 49") == 1; }));
    // The interrupted pass went on to the recorder after the kill, and "stuck" was not sent a
    // second time.
    EXPECT_EQ(recorder->count("&shop: stuck"), 1u);
    EXPECT_EQ(NotificationComm::clientCount(), 1);
}

TEST_F(Notifications, OnlyAdministratorsCallbacksBecomeConsoles) {
    struct Case {
        const char* group;
        const char* result;
    } cases[] = {{"admin", "succeed"}, {"users", "failed"}, {"Admin", "failed"}, {nullptr, "failed"}, {"", "failed"}};
    // One connection is used for all cases, so the count rises to 1 with "admin" and must stay
    // there through the refusals. The comparison is exact: "Admin" is refused.
    auto recorder = make<Recorder>();
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer(kService, kHost, recorder, nullptr, nullptr));
    int made = 0;
    for (const Case& k : cases) {
        EXPECT_EQ(registerConsole(c, k.group), k.result) << (k.group ? k.group : "(not logged in)");
        if (std::string(k.result) == "succeed") ++made;
        EXPECT_EQ(NotificationComm::clientCount(), made);
    }
    // A connection without a callback has nothing to register.
    auto plain = make<NetConnection>();
    ASSERT_TRUE(plain->connectToServer(kService, kHost));
    EXPECT_EQ(registerConsole(plain, "admin"), "failed");
    EXPECT_EQ(NotificationComm::clientCount(), made);
}

TEST_F(Notifications, AConsoleRegisteredTwiceHearsEachBatchTwice) {
    auto recorder = make<Recorder>();
    auto c = console(recorder);
    EXPECT_EQ(registerConsole(c, "admin"), "succeed");
    ServerObject::messageNotify("twice");
    EXPECT_TRUE(eventually([&] { return recorder->count("&shop: twice") == 2; }));
    // Goes past the queue, so the text must already carry its braces. The call returns after the
    // consoles have answered, hence the count below is taken without polling.
    EXPECT_TRUE(NotificationComm::sendNotificationToAll("{&shop: direct}"));
    EXPECT_EQ(recorder->count("&shop: direct"), 2u);
}

} // namespace
