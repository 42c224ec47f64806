// A test server for the network tests: serves a registered name or a fixed
// port with a delegate whose actions exercise the framework.
//
//   qv_netpeer serve NAME   registers NAME; prints "registered" or "refused"
//   qv_netpeer port PORT    serves PORT without the name server
#include "net/NetConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qv;

namespace {

// Flushes after the line because a program reading this output through a pipe would otherwise
// wait: stdout is block-buffered there, and in serve mode the process never exits to empty the
// buffer.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Makes the end of a context object visible from outside: the destructor prints "released ID", so
// the output shows when the last reference to it went.
class Tracked : public QVObject {
public:
    explicit Tracked(std::string id) : id(std::move(id)) {}
    ~Tracked() override { say("released " + id); }
    std::string id;
};

// One Peer object serves all connections, so the counters and released_ are shared by them: a
// "release" arriving on one connection frees a "block" that came in on another.
class Peer : public NetDelegate {
public:
    void startCommunication(NetConnection* c) override {
        say(std::string("start") + (c->callbackConnection() ? " with callback" : ""));
    }
    void endCommunication(NetConnection* c) override {
        // The local reference keeps the object alive until the line is printed, so "end ID" comes
        // before "released ID". Without a context, or with one of another type, the cast gives
        // null and "-" is printed.
        Ref<QVObject> context = c->contextObject();
        auto* t = dynamic_cast<Tracked*>(context.get());
        say("end " + (t ? t->id : std::string("-")));
    }

    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override {
        const std::string action = request.textOr("action");
        if (action == "echo") return request;
        if (action == "nil") return std::nullopt;
        if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(request.textOr("ms").c_str())));
            return Dictionary{{"result", "slept"}, {"ms", request.textOr("ms")}};
        }
        if (action == "block") {
            std::unique_lock lock(m_);
            // The wait gives up m_ while it sleeps, which lets a "release" on another thread take
            // the lock. The predicate also covers a release that came first. The 60 seconds keep a
            // forgotten release from hanging the process.
            bool released = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            return Dictionary{{"result", released ? "released" : "timeout"}};
        }
        if (action == "release") {
            std::lock_guard lock(m_);
            // Never set back to false: after one release, later "block" requests and "inOrder"
            // requests with "block" return at once.
            released_ = true;
            cv_.notify_all();
            return Dictionary{{"result", "ok"}};
        }
        if (action == "ask" || action == "askCallback") {
            // "ask" puts the question to the connection the request came on, "askCallback" to the
            // sender's callback connection, which may be missing. Either way the question is asked
            // and answered while the sender still waits for this reply.
            Ref<NetConnection> to = action == "ask" ? Ref<NetConnection>::retaining(sender)
                                                    : sender->callbackConnection();
            if (!to) return Dictionary{{"result", "nocallback"}};
            std::optional<Dictionary> answer = to->sendDictionary({{"action", "question"}});
            if (!answer) return Dictionary{{"result", "noanswer"}};
            return Dictionary{{"result", "answered"}, {"answer", answer->textOr("answer")}};
        }
        if (action == "tellAhead") {
            // Requests the sender answers, not waited for, then the reply.
            const int count = std::atoi(request.textOr("count").c_str());
            // A count of 3 sends n = 1, 2, 3 before the reply "sent" is returned. Text that is not
            // a number counts as 0 and sends nothing.
            for (int i = 1; i <= count; ++i) sender->sendAhead({{"action", "told"}, {"n", std::to_string(i)}});
            return Dictionary{{"result", "sent"}};
        }
        if (action == "notify") {
            Ref<NetConnection> back = sender->callbackConnection();
            const std::string text = request.textOr("text");
            // Passes the size along with the pointer, so a zero byte inside the text does not end
            // it. A missing callback and a missing answer both end as "none".
            std::optional<Dictionary> r = back ? back->sendData(text.data(), text.size(), "notification") : std::nullopt;
            return Dictionary{{"result", r ? r->textOr("result") : "none"}};
        }
        if (action == "setContext") {
            sender->setContextObject(make<Tracked>(request.textOr("id")));
            return Dictionary{{"result", "ok"}};
        }
        if (action == "getContext") {
            Ref<QVObject> context = sender->contextObject();
            auto* t = dynamic_cast<Tracked*>(context.get());
            return Dictionary{{"context", t ? t->id : ""}};
        }
        if (action == "peer") return Dictionary{{"host", sender->connectionHost()}};
        if (action == "cleanups") return Dictionary{{"count", std::to_string(cleanups_.load())}};
        if (action == "drop") {
            sender->invalidate();
            return std::nullopt;
        }
        if (action == "inOrder") {
            // Served in order: says where it came among them and whether
            // another one was being served meanwhile.
            const bool overlapped = inOrderRunning_.fetch_add(1) != 0;
            std::string answer;
            if (request.has("ask")) {
                // Waits for the sender's answer to a question of its own.
                std::optional<Dictionary> a = sender->sendDictionary({{"action", "question"}});
                answer = a ? a->textOr("answer") : "none";
            }
            if (request.has("block")) {
                std::unique_lock lock(m_);
                // The outcome of the wait is not reported: after a timeout the request goes on as
                // if it had been released.
                cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            } else {
                // Gives another thread the chance to enter here, so that requests wrongly served
                // side by side are more likely to show up as overlapped.
                std::this_thread::yield();
            }
            // Counted from 0 and taken after the waiting above, so it tells the order in which
            // requests got through, not the order in which they came in.
            const int position = inOrderServed_++;
            // fetch_sub returns the count before leaving: 1 when alone. This second look is needed
            // for the earlier of two requests: it entered at 0 and saw nobody, but if the other
            // came in meanwhile it reads 2 here.
            const bool overlappedAtEnd = inOrderRunning_.fetch_sub(1) != 1;
            return Dictionary{{"v", request.textOr("v")},
                              {"position", std::to_string(position)},
                              {"overlapped", overlapped || overlappedAtEnd ? "yes" : "no"},
                              {"answer", answer}};
        }
        return Dictionary{{"error", "unknown action"}};
    }

    // False for "release" in particular, which a blocked "inOrder" request depends on and which
    // therefore must not queue behind it.
    bool servesInOrder(const Dictionary& request) override { return request.textOr("action") == "inOrder"; }

    void cleanupAfterMessage() override { ++cleanups_; }

private:
    std::atomic<int> cleanups_{0};
    std::atomic<int> inOrderRunning_{0};
    std::atomic<int> inOrderServed_{0};
    // Guards released_; cv_ is notified under it. The counters above are atomic and need no lock.
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_netpeer serve NAME | port PORT\n");
        return 2;
    }
    auto peer = make<Peer>();
    const std::string mode = argv[1];
    if (mode == "serve") {
        // A refused name is an outcome to be read from the output, so the exit code stays 0; 1 and
        // 2 are kept for a missing socket and wrong usage.
        if (!NetConnection::runServerThreadForName(argv[2], peer)) {
            say("refused");
            return 0;
        }
        say("registered");
        // pause returns whenever a signal handler has run, hence the loop. The serving goes on in
        // a thread of its own, and leaving main would end it.
        for (;;) ::pause();
    }
    int socket = NetConnection::createServerSocketForPort(std::atoi(argv[2]));
    if (socket < 0) {
        say("no socket");
        return 1;
    }
    // Printed before the serving call, since that one holds this thread. The socket already exists
    // at this point.
    say("listening");
    NetConnection::runServerForSocket(socket, peer);
}
