// Named services: registration with the name server and its renewal, the
// process's name-server connection, the host file.
//
// Each registered service keeps a connection of its own to the name server:
// the name server ties a registration to the connection that made it and
// drops it when that connection ends. When the name server goes away, the
// renewer thread connects again once a second and enters the service anew
// ("reconnectPort") with the port it still serves.
#include "core/Environment.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "net/HostFile.h"
#include "net/NetConnection.h"
#include "net/Socket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

constexpr const char* kPortType = "tcp";
constexpr size_t kHostLineMax = 255;

std::atomic<bool> launcherProcess{false};

// ---------------------------------------------------------------- registrations

struct Registration : QVObject {
    std::string name;
    std::string host;
    std::string address;
    int port = 0;
    std::atomic<bool> active{false};
    Ref<NetConnection> link; // touched by the registering thread, then only by the renewer

    Dictionary reconnectRequest() const {
        Dictionary d{{"reconnectPort", name},
                     {"portHost", host},
                     {"portNumber", std::to_string(port)},
                     {"portType", kPortType}};
        if (!address.empty()) d["portHostAddress"] = address;
        return d;
    }
};

class Renewer {
public:
    static Renewer& shared() {
        static Renewer* renewer = new Renewer();
        return *renewer;
    }

    void lose(Registration* r) {
        std::lock_guard lock(m_);
        lost_.push_back(Ref<Registration>::retaining(r));
        if (!running_) {
            running_ = true;
            std::thread([this] { loop(); }).detach();
        }
        wake_.notify_one();
    }

private:
    void loop();
    bool renew(Registration& r);

    std::mutex m_;
    std::condition_variable wake_;
    std::vector<Ref<Registration>> lost_;
    bool running_ = false;
};

// The callback of a registration's name-server connection: hears when the
// name server goes away.
class RegistrationWatch : public NetDelegate {
public:
    explicit RegistrationWatch(Ref<Registration> r) : registration_(std::move(r)) {}
    void endCommunication(NetConnection*) override {
        if (registration_->active) Renewer::shared().lose(registration_.get());
    }

private:
    Ref<Registration> registration_;
};

Ref<NetConnection> linkFor(const Ref<Registration>& r) {
    auto link = make<NetConnection>();
    if (!link->connectToServer("QV_nameserver", "*", make<RegistrationWatch>(r), nullptr, nullptr)) return nullptr;
    return link;
}

void Renewer::loop() {
    std::unique_lock lock(m_);
    for (;;) {
        wake_.wait(lock, [this] { return !lost_.empty(); });
        std::vector<Ref<Registration>> now = std::move(lost_);
        lost_.clear();
        lock.unlock();
        std::vector<Ref<Registration>> again;
        for (Ref<Registration>& r : now) {
            if (!renew(*r)) again.push_back(r);
        }
        lock.lock();
        for (Ref<Registration>& r : again) lost_.push_back(r);
        if (!lost_.empty()) wake_.wait_for(lock, std::chrono::seconds(1));
    }
}

// YES when the registration needs no more work: renewed, or given up.
bool Renewer::renew(Registration& r) {
    Ref<NetConnection> link = linkFor(Ref<Registration>::retaining(&r));
    if (!link) return false;
    std::optional<Dictionary> reply = link->sendDictionary(r.reconnectRequest());
    if (!reply) {
        link->invalidate();
        return false;
    }
    if (reply->textOr("portNumber") == "0") {
        std::fprintf(stderr, "service \"%s\" cannot be registered again: another server holds the name\n",
                     r.name.c_str());
        r.active = false;
        link->invalidate();
        return true;
    }
    r.link = link;
    return true;
}

std::mutex registrationsMutex;
std::vector<Ref<Registration>>* registrations = new std::vector<Ref<Registration>>();

} // namespace

namespace net {

std::vector<std::string> nameserverHosts(bool* found) {
    FILE* f = QV_fopen(NetConnection::nameserverHostFilePath(), "r");
    if (!f) f = QV_fopen(NetConnection::nameserverHostFilePath2(), "r");
    *found = f != nullptr;
    std::string all;
    char chunk[4096];
    while (size_t n = f ? QV_read(f, chunk, sizeof chunk) : 0) all.append(chunk, n);
    QV_fclose(f);
    std::vector<std::string> lines;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('\r'));
        if (line.size() > kHostLineMax) line.resize(kHostLineMax);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

} // namespace net

bool NetConnection::runServerThreadForName(const std::string& name, Ref<NetDelegate> delegate) {
    auto r = make<Registration>();
    r->name = name;
    r->host = QV_hostName();
    r->address = ipAddressForHost(r->host);
    Ref<NetConnection> link = linkFor(r);
    if (!link) {
        std::fprintf(stderr, "no name server answers: service \"%s\" cannot be registered\n", name.c_str());
        return false;
    }
    // Every failure from here closes the link, which ends whatever the name
    // server had noted for it.
    Dictionary newPort{{"newPort", name}, {"portName", name}, {"portHost", r->host}, {"portType", kPortType}};
    if (!r->address.empty()) newPort["portHostAddress"] = r->address;
    std::optional<Dictionary> reply = link->sendDictionary(newPort);
    int port = reply ? net::portNumber(reply->textOr("portNumber")) : 0;
    if (port == 0) { // "0": a running server holds the name
        link->invalidate();
        return false;
    }
    int fd = net::listenTcp(port);
    if (fd >= 0) {
        r->port = port;
        reply = link->sendDictionary({{"acceptPort", name}});
    } else if (name != "qvstarter") {
        // The number handed out is taken by some other program of this host:
        // serve on a free port and enter that one instead.
        fd = net::listenTcp(0);
        r->port = fd >= 0 ? net::localPort(fd) : 0;
        reply = r->port ? link->sendDictionary(r->reconnectRequest()) : std::nullopt;
    } else {
        reply.reset(); // the launcher's port is fixed, and somebody serves it
    }
    if (!reply || reply->textOr("portNumber") == "0") {
        if (fd >= 0) ::close(fd);
        link->invalidate();
        return false;
    }
    r->link = link;
    r->active = true;
    {
        std::lock_guard lock(registrationsMutex);
        registrations->push_back(r);
    }
    // The delegate's cap. The launcher's is the wire's own: a database moved
    // to it arrives as one frame ("receiveNewDatabase" with the archive).
    uint32_t limit = delegate ? delegate->frameLimit() : net::kMaxPayload;
    std::thread([fd, delegate, limit] { serveSocket(fd, delegate, limit); }).detach();
    return true;
}

bool NetConnection::hostFileSearchForNameServer(NetConnection* connection, bool* fileFound) {
    bool found = false;
    std::vector<std::string> hosts = net::nameserverHosts(&found);
    if (fileFound) *fileFound = found;
    if (!connection) return false;
    for (const std::string& host : hosts) {
        if (connection->connectToPort(env::nameserverPort(), host)) {
            connection->setRequestTimeout(env::nameserverTimeout());
            return true;
        }
    }
    return false;
}

const char* NetConnection::nameserverHostFilePath() {
    // Never destroyed: the registration renewer may read it while the
    // process exits.
    static const std::string* path = new std::string(std::string(QV_databasePath()) + "/nameserverHosts");
    return path->c_str();
}

const char* NetConnection::nameserverHostFilePath2() {
    static const std::string* path = new std::string(std::string(QV_databasePath()) + "/etc/nameserverHosts");
    return path->c_str();
}

Ref<NetConnection> NetConnection::nameserver() {
    static std::mutex m;
    static Ref<NetConnection>* current = new Ref<NetConnection>();
    std::lock_guard lock(m);
    if (!*current || !(*current)->isConnected()) {
        auto c = make<NetConnection>();
        *current = c->connectToServer("QV_nameserver", "*") ? c : nullptr;
    }
    return *current;
}

std::string NetConnection::ipAddressForHost(const std::string& host) { return net::resolveAddress(host); }

void NetConnection::doNotUseQvstarter() { launcherProcess = true; }

bool NetConnection::usesQvstarter() { return !launcherProcess; }

} // namespace qv
