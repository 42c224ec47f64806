/*
 * Wraps the permissions and user editors as administration pages and opens the query builder for a
 * database entry. Registration stores one maker per slot; a window opened later runs the makers,
 * and each page then works through its own reference to that window's connection. The users page
 * reports back to its window through two callbacks.
 */
#include "manager/qt/AdminPages.h"

#include "manager/qt/AdminWindow.h"
#include "manager/qt/DataBrowserWindows.h"
#include "manager/qt/UsersPermissionsPages.h"

namespace qv {

namespace {

class PermissionsPage final : public AdminPage {
public:
    PermissionsPage(EditDatabase& window, AlertSink& alerts)
        : page_(new JVPermissions(Ref<QuorvaleAdvancedConnection>::retaining(&window.database()), alerts)) {}
    QWidget* widget() override { return page_; }
    void reload() override { page_->reload(); }

private:
    JVPermissions* page_;  // owned by the window's switch view
};

class UsersPage final : public AdminPage {
public:
    UsersPage(EditDatabase& window, AlertSink& alerts)
        : page_(new JVEditUsers(Ref<QuorvaleAdvancedConnection>::retaining(&window.database()), alerts)) {
        EditDatabase* w = &window;
        // This only sets a flag; the permissions page reloads when its tab is next shown.
        page_->permissionsDirty = [w] { w->setPermissionsDirty(); };
        page_->setEdited = [w](bool edited) { w->setDocumentEdited(edited); };
    }
    QWidget* widget() override { return page_; }
    void reload() override { page_->reload(); }

private:
    JVEditUsers* page_;
};

} // namespace

void registerUsersAndPermissionsPages(AlertSink& alerts) {
    AlertSink* sink = &alerts;
    EditDatabase::registerPage(EditDatabase::kPermissionsSlot, "Permissions", [sink](EditDatabase& window) {
        return std::unique_ptr<AdminPage>(new PermissionsPage(window, *sink));
    });
    EditDatabase::registerPage(EditDatabase::kUsersSlot, "Users", [sink](EditDatabase& window) {
        return std::unique_ptr<AdminPage>(new UsersPage(window, *sink));
    });
}

bool openQueryBuilder(DatabaseDescriptor& entry, AlertSink& alerts,
                      const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom) {
    auto* builder = new StructController(alerts);
    builder->setAttribute(Qt::WA_DeleteOnClose);
    if (!builder->fillselfUsing(entry, databaseFrom)) {
        // The builder was not shown, so no close event will come to delete it.
        delete builder;
        return false;
    }
    // Viewing data hides the builder without closing it, so WA_DeleteOnClose does not act then.
    // The viewer's close deletes it, deferred because the builder owns the viewer, which is still
    // inside its closeEvent.
    builder->dataController()->closed = [builder] { builder->deleteLater(); };
    return true;
}

} // namespace qv
