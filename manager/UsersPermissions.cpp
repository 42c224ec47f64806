/*
 * Turns edits of users and of table rights into SQL on one shared connection, and reads back the
 * rows those edits start from. User rows are loaded with a second copy of their values; a save
 * compares the two, writes an INSERT or UPDATE where they call for one, and marks the row clean
 * once the server has taken it. The rights follow the same pattern, with the values last read kept
 * beside those now shown so that a GRANT names only the difference. Passwords pass through a small
 * state machine that hands on a digest, which the users page then stores like another field. Load
 * the list before selecting in it, and set up the permissions page before selecting names and
 * tables there.
 */
#include "manager/UsersPermissions.h"

#include "client/Quorvale.h"
#include "client/SqlText.h"
#include "launcher/EncriptClass.h"

#include <algorithm>

namespace qv {

namespace {

// Callers that read rows bind their buffers and fetch right after this returns, on the same
// connection, so no other statement may be run in between. The message is copied after success as
// well as failure; only the return value tells them apart.
bool runStatement(QuorvaleAdvancedConnection& database, const std::string& sql, std::string* message) {
    database.clearCommands();
    database.makeCommand(sql.c_str());
    bool ok = database.executeCommand();
    if (message) *message = database.getSQLMessage();
    return ok;
}


} // namespace

// ------------------------------------------------------------ users

std::optional<UserList> JVUserDescriptor::newUserListForDatabase(QuorvaleAdvancedConnection& database,
                                                                 std::string* message) {
    std::string sql = "select _rowid, login, fullname, usergroup, password from _SYS_USERS ";
    if (std::string(database.loginName()) != "admin") sql += "where login = " + quotedLiteral(database.loginName()) + " ";
    sql += "ORDER BY login ";
    // The server's text goes into a local first, so the caller's message is written only on
    // failure.
    std::string text;
    if (!runStatement(database, sql, &text)) {
        if (message) *message = text;
        return std::nullopt;
    }
    char rowid[256], login[256], fullName[256], group[256], password[256];
    database.bindStr(rowid, 1);
    database.bindStr(login, 2);
    database.bindStr(fullName, 3);
    database.bindStr(group, 4);
    database.bindStr(password, 5);
    UserList users;
    // The five buffers are refilled by each fetch, so the setters must copy them into the row
    // before the next one. setClean comes last because it takes the values just set as the
    // baseline for modified().
    while (database.getRow() == 0) {
        JVUserDescriptor user;
        user.setRowid(rowid);
        user.setLogin(login);
        user.setFullName(fullName);
        user.setGroupName(group);
        user.setPassword(password);
        user.setClean();
        users.push_back(std::move(user));
    }
    return users;
}

// With both parts at their limit of 49 characters the text would be 49 + 2 + 49 + 1 = 101 long, so
// the cut at 99 drops the closing bracket and the last character of the name.
std::string JVUserDescriptor::prettyName() const {
    return std::string(login_ + " (" + fullName_ + ")").substr(0, 99);
}

bool JVUserDescriptor::modified() const {
    return login_ != xlogin_ || fullName_ != xfullName_ || groupName_ != xgroupName_ || password_ != xpassword_;
}

// The new-user test comes first, so a new row yields an INSERT even when modified() would find no
// difference. The caller must have set the row id by then, as saveAction does.
std::string JVUserDescriptor::generateUpdate() const {
    if (isNew_) {
        return "INSERT INTO _SYS_USERS (_rowid, login, fullname, usergroup, password) VALUES (" + quotedLiteral(rowid_) +
               ", " + quotedLiteral(login_) + ", " + quotedLiteral(fullName_) + ", " + quotedLiteral(groupName_) + ", " +
               quotedLiteral(password_) + ")";
    }
    // The row id goes in as a plain number: anything else names no row.
    if (!modified() || !isRowIdText(rowid_)) return "";
    return "UPDATE _SYS_USERS SET login = " + quotedLiteral(login_) + ", fullname = " + quotedLiteral(fullName_, '"') +
           ", usergroup = " + quotedLiteral(groupName_) + ", password = " + quotedLiteral(password_) +
           " WHERE _rowid = " + rowid_;
}

// A new user has no row on the server yet, so there is nothing to send and the caller may simply
// drop it from its list.
bool JVUserDescriptor::deleteUsingDatabase(QuorvaleAdvancedConnection& database, std::string* message) const {
    if (isNew_) return true;
    if (!isRowIdText(rowid_)) return false;
    return runStatement(database, "delete from _SYS_USERS where _rowid = " + rowid_ + " ", message);
}

// Call this only once the values match the server's row: it ends the difference that modified()
// looks for, and clearing the new mark switches the next generateUpdate from INSERT to UPDATE.
void JVUserDescriptor::setClean() {
    xlogin_ = login_;
    xfullName_ = fullName_;
    xgroupName_ = groupName_;
    xpassword_ = password_;
    isNew_ = false;
}

// ------------------------------------------------------------ password dialog

std::string PasswordDialog::begin(const std::string& connectionLogin) {
    newPassword_.clear();
    result_.clear();
    // The connection login "admin" skips state 1, so the stored digest is never compared for it.
    state_ = connectionLogin == "admin" ? 2 : 1;
    prompt_ = state_ == 2 ? "Enter new password:" : "Enter old password:";
    return prompt_;
}

PasswordDialog::Step PasswordDialog::ok(std::string_view typed, const std::string& storedDigest) {
    // The cut applies at every step, so a long password gives the same digest when it is entered,
    // confirmed and later asked for as the old one.
    typed = typed.substr(0, kTypedMax);
    switch (state_) {
    case 1:
        if (EncriptClass::makePW(typed) != storedDigest) {
            alert_ = AlertId::IncorrectPassword;
            // cancel leaves the alert alone, so the caller can still read the reason after the
            // dialog has closed.
            cancel();
            return Step::Refused;
        }
        state_ = 2;
        prompt_ = "Enter new password:";
        return Step::Ask;
    case 2:
        newPassword_ = EncriptClass::makePW(typed);
        state_ = 3;
        prompt_ = "Confirm new password:";
        return Step::Ask;
    case 3:
        if (EncriptClass::makePW(typed) != newPassword_) {
            alert_ = AlertId::IncorrectConfirmation;
            cancel();
            return Step::Refused;
        }
        // The result is filled only here, after the confirmation matched, and stays readable after
        // the dialog closes until the next begin clears it.
        result_ = newPassword_;
        newPassword_.clear();
        state_ = 0;
        return Step::Done;
    default:
        return Step::Closed;
    }
}

void PasswordDialog::cancel() {
    state_ = 0;
    newPassword_.clear();
}

// ------------------------------------------------------------ users page

UsersPageRules::UsersPageRules(QuorvaleAdvancedConnection& database, AlertSink& alerts)
    : database_(database), alerts_(alerts) {}

bool UsersPageRules::isAdmin() const { return std::string(database_.loginName()) == "admin"; }

bool UsersPageRules::load() {
    // The selection is an index into the old list, so it is dropped before that list is replaced
    // or emptied.
    selected_.reset();
    edited_ = false;
    std::string message;
    std::optional<UserList> users = JVUserDescriptor::newUserListForDatabase(database_, &message);
    if (!users) {
        users_.clear();
        alerts_.show(AlertId::ServerRefused, message);
        return false;
    }
    users_ = std::move(*users);
    return true;
}

UsersPageRules::Fields UsersPageRules::fieldsOf(std::optional<size_t> index) const {
    if (!index || *index >= users_.size()) return {};
    const JVUserDescriptor& u = users_[*index];
    return {u.login(), u.fullName(), u.groupName()};
}

UsersPageRules::Fields UsersPageRules::select(std::optional<size_t> index) {
    // An index past the end becomes no selection. The other methods index the list with the
    // selection directly and rely on it being either unset or in range.
    selected_ = index && *index < users_.size() ? index : std::nullopt;
    return fieldsOf(selected_);
}

// The row is added and selected before fillUserAttributes is called; without a selection that
// method would call back here and the two would recurse without end.
void UsersPageRules::autoNew(const Fields& fields) {
    JVUserDescriptor user;
    user.setIsNew(true);
    users_.push_back(std::move(user));
    selected_ = users_.size() - 1;
    fillUserAttributes(fields);
    edited_ = true;
}

UsersPageRules::Fields UsersPageRules::fillUserAttributes(Fields fields) {
    if (!selected_) {
        autoNew(fields);
        return fieldsOf(selected_);
    }
    JVUserDescriptor& user = users_[*selected_];
    // The row's own login and group overwrite what was typed, so the setters below leave them as
    // they were.
    if (!isAdmin()) {
        fields.login = user.login();
        fields.group = user.groupName();
    }
    user.setLogin(fields.login);
    user.setFullName(fields.fullName);
    user.setGroupName(fields.group);
    // The mark is only ever set here: typing a field back to its old value does not clear it. The
    // answer is read from the row, so a value cut to 49 characters comes back in its shortened
    // form.
    if (user.modified() || user.isNew()) edited_ = true;
    return fieldsOf(selected_);
}

void UsersPageRules::setPassword(const std::string& digest, const Fields& fields) {
    if (!selected_) autoNew(fields);
    // The digest is stored before the fields are taken, so the modified() test in
    // fillUserAttributes sees it and marks the page as edited.
    users_[*selected_].setPassword(digest);
    fillUserAttributes(fields);
}

bool UsersPageRules::hasPassword() const { return selected_ && !users_[*selected_].password().empty(); }

void UsersPageRules::newAction() {
    JVUserDescriptor user;
    // The counter runs on across reloads: the first call gives "user_0", the next "user_1",
    // whatever the list holds.
    std::string name = "user_" + std::to_string(countNewUsers_++);
    user.setLogin(name);
    user.setFullName(name);
    user.setGroupName("staff");
    user.setIsNew(true);
    users_.push_back(std::move(user));
    selected_ = users_.size() - 1;
    edited_ = true;
}

bool UsersPageRules::deleteAction() {
    if (!selected_) return false;
    // Only the answer 0 goes on to delete.
    if (alerts_.show(AlertId::ConfirmDeleteUser) != 0) return false;
    std::string message;
    if (!users_[*selected_].deleteUsingDatabase(database_, &message)) {
        alerts_.show(AlertId::ServerRefused, message);
        return false;
    }
    // Erasing moves the later rows down by one, so the old index would name a different user; the
    // selection is therefore cleared.
    users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(*selected_));
    selected_.reset();
    return true;
}

bool UsersPageRules::saveAction(const Fields& fields) {
    // Without a selection the fields are ignored, since fillUserAttributes would otherwise make a
    // new user out of them.
    if (selected_) fillUserAttributes(fields);
    bool allWritten = true;
    std::string refusal;
    for (JVUserDescriptor& user : users_) {
        // The id is fetched on each attempt, because a user whose INSERT was refused keeps its new
        // mark and comes through here again on the next save.
        if (user.isNew()) user.setRowid(database_.uniqueRowIdForTable("_SYS_USERS"));
        std::string sql = user.generateUpdate();
        if (sql.empty()) continue;
        std::string message;
        if (runStatement(database_, sql, &message)) {
            user.setClean();
        } else {
            // One refusal does not stop the loop. Only the first message is kept, and one alert is
            // shown at the end.
            if (allWritten) refusal = message;
            allWritten = false;
        }
    }
    edited_ = false;
    if (!allWritten) alerts_.show(AlertId::ServerRefused, refusal);
    // This also runs after a refusal, since other rows may have been written. The test matters
    // because calling an empty std::function throws.
    if (permissionsDirty) permissionsDirty();
    return allWritten;
}

// ------------------------------------------------------------ permissions

std::optional<std::string> grantText(const std::vector<std::string>& names, const std::vector<std::string>& tables,
                                     const Rights& rights) {
    // One bad part rejects the whole list rather than being left out, so a statement never covers
    // fewer names than were chosen.
    auto join = [](const std::vector<std::string>& parts) -> std::optional<std::string> {
        std::string joined;
        for (const std::string& part : parts) {
            if (!isLabelToken(part)) return std::nullopt;
            joined += (joined.empty() ? "" : ", ") + part;
        }
        return joined;
    };
    std::optional<std::string> who = join(names), where = join(tables);
    if (!who || !where) return std::nullopt;
    static constexpr char kLetters[] = "siud";
    std::string grant, revoke;
    for (size_t r = 0; r < 4; ++r) {
        if (rights[r] == 1) grant += kLetters[r];
        if (rights[r] == 2) revoke += kLetters[r];
    }
    // Rights {1, 0, 2, 1} for anna on orders and items give "GRANT anna ACCESS  +sd -u TO orders,
    // items". Empty lists are not caught here; pendingGrant stops before this point when either
    // selection is empty.
    std::string sql = "GRANT " + *who + " ACCESS ";
    if (!grant.empty()) sql += " +" + grant;
    if (!revoke.empty()) sql += " -" + revoke;
    return sql + " TO " + *where;
}

PermissionsPageRules::PermissionsPageRules(QuorvaleAdvancedConnection& database, AlertSink& alerts)
    : database_(database), alerts_(alerts) {}

void PermissionsPageRules::setup(UserList users, std::vector<std::string> tables) {
    users_ = std::move(users);
    tables_ = std::move(tables);
    // Called with the unchanged switch for its side effect: it drops the selection and values that
    // belonged to the old lists.
    setGroupsShown(groupsShown_);
}

void PermissionsPageRules::setGroupsShown(bool groups) {
    groupsShown_ = groups;
    user_ = group_ = loadedUser_ = loadedGroup_ = Rights{};
    selectedNames_.clear();
    selectedTables_.clear();
    mode_ = Mode::None;
}

std::vector<std::string> PermissionsPageRules::names() const {
    std::vector<std::string> names;
    for (const JVUserDescriptor& user : users_) {
        const std::string& name = groupsShown_ ? user.groupName() : user.login();
        // This skips a group called "admin" as well as the login, depending on which is shown.
        if (name == "admin") continue;
        if (groupsShown_ && std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    return names;
}

std::optional<Rights> PermissionsPageRules::readRights(const std::string& name, const std::string& table) {
    std::string sql = "select p_select, p_insert, p_update, p_delete from _SYS_PERM where name = " + quotedLiteral(name) +
                      " and table = " + quotedLiteral(table) + " ";
    std::string message;
    if (!runStatement(database_, sql, &message) || database_.getResult() != 0) return std::nullopt;
    Rights rights{};
    // Columns count from 1 and the array from 0. The locations are bound after the statement has
    // run and before the fetch that fills them.
    for (int r = 0; r < 4; ++r) database_.bindIntLocation(&rights[static_cast<size_t>(r)], r + 1);
    bool found = database_.getRow() == 0;
    database_.clearResult();
    if (!found) return std::nullopt;
    return rights;
}

void PermissionsPageRules::select(std::vector<std::string> names, std::vector<std::string> tables) {
    selectedNames_ = std::move(names);
    selectedTables_ = std::move(tables);
    user_ = group_ = Rights{};
    if (selectedNames_.empty() || selectedTables_.empty()) {
        // Values and loaded copies are both blank here, so a later save finds no difference.
        mode_ = Mode::None;
        loadedUser_ = user_;
        loadedGroup_ = group_;
        return;
    }
    mode_ = groupsShown_ ? Mode::GroupEdit : Mode::UserEdit;
    if (selectedNames_.size() == 1 && selectedTables_.size() == 1) {
        // A stored right reads 1 (Plus) or 0, shown as 2 (Minus). Without a
        // rights row the name has no entry of its own on the table: the
        // boxes stay blank, so a save that changes nothing writes nothing.
        const std::string& table = selectedTables_[0];
        Rights& own = groupsShown_ ? group_ : user_;
        if (std::optional<Rights> stored = readRights(selectedNames_[0], table)) {
            // A stored row {1, 0, 1, 0} is shown as {1, 2, 1, 2}.
            for (size_t r = 0; r < 4; ++r) own[r] = (*stored)[r] == 0 ? 2 : 1;
        }
        if (!groupsShown_) {
            auto user = std::find_if(users_.begin(), users_.end(),
                                     [&](const JVUserDescriptor& u) { return u.login() == selectedNames_[0]; });
            if (user != users_.end()) {
                // In user mode the group's rights are for display: a right it lacks stays 0 rather
                // than 2, and pendingGrant does not look at them.
                if (std::optional<Rights> stored = readRights(user->groupName(), table))
                    for (size_t r = 0; r < 4; ++r) group_[r] = (*stored)[r] == 0 ? 0 : 1;
            }
        }
    }
    // These copies are the baseline for the next save. With several names or tables they are all
    // blank, so each box then set to 1 or 2 counts as a change.
    loadedUser_ = user_;
    loadedGroup_ = group_;
}

void PermissionsPageRules::setValues(const Rights& user, const Rights& group) {
    user_ = user;
    group_ = group;
}

std::optional<std::string> PermissionsPageRules::pendingGrant() const {
    if (mode_ == Mode::None) return std::nullopt;
    const Rights& now = groupsShown_ ? group_ : user_;
    const Rights& loaded = groupsShown_ ? loadedGroup_ : loadedUser_;
    Rights changed{};
    bool any = false;
    for (size_t r = 0; r < 4; ++r) {
        // With {1, 2, 1, 2} loaded and {1, 1, 0, 2} shown, only the second right is sent, as "+i";
        // the third was blanked, which asks for no change.
        if (now[r] != 0 && now[r] != loaded[r]) {
            changed[r] = now[r];
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return grantText(selectedNames_, selectedTables_, changed);
}

PermissionsPageRules::Saved PermissionsPageRules::savePermissions() {
    if (mode_ == Mode::None) return Saved::Nothing;
    const Rights& now = groupsShown_ ? group_ : user_;
    const Rights& loaded = groupsShown_ ? loadedGroup_ : loadedUser_;
    if (now == loaded) return Saved::Nothing;
    // An empty answer has two causes, changes to blank only or a name that grantText rejected; the
    // loop below tells them apart by repeating pendingGrant's test.
    std::optional<std::string> sql = pendingGrant();
    if (!sql) {
        // Only blanks changed: nothing to name. A name that is no label
        // token is never written.
        bool blanksOnly = true;
        for (size_t r = 0; r < 4; ++r)
            if (now[r] != 0 && now[r] != loaded[r]) blanksOnly = false;
        return blanksOnly ? Saved::Nothing : Saved::InvalidName;
    }
    std::string message;
    if (!runStatement(database_, *sql, &message)) {
        alerts_.show(AlertId::ServerRefused, message);
        return Saved::Refused;
    }
    // The baseline moves only after the server accepted the statement, so after a refusal the same
    // difference is still pending.
    loadedUser_ = user_;
    loadedGroup_ = group_;
    return Saved::Sent;
}

std::optional<std::vector<std::string>> tableListForDatabase(QuorvaleAdvancedConnection& database,
                                                             std::string* message) {
    if (!runStatement(database, "select distinct tablename from _SYS_TABLES order by tablename ", message))
        return std::nullopt;
    std::vector<std::string> tables;
    char name[256];
    // One buffer serves all rows; emplace_back makes a string of it before the next fetch
    // overwrites it.
    database.bindStr(name, 1);
    while (database.getRow() == 0) tables.emplace_back(name);
    return tables;
}

} // namespace qv
