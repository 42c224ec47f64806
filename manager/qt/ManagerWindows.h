// The windows of the administration application: the main window with its
// table, buttons and tagged menus, the message console, the configuration
// dialog, the host-password and database login panels, and the alerts. They
// hold no rule of their own: each forwards to the Qt-free controller and
// entries (manager/QuorvaleController.h). Widgets carry the object names of
// their outlets ("databaseView", "startButton", "outputText", ...), so tests
// and tools find them by name. Everything here runs on the GUI thread.
#pragma once

#include "client/Quorvale.h"
#include "manager/QuorvaleController.h"
#include "manager/qt/ResultContextModel.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QDialog>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <map>

class QLineEdit;
class QComboBox;
class QCheckBox;

namespace qv {

class QtAlerts : public AlertSink {
public:
    int show(AlertId id, const std::string& message) override;
};

// "RootLogin": the host-password panel.
class QtPasswordPanel : public HostPasswordPanel {
public:
    std::optional<std::string> ask(const std::string& host) override;
};

// Named single-shot timers; a new schedule of a name replaces its pending
// one.
class QtScheduler : public Scheduler {
public:
    void schedule(const std::string& name, double seconds, std::function<void()> action) override;

private:
    std::map<std::string, std::unique_ptr<QTimer>> timers_;
};

// The database list over the controller's entries: column 0 the state
// image name, 1 the database, 2 the host; names and hosts editable.
class DatabaseTableModel : public QAbstractTableModel {
public:
    explicit DatabaseTableModel(QuorvaleController*& controller) : controller_(controller) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    QuorvaleController*& controller_;
};

// "Console": the message console window.
class ConsoleWindow : public QMainWindow {
public:
    explicit ConsoleWindow(DatabaseConsole& console);
    void appendLine(const std::string& line);
    QPlainTextEdit* outputText() const { return outputText_; }

private:
    void sendNotificationMessages();
    DatabaseConsole& console_;
    QPlainTextEdit* outputText_;
    QTimer timer_;
};

// "QuorvaleDatabaseWindow": the main window.
class QuorvaleDatabaseWindow : public QMainWindow, public ControllerView {
public:
    QuorvaleDatabaseWindow();
    void setController(QuorvaleController* controller) { controller_ = controller; }
    void setConsoleWindow(ConsoleWindow* console) { console_ = console; }

    void enableMenu(int tag);
    void disableMenu(int tag);
    bool validateMenuItem(int tag) const { return menuItems_.validateMenuItem(tag); }
    QAction* menuAction(int tag) const;
    // Adds a menu item of a tag to the named menu (made when missing); the
    // button modes enable and disable it like the others.
    void addMenuHook(const QString& menuTitle, const QString& title, int tag, std::function<void()> action);

    // ControllerView
    void reloadTable() override;
    void selectRow(int row) override;
    int selectedRow() override;
    void applyMode(const ButtonMode& mode) override;
    bool runConfig(ConfigDialog& dialog) override;
    bool openConsoleProgram(const std::string& handOverPath) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPushButton* button(const char* name, const QString& title);
    void addMenuAction(QMenu* menu, const QString& title, int tag, std::function<void()> action);

    QuorvaleController* controller_ = nullptr;
    ConsoleWindow* console_ = nullptr;
    DatabaseTableModel model_;
    QTableView* databaseView_;
    std::map<Button, QPushButton*> buttons_;
    std::map<int, QAction*> actions_;
    MenuTags menuItems_;
    bool selecting_ = false;
};

// "login": the database login panel.
class XQLoginObject : public QDialog {
public:
    XQLoginObject();
    void initWith(const std::string& database, const std::string& host, const std::string& login,
                  const std::string& password);
    // A connected connection, or null (cancelled, or refused after its
    // message was shown).
    Ref<QuorvaleAdvancedConnection> initDatabase(AlertSink& alerts);
    std::string getLogin() const;
    std::string getPassword() const;

private:
    QLineEdit* textDatabase_;
    QLineEdit* textHost_;
    QLineEdit* textLogin_;
    QLineEdit* textPassword_;
};

// Window frames kept between runs, by window name.
void restoreFrame(QWidget* window, const char* name);
void saveFrame(QWidget* window, const char* name);

} // namespace qv
