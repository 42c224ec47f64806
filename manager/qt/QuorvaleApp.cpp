#include "manager/qt/QuorvaleApp.h"

#include "core/Environment.h"
#include "manager/qt/AdminPages.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/SchemaEditor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qv {

QuorvaleApp::QuorvaleApp() {
    registerSchemaPage();
    registerUsersAndPermissionsPages(alerts_);
    services_.wire(launchers_, servers_, alerts_, panel_, clock_, passwords_);
    services_.callBack = consoleCallBackName();
    services_.ownHost = ownHostAddress();
    window_ = std::make_unique<QuorvaleDatabaseWindow>();
    controller_ = std::make_unique<QuorvaleController>(services_, nameServers_, scheduler_, *window_);
    work_ = std::make_unique<ThreadedWork>([](std::function<void()> step) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
    });
    controller_->setBackgroundWork(work_.get());
    console_ = std::make_unique<ConsoleWindow>(controller_->databaseConsole());
    controller_->setConsoleSink([this](const std::string& line) { console_->appendLine(line); });
    window_->setController(controller_.get());
    window_->setConsoleWindow(console_.get());
    if (auto* edit = window_->findChild<QPushButton*>("editButton"))
        QObject::connect(edit, &QPushButton::clicked, [this] { editSelectedDatabase(); });
    if (QAction* edit = window_->menuAction(kTagEdit))
        QObject::connect(edit, &QAction::triggered, [this] { editSelectedDatabase(); });
    if (auto* view = window_->findChild<QPushButton*>("viewButton"))
        QObject::connect(view, &QPushButton::clicked, [this] { viewSelectedDatabase(); });
    if (QAction* view = window_->menuAction(kTagViewData))
        QObject::connect(view, &QAction::triggered, [this] { viewSelectedDatabase(); });
    addFileMenus();
}

QuorvaleApp::~QuorvaleApp() {
    EditDatabase::closeAll();
    receiver_.stop();
    work_->stop();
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

namespace qv {

void QuorvaleApp::editSelectedDatabase() {
    int row = window_->selectedRow();
    if (row < 0) return;
    DatabaseDescriptor* entry = controller_->entryAt(static_cast<size_t>(row));
    if (!entry || entry->isDatabaseRunning() != kStateRunning) return;
    EditDatabase::newForDatabaseItem(*entry, [this](DatabaseDescriptor& e) { return databaseFrom(e); });
}

} // namespace qv

namespace qv {

void QuorvaleApp::viewSelectedDatabase() {
    int row = window_->selectedRow();
    if (row < 0) return;
    DatabaseDescriptor* entry = controller_->entryAt(static_cast<size_t>(row));
    if (!entry || entry->isDatabaseRunning() != kStateRunning) return;
    openQueryBuilder(*entry, alerts_, [this](DatabaseDescriptor& e) { return databaseFrom(e); });
}

} // namespace qv
