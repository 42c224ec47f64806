// A database served inside the calling process: the server object, its
// blob store and command log, the system tables of a new database, and the
// service registered with the name server under the database name. Tests
// use it (and keep using it for fast tests once the server program exists).
//
// The installation directory ($QV_ROOT) and its ports must be set before
// start, and a name server must answer there. A process serves at most one
// database, and the service lasts as long as the process.
#pragma once

#include "server/QuorvaleComm.h"
#include "server/ServerObject.h"
#include "storage/DocumentServer.h"

#include <string>

namespace qv::server {

class InProcessServer {
public:
    InProcessServer() = default;
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Makes the database directory when missing, opens an empty command
    // log, creates the system tables, makes the blob store, marks the server
    // started and registers the service. Statement handlers must be
    // installed before. false when the log could not be opened or the name
    // could not be registered.
    bool start(const std::string& database, int executors = 5, bool registerService = true);
    // Serves the database on a TCP port of every local address as well,
    // without the name server (fast tests connect there); false when the
    // port is taken.
    bool serveOnPort(int port);
    // The database directory of the installation.
    static std::string databaseDirectory(const std::string& database);

    ServerObject* server() noexcept { return server_.get(); }
    QuorvaleComm* comm() noexcept { return comm_.get(); }

private:
    Ref<ServerObject> server_;
    Ref<DocumentServer> documents_;
    Ref<QuorvaleComm> comm_;
};

} // namespace qv::server
