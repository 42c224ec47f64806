/*
 * Turns each launcher operation into one dictionary whose "action" names it, sends it over the
 * connection the object owns, and reduces the reply to a yes or no, or to a value. Plain requests
 * go through send(); the string forms that carry a block of bytes go through sendData(). The
 * yes-or-no operations end in succeeded(), while the ones that fetch something look for their own
 * key in the reply. The key names must match those the controller's dispatch tests for, because a
 * request that lacks one gets no reply at all.
 */
#include "launcher/QvstarterComm.h"

#include "core/Environment.h"

namespace qv {

namespace {

// "address:port" with a port number after the last colon, else the host and
// the launcher port.
std::pair<std::string, int> launcherAddress(const std::string& host) {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        int port = 0;
        // The limit of five digits keeps port at 99999 or less, so the sum below cannot overflow
        // an int. An empty tail, as in "alpha:", is no number.
        bool number = !digits.empty() && digits.size() <= 5;
        for (char c : digits) {
            number = number && c >= '0' && c <= '9';
            if (number) port = port * 10 + (c - '0');
        }
        if (number && port >= 1 && port <= 65535) return {host.substr(0, colon), port};
    }
    return {host, env::starterPort()};
}

} // namespace

Ref<QvstarterComm> QvstarterComm::initForHost(const std::string& host) {
    auto [address, port] = launcherAddress(host);
    auto connection = make<NetConnection>();
    // The connection is handed to an object only once it is open, so an object made here starts
    // with a working connection.
    if (!connection->connectToPort(port, address)) {
        connection->invalidate();
        return nullptr;
    }
    auto comm = make<QvstarterComm>();
    comm->remoteQvstarter_ = std::move(connection);
    return comm;
}

QvstarterComm::~QvstarterComm() {
    // The pointer is null in an object made by the default constructor, which has nothing to
    // close.
    if (remoteQvstarter_) remoteQvstarter_->invalidate();
}

// Only the exact text "succeed" counts. No reply at all is tested first, so the dictionary is not
// read when there is none.
bool QvstarterComm::succeeded(const std::optional<Dictionary>& reply) const {
    return reply && reply->textOr("result") == "succeed";
}

std::optional<Dictionary> QvstarterComm::send(const Dictionary& request) {
    if (!remoteQvstarter_) return std::nullopt;
    return remoteQvstarter_->sendDictionary(request);
}

// The launcher finds the bytes under "data" and the extra text under "parameter".
std::optional<Dictionary> QvstarterComm::sendData(const std::string& bytes, const char* action,
                                                  const std::string& parameter) {
    if (!remoteQvstarter_) return std::nullopt;
    return remoteQvstarter_->sendData(bytes.data(), bytes.size(), action, parameter.c_str());
}

bool QvstarterComm::request(const Dictionary& request) { return succeeded(send(request)); }

bool QvstarterComm::startDatabase(const std::string& name, const std::string& password, const std::string& callBack,
                                  const std::string& onHost) {
    return request({{"action", "startDatabase"},
                    {"databaseName", name},
                    {"password", password},
                    {"callBack", callBack},
                    {"callbackHost", onHost}});
}

bool QvstarterComm::duplicateDatabase(const std::string& name, const std::string& newName,
                                      const std::string& password) {
    return request(
        {{"action", "duplicateDatabase"}, {"databaseName", name}, {"password", password}, {"duplicatedName", newName}});
}

bool QvstarterComm::renameDatabase(const std::string& name, const std::string& newName, const std::string& password) {
    return request({{"action", "renameDatabase"}, {"databaseName", name}, {"password", password}, {"newName", newName}});
}

bool QvstarterComm::moveDatabase(const std::string& name, const std::string& sourcePassword,
                                 const std::string& toHost, const std::string& destPassword) {
    return request({{"action", "moveDatabase"},
                    {"databaseName", name},
                    {"sourcePassword", sourcePassword},
                    {"hostName", toHost},
                    {"destPassword", destPassword}});
}

bool QvstarterComm::receiveNewDatabase(const std::string& name, const std::string& password,
                                       const std::string& archive) {
    // The launcher splits this text at its first "|", so a password may hold that character but a
    // name may not: "sales|a|b" arrives as name "sales" and password "a|b".
    return succeeded(sendData(archive, "receiveNewDatabase", name + "|" + password));
}

bool QvstarterComm::receiveNewDatabase(const std::string& name, const std::string& password, SharedBytes archive) {
    // The dictionary of a data request (docs/formats/wire.md), made here so
    // that the archive is not copied: it goes out from its block.
    Dictionary message;
    // These three keys are what the launcher reads for this action, so both forms of the call look
    // the same to it.
    message.emplace("action", "receiveNewDatabase");
    message.emplace("data", Value::bytes(std::move(archive)));
    message.emplace("parameter", name + "|" + password);
    return request(message);
}

bool QvstarterComm::deleteDatabase(const std::string& name, const std::string& password) {
    return request({{"action", "deleteDatabase"}, {"databaseName", name}, {"password", password}});
}

std::optional<std::string> QvstarterComm::newDatabase(const std::string& name, const std::string& password) {
    std::optional<Dictionary> reply =
        send({{"action", "newDatabase"}, {"databaseName", name}, {"password", password}});
    // Both conditions are needed: a "succeed" without a "key" also answers nothing, since the
    // caller would have no entry to refer to.
    if (!succeeded(reply)) return std::nullopt;
    const std::string* key = reply->text("key");
    if (!key) return std::nullopt;
    return *key;
}

std::optional<std::vector<DatabaseEntry>> QvstarterComm::databaseListForHost() {
    std::optional<Dictionary> reply = send({{"action", "databaseListForHost"}});
    // The default iterator only fills the place when there is no reply. The test below checks
    // reply first, so that iterator is never compared with end().
    auto data = reply ? reply->find("data") : Dictionary::const_iterator{};
    if (!reply || data == reply->end()) return std::nullopt;
    // The launcher puts no "result" in this reply, so the presence of "data" decides. Bytes that
    // do not decode as a list also answer nothing.
    return decodeDatabaseList(data->second.str());
}

bool QvstarterComm::checkPassword(const std::string& password) {
    return request({{"action", "checkPassword"}, {"password", password}});
}

// The launcher leaves "data" out when it has no settings to give, so nothing here means either
// that or a failed request.
std::optional<std::string> QvstarterComm::getDatabasePreferences() {
    std::optional<Dictionary> reply = send({{"action", "getDatabasePreferences"}});
    auto data = reply ? reply->find("data") : Dictionary::const_iterator{};
    if (!reply || data == reply->end()) return std::nullopt;
    return data->second.str();
}

bool QvstarterComm::setDatabasePreferences(const std::string& bytes, const std::string& password) {
    return succeeded(sendData(bytes, "setDatabasePreferences", password));
}

bool QvstarterComm::setPasswordTo(const std::string& newPassword, const std::string& oldPassword) {
    return request({{"action", "setPasswordTo"}, {"newPassword", newPassword}, {"oldPassword", oldPassword}});
}

bool QvstarterComm::setAutoStart(bool flag, const std::string& name, const std::string& password) {
    // The flag travels as text because the launcher turns it back into a number with atoi: "1"
    // adds the name, "0" removes it.
    return request({{"action", "setAutoStart"}, {"database", name}, {"password", password}, {"yn", flag ? "1" : "0"}});
}

std::optional<std::vector<std::string>> QvstarterComm::autostartArray() {
    std::optional<Dictionary> reply = send({{"action", "autostartArray"}});
    if (!reply) return std::nullopt;
    const std::string joined = reply->textOr("autostartArray");
    std::vector<std::string> names;
    size_t start = 0;
    // For "a|b" the first round finds the bar at 1, keeps "a" and sets start to 2; the second
    // finds none, keeps "b" and ends. After a final bar start equals the length, which substr
    // accepts, so "a|" gives "a" and an empty name.
    for (;;) {
        size_t bar = joined.find('|', start);
        names.push_back(joined.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return names;
}

} // namespace qv
