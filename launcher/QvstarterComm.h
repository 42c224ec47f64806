// The client of the launcher protocol (docs/formats/launcher.md): one object
// holds a connection to one host's launcher and offers one operation per
// action. The administration application uses it, and a launcher uses it to
// hand a database to another host's launcher.
//
// Every operation sends one request and waits for its reply (at most the
// request time-out). A launcher that does not answer, a request it refused
// for want of a key, and a "failed" answer all look alike: NO, or nothing.
// One object serves one caller at a time; separate objects may be used from
// separate threads.
#pragma once

#include "core/QVObject.h"
#include "launcher/LauncherLists.h"
#include "net/NetConnection.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

class QvstarterComm : public QVObject {
public:
    // Connects to the launcher of host (an address text or name; "" is this
    // host) at the launcher port (QV_STARTER_PORT, 20221). A host text
    // "address:port" names another port, for installations that run side by
    // side on one host. Null when the launcher cannot be reached; no
    // connection is left open then.
    static Ref<QvstarterComm> initForHost(const std::string& host);

    // Closes the connection.
    ~QvstarterComm() override;
    QvstarterComm(const QvstarterComm&) = delete;
    QvstarterComm& operator=(const QvstarterComm&) = delete;

    bool startDatabase(const std::string& name, const std::string& password, const std::string& callBack,
                       const std::string& onHost);
    bool duplicateDatabase(const std::string& name, const std::string& newName, const std::string& password);
    bool renameDatabase(const std::string& name, const std::string& newName, const std::string& password);
    // Sent to the source host's launcher; toHost is the destination host's
    // address (as initForHost reads it).
    bool moveDatabase(const std::string& name, const std::string& sourcePassword, const std::string& toHost,
                      const std::string& destPassword);
    bool receiveNewDatabase(const std::string& name, const std::string& password, const std::string& archive);
    // The same, sending the archive from its shared block instead of copying
    // it into the request (a moved database may be large).
    bool receiveNewDatabase(const std::string& name, const std::string& password, SharedBytes archive);
    bool deleteDatabase(const std::string& name, const std::string& password);
    // The new entry's key, or nothing.
    std::optional<std::string> newDatabase(const std::string& name, const std::string& password);
    // Nothing when the reply carries no list.
    std::optional<std::vector<DatabaseEntry>> databaseListForHost();
    bool checkPassword(const std::string& password);
    // The archived settings as they come (docs/formats/QvDefaults.md).
    std::optional<std::string> getDatabasePreferences();
    bool setDatabasePreferences(const std::string& bytes, const std::string& password);
    bool setPasswordTo(const std::string& newPassword, const std::string& oldPassword);
    bool setAutoStart(bool flag, const std::string& name, const std::string& password);
    // The names split at "|" (an empty list answers one empty name), or
    // nothing when there is no reply.
    std::optional<std::vector<std::string>> autostartArray();

    // An object without a connection, whose operations all fail; initForHost
    // makes the useful ones.
    QvstarterComm() = default;

private:
    std::optional<Dictionary> send(const Dictionary& request);
    std::optional<Dictionary> sendData(const std::string& bytes, const char* action, const std::string& parameter);
    bool succeeded(const std::optional<Dictionary>& reply) const;
    bool request(const Dictionary& request);

    Ref<NetConnection> remoteQvstarter_;
};

} // namespace qv
