// Reads and writes the host settings: see docs/formats/QvDefaults.md.
#include "core/SrvDefaults.h"
#include "core/Files.h"
#include "core/Paths.h"

#include <cstdio>
#include <mutex>

namespace qv {

namespace {

constexpr const char* kLauncherService = "qvstarter";

struct ConnectorSlot {
    std::mutex lock;
    SrvDefaults::Connector connector;
};

// Allocated once and never destroyed, so it can still be used while the process tears down its
// static objects.
ConnectorSlot& connectorSlot() {
    static ConnectorSlot& slot = *new ConnectorSlot;
    return slot;
}

// The reply as one line for the launcher-write trace: texts as they are,
// byte data by its length.
std::string describe(const std::optional<Dictionary>& reply) {
    if (!reply) return "(null)";
    std::string out = "{";
    for (const auto& [key, value] : *reply) {
        out += key;
        out += " = ";
        if (value.isText()) out += value.str();
        else if (value.isData()) {
            out += '<';
            out += std::to_string(value.str().size());
            out += " bytes>";
        }
        else out += "...";
        out += "; ";
    }
    return out + "}";
}

} // namespace

void SrvDefaults::setConnector(Connector connector) {
    ConnectorSlot& slot = connectorSlot();
    std::lock_guard guard(slot.lock);
    slot.connector = std::move(connector);
}

// A null host becomes the empty name, not an absent one, so this object still reads through the
// launcher; newDirectLoad leaves hostName_ unset, which selects the local file.
Ref<SrvDefaults> SrvDefaults::newForHost(const char* host) { return make<SrvDefaults>(host ? host : ""); }

Ref<SrvDefaults> SrvDefaults::newDirectLoad() { return make<SrvDefaults>(nullptr); }

SrvDefaults::SrvDefaults(const char* host) {
    if (host) hostName_ = host;
}

std::string SrvDefaults::localFilePath() { return std::string(QV_hostSettingsPath()) + "/QvDefaults"; }

std::optional<std::string> SrvDefaults::localDatabasePreferences() {
    FILE* in = QV_fopen(localFilePath().c_str(), "r");
    if (!in) return std::nullopt;
    std::string bytes;
    char block[4096];
    size_t n;
    while ((n = QV_read(in, block, sizeof block)) > 0) bytes.append(block, n);
    QV_fclose(in);
    return bytes;
}

std::unique_ptr<SrvDefaults::Connection> SrvDefaults::connectLauncher() const {
    Connector connector;
    {
        // The connector is copied under the lock and called after the lock is released, so a slow
        // connection does not hold up setConnector or other callers.
        ConnectorSlot& slot = connectorSlot();
        std::lock_guard guard(slot.lock);
        connector = slot.connector;
    }
    if (!connector) return nullptr;
    return connector(kLauncherService, hostName_.value_or(""));
}

std::optional<Dictionary> SrvDefaults::readDefaultDictionary() {
    if (!hostName_) {
        std::optional<std::string> bytes = localDatabasePreferences();
        // A file that does not open counts as no settings, an empty dictionary, unless
        // QV_directoryExists answers true for that path, which is reported as a failure.
        if (!bytes) return QV_directoryExists(localFilePath().c_str()) ? std::nullopt : std::optional(Dictionary{});
        return decode(*bytes);
    }
    auto link = connectLauncher();
    if (!link) return std::nullopt;
    auto reply = link->sendDictionary(Dictionary{{"action", "getDatabasePreferences"}});
    if (!reply) return std::nullopt;
    // Sent as byte data; a peer that sends it as a text is read alike.
    const std::string* data = reply->data("data");
    if (!data) data = reply->text("data");
    // A reply without data also means no settings, unlike a missing reply, which is a failure.
    if (!data) return Dictionary{};
    return decode(*data);
}

// Replaces the whole dictionary, so values from setDefault that were not written are lost, and a
// failed read leaves it empty.
void SrvDefaults::readDefaults() { defaultDictionary_ = readDefaultDictionary().value_or(Dictionary{}); }

// The answer points into the loaded dictionary, so copy it before setDefault changes that key or
// readDefaults runs again.
const char* SrvDefaults::getDefault(const char* key) {
    loadIfNeeded();
    if (!key) return nullptr;
    const std::string* value = defaultDictionary_->text(key);
    return value ? value->c_str() : nullptr;
}

// Changes the dictionary in memory only; writeDefaultsWithPassword sends it on.
void SrvDefaults::setDefault(const char* key, const char* value) {
    if (!key || !value) return;
    loadIfNeeded();
    (*defaultDictionary_)[key] = Value(std::string(value));
}

int SrvDefaults::writeDefaultsWithPassword(const char* password) {
    loadIfNeeded();
    return writeDefaultDictionary(*defaultDictionary_, password);
}

// Goes through the launcher even for a direct-load object, which then passes an empty host name.
// Answers -1 without a connection, 1 when the reply's result is "succeed", and 0 for another
// result or no reply.
int SrvDefaults::writeDefaultDictionary(const Dictionary& dictionary, const char* password) {
    auto link = connectLauncher();
    if (!link) return -1;
    Dictionary request{
        {"action", "setDatabasePreferences"},
        {"data", Value::bytes(encode(dictionary))},
        {"parameter", password ? password : ""},
    };
    auto reply = link->sendDictionary(request);
    std::printf("writeDefaultDictionary RETURN = %s\n", describe(reply).c_str());
    std::fflush(stdout);
    return reply && reply->textOr("result") == "succeed" ? 1 : 0;
}

} // namespace qv
