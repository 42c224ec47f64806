// The network layer across real processes on loopback: the name server, a
// test server (qv_netpeer) and this process as the client.
#include "net/NetTestSupport.h"

#include "core/Process.h"
#include "net/NameserverDelegate.h"
#include "net/NetConnection.h"
#include "net/Socket.h"
#include "net/Wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

using namespace qv;
using namespace qvtest;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A client connection that serves the server's questions.
class Answerer : public NetDelegate {
public:
    explicit Answerer(std::string answer, bool reconnectAtOnce = false, bool reconnectLater = false)
        : answer_(std::move(answer)), reconnectAtOnce_(reconnectAtOnce), reconnectLater_(reconnectLater) {}
    bool reconnect() override { return reconnectAtOnce_; }
    bool lazyreconnect() override { return reconnectLater_; }
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        if (request.textOr("action") == "notification") {
            std::lock_guard lock(m);
            notes.push_back(request.data("data") ? *request.data("data") : "(no data)");
            return Dictionary{{"result", "succeed"}};
        }
        ++questions;
        return Dictionary{{"answer", answer_}};
    }
    void startCommunication(NetConnection*) override { ++starts; }
    void endCommunication(NetConnection*) override { ++ends; }
    std::atomic<int> questions{0};
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    std::mutex m;
    std::vector<std::string> notes;

private:
    std::string answer_;
    bool reconnectAtOnce_;
    bool reconnectLater_;
};

// What the done of a sendAsync heard: how often, and the reply.
struct Heard {
    NetConnection::Done done() {
        return [this](std::optional<Dictionary> reply) {
            std::lock_guard lock(m);
            ++times;
            this->reply = std::move(reply);
            changed.notify_all();
        };
    }
    bool wait(double seconds) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return times > 0; });
    }
    int count() {
        std::lock_guard lock(m);
        return times;
    }
    std::mutex m;
    std::condition_variable changed;
    int times = 0;
    std::optional<Dictionary> reply;
};

// The reply of the i-th request served in order: its own, served i-th, and
// alone while it ran.
void expectServedInOrder(Heard& heard, int i, double seconds) {
    ASSERT_TRUE(heard.wait(seconds)) << i;
    std::lock_guard lock(heard.m);
    ASSERT_TRUE(heard.reply) << i;
    EXPECT_EQ(heard.reply->textOr("v"), std::to_string(i));
    EXPECT_EQ(heard.reply->textOr("position"), std::to_string(i));
    EXPECT_EQ(heard.reply->textOr("overlapped"), "no") << i;
}

class Net : public ::testing::Test {
protected:
    void SetUp() override { startNameServer(); }

    void startNameServer() {
        nameserver_ = std::make_unique<Program>(programPath("nameserver"), std::vector<std::string>{},
                                                install.root.file("nameserver.out"));
        ASSERT_GT(nameserver_->pid(), 0);
        // It serves after its start-up pause.
        ASSERT_TRUE(eventually([] { return NetConnection::nameserver() != nullptr; }, 30))
            << nameserver_->output();
    }

    std::unique_ptr<Program> serve(const std::string& name) {
        auto p = std::make_unique<Program>(programPath("qv_netpeer"), std::vector<std::string>{"serve", name},
                                           install.root.file("peer." + std::to_string(++peers_) + ".out"));
        EXPECT_TRUE(eventually([&] { return p->output().find("\n") != std::string::npos; }, 30));
        return p;
    }

    Ref<NetConnection> client(const std::string& name) {
        auto c = make<NetConnection>();
        EXPECT_TRUE(c->connectToServer(name, "*"));
        return c;
    }

    bool found(const std::string& name) {
        Ref<NetConnection> ns = NetConnection::nameserver();
        if (!ns) return false;
        std::optional<Dictionary> r = ns->sendDictionary({{"findPort", name}, {"portHost", "*"}});
        return r && r->textOr("portNumber") != "notFound";
    }

    Installation install;
    std::unique_ptr<Program> nameserver_;
    int peers_ = 0;
};

} // namespace

TEST_F(Net, RegisteredServiceIsFoundByNameAndHost) {
    auto peer = serve("alpha");
    ASSERT_NE(peer->output().find("registered"), std::string::npos) << peer->output();
    for (const std::string& host : std::vector<std::string>{"*", QV_hostName()}) {
        auto c = make<NetConnection>();
        ASSERT_TRUE(c->connectToServer("alpha", host)) << host;
        EXPECT_TRUE(c->isConnected());
        EXPECT_EQ(c->connectionHost(), "127.0.0.1");
        std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", "1"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->textOr("v"), "1");
    }
    auto none = make<NetConnection>();
    EXPECT_FALSE(none->connectToServer("nobody", "*"));
    EXPECT_FALSE(none->isConnected());
}

TEST_F(Net, SecondServerOfANameIsRefused) {
    auto first = serve("alpha");
    ASSERT_TRUE(first->waitForOutput("registered"));
    auto second = serve("alpha");
    EXPECT_TRUE(second->waitForOutput("refused")) << second->output();
    EXPECT_EQ(second->waitExit(), 0);
    // The refused one took nothing away from the first.
    auto c = client("alpha");
    EXPECT_TRUE(c->sendDictionary({{"action", "echo"}}));
}

TEST_F(Net, RegistrationEndsWithItsServer) {
    auto first = serve("alpha");
    ASSERT_TRUE(first->waitForOutput("registered"));
    ASSERT_TRUE(found("alpha"));
    first->kill();
    EXPECT_TRUE(eventually([&] { return !found("alpha"); }));
    auto again = serve("alpha");
    EXPECT_TRUE(again->waitForOutput("registered")) << again->output();
}

TEST_F(Net, RegistrationIsRenewedWhenTheNameServerComesBack) {
    auto peer = serve("alpha");
    ASSERT_TRUE(peer->waitForOutput("registered"));
    nameserver_->kill();
    startNameServer();
    EXPECT_TRUE(eventually([&] { return found("alpha"); }, 30));
    auto c = client("alpha");
    EXPECT_TRUE(c->sendDictionary({{"action", "echo"}}));
    // The renewed registration is held like any other.
    auto rival = serve("alpha");
    EXPECT_TRUE(rival->waitForOutput("refused")) << rival->output();
}

TEST_F(Net, NilReplyAnswersAtOnce) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    c->setRequestTimeout(60);
    auto start = Clock::now();
    EXPECT_FALSE(c->sendDictionary({{"action", "nil"}}));
    EXPECT_LT(secondsSince(start), 10) << "a nil reply must not wait for the time-out";
    EXPECT_TRUE(c->isConnected());
    EXPECT_TRUE(c->sendDictionary({{"action", "echo"}}));
}

TEST_F(Net, MegabyteOfBinaryDataTravelsUnchangedBothWays) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<char>(rng()); // zeros between
    std::string text("text\0with\0zeros", 15);
    std::optional<Dictionary> r =
        c->sendDictionary({{"action", "echo"}, {"data", Value::bytes(data)}, {"text", text}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->data("data"));
    EXPECT_TRUE(*r->data("data") == data);
    EXPECT_EQ(r->textOr("text"), text);
    std::optional<Dictionary> d = c->sendData(data.data(), data.size(), "echo", "p");
    ASSERT_TRUE(d && d->data("data"));
    EXPECT_TRUE(*d->data("data") == data);
    EXPECT_EQ(d->textOr("parameter"), "p");
}

TEST_F(Net, ServerAsksTheClientWhileTheClientWaits) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    auto answerer = make<Answerer>("42");
    c->setDelegate(answerer);
    std::optional<Dictionary> r = c->sendDictionary({{"action", "ask"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("answer"), "42");
    EXPECT_EQ(answerer->questions, 1);
    // Without a delegate the server's question gets nil, and the client's
    // own request still gets its reply.
    auto plain = client("alpha");
    r = plain->sendDictionary({{"action", "ask"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "noanswer");
}

TEST_F(Net, ServerReachesTheClientsCallback) {
    auto peer = serve("alpha");
    auto callback = make<Answerer>("cb");
    auto serverDelegate = make<Answerer>("sd");
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer("alpha", "*", callback, serverDelegate, nullptr));
    EXPECT_EQ(callback->starts, 1);
    std::optional<Dictionary> r = c->sendDictionary({{"action", "askCallback"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("answer"), "sd");
    r = c->sendDictionary({{"action", "notify"}, {"text", "&db: hello"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "succeed");
    {
        std::lock_guard lock(serverDelegate->m);
        ASSERT_EQ(serverDelegate->notes.size(), 1u);
        EXPECT_EQ(serverDelegate->notes[0], "&db: hello");
    }
    EXPECT_TRUE(peer->waitForOutput("start with callback"));
    // A client without a callback has no way back.
    auto plain = client("alpha");
    r = plain->sendDictionary({{"action", "askCallback"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "nocallback");
    // The server going away reaches the callback.
    peer->kill();
    EXPECT_TRUE(eventually([&] { return callback->ends == 1; }));
    EXPECT_FALSE(c->isConnected());
    c->invalidate();
}

TEST_F(Net, TwoClientsAreServedAtOnceWhileOneBlocks) {
    auto peer = serve("alpha");
    auto a = client("alpha");
    auto b = client("alpha");
    auto blocked = std::async(std::launch::async, [&] { return a->sendDictionary({{"action", "block"}}); });
    ASSERT_TRUE(b->sendDictionary({{"action", "echo"}}));
    ASSERT_TRUE(b->sendDictionary({{"action", "release"}}));
    std::optional<Dictionary> r = blocked.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "released");
}

TEST_F(Net, ABlockedRequestDoesNotHoldUpItsConnection) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    auto blocked = std::async(std::launch::async, [&] { return c->sendDictionary({{"action", "block"}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Served while the first request of the same connection still waits.
    std::optional<Dictionary> r = c->sendDictionary({{"action", "release"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "ok");
    r = blocked.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "released");
    EXPECT_TRUE(c->sendDictionary({{"action", "echo"}}));
}

// Requests the delegate serves in order run one at a time in the order they
// were sent, even when the first of them blocks and the rest were sent
// before it answered; the connection's other requests are served meanwhile.
TEST_F(Net, RequestsServedInOrderRunOneAtATimeInArrivalOrder) {
    auto peer = serve("alpha");
    // With a callback the loop reads the connection: sendAsync returns at once.
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer("alpha", "*", make<Answerer>("-"), nullptr, nullptr));
    constexpr int kBehind = 5;           // with the release, within what a server serves at once
    constexpr int kAfter = 40;
    std::vector<Heard> heard(1 + kBehind + kAfter);
    std::vector<NetConnection::PendingRequest> pending;
    pending.push_back(c->sendAsync({{"action", "inOrder"}, {"v", "0"}, {"block", "1"}}, heard[0].done()));
    for (int i = 1; i <= kBehind; ++i)
        pending.push_back(c->sendAsync({{"action", "inOrder"}, {"v", std::to_string(i)}}, heard[i].done()));
    // Served alongside: otherwise the first would wait for it forever.
    std::optional<Dictionary> r = c->sendDictionary({{"action", "release"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "ok");
    for (int i = kBehind + 1; i < static_cast<int>(heard.size()); ++i)
        pending.push_back(c->sendAsync({{"action", "inOrder"}, {"v", std::to_string(i)}}, heard[i].done()));
    for (size_t i = 0; i < heard.size(); ++i) expectServedInOrder(heard[i], static_cast<int>(i), 30);
    c->invalidate();
}

// A request in service that waits for the client's answer to a question of
// its own gets it however many requests were sent behind it: more than the
// server serves at once wait their turn in arrival order, while the
// connection's replies are still read.
TEST_F(Net, ARequestWaitingForItsPeerIsAnsweredWithManyRequestsBehindIt) {
    constexpr int kOrdered = 30; // the first asks; the others wait behind it
    constexpr int kEchoes = 12;  // not ordered, sent among them
    std::vector<Heard> heard(kOrdered), echoes(kEchoes);
    auto peer = serve("alpha");
    auto c = make<NetConnection>();
    // Ended before what the calls' dones tell goes, whichever way the test ends.
    struct Ends {
        Ref<NetConnection>& c;
        ~Ends() { c->invalidate(); }
    } ends{c};
    ASSERT_TRUE(c->connectToServer("alpha", "*", make<Answerer>("-"), nullptr, nullptr));
    auto answerer = make<Answerer>("42");
    c->setDelegate(answerer);
    std::vector<NetConnection::PendingRequest> pending;
    const auto start = Clock::now();
    for (int i = 0, e = 0; i < kOrdered; ++i) {
        const std::string v = std::to_string(i);
        Dictionary r = i == 0 ? Dictionary{{"action", "inOrder"}, {"v", v}, {"ask", "1"}}
                              : Dictionary{{"action", "inOrder"}, {"v", v}};
        pending.push_back(c->sendAsync(r, heard[i].done()));
        if (i % 2 == 1 && e < kEchoes) {
            pending.push_back(c->sendAsync({{"action", "echo"}, {"v", std::to_string(e)}}, echoes[e].done()));
            ++e;
        }
    }
    for (int i = 0; i < kOrdered; ++i) {
        expectServedInOrder(heard[i], i, 20);
        std::lock_guard lock(heard[i].m);
        ASSERT_TRUE(heard[i].reply) << i;
        EXPECT_EQ(heard[i].reply->textOr("answer"), i == 0 ? "42" : "") << i;
    }
    for (int e = 0; e < kEchoes; ++e) {
        ASSERT_TRUE(echoes[e].wait(20)) << e;
        std::lock_guard lock(echoes[e].m);
        ASSERT_TRUE(echoes[e].reply) << e;
        EXPECT_EQ(echoes[e].reply->textOr("v"), std::to_string(e));
    }
    // Not one request time-out: the question was answered at once.
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(answerer->questions, 1);
    EXPECT_TRUE(c->sendDictionary({{"action", "echo"}}));
}

TEST_F(Net, RequestsOfOneConnectionFromSeveralThreads) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    std::vector<std::future<bool>> calls;
    for (int t = 0; t < 8; ++t) {
        calls.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string v = std::to_string(t) + "." + std::to_string(i);
                std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", v}});
                if (!r || r->textOr("v") != v) return false;
            }
            return true;
        }));
    }
    for (auto& f : calls) EXPECT_TRUE(f.get());
}

TEST_F(Net, PeerKilledMidRequestGivesNil) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    c->setRequestTimeout(60);
    auto start = Clock::now();
    auto blocked = std::async(std::launch::async, [&] { return c->sendDictionary({{"action", "block"}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer->kill();
    EXPECT_FALSE(blocked.get());
    EXPECT_LT(secondsSince(start), 20);
    EXPECT_FALSE(c->isConnected());
    EXPECT_FALSE(c->sendDictionary({{"action", "echo"}}));
}

TEST_F(Net, LateReplyIsNotTakenForALaterRequest) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    c->setRequestTimeout(0.3);
    EXPECT_FALSE(c->sendDictionary({{"action", "sleep"}, {"ms", "1500"}}));
    c->setRequestTimeout(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", "mine"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("v"), "mine");
}

TEST_F(Net, AsyncRequestsHearTheirReplyOrNothingExactlyOnce) {
    auto peer = serve("alpha");
    for (bool looped : {false, true}) {
        SCOPED_TRACE(looped ? "read by the loop" : "plain client");
        auto c = make<NetConnection>();
        ASSERT_TRUE(looped ? c->connectToServer("alpha", "*", make<Answerer>("cb"), nullptr, nullptr)
                           : c->connectToServer("alpha", "*"));
        Heard echo;
        NetConnection::PendingRequest request = c->sendAsync({{"action", "echo"}, {"v", "one"}}, echo.done());
        ASSERT_TRUE(echo.wait(20));
        ASSERT_TRUE(echo.reply);
        EXPECT_EQ(echo.reply->textOr("v"), "one");
        request.cancel(); // after the reply: changes nothing
        EXPECT_EQ(echo.count(), 1);
        if (!looped) continue;

        // Given up before its reply: nothing at once, and the late reply is
        // neither heard again nor taken for a later request.
        Heard slow;
        request = c->sendAsync({{"action", "sleep"}, {"ms", "300"}}, slow.done());
        request.cancel();
        ASSERT_TRUE(slow.wait(0));
        EXPECT_FALSE(slow.reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", "mine"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->textOr("v"), "mine");
        EXPECT_EQ(slow.count(), 1);

        // The peer going away is heard as nothing.
        Heard blocked;
        request = c->sendAsync({{"action", "block"}}, blocked.done());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(blocked.count(), 0);
        peer->kill();
        ASSERT_TRUE(blocked.wait(20));
        EXPECT_FALSE(blocked.reply);
        EXPECT_EQ(blocked.count(), 1);
        c->invalidate();
    }
}

// A caller that waits for its reply on a connection the loop reads reads
// it itself while nobody else reads; what the server asks meanwhile is
// still served (the callback, the delegate), replies of other threads reach
// them, and between waits the loop reads again.
TEST_F(Net, ACallerReadsItsOwnReplyAndEverythingElseStillArrives) {
    auto peer = serve("alpha");
    auto callback = make<Answerer>("cb");
    auto delegate = make<Answerer>("sd");
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer("alpha", "*", callback, delegate, nullptr));
    auto answerer = make<Answerer>("42");
    c->setDelegate(answerer);
    std::atomic<bool> stop{false};
    std::atomic<int> otherFailures{0};
    // Another thread's requests on the same connection, all the while.
    std::thread other([&] {
        for (int i = 0; !stop; ++i) {
            std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", "o" + std::to_string(i)}});
            if (!r || r->textOr("v") != "o" + std::to_string(i)) ++otherFailures;
        }
    });
    int notifies = 0, asks = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Dictionary request{{"action", "echo"}, {"v", std::to_string(round)}};
        if (round % 3 == 1) {
            request = {{"action", "notify"}, {"text", "n" + std::to_string(round)}};
            ++notifies;
        } else if (round % 3 == 2) {
            request = {{"action", "ask"}};
            ++asks;
        }
        Heard heard;
        NetConnection::PendingRequest pending = c->sendAsync(request, heard.done());
        if (round % 10 == 9) {
            // Nobody reads for itself: the loop hands the reply over.
            ASSERT_TRUE(heard.wait(20));
        } else {
            const auto until = Clock::now() + std::chrono::seconds(20);
            for (;;) {
                const uint64_t mark = pending.mark();
                if (heard.count() > 0) break;
                if (!pending.readWhileWaiting(mark, until) && !heard.wait(0.05)) {
                    ASSERT_LT(Clock::now(), until);
                }
            }
        }
        pending.cancel();
        ASSERT_EQ(heard.count(), 1);
        ASSERT_TRUE(heard.reply);
        const char* key = round % 3 == 0 ? "v" : round % 3 == 1 ? "result" : "answer";
        const std::string expected = round % 3 == 0 ? std::to_string(round) : round % 3 == 1 ? "succeed" : "42";
        EXPECT_EQ(heard.reply->textOr(key), expected);
    }
    stop = true;
    other.join();
    EXPECT_EQ(otherFailures, 0);
    // A reply the loop hands over between the caller's look and its read
    // is not waited for: the read answers at once that there is news.
    Heard heard;
    // The server answers after a while, so the mark comes first.
    NetConnection::PendingRequest pending = c->sendAsync({{"action", "sleep"}, {"ms", "300"}}, heard.done());
    const uint64_t mark = pending.mark();
    ASSERT_EQ(heard.count(), 0);
    ASSERT_TRUE(heard.wait(20));
    // The loop's read that delivered it ends.
    ASSERT_TRUE(eventually([&] { return pending.mark() != mark; }));
    EXPECT_TRUE(pending.readWhileWaiting(mark, Clock::now() + std::chrono::seconds(2)));
    pending.cancel();
    EXPECT_EQ(answerer->questions, asks);
    std::lock_guard lock(delegate->m);
    ASSERT_EQ(static_cast<int>(delegate->notes.size()), notifies);
    EXPECT_EQ(delegate->notes.back(), "n298");
}

// Hears the server's "told" requests at once, where they are read.
class AtOnceListener : public NetDelegate {
public:
    explicit AtOnceListener(Service service) : service_(service) {}
    Service serviceOf(const Dictionary& request) override {
        return request.textOr("action") == "told" ? service_ : Service::Later;
    }
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        std::lock_guard lock(m);
        told.push_back(std::atoi(request.textOr("n").c_str()));
        return Dictionary{};
    }
    std::vector<int> heard() {
        std::lock_guard lock(m);
        return told;
    }
    std::mutex m;
    std::vector<int> told;

private:
    Service service_;
};

TEST_F(Net, RequestsAnsweredAtOnceAreServedBeforeTheReplyThatFollowsThem) {
    auto peer = serve("alpha");
    using Service = NetDelegate::Service;
    for (auto [looped, service] : {std::pair{false, Service::AtOnce}, std::pair{true, Service::AtOnce},
                                   std::pair{true, Service::AtOnceAnswerWithNext}}) {
        SCOPED_TRACE(looped ? "read by the loop" : "plain client");
        SCOPED_TRACE(service == Service::AtOnce ? "answered at once" : "answered with the next frame");
        auto c = make<NetConnection>();
        ASSERT_TRUE(looped ? c->connectToServer("alpha", "*", make<Answerer>("cb"), nullptr, nullptr)
                           : c->connectToServer("alpha", "*"));
        auto listener = make<AtOnceListener>(service);
        c->setDelegate(listener);
        std::vector<int> expected;
        for (int round = 0; round < 20; ++round) {
            // The server sends them and its reply back to back: they arrive
            // in one read, and each must be served before the reply is heard.
            std::optional<Dictionary> r = c->sendDictionary({{"action", "tellAhead"}, {"count", "5"}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->textOr("result"), "sent");
            for (int i = 1; i <= 5; ++i) expected.push_back(i);
            ASSERT_EQ(listener->heard(), expected) << "round " << round;
        }
        // The answers the server did not wait for are dropped there; the
        // connection goes on.
        std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}, {"v", "after"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->textOr("v"), "after");
        c->invalidate();
    }
}

// A service of this process that speaks the wire by hand, registered with
// the name server, so a test sees the frames a looped client writes in the
// order they reach the socket.
class RawService {
public:
    explicit RawService(const std::string& name) {
        listener_ = net::listenTcp(0);
        EXPECT_GE(listener_, 0);
        link_ = make<NetConnection>();
        EXPECT_TRUE(link_->connectToServer("QV_nameserver", ""));
        std::optional<Dictionary> r = link_->sendDictionary({{"reconnectPort", name},
                                                             {"portHost", "localhost"},
                                                             {"portNumber", std::to_string(net::localPort(listener_))},
                                                             {"portType", "raw"}});
        EXPECT_TRUE(r && r->textOr("portNumber") != "0");
    }
    ~RawService() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
        link_->invalidate();
    }
    // Accepts the client and exchanges greetings.
    bool accept() {
        fd_ = ::accept(listener_, nullptr, nullptr);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::optional<Frame> hello = next();
        if (!hello || hello->header.kind != net::FrameKind::Hello) return false;
        return write(net::FrameKind::Hello, 0, {{"protocol", "1"}});
    }
    // The server goes away.
    void closeClient() {
        ::close(fd_);
        fd_ = -1;
    }
    bool write(net::FrameKind kind, uint32_t id, const Dictionary& body) {
        std::string payload = encode(body);
        std::string out(net::kHeaderSize, '\0');
        net::writeHeader(out.data(), {static_cast<uint32_t>(payload.size()), kind, net::Channel::Main, id});
        out += payload;
        return ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    struct Frame {
        net::FrameHeader header;
        std::optional<Dictionary> body;
    };
    // The next frame the client wrote; nothing at its end (or after 10 s).
    std::optional<Frame> next() {
        for (;;) {
            Frame f;
            switch (in_.next(net::kMaxPayload, f.header, f.body)) {
            case net::ReceiveBuffer::Parse::Frame: return f;
            case net::ReceiveBuffer::Parse::Broken: return std::nullopt;
            case net::ReceiveBuffer::Parse::More: break;
            }
            if (!in_.makeRoom()) return std::nullopt;
            ssize_t n = ::recv(fd_, in_.space(), in_.spaceLeft(), 0);
            if (n <= 0) return std::nullopt;
            in_.added(static_cast<size_t>(n));
        }
    }

private:
    int listener_ = -1;
    int fd_ = -1;
    Ref<NetConnection> link_;
    net::ReceiveBuffer in_;
};

TEST_F(Net, AnAnswerThatGoesWithTheNextFrameIsWrittenBeforeItOrAtTheClose) {
    // The client answers the "told" requests with its next frame: the
    // answer must still reach the socket before that frame, and before the
    // end when no frame follows.
    RawService raw("raw");
    auto c = make<NetConnection>();
    auto listener = make<AtOnceListener>(NetDelegate::Service::AtOnceAnswerWithNext);
    c->setDelegate(listener);
    std::vector<std::string> seen; // the client's frames: "reply <id>", "request <action>", "end"
    std::thread server([&] {
        if (!raw.accept()) return;
        std::optional<RawService::Frame> f = raw.next();
        if (!f || f->header.kind != net::FrameKind::Request) return;
        // Two requests the client answers with its next frame, then the
        // reply to its own request.
        raw.write(net::FrameKind::Request, 7, {{"action", "told"}, {"n", "1"}});
        raw.write(net::FrameKind::Request, 8, {{"action", "told"}, {"n", "2"}});
        raw.write(net::FrameKind::Reply, f->header.id, {{"result", "first"}});
        for (;;) {
            f = raw.next();
            if (!f) {
                seen.push_back("end");
                return;
            }
            if (f->header.kind == net::FrameKind::Reply) {
                seen.push_back("reply " + std::to_string(f->header.id));
                continue;
            }
            const std::string action = f->body ? f->body->textOr("action") : "";
            seen.push_back("request " + action);
            if (action == "second") {
                raw.write(net::FrameKind::Request, 9, {{"action", "told"}, {"n", "3"}});
                raw.write(net::FrameKind::Reply, f->header.id, {{"result", "second"}});
            }
        }
    });
    ASSERT_TRUE(c->connectToServer("raw", "*", make<Answerer>("cb"), nullptr, nullptr));
    std::optional<Dictionary> r = c->sendDictionary({{"action", "first"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "first");
    EXPECT_EQ(listener->heard(), (std::vector<int>{1, 2}));
    r = c->sendDictionary({{"action", "second"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "second");
    EXPECT_EQ(listener->heard(), (std::vector<int>{1, 2, 3}));
    // Nothing follows the last answer but the close.
    c->invalidate();
    server.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"reply 7", "reply 8", "request second", "reply 9", "end"}));
}

TEST_F(Net, AClientThatReadsItsOwnRepliesStillHearsItsServerWhileIdle) {
    // Each round the caller reads its reply itself; then, with nobody
    // waiting on the client, the server asks something (answered by the
    // loop, at once) and finally sends a request far larger than the
    // socket takes at once, so the loop finishes writing the answer. In
    // the end the server goes away and the callback hears it.
    RawService raw("raw");
    auto c = make<NetConnection>();
    auto listener = make<AtOnceListener>(NetDelegate::Service::AtOnce);
    c->setDelegate(listener);
    auto callback = make<Answerer>("cb");
    constexpr int kRounds = 20;
    std::atomic<int> answered{0};
    std::string big(8u << 20, 'b');
    std::atomic<bool> bigEchoed{false};
    std::thread server([&] {
        if (!raw.accept()) return;
        for (int round = 1; round <= kRounds; ++round) {
            std::optional<RawService::Frame> f = raw.next();
            if (!f || f->header.kind != net::FrameKind::Request) return;
            raw.write(net::FrameKind::Reply, f->header.id, {{"round", std::to_string(round)}});
            raw.write(net::FrameKind::Request, 100 + round, {{"action", "told"}, {"n", std::to_string(round)}});
            f = raw.next();
            if (!f || f->header.kind != net::FrameKind::Reply || f->header.id != static_cast<uint32_t>(100 + round))
                return;
            ++answered;
        }
        // A large request, read only after a while: the client's socket
        // takes part of it, the rest is the loop's to write.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::optional<RawService::Frame> f = raw.next();
        if (!f || !f->body) return;
        const std::string* data = f->body->data("data");
        bigEchoed = data && *data == big;
        raw.write(net::FrameKind::Reply, f->header.id, {{"result", "big"}});
        raw.closeClient();
    });
    ASSERT_TRUE(c->connectToServer("raw", "*", callback, nullptr, nullptr));
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::optional<Dictionary> r = c->sendDictionary({{"action", "next"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->textOr("round"), std::to_string(round));
        ASSERT_TRUE(eventually([&] { return answered == round; }, 10));
    }
    std::optional<Dictionary> r = c->sendData(big.data(), big.size(), "big");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "big");
    server.join();
    EXPECT_EQ(answered, kRounds);
    EXPECT_TRUE(bigEchoed);
    EXPECT_TRUE(eventually([&] { return callback->ends == 1; }, 10));
}

TEST_F(Net, APerCallTimeOutBoundsThatCallAlone) {
    // A console's port and a replication peer share one callback connection:
    // the short wait of one send must not become the connection's limit.
    auto peer = serve("alpha");
    auto c = client("alpha");
    c->setRequestTimeout(20);
    auto start = Clock::now();
    EXPECT_FALSE(c->sendData("", 0, "block", 0.3));
    EXPECT_LT(secondsSince(start), 5);
    EXPECT_EQ(c->requestTimeout(), 20);
    ASSERT_TRUE(c->sendDictionary({{"action", "release"}}));
    std::optional<Dictionary> r = c->sendDictionary({{"action", "sleep"}, {"ms", "500"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "slept");
}

TEST_F(Net, ContextObjectLivesWithItsConnection) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    EXPECT_EQ(c->sendDictionary({{"action", "getContext"}})->textOr("context"), "");
    ASSERT_TRUE(c->sendDictionary({{"action", "setContext"}, {"id", "one"}}));
    ASSERT_TRUE(c->sendDictionary({{"action", "setContext"}, {"id", "two"}}));
    EXPECT_TRUE(peer->waitForOutput("released one"));
    EXPECT_EQ(c->sendDictionary({{"action", "getContext"}})->textOr("context"), "two");
    c->invalidate();
    // endCommunication sees the context, then it is released, once.
    ASSERT_TRUE(peer->waitForOutput("released two"));
    std::string out = peer->output();
    EXPECT_LT(out.find("end two"), out.find("released two"));
    EXPECT_EQ(out.find("end two"), out.rfind("end two"));
}

TEST_F(Net, CleanupFollowsEveryRequest) {
    auto peer = serve("alpha");
    auto c = client("alpha");
    int before = std::stoi(c->sendDictionary({{"action", "cleanups"}})->textOr("count"));
    c->sendDictionary({{"action", "echo"}});
    c->sendDictionary({{"action", "nil"}});
    EXPECT_EQ(std::stoi(c->sendDictionary({{"action", "cleanups"}})->textOr("count")), before + 3);
}

// A server that closes a connection itself: the client's callback hears it,
// unless it asks to be connected again, at once or before its next request.
TEST_F(Net, ServerClosingAConnection) {
    auto peer = serve("alpha");
    struct Case {
        bool atOnce, later;
        int starts, ends;
    } cases[] = {{false, false, 1, 1}, {true, false, 2, 0}, {false, true, 2, 0}};
    for (const Case& k : cases) {
        auto callback = make<Answerer>("cb", k.atOnce, k.later);
        auto c = make<NetConnection>();
        ASSERT_TRUE(c->connectToServer("alpha", "*", callback, nullptr, nullptr));
        EXPECT_FALSE(c->sendDictionary({{"action", "drop"}}));
        if (k.atOnce) {
            EXPECT_TRUE(eventually([&] { return callback->starts == 2; }));
        } else if (!k.later) {
            EXPECT_TRUE(eventually([&] { return callback->ends == 1; }));
        }
        std::optional<Dictionary> r = c->sendDictionary({{"action", "echo"}});
        EXPECT_EQ(r.has_value(), k.atOnce || k.later);
        EXPECT_EQ(callback->starts, k.starts);
        EXPECT_EQ(callback->ends, k.ends);
        c->invalidate();
    }
    // The served side heard each dropped connection end once.
    EXPECT_TRUE(eventually([&] {
        std::string out = peer->output();
        size_t n = 0;
        for (size_t at = out.find("end -"); at != std::string::npos; at = out.find("end -", at + 1)) ++n;
        return n >= 5; // three dropped, two reconnected and then closed
    }));
}

// A port that answers garbage, or a peer that sends it: that connection
// closes and nothing else is harmed.
TEST_F(Net, GarbageClosesOnlyItsConnection) {
    int port = freePort();
    Program peer(programPath("qv_netpeer"), {"port", std::to_string(port)}, install.root.file("port.out"));
    ASSERT_TRUE(peer.waitForOutput("listening"));
    auto good = make<NetConnection>();
    ASSERT_TRUE(good->connectToPort(port, ""));

    std::mt19937 rng(99);
    auto garbage = [&](int round) {
        std::string bytes;
        unsigned char header[12] = {8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}; // a greeting of 8 bytes
        switch (round % 4) {
        case 0: // noise
            for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(rng()));
            break;
        case 1: // a greeting whose payload is no dictionary
            bytes.assign(reinterpret_cast<char*>(header), 12);
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(rng()));
            break;
        case 2: // a frame over the size cap
            header[3] = 0x7f;
            bytes.assign(reinterpret_cast<char*>(header), 12);
            break;
        default: // a request before any greeting
            header[4] = 1;
            bytes.assign(reinterpret_cast<char*>(header), 12);
            bytes += std::string("\x81\xa1" "a\xa1" "b", 5);
            bytes.resize(20, '\0');
            break;
        }
        return bytes;
    };
    for (int round = 0; round < 40; ++round) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        std::string bytes = garbage(round);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        EXPECT_EQ(n, 0) << "the server closes a connection that speaks garbage (round " << round << ")";
        ::close(fd);
    }
    EXPECT_TRUE(peer.running());
    std::optional<Dictionary> r = good->sendDictionary({{"action", "echo"}, {"v", "still"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("v"), "still");
}

TEST_F(Net, ConnectFailsWithinItsTimeOut) {
    auto c = make<NetConnection>();
    EXPECT_FALSE(c->connectToPort(freePort(), "")) << "nobody listens";
    // A listener that never greets.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    c->setConnectTimeout(0.5);
    auto start = Clock::now();
    EXPECT_FALSE(c->connectToPort(ntohs(at.sin_port), "127.0.0.1"));
    EXPECT_LT(secondsSince(start), 10);
    ::close(fd);
}

TEST_F(Net, FixedPortsAreReachedDirectly) {
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer("QV_nameserver", "127.0.0.1"));
    std::optional<Dictionary> r = c->sendDictionary({{"findPort", "QV_nameserver"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("portNumber"), std::to_string(install.nameserverPort));
    auto starter = make<NetConnection>();
    EXPECT_FALSE(starter->connectToServer("qvstarter", "127.0.0.1")) << "no launcher runs";
}

TEST(NetWithoutNameServer, NoNameServerMeansNoServiceAndNoRegistration) {
    Installation install;
    EXPECT_EQ(NetConnection::nameserver(), nullptr);
    auto c = make<NetConnection>();
    EXPECT_FALSE(c->connectToServer("alpha", "*"));
    EXPECT_FALSE(NetConnection::runServerThreadForName("alpha", make<NetDelegate>()));
    bool fileFound = true;
    EXPECT_FALSE(NetConnection::hostFileSearchForNameServer(c.get(), &fileFound));
    EXPECT_FALSE(fileFound);
}

namespace {

// Children of this process, found through /proc.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) out.push_back(pid);
    }
    if (d) ::closedir(d);
    return out;
}

} // namespace

TEST(NetWithoutNameServer, StartNameServerStartsTheInstallationsProgram) {
    Installation install;
    ASSERT_EQ(::mkdir(install.root.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(programPath("nameserver").c_str(), install.root.file("bin/nameserver").c_str()), 0);
    NameserverDelegate::startNameServer();
    EXPECT_TRUE(eventually([] { return NetConnection::nameserver() != nullptr; }, 30));
    // connectQvstarterHost announces this host.
    NameserverDelegate::connectQvstarterHost();
    std::optional<Dictionary> r = NetConnection::nameserver()->sendDictionary({{"action", "hostList"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), QV_hostName() + "@" + NetConnection::ipAddressForHost(QV_hostName()));
    for (pid_t pid : children()) ::kill(pid, SIGKILL);
}

TEST(NetSettings, FlagsAndPaths) {
    Installation install;
    EXPECT_EQ(std::string(NetConnection::nameserverHostFilePath()), install.root.file("nameserverHosts"));
    EXPECT_EQ(std::string(NetConnection::nameserverHostFilePath2()), install.root.file("etc/nameserverHosts"));
    EXPECT_EQ(NetConnection::ipAddressForHost("127.0.0.7"), "127.0.0.7");
    EXPECT_EQ(NetConnection::ipAddressForHost("localhost"), "127.0.0.1");
    EXPECT_TRUE(NetConnection::usesQvstarter());
    NetConnection::doNotUseQvstarter();
    EXPECT_FALSE(NetConnection::usesQvstarter());
}
