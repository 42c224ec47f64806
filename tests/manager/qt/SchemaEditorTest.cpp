// The administration window and its schema editor under the offscreen
// platform, against the in-process server found through a real name
// server: a new table and column made through the editor and applied, the
// column page's rules, the script files, and the window's one-per-database
// and permissions-reload rules. Widgets are found by their object names.
#include "manager/SqlText.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/SchemaEditor.h"
#include "server/ServerFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <fstream>
#include <sstream>

using namespace qvtest;

namespace qv {

namespace {

// Drives the schema editor through its widgets, as a user would, and compares the outcome with the
// editor's own model and with what the server's catalogue says. A test first calls open(), which
// sets the window that child(), click() and type() search. Edits stay in the editor's model until
// save(kApply) sends them. catalogued() reads over a connection of its own, so it shows what the
// server holds and none of the pending edits.
class SchemaEditorServed : public Served {
protected:
    bool useNameServer() override { return true; }
    void SetUp() override {
        Served::SetUp();
        // The last argument replaces a HOME that is already set. It has to happen before a test
        // opens its first window.
        setenv("HOME", install.root.path().c_str(), 1);  // window frames kept in the test's own settings
        // open() expects a page in kSchemaSlot, so the page is registered before a test can make a
        // window.
        registerSchemaPage();
    }
    void TearDown() override {
        // The windows hold connections to the in-process server, so they are closed before the
        // base class takes the server down.
        EditDatabase::closeAll();
        Served::TearDown();
    }

    // Each call makes a new connection, so the window, run() and catalogued() never share one. A
    // failed connect is recorded as a test failure and the object is returned all the same.
    Ref<QuorvaleAdvancedConnection> connection() {
        auto c = make<QuorvaleAdvancedConnection>();
        EXPECT_TRUE(c->connectToDatabase(kDatabase, "*", "", "", nullptr));
        return c;
    }
    // The result tells only whether the statement was executed; no rows are fetched. Tests wrap it
    // in ASSERT_TRUE when later steps need the table it makes.
    bool run(const std::string& sql) {
        Ref<QuorvaleAdvancedConnection> c = connection();
        c->makeCommand(sql.c_str());
        return c->executeCommand();
    }
    // The editor of a new window on the database.
    JVSchemaController& open() {
        window = EditDatabase::openWith(kDatabase, "local", connection());
        // The ASSERT macros return from the function without a value and so cannot be used in one
        // that returns a reference. EXPECT records the failure instead.
        EXPECT_NE(window, nullptr);
        auto* page = dynamic_cast<JVSchemaController*>(window->page(EditDatabase::kSchemaSlot));
        EXPECT_NE(page, nullptr);
        return *page;
    }
    // The search goes through all levels of children and matches name and type together, so a
    // widget of the right name but another class counts as not found.
    template <class T>
    T* child(const char* name) {
        T* w = window->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // QPushButton::click() does nothing on a disabled button, so a test that clicks one sees the
    // editor unchanged.
    void click(const char* name) { child<QPushButton>(name)->click(); }
    // Types text into a line edit and ends the edit, as a user's Return.
    void type(const char* field, const std::string& text) {
        auto* f = child<QLineEdit>(field);
        f->setText(QString::fromStdString(text));
        // setText() does not send editingFinished, and the editor takes a typed name over on that
        // signal, so it is sent by hand.
        emit f->editingFinished();
    }
    // The number given to browserClick() is the browser's list: 0 for the tables, 1 for the items
    // of the chosen table. An empty item therefore ends on the table's page, and a column's name
    // on the column page.
    void select(JVSchemaController& editor, const std::string& table, const std::string& item = {}) {
        editor.selectPath(table, item);
        editor.browserClick(item.empty() ? 0 : 1);
    }
    // The column "table.column" as the server's catalogue describes it.
    std::string catalogued(const std::string& table, const std::string& column) {
        Ref<QuorvaleAdvancedConnection> c = connection();
        std::optional<TableList> list = JVTableDescriptor::newTableListForDatabase(*c);
        // A catalogue that could not be read gives "(no list)", which keeps it apart from
        // "(none)", the answer for a missing table or a missing column.
        if (!list) return "(no list)";
        JVTableDescriptor* t = JVTableDescriptor::find(*list, table);
        JVFieldDescriptor* f = t ? t->column(column) : nullptr;
        if (!f) return "(none)";
        // An indexed int column that refuses nulls reads "int 4 notnull index". Unique is tested
        // first, so a column with both kinds of index shows only "unique".
        return f->fieldType() + " " + std::to_string(f->length()) + (f->notNull() ? " notnull" : "") +
               (f->uniqueIndex() ? " unique" : f->regularIndex() ? " index" : "");
    }

    // Set by open() and null before that. The fixture does not delete it; closeAll() in TearDown
    // closes it.
    EditDatabase* window = nullptr;
};

// Without QV_SCREENSHOT_DIR nothing is drawn or saved. A failed save is not reported, so pictures
// never decide a test.
void screenshot(QWidget& window, const char* file) {
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) window.grab().save(QString(dir) + "/" + file);
}

// A file that cannot be opened gives an empty string, so a script that was not written shows up in
// the comparison that follows.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_F(SchemaEditorServed, NewTableAndColumnThroughTheEditorReachTheServer) {
    JVSchemaController& editor = open();
    ASSERT_EQ(editor.shownPage(), JVSchemaController::kNothing);
    EXPECT_GE(child<QListWidget>("browserTables")->count(), 4);  // the system tables

    // The one New button makes what fits the selection: a table here, where nothing is selected,
    // and a column further down, where _rowid is.
    click("newButton");
    ASSERT_NE(editor.selectedTable(), nullptr);
    EXPECT_EQ(editor.selectedTable()->tableName(), "newTable_0");
    EXPECT_EQ(editor.shownPage(), JVSchemaController::kTablePage);
    EXPECT_TRUE(window->isWindowModified());
    auto* items = child<QListWidget>("browserItems");
    // A new table is not empty: it starts with the _rowid column, so the first column a user adds
    // becomes item 1.
    ASSERT_EQ(items->count(), 1);
    EXPECT_EQ(items->item(0)->text(), "_rowid");
    type("tableName", "stock");
    EXPECT_EQ(editor.selectedTable()->tableName(), "stock");
    type("tableName", "bad name;");  // not a label: the field shows the name again
    EXPECT_EQ(editor.selectedTable()->tableName(), "stock");
    EXPECT_EQ(child<QLineEdit>("tableName")->text(), "stock");

    // The table is found under its new name already, because the browser follows the model and not
    // the server.
    select(editor, "stock", "_rowid");
    EXPECT_EQ(editor.shownPage(), JVSchemaController::kColumnPage);
    click("newButton");
    ASSERT_NE(editor.selectedColumn(), nullptr);
    EXPECT_EQ(editor.selectedColumn()->fieldName(), "newColumn_0");
    EXPECT_EQ(editor.selectedColumn()->fieldType(), "varchar");
    EXPECT_EQ(child<QPushButton>("newButton")->text(), "New Column");
    // The type and the two boxes are only set here. The model is checked after the name's edit has
    // ended, by which time the editor has read the whole page, so the type has arrived together
    // with the name.
    child<QComboBox>("columnType")->setCurrentText("int");
    child<QCheckBox>("columnIndex")->setChecked(true);
    child<QCheckBox>("columnNotNull")->setChecked(true);
    type("columnName", "amount");
    EXPECT_EQ(editor.selectedColumn()->fieldName(), "amount");
    EXPECT_EQ(editor.selectedColumn()->fieldType(), "int");
    EXPECT_EQ(items->item(1)->text(), "amount");
    screenshot(*window, "manager-schema-editor.png");

    editor.save(JVSchemaController::kApply);
    // Comparing with an empty list, instead of asking for its size, prints the refused statements
    // when the check fails.
    EXPECT_EQ(editor.refusedStatements(), std::vector<std::string>{});
    EXPECT_FALSE(window->isWindowModified());
    // A save marks the permissions as out of date, and the permissions page loads again when it is
    // next shown.
    EXPECT_TRUE(window->permissionsDirty());
    // No size was entered: the 4 is the fixed length of an int. The unique box was left alone, so
    // the index is a plain one.
    EXPECT_EQ(catalogued("stock", "amount"), "int 4 notnull index");
    EXPECT_TRUE(run("insert into stock (amount) values (3)"));
}

TEST_F(SchemaEditorServed, ColumnPageRules) {
    ASSERT_TRUE(run("create table t (name char(20))"));
    JVSchemaController& editor = open();
    select(editor, "t", "name");
    // The fields up to name are put into the page. The want fields are what the page, and for size
    // and type also the column descriptor, must hold after fillColumnAttributes().
    struct Case {
        const char* type;
        int size;
        bool index, unique;
        const char* name;
        int wantSize;
        bool wantUnique, wantUniqueEnabled, wantIndex;
        const char* wantType;
    };
    // A char keeps its size within 1 to 256, so 300 becomes 256 and 0 becomes 1. Other types
    // ignore the size entered: int 77 gives 4, varchar 12 gives 256. A unique index needs both
    // type int and a ticked index; int without the index loses it, and varchar loses it but keeps
    // the plain index. The name _rowid overrides everything: char 5 with an index turns into a
    // longlong of 8, unique, with the unique box locked and the index box cleared.
    const Case cases[] = {
        {"char", 300, false, false, "name", 256, false, false, false, "char"},
        {"char", 0, false, false, "name", 1, false, false, false, "char"},
        {"char", 30, true, false, "name", 30, false, false, true, "char"},
        {"int", 77, true, true, "name", 4, true, true, true, "int"},
        {"int", 77, false, true, "name", 4, false, false, false, "int"},
        {"varchar", 12, true, true, "name", 256, false, false, true, "varchar"},
        {"float", 1, false, false, "name", 8, false, false, false, "float"},
        {"date", 1, false, false, "name", 15, false, false, false, "date"},
        {"time", 1, false, false, "name", 10, false, false, false, "time"},
        {"object", 1, false, false, "name", 10, false, false, false, "object"},
        {"char", 5, true, false, "_rowid", 8, true, false, false, "longlong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size) + " " + c.name);
        // At the start of a case the column is called "name". The _rowid row renames it only
        // later, so it cannot be selected by its own entry yet.
        select(editor, "t", c.name == std::string("_rowid") ? "name" : c.name);
        child<QComboBox>("columnType")->setCurrentText(c.type);
        child<QSpinBox>("columnSize")->setValue(c.size);
        child<QCheckBox>("columnIndex")->setChecked(c.index);
        // setChecked() works on a disabled box too, so a row can ask for a unique index where the
        // page does not offer one and show that it is taken out again.
        child<QCheckBox>("columnUniqueIndex")->setChecked(c.unique);
        // Cleared in every case, so that the tick expected for _rowid below can only come from the
        // editor.
        child<QCheckBox>("columnNotNull")->setChecked(false);
        child<QLineEdit>("columnName")->setText(c.name);
        // Setting the widgets sends no editingFinished, so the editor is told directly to read the
        // page, once, after all the fields are in place.
        editor.fillColumnAttributes();
        EXPECT_EQ(child<QSpinBox>("columnSize")->value(), c.wantSize);
        EXPECT_EQ(child<QCheckBox>("columnUniqueIndex")->isChecked(), c.wantUnique);
        EXPECT_EQ(child<QCheckBox>("columnUniqueIndex")->isEnabled(), c.wantUniqueEnabled);
        EXPECT_EQ(child<QCheckBox>("columnIndex")->isChecked(), c.wantIndex);
        EXPECT_EQ(child<QComboBox>("columnType")->currentText().toStdString(), c.wantType);
        JVFieldDescriptor* col = editor.selectedColumn();
        ASSERT_NE(col, nullptr);
        EXPECT_EQ(col->length(), c.wantSize);
        EXPECT_EQ(col->fieldType(), c.wantType);
        if (c.name == std::string("_rowid")) {
            EXPECT_TRUE(child<QCheckBox>("columnNotNull")->isChecked());
        }
        // The name back, for the next case.
        if (col->fieldName() != "name") {
            child<QLineEdit>("columnName")->setText("name");
            editor.fillColumnAttributes();
        }
    }

    // A system table cannot be deleted; a hidden column cannot be edited.
    select(editor, "_SYS_USERS");
    EXPECT_FALSE(child<QPushButton>("deleteButton")->isEnabled());
    select(editor, "t");
    EXPECT_TRUE(child<QPushButton>("deleteButton")->isEnabled());
    select(editor, "_SYS_USERS", "_rowid");
    for (const char* name : {"columnName", "columnDefault"}) EXPECT_FALSE(child<QLineEdit>(name)->isEnabled()) << name;
    EXPECT_FALSE(child<QComboBox>("columnType")->isEnabled());
    EXPECT_FALSE(child<QCheckBox>("columnIndex")->isEnabled());
    // The one Delete button acts on the selection, so here it speaks for the column and no longer
    // for the table.
    EXPECT_FALSE(child<QPushButton>("deleteButton")->isEnabled());

    // Delete marks (red, "Undelete"); a deleted new table is never sent.
    select(editor, "t");
    // The click only sets a mark: the table stays in the list and can still be selected, and the
    // second click takes the mark off again.
    click("deleteButton");
    EXPECT_TRUE(editor.selectedTable()->isDeleted());
    EXPECT_EQ(child<QPushButton>("deleteButton")->text(), "Undelete");
    EXPECT_EQ(child<QListWidget>("browserTables")->currentItem()->foreground().color(), QColor(Qt::red));
    click("deleteButton");
    EXPECT_FALSE(editor.selectedTable()->isDeleted());
}

TEST_F(SchemaEditorServed, ScriptFilesLeaveTheModelAndTheSinkAsTheyWere) {
    ASSERT_TRUE(run("create table a (name char(20))"));
    JVSchemaController& editor = open();
    select(editor, "a");
    // The descriptor keeps the server's name beside the new one; the modify script needs both for
    // its RENAME.
    type("tableName", "b");
    select(editor, "b", "name");
    click("newButton");
    type("columnName", "c");
    child<QComboBox>("columnType")->setCurrentText("int");
    // The type was chosen after the name's edit had ended, so the page is read once more before
    // the model is checked.
    editor.fillColumnAttributes();
    ASSERT_EQ(editor.selectedColumn()->fieldType(), "int");

    const std::string modify = install.root.file("modify.sql"), create = install.root.file("create.sql");
    // save() gets the script's path from this function. It refers to a local string, which is fine
    // as long as the test is running; the last one set below refers to nothing.
    editor.chooseScriptFile = [&] { return modify; };
    editor.save(JVSchemaController::kModifyScript);
    // The RENAME comes first because the ALTER TABLE already uses the new name b. Each statement
    // is closed by a line with "go".
    EXPECT_EQ(readAll(modify), "RENAME a b\ngo\nALTER TABLE b ADD COLUMN c int \ngo\n");
    editor.chooseScriptFile = [&] { return create; };
    editor.save(JVSchemaController::kCreateScript);
    std::string createScript = readAll(create);
    // The create script describes the table as it would be after the changes: the new name, the
    // old column and the added one, with no RENAME. Only these parts are compared, and a failure
    // prints the whole script.
    EXPECT_NE(createScript.find("CREATE TABLE b ("), std::string::npos) << createScript;
    EXPECT_NE(createScript.find("name char(20) , "), std::string::npos) << createScript;
    EXPECT_NE(createScript.find(", c int )\ngo\n"), std::string::npos) << createScript;
    // The server has seen nothing yet; no file name writes nothing.
    EXPECT_EQ(catalogued("b", "c"), "(none)");
    editor.chooseScriptFile = [] { return std::string(); };
    editor.save(JVSchemaController::kModifyScript);
    // Writing a script is not a save to the server, so the window stays modified until kApply
    // succeeds.
    EXPECT_TRUE(window->isWindowModified());

    // The same changes can still be applied: the sink runs statements again.
    editor.save(JVSchemaController::kApply);
    EXPECT_EQ(editor.refusedStatements(), std::vector<std::string>{});
    EXPECT_EQ(catalogued("b", "c"), "int 4");
    // The table was renamed and not copied, so the old name must lead nowhere.
    EXPECT_EQ(catalogued("a", "name"), "(none)");
}

TEST_F(SchemaEditorServed, RefusedStatementsStayPendingAndTheWindowEdited) {
    ASSERT_TRUE(run("create table a (name char(20))"));
    ASSERT_TRUE(run("create table taken (x int)"));
    JVSchemaController& editor = open();
    select(editor, "a");
    // The editor accepts a name that another table has; the clash appears only when the server
    // runs the RENAME.
    type("tableName", "taken");  // the server refuses: the name is in use
    select(editor, "taken");
    QString alert;
    // save() does not return while its message box is open, so the answer is arranged beforehand.
    // The timer fires in the box's own event loop, reads the text and closes it, which lets save()
    // go on.
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        alert = box->text();
        box->accept();
    });
    editor.save(JVSchemaController::kApply);
    EXPECT_TRUE(alert.contains("RENAME a taken")) << alert.toStdString();
    ASSERT_EQ(editor.refusedStatements().size(), 1u);
    // With a start position of 0, rfind() tries only the beginning, so 0 means the statement
    // starts with this text.
    EXPECT_EQ(editor.refusedStatements()[0].rfind("RENAME a taken", 0), 0u);
    EXPECT_TRUE(window->isWindowModified());
    JVTableDescriptor* t = nullptr;
    // Two tables are now called "taken" in the editor, so the renamed one is looked up by
    // xtableName(), which is still "a" because the server did not rename it.
    for (auto& table : editor.dataDictionary())
        if (table->xtableName() == "a") t = table.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tableName(), "taken");
}

TEST_F(SchemaEditorServed, RelationshipsThroughThePanel) {
    ASSERT_TRUE(run("create table t (a int, label char(10))"));
    ASSERT_TRUE(run("create table u (b int, c int, d char(10))"));
    JVSchemaController& editor = open();
    // Answers the panel from a timer: picks table u and column c (or b),
    // after noting which columns it offered.
    QStringList offered;
    auto answer = [&](const char* column) {
        // The lambda runs after answer() has returned, so it takes column by value; offered lives
        // in the test and may be taken by reference. Each answer serves one panel and must be
        // arranged before the click that opens it.
        QTimer::singleShot(100, [&, column] {
            auto* panel = dynamic_cast<JVRelationPanel*>(QApplication::activeModalWidget());
            ASSERT_TRUE(panel);
            QListWidget* tables = panel->tablesList();
            tables->setCurrentItem(tables->findItems("u", Qt::MatchExactly).value(0));
            // Making an item current does not send itemClicked, so it is sent by hand. The columns
            // list depends on the chosen table and is therefore read only after this.
            emit tables->itemClicked(tables->currentItem());
            QListWidget* columns = panel->columnsList();
            // Emptied first, so that a second answer does not add to the columns noted by the one
            // before.
            offered.clear();
            for (int i = 0; i < columns->count(); ++i) offered << columns->item(i)->text();
            columns->setCurrentItem(columns->findItems(column, Qt::MatchExactly).value(0));
            emit columns->itemClicked(columns->currentItem());
            panel->okButton()->click();
        });
    };
    select(editor, "t", "a");
    answer("c");
    click("newRelationshipButton");
    EXPECT_EQ(offered, QStringList({"b", "c"}));  // the int columns only
    ASSERT_NE(editor.selectedRelation(), nullptr);
    // The name is "to" and the target table, u. The second relationship to the same table would
    // have the same name, so it gets a number: "tou1".
    EXPECT_EQ(editor.selectedRelation()->relationName(), "tou");
    EXPECT_EQ(editor.selectedRelation()->toColumn(), "c");
    EXPECT_EQ(editor.shownPage(), JVSchemaController::kRelationPage);
    // Making a relationship moves the selection to it, so the column is selected again before the
    // next one is made.
    select(editor, "t", "a");
    answer("b");
    click("newRelationshipButton");
    EXPECT_EQ(editor.selectedRelation()->relationName(), "tou1");
    JVTableDescriptor* t = JVTableDescriptor::find(editor.dataDictionary(), "t");
    JVTableDescriptor* u = JVTableDescriptor::find(editor.dataDictionary(), "u");
    // None of these columns was created with an index. A relationship gives one to the columns at
    // both its ends: t.a, u.c through tou and u.b through tou1.
    EXPECT_TRUE(t->column("a")->regularIndex());
    EXPECT_TRUE(u->column("b")->regularIndex());
    EXPECT_TRUE(u->column("c")->regularIndex());
    // The inverse of tou1 belongs to u and points back to t.a.
    click("newInverseButton");
    ASSERT_NE(editor.selectedRelation(), nullptr);
    EXPECT_EQ(editor.selectedTable(), u);
    EXPECT_EQ(editor.selectedRelation()->relationName(), "tot");
    EXPECT_EQ(editor.selectedRelation()->columnName(), "b");
    EXPECT_EQ(editor.selectedRelation()->toTable() + "." + editor.selectedRelation()->toColumn(), "t.a");

    editor.save(JVSchemaController::kApply);
    EXPECT_EQ(editor.refusedStatements(), std::vector<std::string>{});
    // The index that came with the relationships was sent along with them.
    EXPECT_EQ(catalogued("t", "a"), "int 4 index");
    editor.reload();
    // reload() reads the dictionary from the server again, so the descriptors are looked up anew
    // instead of using the earlier pointers.
    u = JVTableDescriptor::find(editor.dataDictionary(), "u");
    t = JVTableDescriptor::find(editor.dataDictionary(), "t");
    ASSERT_EQ(t->relationCount(), 2u);
    EXPECT_EQ(t->relationAt(0)->relationName(), "tou");
    EXPECT_EQ(t->relationAt(1)->relationName(), "tou1");
    ASSERT_EQ(u->relationCount(), 1u);
    EXPECT_EQ(u->relationAt(0)->relationNameBrackets(), "<tot>");
}

namespace {

// A permissions page that counts its loads.
class CountingPage : public AdminPage {
public:
    explicit CountingPage(int& loads) : loads_(loads) {}
    QWidget* widget() override { return &widget_; }
    void reload() override { ++loads_; }

private:
    // A reference, so that the pages of several windows add to one count which the test can read.
    int& loads_;
    QWidget widget_;
};

} // namespace

TEST_F(SchemaEditorServed, OneWindowPerDatabaseAndPermissionsLoadedAgainAfterASave) {
    int loads = 0;
    // Registered before open(), because a window makes its pages from what is registered at that
    // time.
    EditDatabase::registerPage(EditDatabase::kPermissionsSlot, "Permissions", [&](EditDatabase&) {
        return std::unique_ptr<AdminPage>(new CountingPage(loads));
    });
    JVSchemaController& editor = open();
    EditDatabase* first = window;
    // windowTitle() returns the raw text. Qt shows an asterisk in place of "[*]" while the window
    // is modified.
    EXPECT_EQ(first->windowTitle().toStdString(), std::string(kDatabase) + "[*] - Administration");
    EXPECT_EQ(loads, 1);
    // Opening again brings the same window and takes no new connection.
    Ref<QuorvaleAdvancedConnection> unused = make<QuorvaleAdvancedConnection>();
    EXPECT_EQ(EditDatabase::openWith(kDatabase, "local", unused), first);
    EXPECT_FALSE(unused->isConnected());
    // Another host's database of the same name has a window of its own.
    EditDatabase* other = EditDatabase::openWith(kDatabase, "elsewhere", connection());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);

    first->showPage(EditDatabase::kPermissionsSlot);
    first->showPage(EditDatabase::kSchemaSlot);
    EXPECT_EQ(loads, 2);  // once per window so far, nothing saved
    // Nothing was edited, yet the save marks the permissions as out of date. The page is not
    // loaded until it is shown, which takes the count from 2 to 3.
    editor.save(JVSchemaController::kApply);
    first->showPage(EditDatabase::kPermissionsSlot);
    EXPECT_EQ(loads, 3);
    EXPECT_FALSE(first->permissionsDirty());

    // After closing, opening makes a new window and a new connection.
    first->close();
    // The window is out of the lookup as soon as it is closed, with no event processed in between,
    // so the next openWith() cannot return it.
    EXPECT_EQ(EditDatabase::windowFor(kDatabase, "local"), nullptr);
    EditDatabase* again = EditDatabase::openWith(kDatabase, "local", connection());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->database().isConnected());
    // The registered function refers to the local loads and would otherwise stay behind for the
    // next test's windows.
    EditDatabase::unregisterPage(EditDatabase::kPermissionsSlot);
}

} // namespace qv
