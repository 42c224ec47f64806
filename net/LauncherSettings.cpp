#include "net/LauncherSettings.h"

#include "core/SrvDefaults.h"
#include "net/NetConnection.h"

#include <memory>

namespace qv {

namespace {

class LauncherLink : public SrvDefaults::Connection {
public:
    explicit LauncherLink(Ref<NetConnection> connection) : connection_(std::move(connection)) {}
    ~LauncherLink() override { connection_->invalidate(); }

    std::optional<Dictionary> sendDictionary(const Dictionary& request) override {
        return connection_->sendDictionary(request);
    }

private:
    Ref<NetConnection> connection_;
};

} // namespace

void installLauncherSettingsConnector() {
    SrvDefaults::setConnector([](const std::string& service, const std::string& host)
                                  -> std::unique_ptr<SrvDefaults::Connection> {
        Ref<NetConnection> connection = make<NetConnection>();
        // This host's launcher listens on every local address: reach it on
        // loopback, never through a look-up that might answer another host.
        if (!connection->connectToServer(service, host.empty() ? std::string("127.0.0.1") : host)) return nullptr;
        return std::make_unique<LauncherLink>(std::move(connection));
    });
}

} // namespace qv
