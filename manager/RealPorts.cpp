/*
 * Ties the application's port interfaces to the network: launcher calls are forwarded to a
 * QvstarterComm, while server and name server calls become action dictionaries sent over a
 * NetConnection. The factory methods near the end hand these links out, and the two openers answer
 * null when no connection comes about. On a server link connect comes first, then isReady, which
 * also registers the client; messages from the server travel the other way, through EntryCallback
 * into ServerEvents.
 */
#include "manager/RealPorts.h"

#include "core/Message.h"
#include "core/Process.h"
#include "launcher/QvstarterComm.h"
#include "net/NetConnection.h"
#include "net/NetDelegate.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace qv {

namespace {

// Each override passes its arguments on in the same order and returns the answer unchanged. The
// methods use comm_ without a test, relying on QvstarterOpener::open, which builds a link only
// from a non-null comm.
class QvstarterLink : public LauncherLink {
public:
    explicit QvstarterLink(Ref<QvstarterComm> comm) : comm_(std::move(comm)) {}
    bool startDatabase(const std::string& n, const std::string& p, const std::string& c,
                       const std::string& h) override {
        return comm_->startDatabase(n, p, c, h);
    }
    bool duplicateDatabase(const std::string& n, const std::string& m, const std::string& p) override {
        return comm_->duplicateDatabase(n, m, p);
    }
    bool renameDatabase(const std::string& n, const std::string& m, const std::string& p) override {
        return comm_->renameDatabase(n, m, p);
    }
    bool moveDatabase(const std::string& n, const std::string& sp, const std::string& h,
                      const std::string& dp) override {
        return comm_->moveDatabase(n, sp, h, dp);
    }
    bool deleteDatabase(const std::string& n, const std::string& p) override { return comm_->deleteDatabase(n, p); }
    std::optional<std::string> newDatabase(const std::string& n, const std::string& p) override {
        return comm_->newDatabase(n, p);
    }
    std::optional<std::vector<DatabaseEntry>> databaseListForHost() override { return comm_->databaseListForHost(); }
    std::optional<std::vector<std::string>> autostartArray() override { return comm_->autostartArray(); }
    bool checkPassword(const std::string& p) override { return comm_->checkPassword(p); }
    bool setPasswordTo(const std::string& n, const std::string& o) override { return comm_->setPasswordTo(n, o); }
    bool setAutoStart(bool f, const std::string& n, const std::string& p) override {
        return comm_->setAutoStart(f, n, p);
    }

private:
    Ref<QvstarterComm> comm_;
};

// The callback object of an entry's server connection: the server's message
// batches and the end of the connection.
class EntryCallback : public NetDelegate {
public:
    explicit EntryCallback(ServerEvents* events) : events_(events) {}
    // Only the action "notification" carries messages; other requests get an empty dictionary
    // back. A notification is answered with "succeed" even when it holds no batch, and its
    // messages have been handed to events_ before that answer is returned.
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        if (request.textOr("action") == "notification") {
            const std::string* data = request.data("data");
            // The batch may arrive as a data value or as a text value; the data value is
            // preferred.
            if (!data) data = request.text("data");
            if (data) {
                Message batch(data->c_str());
                std::string text;
                while (batch.nextString(text)) events_->serverMessage(text);
            }
            return Dictionary{{"result", "succeed"}};
        }
        return Dictionary{};
    }
    void endCommunication(NetConnection*) override { events_->serverClosed(); }

private:
    // Not owned: the object must outlive the connection that holds this callback, since both
    // methods use the pointer without a test.
    ServerEvents* events_;
};

// Used by the entry's thread (connect, isReady, terminate) while the main
// thread may close it (invalidate): the connection pointer is guarded, the
// blocking calls run on a copy outside the lock.
class NetServerLink : public ServerLink {
public:
    ~NetServerLink() override { invalidate(); }
    // The earlier connection, if there is one, is invalidated first. The new one is stored before
    // connecting starts, so that an invalidate from the other thread can reach it while
    // connectToServer is still running.
    bool connect(const std::string& database, const std::string& address, ServerEvents* events) override {
        invalidate();
        Ref<NetConnection> c = make<NetConnection>();
        {
            std::lock_guard guard(lock_);
            connection_ = c;
            database_ = database;
        }
        return c->connectToServer(database, address, make<EntryCallback>(events), nullptr, nullptr);
    }
    // Answers nothing without a connection or without a reply to the first request, and then no
    // registration is sent. Once the server has replied, whatever the result says, the client
    // registers and asks for the notification port; the answers to those two requests are ignored,
    // and the caller gets the result of the first.
    std::optional<std::string> isReady(double seconds, const std::string& login,
                                       const std::string& password) override {
        Ref<NetConnection> c;
        std::string database;
        {
            std::lock_guard guard(lock_);
            c = connection_;
            database = database_;
        }
        if (!c) return std::nullopt;
        c->setRequestTimeout(seconds);
        std::optional<Dictionary> reply = c->sendDictionary({{"action", "isReady"}});
        if (!reply) return std::nullopt;
        // getenv gives null when USER is not set, and a string must not be built from null, so an
        // empty text takes its place.
        const char* user = std::getenv("USER");
        c->sendDictionary({{"action", "call_register"},
                           {"dblogin", login},
                           {"dbpassword", password},
                           {"userlogin", user ? user : ""},
                           {"hostName", QV_hostName()},
                           {"databaseName", database},
                           {"processId", std::to_string(::getpid())}});
        c->sendDictionary({{"action", "call_notificationPort"}});
        return reply->textOr("result");
    }
    void terminate() override {
        if (Ref<NetConnection> c = current()) c->sendDictionary({{"action", "call_terminate"}});
    }
    // The pointer stays in connection_, so later calls still go to the invalidated connection
    // until connect stores a new one.
    void invalidate() override {
        if (Ref<NetConnection> c = current()) c->invalidate();
    }

private:
    // The returned reference keeps the connection alive after the lock is released, even when
    // connect replaces the member in the meantime.
    Ref<NetConnection> current() {
        std::lock_guard guard(lock_);
        return connection_;
    }
    std::mutex lock_;  // connection_, database_
    Ref<NetConnection> connection_;
    std::string database_;
};

class NetNameServerLink : public NameServerLink {
public:
    explicit NetNameServerLink(Ref<NetConnection> c) : connection_(std::move(c)) {}
    std::optional<std::string> hostList() override { return result("hostList"); }
    std::optional<std::string> didPortsChange() override { return result("didPortsChange"); }
    std::string peerAddress() override { return connection_->connectionHost(); }

private:
    // A missing reply and a reply without a "result" text both come out as nothing, whereas an
    // empty result text is passed on as an empty string.
    std::optional<std::string> result(const char* action) {
        std::optional<Dictionary> reply = connection_->sendDictionary({{"action", action}});
        if (!reply) return std::nullopt;
        const std::string* r = reply->text("result");
        if (!r) return std::nullopt;
        return *r;
    }
    Ref<NetConnection> connection_;
};

} // namespace

std::unique_ptr<LauncherLink> QvstarterOpener::open(const std::string& address) {
    Ref<QvstarterComm> comm = QvstarterComm::initForHost(address);
    if (!comm) return nullptr;
    return std::make_unique<QvstarterLink>(std::move(comm));
}

std::unique_ptr<ServerLink> NetServerLinks::make() { return std::make_unique<NetServerLink>(); }

std::unique_ptr<NameServerLink> NetNameServers::open(const std::string& host) {
    Ref<NetConnection> c = make<NetConnection>();
    if (!c->connectToServer("QV_nameserver", host)) return nullptr;
    // Sent once, before the link is handed out; the reply is ignored, so it does not decide
    // whether the caller gets a link.
    c->sendDictionary({{"action", "watchPortChanges"}});
    return std::make_unique<NetNameServerLink>(std::move(c));
}

// Seconds since the steady clock's own starting point, which is no calendar date, so only
// differences between two values mean anything. The clock never runs backwards, so setting the
// system time does not disturb such differences.
double SteadyClock::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A process ID text of "812" gives "812_CONSOLE".
std::string consoleCallBackName() { return std::string(QV_processID()) + "_CONSOLE"; }

std::string ownHostAddress() { return NetConnection::ipAddressForHost(QV_hostName()); }

} // namespace qv
