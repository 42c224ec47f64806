/*
 * Keeps the registry of named ports and answers requests about it that arrive as dictionaries on
 * connections. deliverCommunication takes serverLock_ and passes the request to deliverLocked,
 * which picks the handler by the keys it finds. A connection's context object is its
 * PortDescriptor; map_ holds the published ones by key, liveDescriptors_ those of open
 * connections. A port enters map_ by newPort followed by acceptPort, or in one step by
 * reconnectPort, and endCommunication takes it out. Before serving, runConnection looks for
 * another name server and ends the process on finding one.
 */
#include "nameserver/regentController.h"

#include "core/Environment.h"
#include "core/Process.h"
#include "nameserver/LockConnection.h"
#include "net/HostFile.h"
#include "net/Socket.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

regentController* theController = nullptr;

// Process-wide, used only under serverLock.
Ref<UDPSender>* udpSender = new Ref<UDPSender>();
int firstPort = 0; // the first number handed out: the name server's own port + 1
int maxport = 0;   // the next number handed out

// How long a "findPort" may wait for a host name to resolve (outside the
// registry lock); a name that does not resolve by then is not found.
constexpr double kResolveSeconds = 2;
// A host name longer than any DNS name is nobody's.
constexpr size_t kHostNameMax = 255;

std::atomic<regentController::Resolver> resolver{&net::resolveAddressWithin};

bool isAddressText(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Prints one refusal line and ends the process at once, whatever its other
// threads are doing.
[[noreturn]] void refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    ::_exit(0);
}

} // namespace

regentController::regentController() {
    theController = this;
    // Numbers are handed out from just above the name server's own port: 20222 gives 20223 as the
    // first. At 65535 there is nothing above, so they start at 1024.
    firstPort = env::nameserverPort() < 65535 ? env::nameserverPort() + 1 : 1024;
    maxport = firstPort;
    *udpSender = make<UDPSender>();
    (*udpSender)->openSocket(static_cast<unsigned>(env::notifyPort()));
    localAddresses_ = net::interfaceAddresses();
}

regentController* regentController::globalObject() { return theController; }

void regentController::setResolver(Resolver r) { resolver = r ? r : &net::resolveAddressWithin; }

// ---------------------------------------------------------------- start-up

void regentController::enterOwnPort() {
    auto own = make<PortDescriptor>();
    std::string host = QV_hostName();
    std::string address = NetConnection::ipAddressForHost(host);
    serverLock_.lock();
    // Every address of this host reads as this one from now on.
    if (!address.empty()) localAddress_ = address;
    own->setPortNumber(std::to_string(env::nameserverPort()));
    own->setPortHost(host);
    if (!address.empty()) own->setPortHostAddress(address);
    own->setPortName("QV_nameserver");
    own->setPortKey(PortDescriptor::keyOf("QV_nameserver", localAddress_));
    // This descriptor belongs to no connection and is not in liveDescriptors_, so endCommunication
    // never removes it and the name server's own name stays taken on this host.
    own->setRegistration(++registrations_);
    map_[*own->portKey()] = own;
    noteAddress(*own);
    serverLock_.unlock();
}

// The order matters. The own entry comes first, so localAddress_ is settled before a connection is
// served; the sleep gives runGlobalLook time to refuse before the first client; and the signals
// are ignored only from then on, so start-up can still be interrupted.
void regentController::runConnection() {
    enterOwnPort();
    {
        auto probe = make<NetConnection>();
        bool fileFound = false;
        if (NetConnection::hostFileSearchForNameServer(probe.get(), &fileFound))
            refuse("nameserver TCPIP socket found on another computer\n");
        probe->invalidate();
    }
    int socket = NetConnection::createServerSocketForPort(env::nameserverPort());
    if (socket < 0) refuse("nameserver could not connect to socket\n");
    std::thread([this] { runGlobalLook(); }).detach();
    // The check above may still end this process: nobody is served before
    // it had its chance.
    QV_sleep(5);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    NetConnection::runServerForSocket(socket, Ref<NetDelegate>::retaining(this));
}

// Looks for a rival in one of two ways. Without a host file the named lock of this machine tells.
// With one, the listed addresses of other hosts are tried on the name server's port, and this host
// must be listed itself. Either way the lock is taken last, and as only one process can hold it,
// it also decides between two on this machine that started together.
void regentController::runGlobalLook() {
    bool fileFound = false;
    std::vector<std::string> hosts = net::nameserverHosts(&fileFound);
    if (!fileFound) {
        if (LockConnection::exists(LockConnection::lockName()))
            refuse("lock connection from another nameserver found. abort.\n");
    } else {
        bool thisHostListed = false;
        for (const std::string& address : hosts) {
            if (net::isLocalAddress(address)) {
                thisHostListed = true;
                std::lock_guard lock(ipAddressLock_);
                ipAddress_ = address;
                continue;
            }
            if (net::resolveAddress(address).empty()) continue;
            int fd = net::connectTcp(address, env::nameserverPort(), net::deadlineIn(env::connectTimeout()));
            if (fd >= 0) {
                ::close(fd);
                refuse("nameserver lock port 20222 found on %s. abort.\n", address.c_str());
            }
        }
        if (!thisHostListed)
            refuse("nameserverHosts file does not contain the local ipaddress %s\n",
                   NetConnection::ipAddressForHost(QV_hostName()).c_str());
    }
    _startupLockConnection();
}

// The callback runs on the lock's own thread for the life of the process, so this controller must
// live that long too. It takes ipAddressLock_ and not serverLock_, so the question is answered
// even while the registry is busy.
void regentController::_startupLockConnection() {
    if (!LockConnection::hold(LockConnection::lockName(), [this] { return nameServerIPAddress(); }))
        refuse("lock port from another nameserver found. abort.\n");
}

std::string regentController::nameServerIPAddress() {
    std::lock_guard lock(ipAddressLock_);
    if (!ipAddress_) ipAddress_ = NetConnection::ipAddressForHost(QV_hostName());
    return *ipAddress_;
}

// ---------------------------------------------------------------- connections

Ref<PortDescriptor> regentController::descriptorOf(NetConnection* connection) {
    Ref<QVObject> context = connection->contextObject();
    if (auto* d = dynamic_cast<PortDescriptor*>(context.get())) return Ref<PortDescriptor>::retaining(d);
    // A connection that was never started: give it its descriptor now.
    auto d = make<PortDescriptor>();
    const std::string peer = connection->connectionHost();
    if (!peer.empty()) d->setPeerHost(canonicalAddress(peer));
    connection->setContextObject(d);
    liveDescriptors_.push_back(d);
    return d;
}

// The descriptor goes into liveDescriptors_ at once because handOutNumber reads there which
// numbers are spoken for, and pruneHostList which hosts still have a connection. Without a peer
// address peerHost stays absent, which the handlers take to mean a connection served in process.
void regentController::startCommunication(NetConnection* connection) {
    auto d = make<PortDescriptor>();
    const std::string peer = connection->connectionHost();
    connection->setContextObject(d);
    serverLock_.lock();
    if (!peer.empty()) d->setPeerHost(canonicalAddress(peer));
    liveDescriptors_.push_back(d);
    serverLock_.unlock();
}

std::string regentController::canonicalAddress(const std::string& address) const {
    if (address.rfind("127.", 0) == 0) return localAddress_;
    if (std::find(localAddresses_.begin(), localAddresses_.end(), address) != localAddresses_.end())
        return localAddress_;
    return address;
}

std::string regentController::hostIdentity(const std::string& host) const {
    if (isAddressText(host)) return canonicalAddress(host);
    if (host == "localhost" || host == QV_hostName()) return localAddress_;
    return host;
}

// A connection over the network is known by where it comes from; the host text in its request
// counts only when it has no peer.
std::string regentController::identityOf(const PortDescriptor& d, const std::string& host) const {
    return d.peerHost() ? *d.peerHost() : host;
}

bool regentController::heldByOther(const std::string& name, const std::string& host, const PortDescriptor& d) const {
    // In process (no peer) a host text is taken as it is, and also as the
    // canonical host it names.
    for (const std::string& key : {PortDescriptor::keyOf(name, identityOf(d, host)),
                                   PortDescriptor::keyOf(name, hostIdentity(identityOf(d, host)))}) {
        auto held = map_.find(key);
        if (held != map_.end() && held->second.get() != &d) return true;
    }
    return false;
}

// Accepts a claimed address only when it belongs to the host the connection comes from: host A
// claiming the address of host B is entered under A's. peerHost is read without a test, so callers
// check it first.
std::string regentController::ownAddress(const PortDescriptor& d, const std::string* claimed) const {
    if (claimed && isAddressText(*claimed) && canonicalAddress(*claimed) == *d.peerHost()) return *claimed;
    return *d.peerHost();
}

bool regentController::needsResolution(const std::string& host) const {
    return !host.empty() && host != "*" && host.size() <= kHostNameMax && !isAddressText(host) &&
           host != "localhost" && host != QV_hostName();
}

void regentController::endCommunication(NetConnection* connection) {
    serverLock_.lock();
    Ref<QVObject> context = connection->contextObject();
    if (auto* d = dynamic_cast<PortDescriptor*>(context.get())) {
        std::erase_if(watchingPortsList_, [d](const Ref<PortDescriptor>& w) { return w.get() == d; });
        // A descriptor can have a key without being in map_, after a newPort that was never
        // accepted, or while another connection holds the key. count comes first because map_[]
        // would insert an empty entry.
        bool held = d->portKey() && map_.count(*d->portKey()) && map_[*d->portKey()].get() == d;
        if (held) map_.erase(*d->portKey());
        // Only the end of the launcher's own registration takes its host off
        // the list: an old connection must not undo a newer announcement.
        if (held && d->portName() == "qvstarter" && d->portHost() && d->portHostAddress() && hostList_) {
            auto entry = std::find(hostList_->begin(), hostList_->end(),
                                   PortDescriptor::keyOf(*d->portHost(), *d->portHostAddress()));
            if (entry != hostList_->end()) hostList_->erase(entry);
        }
        forgetAddressesOf(d);
        // pruneHostList looks for remaining connections of a host, so this descriptor must be out
        // of liveDescriptors_ before it runs.
        std::erase_if(liveDescriptors_, [d](const Ref<PortDescriptor>& w) { return w.get() == d; });
        pruneHostList();
    }
    serverLock_.unlock();
}

// Runs the request under serverLock_ and, for a findPort that found nothing, perhaps once more.
// The lock is taken and released by hand, so each pass has a catch that frees it before the
// exception goes on.
std::optional<Dictionary> regentController::deliverCommunication(const Dictionary& request, NetConnection* sender) {
    std::optional<Dictionary> reply;
    serverLock_.lock();
    try {
        reply = deliverLocked(request, sender, nullptr);
    } catch (...) {
        serverLock_.unlock();
        throw;
    }
    serverLock_.unlock();
    // A host name the registry does not know is resolved with the lock
    // free, so a slow or dead resolver holds up nobody but this asker.
    const std::string* host = request.text("portHost");
    // reconnectPort is excluded because deliverLocked handles it ahead of findPort. The second
    // pass repeats the whole request, as the registry may have changed while the name was being
    // resolved, and can end in "notFound" again.
    if (reply && request.text("findPort") && !request.text("reconnectPort") && host && needsResolution(*host) &&
        reply->textOr("portNumber") == "notFound") {
        const std::string address = resolver.load()(*host, kResolveSeconds);
        if (address.empty()) return reply;
        serverLock_.lock();
        try {
            reply = deliverLocked(request, sender, &address);
        } catch (...) {
            serverLock_.unlock();
            throw;
        }
        serverLock_.unlock();
    }
    return reply;
}

// ---------------------------------------------------------------- the protocol

std::optional<Dictionary> regentController::deliverCommunicationLocked(const Dictionary& request,
                                                                       NetConnection* sender) {
    return deliverLocked(request, sender, nullptr);
}

// Chooses by the keys present, and their order decides when a request has several: reconnectPort,
// findPort, acceptPort, then newPort with its three companions, and last the "action" text. A
// request that fits none gets no reply dictionary. The caller holds serverLock_; resolved matters
// to findPort alone and is null on the first pass.
std::optional<Dictionary> regentController::deliverLocked(const Dictionary& request, NetConnection* sender,
                                                          const std::string* resolved) {
    Ref<PortDescriptor> d = descriptorOf(sender);
    if (request.text("reconnectPort")) return reconnectPort(request, d);
    if (request.text("findPort")) return findPort(request, *d, resolved);
    if (request.has("acceptPort")) return acceptPort(request, d);
    if (request.text("newPort") && request.text("portHost") && request.text("portName") && request.text("portType"))
        return newPort(request, d);

    const std::string action = request.textOr("action");
    if (action == "watchPortChanges") {
        if (std::find(watchingPortsList_.begin(), watchingPortsList_.end(), d) == watchingPortsList_.end())
            watchingPortsList_.push_back(d);
        return Dictionary{{"result", "succeed"}};
    }
    if (action == "didPortsChange") {
        // Reading the mark clears it, so several changes between two questions make one YES.
        bool changed = d->isDirty();
        d->setDirty(false);
        return Dictionary{{"result", changed ? "YES" : "NO"}};
    }
    if (action == "qvstarterConnectHost") {
        const std::string* host = request.text("hostName");
        const std::string* address = request.text("portHostAddress");
        if (!host || !address || host->size() > kHostNameMax || address->size() > kHostNameMax)
            return std::nullopt;
        if (d->peerHost()) {
            // A host announces itself, under an address of its own (the one
            // it speaks from, unless it names another of its own), and
            // holds one entry: a new name replaces its old one.
            const std::string entry = PortDescriptor::keyOf(*host, ownAddress(*d, address));
            // A host that announced itself as "old" and now comes as "new" loses the entry that
            // began with "old@". Entries made only in process are not in announcedByPeers_ and
            // stay, even for the same address.
            if (hostList_) {
                std::erase_if(*hostList_, [&](const std::string& e) {
                    return e != entry && announcedByPeers_.count(e) &&
                           canonicalAddress(e.substr(e.rfind('@') + 1)) == *d->peerHost();
                });
            }
            qvstarterConnectHost(entry);
            announcedByPeers_.insert(entry);
            // Drops the marks of the entries just removed. hostList_ can be read without a test
            // here because qvstarterConnectHost has created it.
            std::erase_if(announcedByPeers_, [&](const std::string& e) {
                return std::find(hostList_->begin(), hostList_->end(), e) == hostList_->end();
            });
        } else {
            qvstarterConnectHost(PortDescriptor::keyOf(*host, *address));
        }
        return Dictionary{{"result", "connected"}};
    }
    if (action == "hostList") {
        std::string joined;
        if (hostList_) {
            for (const std::string& entry : *hostList_) {
                if (!joined.empty()) joined += '|';
                joined += entry;
            }
        }
        return Dictionary{{"result", joined}};
    }
    return std::nullopt;
}

std::optional<Dictionary> regentController::reconnectPort(const Dictionary& request, const Ref<PortDescriptor>& d) {
    // Enters a port in one step, under the number the client names instead of one from
    // handOutNumber, and confirms by returning the request. The number "0" means refused, and a
    // request that lacks a needed text gets no reply.
    const std::string* host = request.text("portHost");
    const std::string* number = request.text("portNumber");
    const std::string* type = request.text("portType");
    if (!host || !number || !type) return std::nullopt;
    const std::string& name = *request.text("reconnectPort");
    // The host part of the key is the connection's own host, whatever the
    // request names: nobody enters a port for another host, and the aliases
    // of one host are one key.
    const std::string key = PortDescriptor::keyOf(name, identityOf(*d, *host));
    // A registration belongs to the connection that made it until that
    // connection ends.
    if (heldByOther(name, *host, *d)) return Dictionary{{"portNumber", "0"}};
    // The connection has one entry at a time: under a new key the old one goes, if it is still its
    // own.
    if (d->portKey() && *d->portKey() != key) removeHeldEntry(*d->portKey(), d.get());
    d->setPortNumber(*number);
    d->setPortHost(*host);
    if (d->peerHost()) {
        d->setPortHostAddress(ownAddress(*d, request.text("portHostAddress")));
    } else if (const std::string* address = request.text("portHostAddress")) {
        d->setPortHostAddress(*address);
    }
    d->setPortName(name);
    d->setPortType(*type);
    d->setPortKey(key);
    // map_[key] makes an empty entry when there is none, which also differs from d and so counts
    // as new. A connection that enters its own key again keeps its counter, and with it its rank
    // in "*" look-ups.
    if (map_[key] != d) d->setRegistration(++registrations_);
    map_[key] = d;
    noteAddress(*d);
    setWatchToDirty();
    return request;
}

Dictionary regentController::findPort(const Dictionary& request, const PortDescriptor& asker,
                                      const std::string* resolved) {
    const std::string& name = *request.text("findPort");
    const std::string* host = request.text("portHost");
    const PortDescriptor* found = nullptr;
    if (!host || *host == "*") {
        // The asking host's own registration first, then the one that has
        // stood longest: a newcomer elsewhere never displaces it.
        for (const auto& [key, d] : map_) {
            if (d->portName() != name) continue;
            // With registrations 3 and 7 of one name on two hosts, an asker on the second host
            // gets 7, and one on a third host gets 3.
            const bool askersHost = asker.peerHost() && key == PortDescriptor::keyOf(name, *asker.peerHost());
            if (askersHost) {
                found = d.get();
                break;
            }
            if (!found || d->registration() < found->registration()) found = d.get();
        }
    } else {
        // Four attempts, ending at the first hit: the host text as given, its canonical form, the
        // address a registered port taught for that name, and last the address that
        // deliverCommunication resolved.
        auto at = map_.find(PortDescriptor::keyOf(name, *host));
        if (at == map_.end()) at = map_.find(PortDescriptor::keyOf(name, hostIdentity(*host)));
        if (at == map_.end()) {
            auto known = ipAddressMap_.find(*host);
            if (known != ipAddressMap_.end()) {
                at = map_.find(PortDescriptor::keyOf(name, known->second.address));
                if (at == map_.end()) at = map_.find(PortDescriptor::keyOf(name, canonicalAddress(known->second.address)));
            }
        }
        if (at == map_.end() && resolved) at = map_.find(PortDescriptor::keyOf(name, canonicalAddress(*resolved)));
        if (at != map_.end()) found = at->second.get();
    }
    if (!found) return Dictionary{{"portNumber", "notFound"}};
    Dictionary reply{{"portNumber", found->portNumber().value_or("")}, {"portName", found->portName().value_or("")}};
    if (found->portHostAddress()) {
        reply["portHostAddress"] = *found->portHostAddress();
    } else if (found->portHost()) {
        reply["portHostAddress"] = *found->portHost();
    }
    if (found->portHost()) reply["portHost"] = *found->portHost();
    if (found->portType()) reply["portType"] = *found->portType();
    return reply;
}

// Second half of a registration: newPort has put name, key and number on the descriptor, and only
// this puts it into map_, where findPort can see it. Two connections may both get a number for the
// same key, and the first to accept wins.
Dictionary regentController::acceptPort(const Dictionary& request, const Ref<PortDescriptor>& d) {
    // Without a "newPort" before there is no key to enter; and a name that
    // another connection accepted first stays with it.
    if (!d->portKey()) return Dictionary{{"portNumber", "0"}};
    auto held = map_.find(*d->portKey());
    if (held != map_.end() && held->second != d) return Dictionary{{"portNumber", "0"}};
    if (held == map_.end()) d->setRegistration(++registrations_);
    map_[*d->portKey()] = d;
    noteAddress(*d);
    setWatchToDirty();
    return request;
}

// First half of a registration: settles a number without publishing it. Unlike in reconnectPort,
// the key must be free even of this connection's own entry. The descriptor is changed only after
// the checks, so a refused request leaves the earlier registration as it was.
Dictionary regentController::newPort(const Dictionary& request, const Ref<PortDescriptor>& d) {
    const std::string& name = *request.text("portName");
    const std::string& host = *request.text("portHost");
    const std::string& type = *request.text("portType");
    const std::string* address = request.text("portHostAddress");
    const std::string key = PortDescriptor::keyOf(name, identityOf(*d, host));
    if (map_.count(key) || map_.count(PortDescriptor::keyOf(name, hostIdentity(identityOf(*d, host)))))
        return Dictionary{{"portNumber", "0"}};
    auto known = ipAddressMap_.find(host);
    if (!d->peerHost() && known != ipAddressMap_.end() &&
        map_.count(PortDescriptor::keyOf(name, known->second.address)))
        return Dictionary{{"portNumber", "0"}};
    // qvstarter gets its configured port, which handOutNumber in turn gives to no other name.
    std::string number = name == "qvstarter" ? std::to_string(env::starterPort()) : handOutNumber();
    if (number == "0") return Dictionary{{"portNumber", "0"}};
    // A connection that registers again leaves no stale entry behind.
    if (d->portNumber() && d->portKey()) removeHeldEntry(*d->portKey(), d.get());
    d->setPortNumber(number);
    d->setPortHost(host);
    if (d->peerHost()) {
        d->setPortHostAddress(ownAddress(*d, address));
    } else if (address) {
        d->setPortHostAddress(*address);
    }
    d->setPortName(name);
    d->setPortType(type);
    d->setPortKey(key);
    return Dictionary{{"portNumber", number}};
}

std::string regentController::handOutNumber() {
    // Numbers come from liveDescriptors_ as well as map_, so one that newPort gave and its
    // connection has not accepted yet is not given twice.
    std::set<int> held{env::starterPort(), env::nameserverPort()};
    for (const Ref<PortDescriptor>& d : liveDescriptors_) held.insert(net::portNumber(d->portNumber().value_or("")));
    for (const auto& [key, d] : map_) held.insert(net::portNumber(d->portNumber().value_or("")));
    // Fresh numbers first, as long as there are; then the lowest one whose
    // registration has ended. A TCP port never passes 65535.
    while (maxport <= 65535) {
        // maxport moves on past a held number too, so each number is tried once here. After 65535
        // it rests at 65536, and from then on the search below starts from firstPort every time.
        int n = maxport++;
        if (!held.count(n)) return std::to_string(n);
    }
    for (int n = firstPort; n <= 65535; ++n) {
        if (!held.count(n)) return std::to_string(n);
    }
    return "0";
}

// Compares the holder because another connection may have accepted the same key in the meantime,
// and its entry must stay.
void regentController::removeHeldEntry(const std::string& key, const PortDescriptor* d) {
    auto at = map_.find(key);
    if (at != map_.end() && at->second.get() == d) map_.erase(at);
}

void regentController::noteAddress(const PortDescriptor& d) {
    if (!d.portHost() || !d.portHostAddress() || d.portHost()->size() > kHostNameMax) return;
    // One entry per descriptor: what it taught before goes.
    forgetAddressesOf(&d);
    // When another descriptor taught this host name, d ends up with no entry at all, its former
    // one being gone already.
    auto at = ipAddressMap_.find(*d.portHost());
    // A name another live connection taught stays as it was taught.
    if (at != ipAddressMap_.end()) return;
    ipAddressMap_[*d.portHost()] = {*d.portHostAddress(), &d};
}

void regentController::forgetAddressesOf(const PortDescriptor* d) {
    std::erase_if(ipAddressMap_, [d](const auto& entry) { return entry.second.teacher == d; });
}

void regentController::pruneHostList() {
    if (!hostList_) return;
    // A host that announced itself over the network and has no connection
    // left is gone, and so is its entry.
    std::erase_if(*hostList_, [this](const std::string& entry) {
        if (!announcedByPeers_.count(entry)) return false;
        const std::string address = canonicalAddress(entry.substr(entry.rfind('@') + 1));
        for (const Ref<PortDescriptor>& d : liveDescriptors_) {
            if (d->peerHost() == address) return false;
        }
        // The mark goes with the entry, so the same text entered later in process is not taken for
        // an announcement from the network.
        announcedByPeers_.erase(entry);
        return true;
    });
}

bool regentController::qvstarterConnectHost(const std::string& entry) {
    if (!hostList_) hostList_.emplace();
    if (std::find(hostList_->begin(), hostList_->end(), entry) != hostList_->end()) return true;
    hostList_->push_back(entry);
    char packet[1024];
    // deliverLocked limits both parts to 255 characters, so the text has at most 9 + 255 + 1 + 255
    // = 520 and fits the packet uncut.
    std::snprintf(packet, sizeof packet, ":addhost:%s", entry.c_str());
    if (*udpSender) (*udpSender)->sendPacket(static_cast<int>(std::strlen(packet)), packet);
    return true;
}

// The mark stays set until the watcher's next didPortsChange; nothing is sent to the watcher from
// here.
void regentController::setWatchToDirty() {
    for (const Ref<PortDescriptor>& w : watchingPortsList_) w->setDirty(true);
}

} // namespace qv
