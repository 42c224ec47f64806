// The host-wide server settings: the file "QvDefaults" of the installation
// directory, one archived dictionary of string keys and string values
// (docs/formats/QvDefaults.md). A store reads the file directly (the server)
// or a host's copy through that host's launcher (the administration
// application); the file is written only through the launcher.
//
// A store is used by one thread at a time.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class SrvDefaults : public QVObject {
public:
    // One request-and-reply connection to a service. The network layer
    // supplies it; a reply of nothing means the peer did not answer.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual std::optional<Dictionary> sendDictionary(const Dictionary& request) = 0;
    };
    // Connects to a service ("qvstarter") on a host (the empty text is this
    // host); nullptr when the service cannot be reached.
    using Connector =
        std::function<std::unique_ptr<Connection>(const std::string& service, const std::string& host)>;
    // Installs the process's way of reaching launchers. Until one is
    // installed every launcher counts as unreachable.
    static void setConnector(Connector connector);

    // A store of that host's settings, read and written through the host's
    // launcher. Nothing is read until the first key is asked for.
    static Ref<SrvDefaults> newForHost(const char* host);
    // A store of this host's own file "<installation>/QvDefaults".
    static Ref<SrvDefaults> newDirectLoad();

    // host: the launcher's host, or NULL for the local file.
    explicit SrvDefaults(const char* host);

    // (Re)loads the dictionary; an empty one when nothing could be read.
    void readDefaults();
    // The value of key, NULL when absent; loads first when not loaded. The
    // text stays valid until the key is set again or the store reloads.
    const char* getDefault(const char* key);
    // Sets the key in the dictionary (NULL key or value is ignored); loads
    // first when not loaded. Nothing is written until
    // writeDefaultsWithPassword.
    void setDefault(const char* key, const char* value);
    // Sends the whole dictionary to the launcher of the store's host (this
    // host for a direct store): 1 when it answered "succeed", 0 for any other
    // answer or none, -1 when the launcher cannot be reached.
    int writeDefaultsWithPassword(const char* password);
    // Drops the dictionary; the next read or set loads again.
    void freeDefaults() { defaultDictionary_.reset(); }

    // The steps of reading and writing. The read tells a failed read apart
    // from a host without settings: nothing when the launcher (or the file)
    // could not be reached, did not answer, or sent bytes that are not one
    // whole dictionary; an empty dictionary when the host has no settings
    // file.
    std::optional<Dictionary> readDefaultDictionary();
    int writeDefaultDictionary(const Dictionary& dictionary, const char* password);
    // The bytes of this host's settings file; nothing when it cannot be read.
    static std::optional<std::string> localDatabasePreferences();
    // "<installation>/QvDefaults".
    static std::string localFilePath();

    // The host, or NULL for the local file.
    const char* hostName() const { return hostName_ ? hostName_->c_str() : nullptr; }

private:
    void loadIfNeeded() {
        if (!defaultDictionary_) readDefaults();
    }
    std::unique_ptr<Connection> connectLauncher() const;

    std::optional<Dictionary> defaultDictionary_;
    std::optional<std::string> hostName_;
};

} // namespace qv
