// The administration window of one database ("DatabaseEdit"): a switch view
// of pages (schema editor, permissions, users, and any further page) that
// share the window's one connection to the database. The main window's edit
// action opens it for a running database; at most one is open per database
// name and host.
//
// Pages plug in through a registry of page makers, filled once at start-up
// (QuorvaleApp) and by tests: a window made afterwards asks every registered
// maker for its page, in slot order. The permissions page is slot 1: it is
// loaded again when it is shown after another page saved changes
// (setPermissionsDirty).
//
// Ownership: the window owns its pages and its connection; the connection
// is closed (invalidate) when the window closes, and the window then deletes
// itself at the next turn of the event loop. Everything here runs on the GUI
// thread.
#pragma once

#include "client/Quorvale.h"
#include "manager/qt/ViewList.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTabWidget;

namespace qv {

class DatabaseDescriptor;
class EditDatabase;

// One page of the administration window.
class AdminPage {
public:
    virtual ~AdminPage() = default;
    // The page's widget; the window's switch view takes it over (Qt parent)
    // when the page is added, so it lives as long as the window.
    virtual QWidget* widget() = 0;
    // Loads the page's lists afresh through the window's connection. Called
    // once when the window opens, and for the permissions page when it is
    // shown after another page saved changes.
    virtual void reload() = 0;
};

// Makes the page of a slot for a new window; the window outlives the page.
using AdminPageMaker = std::function<std::unique_ptr<AdminPage>(EditDatabase& window)>;

class EditDatabase : public QMainWindow, public OpenView {
public:
    // Page slots. The switch view shows the pages in slot order; slots with
    // no maker are left out, so indexes in the view follow the pages present.
    static constexpr int kSchemaSlot = 0;
    static constexpr int kPermissionsSlot = 1;
    static constexpr int kUsersSlot = 2;
    static constexpr int kDataSlot = 3;

    // Registers (or replaces) the maker of slot with its tab title, for the
    // windows opened from now on.
    static void registerPage(int slot, const std::string& title, AdminPageMaker make);
    static void unregisterPage(int slot);

    // The window of entry: brings an open one (same database name and host)
    // to the front and answers it; else asks databaseFrom for a connection
    // (the login panel) and opens a new window with it. Null when no
    // connection was given.
    static EditDatabase* newForDatabaseItem(
        DatabaseDescriptor& entry,
        const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom);
    // The same with a connection already made (tests and tools); an open
    // window of that name and host is brought to the front and the
    // connection is left alone.
    static EditDatabase* openWith(const std::string& databaseName, const std::string& host,
                                  Ref<QuorvaleAdvancedConnection> connection);
    // The open window of that database, or null.
    static EditDatabase* windowFor(const std::string& databaseName, const std::string& host);
    // Closes every open window (the application's end).
    static void closeAll();

    ~EditDatabase() override;

    // The window's connection, shared by its pages.
    QuorvaleAdvancedConnection& database() const { return *database_; }
    const std::string& databaseName() const { return databaseName_; }
    const std::string& hostName() const { return host_; }

    // In the application's view list from its opening to its destruction.
    std::string viewDatabaseName() const override { return databaseName_; }
    std::string viewHostName() const override { return host_; }
    void freeView() override { close(); }

    // Marks the permissions page for loading again before it is next shown
    // (the schema page after an apply, the users page after a save).
    void setPermissionsDirty() { permissionsDirty_ = true; }
    bool permissionsDirty() const { return permissionsDirty_; }
    // The window's edited mark (unsaved changes on a page).
    void setDocumentEdited(bool edited) { setWindowModified(edited); }

    // The page of slot, null when none was registered.
    AdminPage* page(int slot) const;
    // Shows the page of slot (when present).
    void showPage(int slot);
    QTabWidget* switchView() const { return switchView_; }

    // Makes the window the key window and brings it to the front.
    void orderFront();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    EditDatabase(std::string databaseName, std::string host, Ref<QuorvaleAdvancedConnection> connection);
    void runView();
    void didDisplayViewAtIndex(int index);

    std::string databaseName_;
    std::string host_;
    Ref<QuorvaleAdvancedConnection> database_;
    bool permissionsDirty_ = false;
    QTabWidget* switchView_ = nullptr;
    struct Slot {
        int slot;
        std::unique_ptr<AdminPage> page;
    };
    std::vector<Slot> pages_;
};

} // namespace qv
