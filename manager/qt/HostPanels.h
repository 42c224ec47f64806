// The windows of the host preferences, the start window and the
// installation wizard, and the schema report. They hold no rule of their
// own: each shows and forwards to its Qt-free object (manager/Preferences.h,
// manager/StartupChecks.h, manager/PrintSchema.h). Widgets carry the names of
// their outlets ("prefWindow", "queryExecutors", "schemaBrowser", ...).
// Everything here runs on the GUI thread.
#pragma once

#include "manager/Preferences.h"
#include "manager/PrintSchema.h"
#include "manager/StartupChecks.h"
#include "manager/qt/ViewList.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTableView;

namespace qv {

// Collation lists are 8-bit texts in the settings file's character set; the
// fields show them in Unicode and give the same bytes back.
QString fromSettingsText(const std::string& bytes);
std::string toSettingsText(const QString& text);

// "passwordWindow": the host password change panel.
class QtPasswordChangePanel : public QDialog, public PasswordChangePanel {
public:
    QtPasswordChangePanel();
    std::optional<std::pair<std::string, std::string>> run() override;

private:
    QLineEdit* passwordText1_;
    QLineEdit* passwordText2_;
};

// "prefWindow": the host preferences panel, one per process.
class PreferencesWindow : public QDialog {
public:
    PreferencesWindow(ManagerServices& services, std::function<std::vector<std::string>()> hosts);
    // Fills the panel for the host and brings it forward.
    void newForHost(const std::string& host);
    Preferences& preferences() { return preferences_; }
    QtPasswordChangePanel& passwordWindow() { return passwordPanel_; }

    // The buttons' actions.
    void setPreferences();
    void setPassword();

protected:
    // The panel's frame is kept between runs ("prefWindow_1.0").
    void hideEvent(QHideEvent* event) override;

private:
    void showControls();
    void takeControls();
    void initPopupWith(const std::string& host);

    QtPasswordChangePanel passwordPanel_;
    Preferences preferences_;
    QButtonGroup* dateType_;
    QButtonGroup* timeType_;
    QLineEdit* moneyPostfix_;
    QLineEdit* moneyPrefix_;
    QCheckBox* cleanupOnExit_;
    QCheckBox* logSQL_;
    QLineEdit* logSQLfile_;
    QLineEdit* queryExecutors_;
    QLineEdit* plusPercent_;
    QCheckBox* disableNet_;
    QCheckBox* disableLocalEar_;
    QLineEdit* sortOrder_;
    QLineEdit* sortOrderCaps_;
    QComboBox* hostPopup_;
    QComboBox* sortLanguage_;
    QLabel* readState_;
    bool filling_ = false;
};

// "startWindow": the version shown while the application starts.
class StartWindow : public QWidget {
public:
    StartWindow();
    void showVersion(const std::string& text);

private:
    QLabel* versionOutlet1_;
};

// "installWindow": the first-run wizard, pages 0 to 2 in "swapView".
class InstallWizardWindow : public QDialog, public InstallWizardView {
public:
    InstallWizardWindow();
    void runView(CompleteInstall& wizard) override;
    void endModal() override;
    void flipToTag(int page);
    void flipToTag1() { flipToTag(1); }
    void flipToTag2() { flipToTag(2); }

private:
    QStackedWidget* swapView_;
    QLineEdit* sortOrder_;
    QLineEdit* sortOrderCaps_;
    CompleteInstall* wizard_ = nullptr;
};

// The rows of a schema report.
class SchemaReportModel : public QAbstractTableModel {
public:
    explicit SchemaReportModel(PrintSchema& report) : report_(report) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    PrintSchema& report_;
};

// "SchemaView": the schema report's window.
// In the application's view list from its making to its destruction.
class SchemaReportWindow : public QMainWindow, public SchemaReportView, public OpenView {
public:
    explicit SchemaReportWindow(PrintSchema& report);
    ~SchemaReportWindow() override;
    void setTitle(const std::string& title) override;
    void showRows() override;
    // Prints the report to a PDF file (Qt's printer in PDF mode).
    bool printToPdf(const QString& path);
    QTableView* schemaBrowser() const { return schemaBrowser_; }

    std::string viewDatabaseName() const override;
    std::string viewHostName() const override { return report_.host(); }
    // Hides the window, then lets the report's owner free the report (and
    // this window with it).
    void freeView() override;
    std::function<void()> freed;

private:
    PrintSchema& report_;
    SchemaReportModel model_;
    QTableView* schemaBrowser_;
};

} // namespace qv
