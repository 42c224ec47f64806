// The users and permissions pages of a database's administration window,
// without their widgets: the rows of _SYS_USERS and their statements, the
// three-step password dialog, and the rights of a user or group on tables
// with the GRANT statement that changes them.
//
// Everything goes through the window's connection. A typed value reaches a
// statement only as a quoted literal (quotedLiteral), a name outside quotes
// only when it is one label token. Password digests are kept for the
// comparison of the old password and for the statements, never handed to a
// widget: a password is set only through PasswordDialog. Main thread only.
#pragma once

#include "manager/Alerts.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class QuorvaleAdvancedConnection;

// One row of _SYS_USERS: the values as edited and as last loaded or saved.
class JVUserDescriptor {
public:
    static constexpr size_t kTextMax = 49;
    static constexpr size_t kRowIdMax = 19;

    // The users the connection may see ("admin" every one, any other login
    // its own row), ordered by login; nothing when the query failed (then
    // *message has the server's text).
    static std::optional<std::vector<JVUserDescriptor>> newUserListForDatabase(QuorvaleAdvancedConnection& database,
                                                                               std::string* message = nullptr);

    const std::string& rowid() const noexcept { return rowid_; }
    void setRowid(std::string_view rowid) { rowid_ = std::string(rowid.substr(0, kRowIdMax)); }
    const std::string& login() const noexcept { return login_; }
    void setLogin(std::string_view v) { login_ = std::string(v.substr(0, kTextMax)); }
    const std::string& fullName() const noexcept { return fullName_; }
    void setFullName(std::string_view v) { fullName_ = std::string(v.substr(0, kTextMax)); }
    const std::string& groupName() const noexcept { return groupName_; }
    void setGroupName(std::string_view v) { groupName_ = std::string(v.substr(0, kTextMax)); }
    // The password digest.
    const std::string& password() const noexcept { return password_; }
    void setPassword(std::string_view v) { password_ = std::string(v.substr(0, kTextMax)); }
    // "login (full name)", the text of the user's row in the browser.
    std::string prettyName() const;
    bool isNew() const noexcept { return isNew_; }
    void setIsNew(bool isNew) { isNew_ = isNew; }
    // Whether a value differs from the one loaded or last saved.
    bool modified() const;
    // The INSERT of a new user, the UPDATE by row id of a modified one, or
    // "" when nothing is to be written.
    std::string generateUpdate() const;
    // Deletes a saved user's row now; a new user has none. false with the
    // server's text in *message when the delete was refused.
    bool deleteUsingDatabase(QuorvaleAdvancedConnection& database, std::string* message = nullptr) const;
    void setClean();

private:
    std::string rowid_, login_, fullName_, groupName_, password_;
    std::string xlogin_, xfullName_, xgroupName_, xpassword_;
    bool isNew_ = false;
};

using UserList = std::vector<JVUserDescriptor>;

// The password dialog: old password (not for "admin"), new password, its
// confirmation. Only digests are kept.
class PasswordDialog {
public:
    static constexpr size_t kTypedMax = 99;
    enum class Step { Ask, Done, Refused, Closed };
    // Opens the dialog for the connection's login; answers the first prompt.
    std::string begin(const std::string& connectionLogin);
    // The text typed into the entry and the stored digest of the user:
    // Ask (prompt() is the next question), Done (digest() is the new
    // password's digest), Refused (alert() tells why; the dialog is closed).
    Step ok(std::string_view typed, const std::string& storedDigest);
    void cancel();
    int state() const noexcept { return state_; }
    const std::string& prompt() const noexcept { return prompt_; }
    const std::string& digest() const noexcept { return result_; }
    AlertId alert() const noexcept { return alert_; }

private:
    int state_ = 0;  // 0 closed, 1 old password asked, 2 new, 3 confirmation
    std::string newPassword_, result_, prompt_;
    AlertId alert_ = AlertId::IncorrectPassword;
};

// The users page: the list, the selected user and the edits of its fields.
class UsersPageRules {
public:
    // The values of the login, full name and group fields.
    struct Fields {
        std::string login, fullName, group;
    };
    UsersPageRules(QuorvaleAdvancedConnection& database, AlertSink& alerts);

    // Loads the list (revertAction's load); a refusal is shown. The
    // selection and the edited mark are cleared.
    bool load();
    const UserList& users() const noexcept { return users_; }
    std::optional<size_t> selected() const noexcept { return selected_; }
    // Selects the user (nothing: no selection); answers its fields.
    Fields select(std::optional<size_t> index);
    Fields fieldsOf(std::optional<size_t> index) const;
    // After an edit of a field: with no user selected a new user is made
    // from the fields; otherwise the fields are checked (a login other than
    // "admin" cannot change its login or group: those fields are put back)
    // and the user takes them. Answers the fields as they stand now.
    Fields fillUserAttributes(Fields fields);
    // The password digest the dialog made goes to the selected user (or a
    // new user made from fields).
    void setPassword(const std::string& digest, const Fields& fields);
    // Whether the selected user has a password (shown as a mark, never the
    // digest).
    bool hasPassword() const;
    void newAction();
    // Asks, then deletes the selected user at once; answers whether it went.
    bool deleteAction();
    void revertAction() { load(); }
    // Takes the fields into the selected user, then writes every new and
    // modified user; one that is written is marked clean. A refusal is
    // shown (the first) and the user stays to be written again. Then the
    // permissions page is told to reload.
    bool saveAction(const Fields& fields);
    bool edited() const noexcept { return edited_; }
    // The connection's login is "admin".
    bool isAdmin() const;
    std::function<void()> permissionsDirty;  // the window's setPermissionsDirty

    QuorvaleAdvancedConnection& database() { return database_; }

private:
    void autoNew(const Fields& fields);
    QuorvaleAdvancedConnection& database_;
    AlertSink& alerts_;
    UserList users_;
    std::optional<size_t> selected_;
    bool edited_ = false;
    int countNewUsers_ = 0;
};

// Rights, in the order of their letters s, i, u, d (select, insert, update,
// delete). 0 blank (leave unchanged), 1 granted / to grant, 2 not granted /
// to revoke.
using Rights = std::array<int, 4>;

// The GRANT statement of the rights: the names and tables joined by ", ",
// "+" before the letters of value 1 and "-" before those of value 2, a
// blank right named in neither. Nothing when a name or table is not a label
// token (the statement is not sent).
std::optional<std::string> grantText(const std::vector<std::string>& names, const std::vector<std::string>& tables,
                                     const Rights& rights);

// The permissions page: names (users or groups) and tables, and the eight
// values of the boxes.
class PermissionsPageRules {
public:
    enum class Mode { None, UserEdit, GroupEdit };
    enum class Saved { Nothing, Sent, Refused, InvalidName };

    PermissionsPageRules(QuorvaleAdvancedConnection& database, AlertSink& alerts);
    // Sets the page up (again) with fresh lists.
    void setup(UserList users, std::vector<std::string> tables);
    // The group switch.
    void setGroupsShown(bool groups);
    bool groupsShown() const noexcept { return groupsShown_; }
    // The rows of the name browser: distinct groups in list order, or the
    // logins, never "admin".
    std::vector<std::string> names() const;
    const std::vector<std::string>& tables() const noexcept { return tables_; }
    // The selected names and tables: reads the rights of one name on one
    // table; several leave every value blank.
    void select(std::vector<std::string> names, std::vector<std::string> tables);
    Mode mode() const noexcept { return mode_; }
    const Rights& userValues() const noexcept { return user_; }
    const Rights& groupValues() const noexcept { return group_; }
    // recordNumbers: the boxes' states.
    void setValues(const Rights& user, const Rights& group);
    // The statement a save sends: only rights changed since they were read
    // (a right the user did not touch is not named). Nothing when nothing
    // changed.
    std::optional<std::string> pendingGrant() const;
    // Sends pendingGrant; the server's refusal is shown. After a sent grant
    // the values read are the values now shown.
    Saved savePermissions();

private:
    // One row of rights for name on table, nothing without a row.
    std::optional<Rights> readRights(const std::string& name, const std::string& table);
    QuorvaleAdvancedConnection& database_;
    AlertSink& alerts_;
    UserList users_;
    std::vector<std::string> tables_;
    bool groupsShown_ = true;
    std::vector<std::string> selectedNames_, selectedTables_;
    Mode mode_ = Mode::None;
    Rights user_{}, group_{}, loadedUser_{}, loadedGroup_{};
};

// The tables of the database for the permissions page (system tables
// included), ordered by name; nothing when the catalogue query failed.
std::optional<std::vector<std::string>> tableListForDatabase(QuorvaleAdvancedConnection& database,
                                                             std::string* message = nullptr);

} // namespace qv
