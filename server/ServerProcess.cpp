// The start-up and the recovery of a database server process.
#include "server/ServerProcess.h"

#include "core/HostSettings.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/QVList.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "core/SrvDefaults.h"
#include "executor/executor.h"
#include "net/NetConnection.h"
#include "server/ServerState.h"
#include "server/TableListSnapshot.h"
#include "sql/InfoSrch.h"
#include "core/Bytes.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticRecord.h"
#include "storage/XQEnumerator.h"
#include "storage/XQDistribute.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::server {

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kDashes = "---------------------------------------------------";

void report(const std::string& text) { qv::ServerObject::messageNotify(text.c_str()); }

bool makeDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
    return std::filesystem::is_directory(path, ec);
}

// Empties a directory of the database, never anything outside it.
void emptyDirectory(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    makeDirectory(path);
}

// Replayed INSERTs bring the row ids they were given ("SET _rowid N"),
// which leave the row-id seeds where the dump left them: the next insert
// would hand out a replayed row's id again or, with the row deleted since,
// reuse it. The seeds go on after the highest row id each table holds, as
// after a dump load.
void raiseRowSeeds() {
    for (staticTable* t : storedTables()) {
        FieldDescriptor* idColumn = t->getFieldObject(0);
        if (!idColumn || !t->getElementList()) continue;
        int64_t highest = 0;
        Ref<XQEnumerator> e = XQEnumerator::startEnumerationFor(t->getElementList());
        while (staticRecord* r = e ? e->nextObject() : nullptr) {
            highest = std::max(highest, getLE64s(r->getField(0)));
        }
        if (idColumn->currentRowSeed() < highest) idColumn->setRowSeed(highest);
    }
}

} // namespace

bool ServerProcess::isValidDatabaseName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    if (name.size() > 51) return false;
    for (unsigned char c : name) {
        if (c == '/' || c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

bool ServerProcess::connect(const std::string& database, bool registerService, const std::string& feedbackPort,
                            const std::string& feedbackHost) {
    database_ = database;
    qv::ServerObject::setDatabaseName(database.c_str());
    server_ = make<ServerObject>();
    qv::ServerObject::setGlobalObject(server_.get());
    server_->initAction();
    server_->setTerminateHandler([this] { terminate(); });
    comm_ = make<QuorvaleComm>(database, server_.get(), feedbackPort, feedbackHost);
    if (registerService && !NetConnection::runServerThreadForName(database, comm_)) return false;
    return true;
}

bool ServerProcess::abort(const std::string& text) {
    failure_ = text;
    qv::ServerObject::messageAbort(text.c_str());
    return false;
}

bool ServerProcess::start() {
    // Nothing the server makes is for other users.
    ::umask(077);
    qv::ServerObject::setTrainIndex(false);
    {
        std::lock_guard guard(qv::ServerObject::controlLock());
        poolState().timers.resetLog = ServerObject::kTimerOff;
        poolState().timers.resetMemory = ServerObject::kTimerOff;
    }
    paths_ = {QV_databasePath(), database_};
    const std::string root = paths_.root;

    Ref<SrvDefaults> store = SrvDefaults::newDirectLoad();
    HostSettings settings = HostSettings::read(*store);
    ServerObject::setMaxExecutor(settings.executors);
    cleanupOnExit_ = settings.cleanupOnExit;
    ServerObject::setResetTime(settings.cleanupTime);
    // The message log and the distribution journal live here.
    makeDirectory(root + "/logs");
    makeDirectory(root + "/Export");

    qv::ServerObject::Notify(0, "", "");
    FILE* marker = std::fopen(paths_.startMarker().c_str(), "w+");
    if (!marker) {
        char text[256];
        std::snprintf(text, sizeof text, " Quorvale version %s, Database: %s", kVersion, database_.c_str());
        report(text);
        return abort(" did not have permission to create " + paths_.startMarker());
    }
    std::fclose(marker);
    qv::ServerObject::applyHostSettings(settings);
    store = nullptr;
    report(kDashes);
    char banner[256];
    std::snprintf(banner, sizeof banner, " Quorvale version %s%s %s Database: %s", kVersion, ".0", "21.12.2026",
                  database_.c_str());
    report(banner);
    report(kDashes);
    std::snprintf(banner, sizeof banner, " %d Executors", ServerObject::maxExecutor());
    report(banner);

    DatabaseFiles::setPaths(paths_);
    if (qv::ServerObject::checkDistributedFile((paths_.directory() + "/distributed").c_str())) {
        std::snprintf(banner, sizeof banner, " Distributed seed:%c", qv::ServerObject::distributedChar());
        report(banner);
        XQDistribute::setFileName((root + "/Export/" + database_ + ".export").c_str());
    }
    for (const std::string& dir : {root + "/Databases", paths_.directory(), root + "/work", paths_.workDirectory(),
                                   paths_.indexDirectory()}) {
        makeDirectory(dir);
    }
    report("Checking for other databases...");
    const std::string probe = paths_.directory() + "/permission.tst";
    FILE* p = std::fopen(probe.c_str(), "w+");
    if (!p) {
        QV_removeFile(paths_.startMarker().c_str());
        return abort(" Quorvale does not have permission to write to the database.");
    }
    std::fclose(p);
    QV_removeFile(probe.c_str());

    report("Checking Files...");
    if (!DatabaseFiles::loadFromInventory()) {
        recovered_ = true;
        emptyDirectory(paths_.workDirectory());
        emptyDirectory(paths_.indexDirectory());
        IndexControl::forceRebuild(true);
        report("Recovering data...");
        if (!loadWithLog()) return false;
        DatabaseFiles::storeIndexes();
        cleanupTables();
    } else {
        report("Recovery skipped...");
        report("Checking Indexes...");
        // The server never serves without its command log: a change it
        // acknowledged would be lost at the next crash.
        if (!qv::ServerObject::openCommandLog(paths_.commandLog().c_str(), false)) {
            return abort(" Quorvale does not have permission to write to the log file.");
        }
        qv::ServerObject::setNormalOperation(true);
    }
    if (!DatabaseFiles::saveChanges()) return abort(" Quorvale could not write the inventory.");
    // A change from here on moves the counter past the saved number, so a
    // crash before the loop's first save still recovers.
    qv::ServerObject::setLastOperation(qv::ServerObject::operationNumber());
    // Each save writes the index log's lines before its inventory (why that
    // is safe: IndexControl::holdLinesUntilSave).
    IndexControl::holdLinesUntilSave(true);
    IndexControl::initLogFile(paths_.indexLog().c_str());
    report("complete");
    report(kDashes);

    documents_ = make<DocumentServer>();
    documents_->initWithDB(database_.c_str());
    server_->setDocumentServer(documents_.get());
    setSearchBlobStore(documents_.get());
    if (DatabaseFiles::refreshSecurity()) documents_->_updateAllFiles();
    QV_removeFile(paths_.startMarker().c_str());
    QV_changeDirectory(paths_.directory().c_str());
    makeDirectory(paths_.directory() + "/remote");
    executor::setCheckpoint([](ClientConn*) { ServerProcess::resetLog(false); });
    return true;
}

bool ServerProcess::loadWithLog() {
    bool fromCopies = true;
    for (const std::string& file : {paths_.dump(), paths_.commandLog(), paths_.permissions(), paths_.views()}) {
        if (::access(DatabasePaths::safetyCopy(file).c_str(), F_OK) != 0) fromCopies = false;
    }
    std::string why;
    if (!DatabaseFiles::loadDBSNormal(!fromCopies, &why)) return abort(why);
    qv::ServerObject::setNormalOperation(false);
    DatabaseFiles::loadViews(!fromCopies);
    qv::ServerObject::logMessage("Rolling forward master");
    const std::string log = fromCopies ? DatabasePaths::safetyCopy(paths_.commandLog()) : paths_.commandLog();
    int replayed = replayCommandLog(log);
    if (DatabaseFiles::refreshSecurity()) {
        qv::ServerObject::logMessage("Refreshing security.");
        Ref<ClientConn> conn = ServerObject::internalConnection();
        executor* ex = nullptr;
        {
            std::lock_guard guard(qv::ServerObject::controlLock());
            ex = ServerObject::getFreeExecutor();
        }
        if (ex) {
            ex->localExecute("update _SYS_USERS set login = 'admin', fullname = 'Administrator' where login = 'root' ",
                             conn.get());
            ex->localExecute("update _SYS_USERS set usergroup = 'admin' where usergroup = 'root' ", conn.get());
            ServerObject::freeExecutor(ex);
            ++replayed;
        }
    }
    qv::ServerObject::setNormalOperation(true);
    bool logFailed = false;
    auto emptyLog = [this, &logFailed] {
        logFailed = !qv::ServerObject::openCommandLog(paths_.commandLog().c_str(), true);
        return !logFailed;
    };
    // Loaded from the copies, the working files may hold half a checkpoint:
    // the dump is rewritten from what was loaded before the copies go.
    if (replayed > 0 || fromCopies || qv::ServerObject::tableList()->count() == 0) {
        qv::ServerObject::logMessage("Updating master file.");
        // The log is emptied only once the new dump holds what it replayed.
        if (!DatabaseFiles::saveDBSNormal(!fromCopies, true, emptyLog)) {
            // The server never serves without its command log.
            if (logFailed) return abort("Quorvale Error - Could not create data file.");
            return abort("Quorvale Error - Could not write the master file; the command log is kept.");
        }
        if (fromCopies) {
            for (const std::string& file : paths_.safetyCopied()) {
                QV_removeFile(DatabasePaths::safetyCopy(file).c_str());
            }
        }
    } else if (!emptyLog()) {
        return abort("Quorvale Error - Could not create data file.");
    }
    if (!qv::ServerObject::isCommandLogOpen() && !emptyLog()) {
        return abort("Quorvale Error - Could not create data file.");
    }
    qv::ServerObject::setNormalOperation(true);
    if (qv::ServerObject::tableList()->count() == 0) {
        qv::ServerObject::logMessage("Create system tables.");
        server_->createSystemTables();
    } else if (DatabaseFiles::refreshBackupProcedure()) {
        qv::ServerObject::logMessage("Update backup procedure.");
        server_->updateBackupProcedure();
    }
    return true;
}

int ServerProcess::replayCommandLog(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    executor* ex = nullptr;
    {
        std::lock_guard guard(qv::ServerObject::controlLock());
        ex = ServerObject::getFreeExecutor();
    }
    if (!ex) {
        std::fclose(f);
        return 0;
    }
    Ref<ClientConn> conn = ServerObject::internalConnection();
    int replayed = 0;
    // A transaction's lines run only once its COMMIT line is read: a bracket
    // cut off by a crash was never acknowledged and leaves nothing behind.
    // Its changes run one by one without the markers: nothing else runs
    // during the replay, so they need no transaction of their own.
    std::vector<std::string> bracket;
    bool inBracket = false;
    auto run = [&](const std::string& sql) {
        ex->localExecute(sql.c_str(), conn.get());
        ++replayed;
    };
    std::string line;
    int c;
    for (;;) {
        line.clear();
        bool ended = false;
        while ((c = std::fgetc(f)) != EOF) {
            if (c == '\n') {
                ended = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // A last line without its newline was being written when the
        // process died: it was never acknowledged.
        if (!ended) break;
        std::string text = scrambler::unscrambleLine(line);
        if (text.empty()) continue;
        if (text.rfind("START TRANSACTION", 0) == 0) {
            bracket.clear();
            inBracket = true;
            continue;
        }
        if (inBracket) {
            if (text.rfind("COMMIT", 0) == 0) {
                for (const std::string& s : bracket) run(s);
                bracket.clear();
                inBracket = false;
            } else {
                bracket.push_back(text);
            }
            continue;
        }
        run(text);
    }
    std::fclose(f);
    ServerObject::freeExecutor(ex);
    if (replayed > 0) raiseRowSeeds();
    return replayed;
}

void QuorvaleComm::connectServerWithName(const char* databaseName, const char* feedbackPort,
                                         const char* feedbackHost) {
    static ServerProcess process;
    if (!process.connect(databaseName, true, feedbackPort ? feedbackPort : "", feedbackHost ? feedbackHost : "")) {
        std::fputs("server already running\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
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

} // namespace qv::server
