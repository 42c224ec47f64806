// Every alert the administration application shows, in one table: the title,
// the message and the buttons of each. The windows show them through an
// AlertSink; the rules name them by AlertId, so a test can tell exactly
// which alert a flow raised.
#pragma once

#include <string>
#include <vector>

namespace qv {

enum class AlertId {
    LauncherNotRunningAbort,  // a launcher operation met no launcher
    LauncherNotRunningAlert,  // the host-password check met no launcher
    IncorrectHostPassword,
    DatabaseExists,
    DatabaseExistsHostChange,
    NameTooLong,
    NameInvalidCharacters,
    NameEmpty,
    ConfirmDelete,
    DeleteRefused,
    NewDatabaseRefused,
    RenameRefused,
    MoveRefused,
    CouldNotLaunchConsole,
    ConnectionLost,
    LoginFailed,      // message: the connection's own text
    DatabaseAbort,    // message: the server's abort text
    SchemaStatementsRefused,  // message: each refused statement with the server's text
    ConfirmDeleteUser,
    IncorrectPassword,      // the old password of the password dialog
    IncorrectConfirmation,  // the new password's confirmation
    ServerRefused,          // message: the server's text (users, rights)
    SQLError,               // message: the server's text (data viewer)
    // Host preferences, start-up checks, installation, script runner.
    PreferencesWriteRefused,
    PreferencesNotRead,   // the host's settings could not be read: nothing is written
    PasswordMismatch,
    PasswordChanged,
    PasswordNotChanged,
    WrongVersion,         // message: made with the version
    ConfigurationRequired,
    LogInAsRoot,
    InstallComplete,
    InstallNoLauncher,    // message: made with the host name
    AddToStartupFile,     // message: made with the launcher's path
    RestoreRemovesAll,
    ConfirmDropAll,
};

struct AlertText {
    AlertId id;
    const char* title;
    const char* message;  // empty: the caller supplies the text
    std::vector<const char*> buttons;  // first is the default
};

// The whole table, one row per AlertId.
const std::vector<AlertText>& alertTable();
const AlertText& alertText(AlertId id);

// Shows alerts; answers the index of the chosen button (0 the default).
class AlertSink {
public:
    virtual ~AlertSink() = default;
    virtual int show(AlertId id, const std::string& message) = 0;
    int show(AlertId id) { return show(id, alertText(id).message); }
};

} // namespace qv
