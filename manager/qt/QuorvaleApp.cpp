#include "manager/qt/QuorvaleApp.h"

#include "core/Environment.h"

#include <QMetaObject>

namespace qv {

QuorvaleApp::QuorvaleApp() {
    services_.wire(launchers_, servers_, alerts_, panel_, clock_, passwords_);
    services_.callBack = consoleCallBackName();
    services_.ownHost = ownHostAddress();
    window_ = std::make_unique<QuorvaleDatabaseWindow>();
    controller_ = std::make_unique<QuorvaleController>(services_, nameServers_, scheduler_, *window_);
    console_ = std::make_unique<ConsoleWindow>(controller_->databaseConsole());
    controller_->setConsoleSink([this](const std::string& line) { console_->appendLine(line); });
    window_->setController(controller_.get());
    window_->setConsoleWindow(console_.get());
    addFileMenus();
}

QuorvaleApp::~QuorvaleApp() {
    receiver_.stop();
    window_->setController(nullptr);
    controller_.reset();
}

void QuorvaleApp::finishedLaunching() {
    window_->show();
    controller_->initDatabaseView();
    controller_->checkNotificationFlags();
    QuorvaleController* controller = controller_.get();
    receiver_.start(env::notifyPort(), [controller](const ParsedDatagram& d, const std::string& from) {
        controller->noteDatagram(d, from);
    });
}

Ref<QuorvaleAdvancedConnection> QuorvaleApp::databaseFrom(DatabaseDescriptor& entry) {
    if (!login_) login_ = std::make_unique<XQLoginObject>();
    login_->initWith(entry.getDatabaseName(), entry.getHostIPAddress(), entry.getLoginName(), entry.getPassword());
    Ref<QuorvaleAdvancedConnection> connection = login_->initDatabase(alerts_);
    if (connection) entry.setLogin(login_->getLogin(), login_->getPassword());
    return connection;
}

} // namespace qv
