// Quorvale <database> [feedback port] [feedback host]: the server of one
// database of the installation in the working directory ($QV_ROOT wins).
#include "core/Process.h"
#include "server/ServerProcess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: Quorvale [databasename]\n", stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "-MachLaunch") == 0) {
        std::fputs("You can not run Quorvale from the workspace manager.\n", stdout);
        std::fputs("To start Quorvale, run the Quorvale Manager.\n", stdout);
        qv::XQ_syslog(LOG_ERR, "You can not run Quorvale from the workspace manager.");
        qv::XQ_syslog(LOG_ERR, "To start Quorvale, run the Quorvale Manager.");
        return 0;
    }
    // A peer that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop request during the start-up is taken up by the first tick.
    std::signal(SIGTERM, qv::server::ServerProcess::onStopSignal);
    if (!qv::server::ServerProcess::isValidDatabaseName(argv[1])) {
        std::fprintf(stderr, "Quorvale: '%s' is not a valid database name.\n", argv[1]);
        return 2;
    }
    qv::server::QuorvaleComm::connectServerWithName(argv[1], argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
}
