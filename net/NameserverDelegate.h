// Starting a name server and announcing a launcher's host to it.
#pragma once

namespace qv {

class NameserverDelegate {
public:
    // Starts the "nameserver" program on this host (found beside the running
    // program, else in the installation's bin directory) and waits, a few
    // seconds at most, until it listens or has ended. Whether one then runs
    // is for the caller to find out.
    static void startNameServer();

    // Announces this host to the process's name server ("qvstarterConnectHost"
    // with this host's name and address) when one answers; otherwise does
    // nothing.
    static void connectQvstarterHost();
};

} // namespace qv
