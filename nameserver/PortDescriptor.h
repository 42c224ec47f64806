// One registered (or registering) port of the name server, and the change
// mark of a watching client. Every connection to the name server has one as
// its context object. Guarded by the controller's serverLock.
#pragma once

#include "core/QVObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

class PortDescriptor : public QVObject {
public:
    using Text = std::optional<std::string>; // absent until set

    // The registry key of a name and a host: name "@" host.
    static std::string keyOf(const std::string& name, const std::string& host) { return name + "@" + host; }

    const Text& portKey() const { return portKey_; }
    const Text& portName() const { return portName_; }
    const Text& portHostAddress() const { return portHostAddress_; }
    const Text& portHost() const { return portHost_; }
    const Text& portNumber() const { return portNumber_; }
    const Text& portType() const { return portType_; }
    bool isDirty() const { return isDirty_; }

    void setPortKey(std::string v) { portKey_ = std::move(v); }
    void setPortName(std::string v) { portName_ = std::move(v); }
    void setPortHostAddress(std::string v) { portHostAddress_ = std::move(v); }
    void setPortHost(std::string v) { portHost_ = std::move(v); }
    void setPortNumber(std::string v) { portNumber_ = std::move(v); }
    void setPortType(std::string v) { portType_ = std::move(v); }
    void setDirty(bool dirty) { isDirty_ = dirty; }

    // The name server's own bookkeeping. The host the connection comes from
    // (its peer address, one text for every address of the name server's
    // own host), absent for a connection served in process; it is the host
    // part of the key and the address of whatever the connection registers.
    const Text& peerHost() const { return peerHost_; }
    void setPeerHost(std::string v) { peerHost_ = std::move(v); }
    // When the port entered the registry (a counter): "*" look-ups prefer
    // the longest-standing registration.
    uint64_t registration() const { return registration_; }
    void setRegistration(uint64_t n) { registration_ = n; }

private:
    Text portKey_;
    Text portName_;
    Text portHostAddress_;
    Text portHost_;
    Text portNumber_;
    Text portType_;
    bool isDirty_ = true; // a new watcher's first question answers YES
    Text peerHost_;
    uint64_t registration_ = 0;
};

} // namespace qv
