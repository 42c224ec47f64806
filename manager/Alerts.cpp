#include "manager/Alerts.h"

#include <stdexcept>

namespace qv {

namespace {
constexpr const char* kNotRunning =
    "The qvstarter process is not running.  You may need to run the Quorvale Manager as root to add "
    "qvstarter to your startup file.";
}

const std::vector<AlertText>& alertTable() {
    static const std::vector<AlertText> table = {
        {AlertId::LauncherNotRunningAbort, "Abort", kNotRunning, {"OK"}},
        {AlertId::LauncherNotRunningAlert, "Alert", kNotRunning, {"OK"}},
        {AlertId::IncorrectHostPassword, "Alert",
         "Incorrect password for specified host. The Quorvale Manager needs to verify your Quorvale password "
         "to perform the action you requested.  The Quorvale password can be set in the Preferences Panel.",
         {"OK"}},
        {AlertId::DatabaseExists, "Alert", "The database specified already exists.  Your action has been aborted.",
         {"OK"}},
        {AlertId::DatabaseExistsHostChange, "Alert",
         "The database specified already exists.  Your action to change the host has been aborted.", {"OK"}},
        {AlertId::NameTooLong, "Alert", "The database name specified is too long.  Your action has been aborted.",
         {"OK"}},
        {AlertId::NameInvalidCharacters, "Alert",
         "The database name specified contains invalid characters. Your action has been aborted.", {"OK"}},
        {AlertId::NameEmpty, "Alert", "A database name is required.  Your action has been aborted.", {"OK"}},
        {AlertId::ConfirmDelete, "Alert",
         "Do you really want to DESTROY this database and remove it from the server hard drive? ",
         {"Remove", "Cancel"}},
        {AlertId::DeleteRefused, "Alert", "The qvstarter process refused to delete the database.", {"OK"}},
        {AlertId::NewDatabaseRefused, "Alert", "The qvstarter process refused to create the database.", {"OK"}},
        {AlertId::RenameRefused, "Alert", "The qvstarter process refused to rename the database.", {"OK"}},
        {AlertId::MoveRefused, "Alert", "The qvstarter process refused to move the database.", {"OK"}},
        {AlertId::CouldNotLaunchConsole, "Note", "Could not launch qvsql.", {""}},
        {AlertId::ConnectionLost, "Alert", "The connection to the database has been lost. ",
         {"Abort SQL Command", "Try to Reconnect"}},
        {AlertId::LoginFailed, "Alert", "", {"OK"}},
        {AlertId::DatabaseAbort, "Abort", "", {"OK"}},
        {AlertId::SchemaStatementsRefused, "Alert", "", {"OK"}},
        {AlertId::ConfirmDeleteUser, "Alert", "Are you sure you want to delete this user? ", {"Delete", "Cancel"}},
        {AlertId::IncorrectPassword, "Abort", "Incorrect password.", {"OK"}},
        {AlertId::IncorrectConfirmation, "Abort", "Incorrect confirmation.", {"OK"}},
        {AlertId::ServerRefused, "Alert", "", {"OK"}},
        {AlertId::SQLError, "SQL Error", "", {"OK"}},
    };
    return table;
}

const AlertText& alertText(AlertId id) {
    for (const AlertText& row : alertTable())
        if (row.id == id) return row;
    throw std::logic_error("alert without a text");
}

} // namespace qv
