// The real outside of the administration application: launchers through
// QvstarterComm, servers and name servers through NetConnection, the steady
// clock.
#pragma once

#include "manager/ManagerPorts.h"

namespace qv {

class QvstarterOpener : public LauncherOpener {
public:
    std::unique_ptr<LauncherLink> open(const std::string& address) override;
};

class NetServerLinks : public ServerLinkFactory {
public:
    std::unique_ptr<ServerLink> make() override;
};

class NetNameServers : public NameServerOpener {
public:
    std::unique_ptr<NameServerLink> open(const std::string& host) override;
};

class SteadyClock : public Clock {
public:
    double now() override;
};

// The call-back text of a start request and this host's address.
std::string consoleCallBackName();
std::string ownHostAddress();

} // namespace qv
