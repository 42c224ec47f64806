// The schema editor page of the administration window: a two-column browser
// of our own (tables; then a table's columns and "<relationships>"), a
// switch view of the page of the selection (0 nothing, 1 table, 2 column,
// 3 relationship), the relationship panel, and the save window (apply to
// the database, write a modification or create script).
//
// The page edits the schema model (manager/SchemaModel.h) in place and is
// the model's statement sink: it runs each statement on the window's
// connection and answers the server's verdict, or, while a script is
// written, writes "statement\ngo\n" to the file (docs/formats/
// schema-script.md). Only names that are label
// tokens are taken into the model. Everything runs on the GUI thread; the
// relationship panel and the save window are modal.
#pragma once

#include "manager/SchemaModel.h"
#include "manager/qt/AdminWindow.h"

#include <QDialog>
#include <QWidget>

#include <cstdio>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

namespace qv {

// The page registered in slot kSchemaSlot of every administration window.
void registerSchemaPage();

// Picks the destination table and column of a relationship: tables in the
// first column, in the second the columns of the chosen table that have the
// source column's type (the source column itself left out).
class JVRelationPanel : public QDialog {
public:
    explicit JVRelationPanel(QWidget* parent = nullptr);
    // Runs the panel modally. On OK the relationship takes the chosen
    // destination, the chosen and the source column get an index, and the
    // answer is true; on cancel nothing changes.
    bool initWithDataDictionary(const TableList& list, JVFieldDescriptor& source, JVRelationDescriptor& relation);

    QListWidget* tablesList() const { return tables_; }
    QListWidget* columnsList() const { return columns_; }
    QPushButton* okButton() const { return ok_; }

private:
    void browserClick(int column);
    void loadColumns();

    QListWidget* tables_;
    QListWidget* columns_;
    QPushButton* ok_;
    const TableList* list_ = nullptr;
    JVFieldDescriptor* source_ = nullptr;
    JVTableDescriptor* selectedTable_ = nullptr;
    JVFieldDescriptor* selectedColumn_ = nullptr;
};

class JVSchemaController : public QWidget, public AdminPage, public StatementSink {
public:
    // Save window choices.
    enum SaveStatus { kCancel = 0, kCreateScript = 1, kModifyScript = 2, kApply = 3 };
    enum Page { kNothing = 0, kTablePage = 1, kColumnPage = 2, kRelationPage = 3 };

    explicit JVSchemaController(EditDatabase& window);
    ~JVSchemaController() override;

    // AdminPage: loads the table list through the window's connection.
    QWidget* widget() override { return this; }
    void reload() override;

    // Shows list (the counters of new names start again at 0).
    void initWithDataDictionary(TableList list);
    TableList& dataDictionary() { return list_; }

    // Actions.
    void browserClick(int column);
    void newAction();
    void deleteAction();
    void revertAction();
    // Runs the save window, then save() with its choice.
    void saveAction();
    void save(int status);
    void newRelationship();
    void newInverseRelationship();
    void editRelationship();
    void fillTableAttributes();
    void fillColumnAttributes();
    void fillColumnAttributesDelayed();
    void fillRelationAttributes();

    // StatementSink.
    bool alterTableCommand(const std::string& statement) override;

    // The script's file name; by default the save panel. Empty: none.
    std::function<std::string()> chooseScriptFile;
    // Selects "/table" or "/table/item" in the browser.
    void selectPath(const std::string& table, const std::string& item = {});

    int shownPage() const;
    JVTableDescriptor* selectedTable() const { return selectedTable_; }
    JVFieldDescriptor* selectedColumn() const { return selectedColumn_; }
    JVRelationDescriptor* selectedRelation() const { return selectedRelation_; }
    // The statements the server refused at the last apply, with its message.
    const std::vector<std::string>& refusedStatements() const { return refused_; }

private:
    void loadBrowser();
    void loadColumn1();
    void fillTableWith(JVTableDescriptor* table);
    void fillColumnWith(JVFieldDescriptor* column);
    void fillRelationWith(JVRelationDescriptor* relation);
    void resetDeleteButton();
    void showPage(int page);
    void setEdited(bool edited);
    void writeScript(bool create);
    void focusNextEnabled(QWidget* from);
    void selectRelation(JVTableDescriptor* table, JVRelationDescriptor* relation);

    EditDatabase& window_;
    TableList list_;
    JVTableDescriptor* selectedTable_ = nullptr;
    JVFieldDescriptor* selectedColumn_ = nullptr;
    JVRelationDescriptor* selectedRelation_ = nullptr;
    int countNewTables_ = 0;
    int countNewColumns_ = 0;
    bool isDeleted_ = false;
    bool reloading_ = false;  // selection changes made by the page itself
    bool fillPending_ = false;
    std::FILE* fp_ = nullptr;
    std::vector<std::string> refused_;

    QListWidget* browser0_;
    QListWidget* browser1_;
    QStackedWidget* flipView_;
    QPushButton* newButton_;
    QPushButton* deleteButton_;
    QLineEdit* tableName_;
    QCheckBox* tableDeleted_;
    QLineEdit* columnName_;
    QLineEdit* columnDefault_;
    QComboBox* columnType_;
    QSpinBox* columnSize_;
    QCheckBox* columnIndex_;
    QCheckBox* columnUniqueIndex_;
    QCheckBox* columnGenerateValues_;
    QCheckBox* columnNotNull_;
    QCheckBox* columnDeleted_;
    QLineEdit* relationName_;
    QLineEdit* sourceColumnName_;
    QLineEdit* relatesToField_;
    QRadioButton* toOne_;
    QRadioButton* toMany_;
    QRadioButton* inner_;
    QRadioButton* outer_;
    QCheckBox* relationDeleted_;
    JVRelationPanel* relationPanel_;
};

} // namespace qv
