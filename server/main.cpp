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
    const std::string database = argv[1];
    if (!qv::server::ServerProcess::isValidDatabaseName(database)) {
        std::fprintf(stderr, "Quorvale: '%s' is not a valid database name.\n", database.c_str());
        return 2;
    }
    static qv::server::ServerProcess process;
    if (!process.connect(database)) {
        std::fputs("server already running\n", stdout);
        return 0;
    }
    if (!process.start()) {
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGCHLD, SIG_IGN);
    std::fflush(stdout);
    process.runLoop();
    std::fflush(stdout);
    // Other threads (network, message sender) may still run: end at once.
    std::_Exit(0);
}
