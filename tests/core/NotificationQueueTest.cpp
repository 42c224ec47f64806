// The notification queue and its sender, with consoles of this process: a
// port that keeps what it is sent and answers "succeed", optionally after
// being held up (a console that does not answer yet). The network side of the
// same paths is in tests/notify.
#include "core/Message.h"
#include "core/NotificationComm.h"
#include "core/ServerObject.h"
#include "ServerTestRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

class RecordingPort final : public NotificationPort {
public:
    std::optional<Dictionary> sendData(std::string_view bytes, const char*, std::chrono::milliseconds) override {
        std::unique_lock guard(m_);
        batches_.emplace_back(bytes);
        ++entered_;
        changed_.notify_all();
        // A held console answers once let go, or after a bound so that a
        // broken test ends.
        changed_.wait_for(guard, 3s, [this] { return !held_; });
        ++answered_;
        return Dictionary{{"result", "succeed"}};
    }
    void hold(bool held) {
        std::lock_guard guard(m_);
        held_ = held;
        changed_.notify_all();
    }
    int answered() {
        std::lock_guard guard(m_);
        return answered_;
    }
    // Waits (bounded) until at least n sends have begun.
    bool waitEntered(int n) {
        std::unique_lock guard(m_);
        return changed_.wait_for(guard, 5s, [&] { return entered_ >= n; });
    }
    // Every item of every batch received, in order.
    std::vector<std::string> items() {
        std::lock_guard guard(m_);
        std::vector<std::string> out;
        for (const std::string& b : batches_) {
            Message m(b.c_str());
            std::string item;
            while (m.nextString(item)) out.push_back(item);
        }
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> batches_;
    int entered_ = 0;
    int answered_ = 0;
    bool held_ = false;
};

class NotificationQueue : public ::testing::Test, protected qvtest::ServerTestRoot {
protected:
    Ref<RecordingPort> console() {
        auto port = make<RecordingPort>();
        EXPECT_TRUE(ServerObject::call_notificationPort(port.get(), "admin"));
        return port;
    }
};

// Messages posted faster than any console takes them (here: before the
// sender runs at all) cost at most the bound; the newest are kept, and the
// delivery starts with the count of what was dropped.
TEST_F(NotificationQueue, IsBoundedAndCountsWhatItDrops) {
    constexpr int kPosted = 3000;
    const std::string filler(1500, 'f');  // one batch each
    for (int i = 0; i < kPosted; ++i) ServerObject::outgoingMessage((std::to_string(i) + filler).c_str());
    ASSERT_EQ(ServerObject::queuedMessageBatches(), static_cast<int>(ServerObject::kMaxQueuedBatches));

    Ref<RecordingPort> port = console();
    ServerObject::startMessageThread();
    ServerObject::wakeMessageSender();
    const int kept = static_cast<int>(ServerObject::kMaxQueuedBatches);
    ASSERT_TRUE(port->waitEntered(1 + kept));
    const std::string line = "&shop: " + std::to_string(kPosted - kept) + " messages dropped";
    std::vector<std::string> got = port->items();
    ASSERT_EQ(got.size(), static_cast<size_t>(1 + kept));
    EXPECT_EQ(got.front(), line);
    EXPECT_EQ(got[1], std::to_string(kPosted - kept) + filler) << "the oldest went";
    EXPECT_EQ(got.back(), std::to_string(kPosted - 1) + filler) << "the newest stayed";
    EXPECT_NE(messageLog().find(line + "\n"), std::string::npos);
}

// An abort goes to the consoles at once, outside msgLock: a console that has
// not answered yet holds up neither the queueing of other messages nor the
// thread that posts them.
TEST_F(NotificationQueue, SilentConsoleHoldsUpNoOtherPoster) {
    Ref<RecordingPort> port = console();
    port->hold(true);
    std::thread aborter([] { ServerObject::messageAbort("gone"); });
    ASSERT_TRUE(port->waitEntered(1));
    ServerObject::messageNotify("Database clean.", "WARNING", nullptr);
    ServerObject::outgoingMessage("&shop: queued");
    EXPECT_EQ(port->answered(), 0) << "queueing waited for the console";
    EXPECT_GE(ServerObject::queuedMessageBatches(), 1);
    port->hold(false);
    aborter.join();
    EXPECT_EQ(port->items().front(), "&ABORT - shop: gone");
}

// One message is one message-log line: a text quoting a literal that holds a
// line break cannot write a line that looks like the server's own.
TEST_F(NotificationQueue, MessageLogLinesCannotBeForged) {
    ServerObject::messageNotify("[near 'x\n&shop: Database clean.'] Unknown table.\\", "SQL ERROR", nullptr);
    EXPECT_EQ(messageLog(), "&shop:SQL ERROR - [near 'x\\n&shop: Database clean.'] Unknown table.\\\\\n");
}

// A connection as the network layer offers it; waitsFor records the time-out
// in force when each send began.
struct SharedConnection : QVObject {
    double limit = 3600;
    std::vector<double> waitsFor;
    double requestTimeout() const { return limit; }
    void setRequestTimeout(double seconds) { limit = seconds; }
    std::optional<Dictionary> sendData(const void*, size_t, const char*) {
        waitsFor.push_back(limit);
        return Dictionary{{"result", "succeed"}};
    }
};

struct PerCallConnection : SharedConnection {
    using SharedConnection::sendData;
    std::optional<Dictionary> sendData(const void*, size_t, const char*, double seconds) {
        waitsFor.push_back(seconds);
        return Dictionary{{"result", "succeed"}};
    }
};

// A console's reply limit holds for its own send only: the shared callback
// connection keeps its time-out for the other waits on it (a replication
// peer's).
TEST(ConnectionPort, ReplyLimitIsTheSendsOwn) {
    auto shared = make<SharedConnection>();
    Ref<NotificationPort> port = NotificationComm::portFor(shared);
    ASSERT_TRUE(port->sendData("x", "notification", 5000ms));
    EXPECT_EQ(shared->waitsFor, std::vector<double>{5.0});
    EXPECT_EQ(shared->requestTimeout(), 3600);
    shared->sendData("y", 1, "keyValue");
    EXPECT_EQ(shared->waitsFor.back(), 3600);

    auto perCall = make<PerCallConnection>();
    port = NotificationComm::portFor(perCall);
    ASSERT_TRUE(port->sendData("x", "notification", 2500ms));
    EXPECT_EQ(perCall->waitsFor, std::vector<double>{2.5});
    EXPECT_EQ(perCall->requestTimeout(), 3600) << "never touched";
}

} // namespace
} // namespace qv
