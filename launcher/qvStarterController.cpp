// Start-up, dispatch, password, autostart, host settings and server start of
// the launcher. The directory operations are in DatabaseDirectories.cpp.
#include "launcher/qvStarterController.h"

#include "core/Environment.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ReplaceFile.h"
#include "core/SrvDefaults.h"
#include "launcher/DatabaseName.h"
#include "launcher/EncriptClass.h"
#include "net/NameserverDelegate.h"
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn in launchServer, so each server starts with the launcher's environment.
extern char** environ;

namespace qv {

namespace {

// Set by the constructor and cleared by the destructor; globalObject() is null outside that span.
qvStarterController* theController = nullptr;

// Seconds between two announcements of the host to the name server.
constexpr int kPingInterval = 300;
// Pause between two rounds of looking for a name server that found none
// (a name server that cannot be started must not make the launcher spin).
constexpr auto kNameServerRetry = std::chrono::seconds(1);

// Something takes connections at this host's name-server port.
bool nameServerListensHere() {
    // Only the fact that the connection opens matters, so it is closed at once. The attempt gets
    // 0.2 seconds.
    const int fd = net::connectTcp("", env::nameserverPort(), net::deadlineIn(0.2));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string passwordPath() { return std::string(QV_hostSettingsPath()) + "/password"; }
std::string autoStartPath() { return std::string(QV_databasePath()) + "/AutoStart"; }
std::string serverProgramPath() { return std::string(QV_databasePath()) + "/bin/Quorvale"; }

// QvstarterComm::succeeded compares with exactly "succeed", so the two sides must change together.
std::string result(bool ok) { return ok ? "succeed" : "failed"; }

// An empty file gives an empty string; nothing means that the file could not be opened.
std::optional<std::string> readWholeFile(const std::string& path) {
    FILE* in = QV_fopen(path.c_str(), "r");
    if (!in) return std::nullopt;
    std::string bytes;
    char block[4096];
    while (size_t n = QV_read(in, block, sizeof block)) bytes.append(block, n);
    QV_fclose(in);
    return bytes;
}

} // namespace

// The sender is kept only if its socket opened. Otherwise udpSender_ stays null and broadcast()
// does nothing, while the launcher works on without notifications.
qvStarterController::qvStarterController() : hostName_(QV_hostName()) {
    theController = this;
    auto sender = make<UDPSender>();
    if (sender->openSocket(static_cast<unsigned>(env::notifyPort()))) udpSender_ = std::move(sender);
}

qvStarterController::~qvStarterController() {
    // Leaves the pointer alone if a later controller has taken it over.
    if (theController == this) theController = nullptr;
}

qvStarterController* qvStarterController::globalObject() { return theController; }

// ------------------------------------------------------------ start-up

void qvStarterController::runConnection() {
    // A closed terminal, Ctrl-C and Ctrl-Z no longer stop the launcher. Ignored signals stay
    // ignored across posix_spawn, so the servers it starts begin with the same setting.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    NetConnection::doNotUseQvstarter();
    NameserverDelegate::connectQvstarterHost();
    // Each round looks for a name server, starts one if nothing listens on the port, looks again,
    // and then waits a second. Nothing below runs until one has answered.
    while (!nameserverExists()) {
        // A name server takes its connections some seconds before it serves
        // them: while one listens here, another would only fail to bind.
        if (!nameServerListensHere()) NameserverDelegate::startNameServer();
        if (nameserverExists()) break;
        std::this_thread::sleep_for(kNameServerRetry);
    }
    // Must come before doAutoStart: a second launcher fails here and exits, so it does not start
    // the listed servers again.
    if (!NetConnection::runServerThreadForName("qvstarter", Ref<NetDelegate>::retaining(this))) {
        std::printf("qvstarter already running\n");
        std::fflush(stdout);
        std::exit(0);
    }
    doAutoStart();
    for (;;) {
        // The first announcement goes out at once and the next ones every 300 seconds, so a name
        // server that was restarted learns of this host within about that time.
        pingRegent();
        std::this_thread::sleep_for(std::chrono::seconds(kPingInterval));
    }
}

// Opens a connection only as a probe. The address is copied out before the connection is closed.
std::optional<std::string> qvStarterController::nameserverExists() {
    auto connection = make<NetConnection>();
    if (!connection->connectToServer("QV_nameserver", "*")) return std::nullopt;
    std::string host = connection->connectionHost();
    connection->invalidate();
    return host;
}

void qvStarterController::pingRegent() {
    Ref<NetConnection> ns = NetConnection::nameserver();
    // With no name server in reach this round is skipped; the loop in runConnection tries again
    // after its pause.
    if (!ns) return;
    ns->sendDictionary({{"action", "qvstarterConnectHost"},
                        {"hostName", hostName_},
                        {"portHostAddress", NetConnection::ipAddressForHost(hostName_)}});
}

void qvStarterController::doAutoStart() {
    // The autostart list is shared with the request operations, which run under the same lock.
    commLock_.lock();
    // Leaves autostartArray_ filled even when the file is missing or unreadable, so the loop below
    // can dereference it without a test.
    loadAutoStart();
    for (const std::string& name : *autostartArray_) {
        // A list written by hand may hold anything: only proper names start.
        if (isValidDatabaseName(name)) launchServer(name);
    }
    commLock_.unlock();
}

// ------------------------------------------------------------ dispatch

std::optional<Dictionary> qvStarterController::deliverCommunication(const Dictionary& request, NetConnection* sender) {
    // Answered before the lock is taken, so a caller can find the name server even while a long
    // operation holds commLock_.
    if (request.textOr("action") == "locateNameServer") {
        Ref<NetConnection> ns = NetConnection::nameserver();
        std::string host = ns && ns->isConnected() ? ns->connectionHost() : std::string();
        if (host.empty()) return Dictionary{{"result", "unknown"}};
        return Dictionary{{"nameServerIPAddress", host}};
    }
    commLock_.lock();
    // autostartArray() and databaseListForHost() return references to the controller's own lists.
    // Their contents are copied into the reply here, while the lock still keeps others from
    // changing them.
    std::optional<Dictionary> reply = deliverLockedCommunication(request, sender);
    commLock_.unlock();
    return reply;
}

// Picks the operation by "action" and has three kinds of answer. A missing key gives nothing, so
// no operation runs on half a request. A missing or unknown action gives an empty dictionary.
// Otherwise the reply holds the operation's outcome.
std::optional<Dictionary> qvStarterController::deliverLockedCommunication(const Dictionary& request, NetConnection*) {
    Dictionary reply;
    const std::string* action = request.text("action");
    if (!action) return reply;
    // The value at key (texts and data alike), or null when absent.
    auto value = [&](const char* key) -> const std::string* {
        // The pointer leads into the request itself and is valid only as long as the request is.
        auto it = request.find(key);
        return it == request.end() ? nullptr : &it->second.str();
    };
    // Presence only: a large data value (a database's archive) is read in
    // place (Value::view), never copied for a look.
    auto has = [&](std::initializer_list<const char*> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return request.has(k); });
    };
    // Dereferences without a test, so each branch must first check the same key with has(); an
    // absent key would be a null pointer here.
    auto c = [&](const char* key) { return value(key)->c_str(); };

    if (*action == "setAutoStart") {
        if (!has({"database", "password", "yn"})) return std::nullopt;
        // atoi gives 0 for "0" and for text that is not a number, and both mean removal.
        reply["result"] = result(setAutoStart(std::atoi(c("yn")), c("database"), c("password")));
    } else if (*action == "autostartArray") {
        std::string joined;
        const std::vector<std::string>& names = autostartArray();
        // The bar goes before every name but the first: "a" and "b" give "a|b", and an empty list
        // gives an empty text.
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? "|" : "") + names[i];
        reply["autostartArray"] = joined;
    } else if (*action == "setPasswordTo") {
        if (!has({"newPassword", "oldPassword"})) return std::nullopt;
        reply["result"] = result(setPasswordTo(c("newPassword"), c("oldPassword")));
    } else if (*action == "setDatabasePreferences") {
        if (!has({"data", "parameter"})) return std::nullopt;
        // The password travels in "parameter". It is checked first, and && then keeps the file
        // untouched when it is wrong.
        reply["result"] = result(verifyPassword(c("parameter")) && setDatabasePreferences(*value("data")));
    } else if (*action == "getDatabasePreferences") {
        // Without settings the "data" key is left out, which the client reads as nothing.
        if (std::optional<std::string> bytes = getDatabasePreferences()) reply["data"] = Value::bytes(*bytes);
        reply["parameter"] = "";
        reply["action"] = "databasePreferences";
    } else if (*action == "startDatabase") {
        if (!has({"databaseName", "password", "callBack", "callbackHost"})) return std::nullopt;
        reply["result"] = result(startDatabase(c("databaseName"), c("password"), c("callBack"), c("callbackHost")));
    } else if (*action == "duplicateDatabase") {
        if (!has({"databaseName", "duplicatedName", "password"})) return std::nullopt;
        reply["result"] = result(duplicateDatabase(c("databaseName"), c("duplicatedName"), c("password")));
    } else if (*action == "renameDatabase") {
        if (!has({"databaseName", "newName", "password"})) return std::nullopt;
        reply["result"] = result(renameDatabase(c("databaseName"), c("newName"), c("password")));
    } else if (*action == "moveDatabase") {
        if (!has({"databaseName", "sourcePassword", "hostName", "destPassword"})) return std::nullopt;
        reply["result"] =
            result(moveDatabase(c("databaseName"), c("sourcePassword"), c("hostName"), c("destPassword")));
    } else if (*action == "receiveNewDatabase") {
        if (!has({"data", "parameter"})) return std::nullopt;
        const std::string& parameter = *value("parameter");
        // The first bar ends the name and the rest is the password, further bars included.
        // "sales|" is a valid form with an empty password; a text without a bar gets no reply
        // instead of "failed".
        size_t bar = parameter.find('|');
        if (bar == std::string::npos) return std::nullopt;
        const std::string name = parameter.substr(0, bar);
        const std::string password = parameter.substr(bar + 1);
        // The view borrows the bytes from the request, which outlives the call below; an operation
        // that keeps them longer must copy them.
        const std::string_view archive = request.find("data")->second.view();
        reply["result"] = result(receiveNewDatabase(name.c_str(), password.c_str(), archive));
    } else if (*action == "deleteDatabase") {
        if (!has({"databaseName", "password"})) return std::nullopt;
        reply["result"] = result(deleteDatabase(c("databaseName"), c("password")));
    } else if (*action == "newDatabase") {
        if (!has({"databaseName", "password"})) return std::nullopt;
        // "key" is sent only on success; the client needs both it and "succeed".
        if (std::optional<std::string> key = newDatabase(c("databaseName"), c("password"))) {
            reply["key"] = *key;
            reply["result"] = "succeed";
        } else {
            reply["result"] = "failed";
        }
    } else if (*action == "databaseListForHost") {
        reply["data"] = Value::bytes(encodeDatabaseList(databaseListForHost()));
        reply["parameter"] = "";
        reply["action"] = "databaseListForHost";
    } else if (*action == "checkPassword") {
        if (!has({"password"})) return std::nullopt;
        reply["result"] = result(checkPassword(c("password")));
    }
    return reply;
}

// ------------------------------------------------------------ password

bool qvStarterController::verifyPassword(const char* password) {
    // Only digests are compared, and a null password counts as the empty one.
    const std::string digest = EncriptClass::makePW(password ? password : "");
    FILE* in = QV_fopen(passwordPath().c_str(), "r");
    if (!in) return true; // no password set on this host yet
    char line[100] = {};
    // setPasswordTo writes the digest followed by a newline, so the newline must be gone before
    // the comparison. The buffer takes 99 characters and a NUL, which a digest has to fit.
    QV_fgets_nocr(line, sizeof line, in);
    QV_fclose(in);
    return digest == line;
}

bool qvStarterController::setPasswordTo(const char* newPassword, const char* oldPassword) {
    // On a host without a password file any old password passes, so the first password is set
    // through this same call.
    if (!verifyPassword(oldPassword)) return false;
    // Replaced whole, readable and writable by the owner alone.
    const std::string line = EncriptClass::makePW(newPassword ? newPassword : "") + "\n";
    return QV_replaceFile(passwordPath().c_str(), line);
}

// ------------------------------------------------------------ autostart

bool qvStarterController::setAutoStart(int flag, const char* database, const char* password) {
    // With the password accepted there are four cases. A listed name with a nonzero flag returns
    // early without writing. A listed name with flag 0 is removed, an unlisted one with a nonzero
    // flag is appended, and an unlisted one with flag 0 leaves the list as it is; these three save
    // the file.
    if (!verifyPassword(password)) return false;
    if (!autostartArray_) autostartArray_.emplace();
    std::vector<std::string>& list = *autostartArray_;
    const std::string name = database ? database : "";
    const bool found = std::find(list.begin(), list.end(), name) != list.end();
    if (found && flag != 0) return true;
    // The erase drops every copy of the name, so a file that lists it twice is cleared in one
    // call.
    if (found) list.erase(std::remove(list.begin(), list.end(), name), list.end());
    else if (flag != 0) list.push_back(name);
    saveAutoStart();
    return true;
}

// Makes an empty list if none has been loaded, so callers get a valid reference. It does not read
// the file; loadAutoStart does.
const std::vector<std::string>& qvStarterController::autostartArray() {
    if (!autostartArray_) autostartArray_.emplace();
    return *autostartArray_;
}

void qvStarterController::loadAutoStart() {
    std::optional<std::string> bytes = readWholeFile(autoStartPath());
    std::optional<std::vector<std::string>> names = bytes ? decodeAutoStart(*bytes) : std::nullopt;
    // A missing file and bytes that do not decode both end as an empty list, replacing whatever
    // was in memory.
    autostartArray_ = names.value_or(std::vector<std::string>{});
}

void qvStarterController::saveAutoStart() { QV_replaceFile(autoStartPath().c_str(), encodeAutoStart(autostartArray())); }

// ------------------------------------------------------------ host settings

bool qvStarterController::setDatabasePreferences(const std::string& bytes) {
    return QV_replaceFile(SrvDefaults::localFilePath().c_str(), bytes);
}

std::optional<std::string> qvStarterController::getDatabasePreferences() {
    return SrvDefaults::localDatabasePreferences();
}

// ------------------------------------------------------------ servers

bool qvStarterController::startDatabase(const char* name, const char* password, const char*, const char*) {
    // The password is checked before the name, and the program is launched only when both pass.
    if (!verifyPassword(password) || !available(name)) return false;
    if (!launchServer(name)) return false;
    // Sent only once the process exists, and says that it is starting, not that it serves yet. For
    // "sales" on host "alpha" the text is ":startingdatabase:sales:alpha".
    broadcast(":startingdatabase:" + std::string(name) + ":" + hostName_);
    return true;
}

// Checks neither password nor name, so callers do that first: startDatabase through verifyPassword
// and available(), doAutoStart through isValidDatabaseName.
bool qvStarterController::launchServer(const std::string& name) {
    const std::string program = serverProgramPath();
    if (::access(program.c_str(), X_OK) != 0) return false;
    std::vector<std::string> args{program, name};
    // The pointers lead into the strings in args, which must stay unchanged until posix_spawn
    // returns. The final null ends the list.
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // Changes the directory in the new process only; the launcher's own stays the same, which
    // matters because its threads share it.
    posix_spawn_file_actions_addchdir_np(&actions, QV_databasePath());
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno, so zero is
    // the only success.
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    // The launcher keeps no handle on its servers; this thread only reaps the
    // process when it ends, so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, so EINTR tries again; any other error ends the thread.
        // The thread is detached and outlives this call, which is why it holds its own copy of
        // pid.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void qvStarterController::broadcast(const std::string& text) {
    // The size leaves out the NUL; sendPacket adds one byte for it, and c_str() guarantees that
    // byte is there. The result is ignored, so a lost notification does not fail the operation
    // that sent it.
    if (udpSender_) udpSender_->sendPacket(static_cast<int>(text.size()), text.c_str());
}

// On host "alpha" this sends ":refreshhost:alpha". Like broadcast(), it must be called with
// commLock_ held.
void qvStarterController::broadcastRefresh() { broadcast(":refreshhost:" + hostName_); }

} // namespace qv
