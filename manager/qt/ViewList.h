// What an editor window (query builder, administration window, schema
// report) gives the application's list of open views: the database it
// shows, and how to free it. The list itself is QuorvaleApp's.
#pragma once

#include <string>

namespace qv {

class OpenView {
public:
    virtual ~OpenView() = default;
    // The database name and host (as the host list names it) of the view's
    // connection; the list matches both, never the name alone.
    virtual std::string viewDatabaseName() const = 0;
    virtual std::string viewHostName() const = 0;
    // Closes the view's windows and lets it go (the view leaves the list
    // when it is destroyed, which may happen at a later turn of the loop).
    virtual void freeView() = 0;
};

} // namespace qv
