/*
 * Keeps the registry of page makers and the list of open administration windows, and runs each
 * window from opening to deletion. Opening first looks for a window with the same name and host;
 * otherwise a new one builds its pages from the registry, joins both window lists and loads every
 * page before it is shown. Closing drops the window from the open list and ends its connection at
 * once, while the object itself is deleted a little later.
 */
#include "manager/qt/AdminWindow.h"

#include "manager/DatabaseDescriptor.h"
#include "manager/qt/ManagerWindows.h"
#include "manager/qt/QuorvaleApp.h"

#include <QCloseEvent>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <map>

namespace qv {

namespace {

struct PageMaker {
    std::string title;
    AdminPageMaker make;
};

// Slot -> maker; GUI thread only.
std::map<int, PageMaker>& makers() {
    static std::map<int, PageMaker> m;
    return m;
}

// The open windows, in opening order; GUI thread only.
std::vector<EditDatabase*>& openWindows() {
    static std::vector<EditDatabase*> w;
    return w;
}

} // namespace

void EditDatabase::registerPage(int slot, const std::string& title, AdminPageMaker make) {
    makers()[slot] = PageMaker{title, std::move(make)};
}

void EditDatabase::unregisterPage(int slot) { makers().erase(slot); }

// Both name and host must match exactly, so the same database reached under two host names gets
// two windows.
EditDatabase* EditDatabase::windowFor(const std::string& databaseName, const std::string& host) {
    for (EditDatabase* w : openWindows())
        if (w->databaseName_ == databaseName && w->host_ == host) return w;
    return nullptr;
}

EditDatabase* EditDatabase::newForDatabaseItem(
    DatabaseDescriptor& entry,
    const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom) {
    // The lookup comes before databaseFrom, so no login is asked for a database that is already
    // open. openWith looks again, which catches a window opened while databaseFrom ran.
    if (EditDatabase* open = windowFor(entry.getDatabaseName(), entry.getHostName())) {
        open->orderFront();
        return open;
    }
    Ref<QuorvaleAdvancedConnection> connection = databaseFrom(entry);
    if (!connection) return nullptr;
    return openWith(entry.getDatabaseName(), entry.getHostName(), std::move(connection));
}

EditDatabase* EditDatabase::openWith(const std::string& databaseName, const std::string& host,
                                     Ref<QuorvaleAdvancedConnection> connection) {
    if (EditDatabase* open = windowFor(databaseName, host)) {
        open->orderFront();
        return open;
    }
    if (!connection) return nullptr;
    auto* window = new EditDatabase(databaseName, host, std::move(connection));
    QuorvaleApp::addToViewList(window);
    openWindows().push_back(window);
    window->runView();
    return window;
}

void EditDatabase::closeAll() {
    // Each close takes its window out of the list.
    std::vector<EditDatabase*> windows = openWindows();
    // Iterates over a copy because closeEvent erases from the live list. The direct delete also
    // cancels the deletion that closeEvent queued, since that timer has the window as its context
    // object.
    for (EditDatabase* w : windows) {
        w->close();
        delete w;
    }
}

EditDatabase::EditDatabase(std::string databaseName, std::string host, Ref<QuorvaleAdvancedConnection> connection)
    : databaseName_(std::move(databaseName)), host_(std::move(host)), database_(std::move(connection)) {
    setObjectName("editDatabaseWindow");
    setAttribute(Qt::WA_DeleteOnClose, false);
    switchView_ = new QTabWidget(this);
    switchView_->setObjectName("switchView");
    setCentralWidget(switchView_);
    // The map iterates in slot order, and a null page adds neither a tab nor an entry, so tab
    // index and pages_ index stay equal. With only slots 1 and 2 registered, permissions is tab 0
    // and users is tab 1.
    for (auto& [slot, maker] : makers()) {
        std::unique_ptr<AdminPage> page = maker.make(*this);
        if (!page) continue;
        switchView_->addTab(page->widget(), QString::fromStdString(maker.title));
        pages_.push_back(Slot{slot, std::move(page)});
    }
    // Connected after the tabs are added, so the change signal of the first addTab does not reach
    // the handler.
    QObject::connect(switchView_, &QTabWidget::currentChanged, this, [this](int index) { didDisplayViewAtIndex(index); });
}

EditDatabase::~EditDatabase() {
    QuorvaleApp::removeFromViewList(this);
    auto& windows = openWindows();
    // Does nothing when closeEvent has already taken the window out; it matters for a window
    // deleted without being closed.
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    // The pages' widgets belong to the switch view; the pages go first, while
    // the widgets they point to still stand.
    pages_.clear();
    if (database_) database_->invalidate();
}

void EditDatabase::runView() {
    // Qt shows the [*] as the edited mark when setDocumentEdited turns it on, and hides it
    // otherwise.
    setWindowTitle(QString("%1[*] - Administration").arg(QString::fromUtf8(database_->databaseName())));
    resize(760, 520);
    restoreFrame(this, "editDatabaseWindow_1.0");
    for (Slot& s : pages_) s.page->reload();
    orderFront();
}

AdminPage* EditDatabase::page(int slot) const {
    for (const Slot& s : pages_)
        if (s.slot == slot) return s.page.get();
    return nullptr;
}

void EditDatabase::showPage(int slot) {
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i].slot == slot) switchView_->setCurrentIndex(static_cast<int>(i));
}

void EditDatabase::orderFront() {
    show();
    raise();
    activateWindow();
}

void EditDatabase::didDisplayViewAtIndex(int index) {
    // Qt reports index -1 when no tab is left.
    if (index < 0 || static_cast<size_t>(index) >= pages_.size()) return;
    if (pages_[static_cast<size_t>(index)].slot != kPermissionsSlot || !permissionsDirty_) return;
    // Cleared before the reload, so a mark set while the page loads is kept for the next showing.
    permissionsDirty_ = false;
    pages_[static_cast<size_t>(index)].page->reload();
}

void EditDatabase::closeEvent(QCloseEvent* event) {
    saveFrame(this, "editDatabaseWindow_1.0");
    // The window leaves the open list now, so opening the database again
    // makes a new connection; the object goes at the next turn of the loop
    // (a page's handler may still be on the stack).
    auto& windows = openWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    if (database_) database_->invalidate();
    event->accept();
    QTimer::singleShot(0, this, [this] { delete this; });
}

} // namespace qv
