// The query builder ("queryBuilderWindow") and the data viewer
// ("dataViewWindow") of a running database. The builder lists the tables,
// then the chosen table's columns with a tick each, and hands a SELECT of
// the ticked columns in tick order to its viewer; the viewer runs a SELECT
// with a TAIL clause, shows its rows through a ResultContextModel (rows
// fetched as the view scrolls), adds, edits and deletes rows through the
// result context, searches, sorts, hides and reorders columns, and keeps the
// SELECT as editable text that "Refresh" runs again. The rules are
// manager/DataBrowser.h; widgets carry their outlet names. GUI thread only.
#pragma once

#include "client/Quorvale.h"
#include "manager/Alerts.h"
#include "manager/DataBrowser.h"
#include "manager/qt/ViewList.h"

#include <QDialog>
#include <QMainWindow>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableView;

namespace qv {

class DatabaseDescriptor;
class ResultContextModel;

class DataController : public QMainWindow {
public:
    explicit DataController(AlertSink& alerts, QWidget* parent = nullptr);
    ~DataController() override;

    // Runs the SELECT (with " TAIL n ") on the connection and shows its rows;
    // a refusal shows "SQL Error" and keeps the rows shown before.
    bool fillselfFromDatabase(Ref<QuorvaleAdvancedConnection> database, const std::string& sql);
    // The SELECT of the shown columns and clauses into the text (not run).
    void refreshSQL();
    // Runs the text as it stands (the user may have edited it).
    void refreshScreen();
    const std::string& primaryTable() const noexcept { return tableName_; }
    void setPrimaryTable(const std::string& table) { tableName_ = table; }
    void setBackgroundColor(const QColor& color);

    // The search panel for a column (internal name; empty: none chosen),
    // run modally.
    void searchPanel(const std::string& column);
    // The panel's buttons: the condition and sort, "Hide" of the chosen
    // column, and cancel.
    void searchExecute();
    void searchHide();
    void searchCancel();
    void addAction();
    void deleteAction();

    QTableView* viewer() const { return theViewer_; }
    QPlainTextEdit* textSQL() const { return textSQL_; }
    QDialog* searchWindow() const { return searchWindow_; }
    ResultContextModel* model() const { return model_; }
    const DataViewerRules& rules() const { return rules_; }
    // Told when the viewer's window closed.
    std::function<void()> closed;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setupColumns();
    AlertSink& alerts_;
    Ref<QuorvaleAdvancedConnection> database_;
    Ref<QuorvaleResultContext> context_;
    ResultContextModel* model_ = nullptr;
    DataViewerRules rules_;
    std::string tableName_;
    std::optional<QColor> backgroundColor_;
    std::string selectedColumn_;
    QTimer panelTimer_;  // the header click's panel, cancelled by a drag

    QTableView* theViewer_;
    QPlainTextEdit* textSQL_;
    QLabel* foundField_;
    QPushButton* bAdd_;
    QPushButton* bRemove_;
    QSpinBox* tailField_;
    QDialog* searchWindow_;
    QComboBox* searchAttributePopup_;
    QLineEdit* searchValueField_;
    QComboBox* searchOperator_;
    QComboBox* searchSortChoice_;
};

// A builder is in the application's view list from its making to its
// destruction.
class StructController : public QMainWindow, public OpenView {
public:
    explicit StructController(AlertSink& alerts, QWidget* parent = nullptr);
    ~StructController() override;

    // Opens the builder for the entry with a connection from databaseFrom
    // (the login panel); false, and nothing shown, without one.
    bool fillselfUsing(DatabaseDescriptor& entry,
                       const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom);
    // Opens the builder on a connection already made.
    void fillselfWith(Ref<QuorvaleAdvancedConnection> database);

    void selectAll();
    void deselectAll();
    // Hands the SELECT of the ticked columns to the viewer.
    void viewData();
    // A click on a column's cell: ticks or unticks it.
    void flipColumn(int row);

    // The colour of the viewer's rows.
    void setBackgroundColor(const QColor& color) { dataController_->setBackgroundColor(color); }
    DataController* dataController() const { return dataController_.get(); }
    QListWidget* tableList() const { return tableList_; }
    QListWidget* columnList() const { return columnList_; }
    QuorvaleAdvancedConnection* database() const { return database_.get(); }

    std::string viewDatabaseName() const override { return databaseName_; }
    std::string viewHostName() const override { return host_; }
    // Closes the viewer and the builder.
    void freeView() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void loadColumns();
    void showColumns();
    AlertSink& alerts_;
    Ref<QuorvaleAdvancedConnection> database_;
    std::string databaseName_;
    std::string host_;
    std::unique_ptr<QueryBuilderRules> rules_;
    std::unique_ptr<DataController> dataController_;
    QListWidget* tableList_;
    QListWidget* columnList_;
    QPushButton* viewButton_;
    QPushButton* selectAllButton_;
    QPushButton* deselectAllButton_;
};

} // namespace qv
