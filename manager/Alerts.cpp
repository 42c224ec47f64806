/*
 * Holds the wording of the application's alerts as data and looks it up by AlertId. alertTable()
 * builds one constant table on its first call and returns that same table afterwards; alertText()
 * scans it for the row of an id. The one-argument AlertSink::show takes its message from here, so
 * a window needs just the id when the text is fixed. Rows with an empty message supply title and
 * buttons, and the text comes in through the two-argument show. The number show answers is a
 * position in the row's button list, so button order is part of the contract.
 */
#include "manager/Alerts.h"

#include <stdexcept>

namespace qv {

namespace {
// Shared by two rows that differ in their title, "Abort" and "Alert", so the advice reads the same
// in both.
constexpr const char* kNotRunning =
    "The qvstarter process is not running.  You may need to run the Quorvale Manager as root to add "
    "qvstarter to your startup file.";
}

const std::vector<AlertText>& alertTable() {
    // Built once, on the first call, and C++ makes that initialisation thread-safe. Reordering the
    // buttons of a row changes what an answer means: for ConfirmDelete, 0 is "Remove", the
    // default, and 1 is "Cancel". Row order does not matter, as the lookup goes by id.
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
        {AlertId::PreferencesWriteRefused, "Problem",
         "You do not have permission to write to defaults file. Your action was aborted.", {"OK"}},
        {AlertId::PreferencesNotRead, "Problem",
         "The settings of this host could not be read. Nothing was written.", {"OK"}},
        {AlertId::PasswordMismatch, "Password Incorrect!", "You must type the same password in both fields. ",
         {"OK"}},
        {AlertId::PasswordChanged, "Password Changed!", "Your password has been changed.", {"OK"}},
        {AlertId::PasswordNotChanged, "Password Not Changed!", "A problem was detected. ", {"OK"}},
        {AlertId::WrongVersion, "Problem", "", {""}},
        {AlertId::ConfigurationRequired, "Configuration Required",
         "You may need to install a NamserverHosts file containing the ipaddresses of computers on your LAN "
         "which host Quorvale servers.  Please see chapter #2 in the manual for details. This program will not "
         "work correctly until the network is set up.",
         {"OK"}},
        {AlertId::LogInAsRoot, "Log in as the root user",
         "To complete the installation of Quorvale please log on as the Administrator and run the Quorvale "
         "Manager again.  Thank you.",
         {""}},
        {AlertId::InstallComplete, "Complete", "The installation process is complete. ", {""}},
        {AlertId::InstallNoLauncher, "Problem", "", {"OK"}},
        {AlertId::AddToStartupFile, "Alert", "", {"Modify", "Skip"}},
        {AlertId::RestoreRemovesAll, "Alert", "If you continue Quorvale will remove all data before restoring?",
         {"Remove", "Cancel"}},
        {AlertId::ConfirmDropAll, "Alert", "Are you SURE you want to drop ALL the tables? ", {"Yes", "No"}},
    };
    return table;
}

const AlertText& alertText(AlertId id) {
    // A linear scan over a few dozen rows; if an id had two rows, the first would win.
    for (const AlertText& row : alertTable())
        if (row.id == id) return row;
    // Reached when an enumerator was added to AlertId without a row here. The compiler does not
    // catch that, so it shows up as an exception when the alert is looked up.
    throw std::logic_error("alert without a text");
}

} // namespace qv
