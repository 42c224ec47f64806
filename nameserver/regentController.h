// The name server: the registry of which named service listens on which
// host and port, the list of the installation's launcher hosts, the change
// marks of watching clients (the name-server protocol,
// docs/formats/nameserver.md), and the start-up that lets only one name
// server run.
//
// Locks: serverLock is held for each request and each connection's end, so
// requests are handled one at a time; ipAddressLock_ guards ipAddress alone
// and is never held while serverLock is taken.
#pragma once

#include "launcher/UDPSender.h"
#include "nameserver/PortDescriptor.h"
#include "net/NetConnection.h"
#include "net/ThreadLock.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

class regentController : public NetDelegate {
public:
    // Makes the one controller of the process, with an empty registry and
    // the notification sender opened on the notification port.
    regentController();

    static regentController* globalObject();

    // The start-up: enters the name server's own port, makes every newcomer
    // give way to a name server that runs already, then serves. Never
    // returns; a refusal prints its line and ends the process with status 0.
    [[noreturn]] void runConnection();
    // The host-file check, run on a thread of its own by runConnection.
    void runGlobalLook();
    // Takes the host-wide lock "nameserver" and answers nameServerIPAddress
    // through it; ends the process when another name server holds it.
    void _startupLockConnection();
    // This host's address as the host file lists it, or as this host's name
    // resolves.
    std::string nameServerIPAddress();

    // Step 1 of the start-up: the name server's own descriptor
    // "QV_nameserver" enters the registry.
    void enterOwnPort();

    // Delegate of every connection (the protocol).
    void startCommunication(NetConnection* connection) override;
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override;
    void endCommunication(NetConnection* connection) override;
    void cleanupAfterMessage() override {}
    // Requests of the protocol are a few short texts.
    uint32_t frameLimit() override { return kFrameLimit; }
    static constexpr uint32_t kFrameLimit = 64 * 1024;

    // With serverLock held.
    std::optional<Dictionary> deliverCommunicationLocked(const Dictionary& request, NetConnection* sender);
    // Adds a host-list entry (host name "@" address) and broadcasts
    // ":addhost:" with it when it is new; answers YES.
    bool qvstarterConnectHost(const std::string& entry);
    const std::optional<std::vector<std::string>>& hostList() const { return hostList_; }
    void setWatchToDirty();

    // How host names of "findPort" are resolved (outside serverLock, with a
    // deadline in seconds); "" for a name that does not resolve.
    using Resolver = std::string (*)(const std::string& host, double seconds);
    static void setResolver(Resolver resolver);

private:
    Ref<PortDescriptor> descriptorOf(NetConnection* connection);
    // resolved: the address the asked host name resolved to outside the
    // lock, or null before any resolution.
    std::optional<Dictionary> deliverLocked(const Dictionary& request, NetConnection* sender,
                                            const std::string* resolved);
    Dictionary findPort(const Dictionary& request, const PortDescriptor& asker, const std::string* resolved);
    std::optional<Dictionary> reconnectPort(const Dictionary& request, const Ref<PortDescriptor>& d);
    Dictionary acceptPort(const Dictionary& request, const Ref<PortDescriptor>& d);
    Dictionary newPort(const Dictionary& request, const Ref<PortDescriptor>& d);
    // The next port number for a service: "0" when every number is held.
    std::string handOutNumber();
    // Removes the map entry under key when d holds it (and only then).
    void removeHeldEntry(const std::string& key, const PortDescriptor* d);
    void noteAddress(const PortDescriptor& d);
    void forgetAddressesOf(const PortDescriptor* d);
    void pruneHostList();

    // The one text for every address of this host; other addresses as they
    // are. Touches no resolver.
    std::string canonicalAddress(const std::string& address) const;
    // A host text as a registry key's host part: an address or this host's
    // own name canonical, any other name as it is.
    std::string hostIdentity(const std::string& host) const;
    // The key host part of what d registers: its peer, else the host text.
    std::string identityOf(const PortDescriptor& d, const std::string& host) const;
    // The address of what a connection with a peer registers or announces:
    // the claimed address when it is one of the peer's host, else the
    // peer's own.
    std::string ownAddress(const PortDescriptor& d, const std::string* claimed) const;
    // YES when a connection other than d holds name on that host.
    bool heldByOther(const std::string& name, const std::string& host, const PortDescriptor& d) const;
    // YES when a host text is a name the registry may have to resolve.
    bool needsResolution(const std::string& host) const;

    std::optional<std::vector<std::string>> hostList_;
    std::vector<Ref<PortDescriptor>> watchingPortsList_;
    std::map<std::string, Ref<PortDescriptor>> map_;
    // Host name to address, each entry taught by one live descriptor and
    // gone with it, so the map never outgrows the open connections.
    struct LearntAddress {
        std::string address;
        const PortDescriptor* teacher;
    };
    std::map<std::string, LearntAddress> ipAddressMap_;
    std::optional<std::string> ipAddress_;
    ThreadLock serverLock_;

    // Descriptors of the open connections, whose numbers are held.
    std::vector<Ref<PortDescriptor>> liveDescriptors_;
    std::mutex ipAddressLock_;

    // This host's address and every address of its interfaces; set before
    // serving, read only after.
    std::string localAddress_ = "127.0.0.1";
    std::vector<std::string> localAddresses_;
    uint64_t registrations_ = 0;
    // Host-list entries that hosts announced over the network.
    std::set<std::string> announcedByPeers_;
};

} // namespace qv
