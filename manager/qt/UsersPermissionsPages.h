// The users page ("usersPage") and the permissions page ("permissionsPage")
// of a database's administration window, and the three-state boxes of the
// permissions page. Each page is a widget made from the window's connection;
// its rules are manager/UsersPermissions.h. The users page shows whether a
// user has a password, never its digest; a password is set only through
// the password panel. GUI thread only.
#pragma once

#include "client/Quorvale.h"
#include "manager/UsersPermissions.h"

#include <QDialog>
#include <QIcon>
#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qv {

// Drives a check box through three states: 0 blank, 1 "Plus", 2 "Minus".
// A click moves on to the next state and tells the target.
class ThreeStateController : public QObject {
public:
    static ThreeStateController* newForCheckbox(QCheckBox* box);
    void setCheckBox(QCheckBox* box);
    void checkAction();
    int intValue() const noexcept { return currentState_; }
    // Sets the state without telling the target.
    void setIntValue(int state);
    void setTarget(std::function<void()> target) { target_ = std::move(target); }
    void setEnabled(bool enabled);
    QCheckBox* checkBox() const { return checkBox_; }

private:
    explicit ThreeStateController(QObject* parent) : QObject(parent) {}
    void showState();
    QCheckBox* checkBox_ = nullptr;
    std::function<void()> target_;
    int currentState_ = 0;
    QIcon firstImage_, secondImage_, thirdImage_;
};

class JVEditUsers : public QWidget {
public:
    JVEditUsers(Ref<QuorvaleAdvancedConnection> database, AlertSink& alerts, QWidget* parent = nullptr);
    // Loads the user list again (the revert action).
    void reload();

    void newAction();
    void deleteAction();
    void revertAction() { reload(); }
    void saveAction();
    // After an edit of a field.
    void fillUserAttributes();
    // The password panel, run modally.
    void setPasswordAction();
    void passwordOKAction();
    void cancelPasswordAction();

    // The window's setPermissionsDirty, and its edited mark.
    std::function<void()> permissionsDirty;
    std::function<void(bool)> setEdited;

    UsersPageRules& rules() { return rules_; }
    QDialog* passwordPanel() const { return passwordPanel_; }

private:
    void fillBrowser();
    void fillUserWith(std::optional<size_t> user);
    UsersPageRules::Fields fields() const;
    void markEdited();

    Ref<QuorvaleAdvancedConnection> database_;
    AlertSink& alerts_;
    UsersPageRules rules_;
    PasswordDialog dialog_;
    QListWidget* userBrowser_;
    QLineEdit* loginText_;
    QLineEdit* fullnameText_;
    QLineEdit* groupText_;
    QLabel* passwordText_;
    QDialog* passwordPanel_;
    QLabel* passwordMessage_;
    QLineEdit* passwordEnterText_;
    bool filling_ = false;
};

class JVPermissions : public QWidget {
public:
    JVPermissions(Ref<QuorvaleAdvancedConnection> database, AlertSink& alerts, QWidget* parent = nullptr);
    // Sets the page up again with fresh lists (initWithUserDictionary:
    // tableDictionary:andDatabase:).
    void setup(UserList users, std::vector<std::string> tables);
    // Loads both lists through the connection and sets the page up.
    void reload();
    void groupIndicatorChanged();
    void browserClick();
    void recordNumbers();
    PermissionsPageRules::Saved savePermissions();

    PermissionsPageRules& rules() { return rules_; }
    ThreeStateController* box(int index) const { return boxes_[static_cast<size_t>(index)]; }

private:
    void displayNumbers();
    std::vector<std::string> selectedTexts(QListWidget* list) const;

    Ref<QuorvaleAdvancedConnection> database_;
    AlertSink& alerts_;
    PermissionsPageRules rules_;
    QListWidget* tableBrowser_;
    QListWidget* userBrowser_;
    QLabel* userBrowserTitle_;
    QComboBox* groupSwitch_;
    // userRead, userInsert, userUpdate, userDelete, groupRead, ...
    std::array<ThreeStateController*, 8> boxes_{};
    bool loading_ = false;
};

} // namespace qv
