#include "manager/qt/QuorvaleApp.h"

#include "core/Environment.h"
#include "manager/qt/AdminPages.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/SchemaEditor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace qv {

namespace {

// GUI thread only.
std::vector<OpenView*>& views() {
    static std::vector<OpenView*> list;
    return list;
}

bool isListed(OpenView* view) { return std::find(views().begin(), views().end(), view) != views().end(); }

} // namespace

// The client library calls this from the network thread that saw a
// connection end: what it names is copied there, and the windows and the
// alert are handled on the GUI thread, where the application may already be
// gone (app_ is set and cleared on the GUI thread only).
class QuorvaleApp::LostConnections final : public QuorvaleInvalidHandler {
public:
    explicit LostConnections(QuorvaleApp* app) : app_(app) {}
    void forget() { app_ = nullptr; }

    void removeViewsUsing(Quorvale* connection) override {
        // Editor windows hold advanced connections; no other names a window.
        auto* advanced = dynamic_cast<QuorvaleAdvancedConnection*>(connection);
        if (!advanced) return;
        std::string database = advanced->databaseName();
        std::string host = connection->hostName();
        Ref<LostConnections> self = Ref<LostConnections>::retaining(this);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, database, host] {
                if (self->app_) QuorvaleApp::removeViewsUsing(database, host);
            },
            Qt::QueuedConnection);
    }

    void reconnectToServer(Quorvale*) override {
        Ref<LostConnections> self = Ref<LostConnections>::retaining(this);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (!self->app_) return;
                // The default button aborts; "Try to Reconnect" checks the
                // entries' connections again at once.
                if (static_cast<AlertSink&>(self->app_->alerts_).show(AlertId::ConnectionLost) != 0) self->app_->controller_->checkConnections();
            },
            Qt::QueuedConnection);
    }

private:
    QuorvaleApp* app_;
};

void QuorvaleApp::addToViewList(OpenView* view) {
    if (view && !isListed(view)) views().push_back(view);
}

void QuorvaleApp::removeFromViewList(OpenView* view) {
    auto& list = views();
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
}

std::vector<OpenView*> QuorvaleApp::viewList() { return views(); }

void QuorvaleApp::removeViewsUsing(const std::string& databaseName, const std::string& host) {
    // Freeing one view may free another (a builder and its viewer): each is
    // looked up again before it is freed.
    std::vector<OpenView*> listed = views();
    for (auto view = listed.rbegin(); view != listed.rend(); ++view) {
        if (!isListed(*view)) continue;
        if ((*view)->viewDatabaseName() == databaseName && (*view)->viewHostName() == host) (*view)->freeView();
    }
}

QuorvaleApp::QuorvaleApp() {
    registerSchemaPage();
    registerUsersAndPermissionsPages(alerts_);
    services_.wire(launchers_, servers_, alerts_, panel_, clock_, passwords_);
    services_.callBack = consoleCallBackName();
    services_.ownHost = ownHostAddress();
    window_ = std::make_unique<QuorvaleDatabaseWindow>();
    controller_ = std::make_unique<QuorvaleController>(services_, nameServers_, scheduler_, *window_);
    auto toGuiThread = [](std::function<void()> step) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
    };
    // The entries' connects, readiness waits and stops run on their own
    // threads and answer here.
    services_.postToMain = toGuiThread;
    work_ = std::make_unique<ThreadedWork>(toGuiThread);
    controller_->setBackgroundWork(work_.get());
    services_.work = work_.get();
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
    lostConnections_ = make<LostConnections>(this);
    Quorvale::notifyWhenInvalid(lostConnections_);
}

QuorvaleApp::~QuorvaleApp() {
    Quorvale::notifyWhenInvalid(nullptr);
    lostConnections_->forget();
    // The open views use the application's alerts and connections: none
    // may outlive it. Administration windows go at once; the others are
    // closed and their deferred deletions run here, as no loop will.
    EditDatabase::closeAll();
    std::vector<OpenView*> open = viewList();
    for (auto view = open.rbegin(); view != open.rend(); ++view)
        if (isListed(*view)) (*view)->freeView();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
