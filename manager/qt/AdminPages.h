// The users and permissions pages in the administration window, and the
// data browser opened from the main window.
#pragma once

#include "manager/Alerts.h"

#include <functional>

namespace qv {

class DatabaseDescriptor;
class QuorvaleAdvancedConnection;
template <class T>
class Ref;

// Registers the permissions page (slot 1) and the users page (slot 2) of the
// administration windows opened from now on; their alerts go to alerts,
// which outlives every window.
void registerUsersAndPermissionsPages(AlertSink& alerts);

// The main window's view action: a query builder for the entry (a
// connection from databaseFrom, the login panel), deleted when its window
// or its data viewer closes. false when no connection was given.
bool openQueryBuilder(DatabaseDescriptor& entry, AlertSink& alerts,
                      const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom);

} // namespace qv
