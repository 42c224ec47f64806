/*
 * Starts a database server inside the calling process and opens the ways for clients to reach it.
 * start builds the pieces in the order they need each other: directories, server object, command
 * log, system tables, blob store, and last the comm object that answers requests. serveOnPort
 * shares that comm object, so it fails until start has made it.
 */
#include "server/InProcessServer.h"

#include "core/Paths.h"
#include "net/NetConnection.h"

#include <filesystem>
#include <thread>

namespace qv::server {

std::string InProcessServer::databaseDirectory(const std::string& database) {
    return std::string(QV_databasePath()) + "/Databases/" + database + ".db";
}

bool InProcessServer::start(const std::string& database, int executors, bool registerService) {
    // Directory errors are dropped here; a missing database directory shows up below, when the
    // command log cannot be opened.
    std::error_code ignored;
    std::filesystem::create_directories(databaseDirectory(database), ignored);
    std::filesystem::create_directories(std::string(QV_databasePath()) + "/logs", ignored);
    // The tables' files and their indexes.
    std::filesystem::create_directories(std::string(QV_databasePath()) + "/work/" + database, ignored);
    std::filesystem::create_directories(databaseDirectory(database) + "/index", ignored);
    qv::ServerObject::setDatabaseName(database.c_str());
    server_ = make<ServerObject>();
    qv::ServerObject::setGlobalObject(server_.get());
    server_->initAction();
    ServerObject::setMaxExecutor(executors);
    if (!qv::ServerObject::openCommandLog((databaseDirectory(database) + "/database.dbs").c_str(), true)) {
        return false;
    }
    server_->createSystemTables();
    documents_ = make<DocumentServer>();
    documents_->initWithDB(database.c_str());
    server_->setDocumentServer(documents_.get());
    qv::ServerObject::setNormalOperation(true);
    qv::ServerObject::startMessageThread();
    ServerObject::setServerStarted(true);
    comm_ = make<QuorvaleComm>(database, server_.get());
    // Clients can arrive by name from here on, so the server is set up and marked started before
    // this.
    if (registerService && !NetConnection::runServerThreadForName(database, comm_)) return false;
    return true;
}

} // namespace qv::server

namespace qv::server {

bool InProcessServer::serveOnPort(int port) {
    int socket = NetConnection::createServerSocketForPort(port);
    if (socket < 0 || !comm_) return false;
    // The accepting thread serves until the process ends, as the named
    // service does.
    Ref<NetDelegate> delegate = comm_;
    // The lambda holds its own reference to the delegate, so this thread does not depend on the
    // InProcessServer object staying alive.
    std::thread([socket, delegate] { NetConnection::runServerForSocket(socket, delegate); }).detach();
    return true;
}

} // namespace qv::server
