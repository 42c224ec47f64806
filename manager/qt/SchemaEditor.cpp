/*
 * Edits a database schema in memory and turns the changes into SQL. Choosing a row in the two
 * browsers sets the selected table, column or relation and copies it into a form page; finishing a
 * field copies the form back into the descriptor and, if something differs, marks the window
 * edited. Changes wait there until save, when the descriptors hand their statements to
 * alterTableCommand, which runs them or writes them to the open script. The selection pointers
 * borrow from the table list, so they have to be cleared or looked up again when entries go.
 */
#include "manager/qt/SchemaEditor.h"

#include "manager/SchemaEditorRules.h"
#include "manager/SqlText.h"
#include "manager/qt/ManagerWindows.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& text) { return text.toStdString(); }

// The types offered in the column form. The combo box is not editable, so setCurrentText with a
// type missing from this list leaves the previous entry showing.
const char* const kTypes[] = {"char", "varchar", "int", "long", "longlong", "float",
                              "money", "date", "time", "datetime", "object"};

// Passing the list to the item's constructor appends the item and gives the list ownership, so
// callers need not keep or free the result.
QListWidgetItem* addRow(QListWidget* list, const std::string& text, bool red) {
    auto* item = new QListWidgetItem(q(text), list);
    if (red) item->setForeground(Qt::red);
    return item;
}

// Changes the current row in place, so the selection survives and no selection signal starts
// another fill. The default brush takes the red away again after an undelete.
void markRow(QListWidget* list, const std::string& text, bool red) {
    if (QListWidgetItem* item = list->currentItem()) {
        item->setText(q(text));
        item->setForeground(red ? QBrush(Qt::red) : QBrush());
    }
}

// Compares the whole text as shown, so a relation has to be given with its brackets. The first
// match counts; setCurrentRow takes the -1 for a missing text as no current row.
int rowOf(QListWidget* list, const std::string& text) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == q(text)) return i;
    return -1;
}

// Returns the widget with its own type, so that it can be created, named and stored in a member in
// one expression.
template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

} // namespace

// Registers a factory rather than a page: each call makes a new controller bound to the window
// that asked for it.
void registerSchemaPage() {
    EditDatabase::registerPage(EditDatabase::kSchemaSlot, "Schema", [](EditDatabase& window) {
        return std::unique_ptr<AdminPage>(new JVSchemaController(window));
    });
}

// --- Relationship panel -----------------------------------------------------

JVRelationPanel::JVRelationPanel(QWidget* parent) : QDialog(parent) {
    setObjectName("relationWindow");
    setWindowTitle("Relationship");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* browser = new QHBoxLayout;
    tables_ = named(new QListWidget, "relationTables");
    columns_ = named(new QListWidget, "relationColumns");
    browser->addWidget(tables_);
    browser->addWidget(columns_);
    layout->addLayout(browser);
    auto* buttons = new QHBoxLayout;
    auto* cancel = named(new QPushButton("Cancel"), "cancelButton");
    ok_ = named(new QPushButton("OK"), "OKButton");
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(ok_);
    layout->addLayout(buttons);
    // itemClicked comes from the mouse and not from setCurrentRow, which is why
    // initWithDataDictionary calls browserClick itself after it preselects a row.
    QObject::connect(tables_, &QListWidget::itemClicked, this, [this] { browserClick(0); });
    QObject::connect(columns_, &QListWidget::itemClicked, this, [this] { browserClick(1); });
    QObject::connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(420, 260);
}

// Offers the columns that could be joined to the source: those of the same type, without the
// source itself. An int source in a table with two other int columns and a varchar gets two rows.
void JVRelationPanel::loadColumns() {
    columns_->clear();
    if (!selectedTable_ || !source_) return;
    for (size_t i = 0; JVFieldDescriptor* c = selectedTable_->columnAt(i); ++i)
        if (c != source_ && c->fieldType() == source_->fieldType()) addRow(columns_, c->fieldName(), false);
}

// Column 0 is the table list and column 1 the column list. A new table makes the earlier column
// choice meaningless, so it is dropped and OK stays disabled until a column is picked.
void JVRelationPanel::browserClick(int column) {
    if (column == 0) {
        QListWidgetItem* item = tables_->currentItem();
        selectedTable_ = item ? JVTableDescriptor::find(*list_, s(item->text())) : nullptr;
        selectedColumn_ = nullptr;
        ok_->setEnabled(false);
        loadColumns();
        return;
    }
    QListWidgetItem* item = columns_->currentItem();
    selectedColumn_ = item && selectedTable_ ? selectedTable_->column(s(item->text())) : nullptr;
    ok_->setEnabled(selectedColumn_ != nullptr);
}

// Runs the panel modally and writes the chosen target into the relation. Returns false on Cancel,
// with the relation and both columns untouched. The list and the source are borrowed for the
// length of the call, so neither may change while the panel is open.
bool JVRelationPanel::initWithDataDictionary(const TableList& list, JVFieldDescriptor& source,
                                             JVRelationDescriptor& relation) {
    list_ = &list;
    source_ = &source;
    selectedTable_ = nullptr;
    selectedColumn_ = nullptr;
    tables_->clear();
    columns_->clear();
    ok_->setEnabled(false);
    for (const auto& t : list) addRow(tables_, t->tableName(), false);
    // A new relation has no target column yet and starts with nothing chosen. For an existing one
    // the steps of a user's clicks are repeated, table first, because the column list is filled
    // only by the table step.
    if (!relation.toColumn().empty()) {
        int row = rowOf(tables_, relation.toTable());
        if (row >= 0) {
            tables_->setCurrentRow(row);
            browserClick(0);
            int c = rowOf(columns_, relation.toColumn());
            if (c >= 0) {
                columns_->setCurrentRow(c);
                browserClick(1);
            }
        }
    }
    raise();
    bool ok = exec() == QDialog::Accepted && selectedTable_ && selectedColumn_;
    if (ok) {
        relation.setToTable(selectedTable_->tableName());
        relation.setToColumn(selectedColumn_->fieldName());
        // Both ends of the relation get an index, so accepting the panel can change two columns as
        // well as the relation.
        selectedColumn_->setRegularIndex(true);
        source.setRegularIndex(true);
    }
    list_ = nullptr;
    source_ = nullptr;
    return ok;
}

// --- The page ---------------------------------------------------------------

JVSchemaController::JVSchemaController(EditDatabase& window) : window_(window) {
    setObjectName("schemaPage");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    browser0_ = named(new QListWidget, "browserTables");
    browser1_ = named(new QListWidget, "browserItems");
    top->addWidget(browser0_, 1);
    top->addWidget(browser1_, 1);

    // Pages are shown by their index, so the order of the addWidget calls has to match the values
    // of kNothing, kTablePage, kColumnPage and kRelationPage.
    flipView_ = named(new QStackedWidget, "flipView");
    flipView_->addWidget(new QWidget);  // page 0: nothing selected

    auto* tablePage = new QWidget;
    auto* tableForm = new QFormLayout(tablePage);
    tableName_ = named(new QLineEdit, "tableName");
    tableDeleted_ = named(new QCheckBox("Discard at once"), "tableDeleted");
    tableForm->addRow("Table name", tableName_);
    tableForm->addRow("", tableDeleted_);
    flipView_->addWidget(tablePage);

    auto* columnPage = new QWidget;
    auto* columnForm = new QFormLayout(columnPage);
    columnName_ = named(new QLineEdit, "columnName");
    columnDefault_ = named(new QLineEdit, "columnDefault");
    columnType_ = named(new QComboBox, "columnType");
    for (const char* t : kTypes) columnType_->addItem(t);
    columnSize_ = named(new QSpinBox, "columnSize");
    // A spin box starts with the range 0 to 99 and clamps what it is given; without this the 256
    // of a new column would become 99.
    columnSize_->setRange(-100000, 100000);
    columnIndex_ = named(new QCheckBox("Index"), "columnIndex");
    columnUniqueIndex_ = named(new QCheckBox("Unique"), "columnUniqueIndex");
    columnGenerateValues_ = named(new QCheckBox("Generate values"), "columnGenerateValues");
    columnNotNull_ = named(new QCheckBox("Not null"), "columnNotNull");
    columnDeleted_ = named(new QCheckBox("Discard at once"), "columnDeleted");
    columnForm->addRow("Column name", columnName_);
    columnForm->addRow("Type", columnType_);
    columnForm->addRow("Size", columnSize_);
    columnForm->addRow("Default", columnDefault_);
    auto* boxes = new QHBoxLayout;
    for (QCheckBox* b : {columnIndex_, columnUniqueIndex_, columnNotNull_, columnGenerateValues_}) boxes->addWidget(b);
    columnForm->addRow("", boxes);
    columnForm->addRow("", columnDeleted_);
    flipView_->addWidget(columnPage);

    auto* relationPage = new QWidget;
    auto* relationForm = new QFormLayout(relationPage);
    relationName_ = named(new QLineEdit, "relationName");
    sourceColumnName_ = named(new QLineEdit, "sourceColumnName");
    relatesToField_ = named(new QLineEdit, "relatesToField");
    // The target is chosen in the relationship panel, where its type is matched with the source
    // column, and not typed here.
    relatesToField_->setReadOnly(true);
    toOne_ = named(new QRadioButton("To one"), "toOne");
    toMany_ = named(new QRadioButton("To many"), "toMany");
    inner_ = named(new QRadioButton("Inner join"), "innerJoin");
    outer_ = named(new QRadioButton("Outer join"), "outerJoin");
    // Radio buttons with a common parent exclude one another as a single set. The two groups let
    // one button of each pair be checked at the same time.
    auto* oneToMany = new QButtonGroup(this);
    oneToMany->addButton(toOne_, 0);
    oneToMany->addButton(toMany_, 1);
    auto* innerOuter = new QButtonGroup(this);
    innerOuter->addButton(inner_, 0);
    innerOuter->addButton(outer_, 1);
    relationDeleted_ = named(new QCheckBox("Discard at once"), "relationDeleted");
    relationForm->addRow("Relationship", relationName_);
    relationForm->addRow("Source column", sourceColumnName_);
    relationForm->addRow("Relates to", relatesToField_);
    auto* radios = new QHBoxLayout;
    for (QRadioButton* r : {toOne_, toMany_, inner_, outer_}) radios->addWidget(r);
    relationForm->addRow("", radios);
    relationForm->addRow("", relationDeleted_);
    flipView_->addWidget(relationPage);
    top->addWidget(flipView_, 2);
    layout->addLayout(top);

    auto* buttons = new QHBoxLayout;
    newButton_ = named(new QPushButton("New Table"), "newButton");
    deleteButton_ = named(new QPushButton("Delete"), "deleteButton");
    auto* relation = named(new QPushButton("New Relationship"), "newRelationshipButton");
    auto* inverse = named(new QPushButton("New Inverse"), "newInverseButton");
    auto* edit = named(new QPushButton("Edit Relationship"), "editRelationshipButton");
    auto* revert = named(new QPushButton("Revert"), "revertButton");
    auto* saveButton = named(new QPushButton("Save..."), "saveButton");
    for (QPushButton* b : {newButton_, deleteButton_, relation, inverse, edit}) buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(revert);
    buttons->addWidget(saveButton);
    layout->addLayout(buttons);
    relationPanel_ = new JVRelationPanel(this);

    // The selection also changes when code fills or clears the lists. The reloading_ flag keeps
    // those changes from being taken for a user's choice and filling the form halfway through a
    // rebuild.
    QObject::connect(browser0_, &QListWidget::itemSelectionChanged, this, [this] {
        if (!reloading_) browserClick(0);
    });
    QObject::connect(browser1_, &QListWidget::itemSelectionChanged, this, [this] {
        if (!reloading_) browserClick(1);
    });
    QObject::connect(newButton_, &QPushButton::clicked, this, [this] { newAction(); });
    QObject::connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteAction(); });
    QObject::connect(relation, &QPushButton::clicked, this, [this] { newRelationship(); });
    QObject::connect(inverse, &QPushButton::clicked, this, [this] { newInverseRelationship(); });
    QObject::connect(edit, &QPushButton::clicked, this, [this] { editRelationship(); });
    QObject::connect(revert, &QPushButton::clicked, this, [this] { revertAction(); });
    QObject::connect(saveButton, &QPushButton::clicked, this, [this] { saveAction(); });
    QObject::connect(tableName_, &QLineEdit::editingFinished, this, [this] { fillTableAttributes(); });
    // clicked, unlike toggled, is not sent by setChecked, so the fill methods can set the boxes
    // without the form being written straight back. The combo box uses activated for the same
    // reason.
    QObject::connect(tableDeleted_, &QCheckBox::clicked, this, [this] { fillTableAttributes(); });
    for (QLineEdit* field : {columnName_, columnDefault_})
        QObject::connect(field, &QLineEdit::editingFinished, this, [this] { fillColumnAttributes(); });
    QObject::connect(columnSize_, &QSpinBox::editingFinished, this, [this] { fillColumnAttributes(); });
    QObject::connect(columnType_, &QComboBox::activated, this, [this] { fillColumnAttributesDelayed(); });
    for (QCheckBox* b : {columnIndex_, columnUniqueIndex_, columnGenerateValues_, columnNotNull_, columnDeleted_})
        QObject::connect(b, &QCheckBox::clicked, this, [this] { fillColumnAttributesDelayed(); });
    for (QLineEdit* field : {relationName_, sourceColumnName_})
        QObject::connect(field, &QLineEdit::editingFinished, this, [this] { fillRelationAttributes(); });
    for (QRadioButton* r : {toOne_, toMany_, inner_, outer_})
        QObject::connect(r, &QRadioButton::clicked, this, [this] { fillRelationAttributes(); });
    QObject::connect(relationDeleted_, &QCheckBox::clicked, this, [this] { fillRelationAttributes(); });

    // Kept as a function member so that another way to choose the file can take its place. A
    // cancelled dialog gives an empty name, which writeScript takes as a reason to stop.
    chooseScriptFile = [this] {
        return s(QFileDialog::getSaveFileName(this, "Save Script", QString(), "SQL scripts (*.sql);;All files (*)"));
    };
    // The box shows the stored value without letting the user change it: fillColumnWith disables
    // it again on each fill, and fillColumnAttributes writes back what it finds there.
    columnGenerateValues_->setEnabled(false);
}

// writeScript closes its file and clears fp_, so a file is still open here only if the writing was
// cut short, as by an exception.
JVSchemaController::~JVSchemaController() {
    if (fp_) std::fclose(fp_);
}

// Reads the schema anew and drops the edits held in memory. If no list comes back, the page goes
// empty instead of keeping the old tables.
void JVSchemaController::reload() {
    std::optional<TableList> list = JVTableDescriptor::newTableListForDatabase(window_.database());
    initWithDataDictionary(list ? std::move(*list) : TableList{});
}

// Assigning the list destroys the previous descriptors, so the three selection pointers are
// cleared before anything can use them. The counters start over too, and the next new table is
// newTable_0 again.
void JVSchemaController::initWithDataDictionary(TableList list) {
    list_ = std::move(list);
    selectedTable_ = nullptr;
    selectedColumn_ = nullptr;
    selectedRelation_ = nullptr;
    countNewTables_ = 0;
    countNewColumns_ = 0;
    loadBrowser();
    showPage(kNothing);
}

int JVSchemaController::shownPage() const { return flipView_->currentIndex(); }
void JVSchemaController::showPage(int page) { flipView_->setCurrentIndex(page); }
void JVSchemaController::setEdited(bool edited) { window_.setDocumentEdited(edited); }

// Rebuilds the table list and leaves the second browser empty with nothing selected. The selection
// pointers are not touched: the caller selects again or clears them. Tables marked for deletion
// stay listed in red, so they can still be undeleted.
void JVSchemaController::loadBrowser() {
    reloading_ = true;
    browser0_->clear();
    for (const auto& t : list_) addRow(browser0_, t->tableName(), t->isDeleted());
    browser1_->clear();
    reloading_ = false;
}

// Lists the selected table's columns first and its relations after them, in brackets. browserClick
// relies on the brackets to tell the two apart.
void JVSchemaController::loadColumn1() {
    reloading_ = true;
    browser1_->clear();
    if (selectedTable_) {
        for (size_t i = 0; JVFieldDescriptor* c = selectedTable_->columnAt(i); ++i)
            addRow(browser1_, c->fieldName(), c->isDeleted());
        for (size_t i = 0; JVRelationDescriptor* r = selectedTable_->relationAt(i); ++i)
            addRow(browser1_, r->relationNameBrackets(), r->isDeleted());
    }
    reloading_ = false;
}

// Moves the browsers to a table and, if given, one of its items, without running the selection
// handlers. The form is therefore not filled: a caller that wants it shown calls browserClick or a
// fill method afterwards. An unknown table leaves selectedTable_ null and the second browser
// empty.
void JVSchemaController::selectPath(const std::string& table, const std::string& item) {
    reloading_ = true;
    int row = rowOf(browser0_, table);
    browser0_->setCurrentRow(row);
    selectedTable_ = row >= 0 ? JVTableDescriptor::find(list_, table) : nullptr;
    loadColumn1();
    // loadColumn1 cleared the flag when it finished, so it has to be set again before the item's
    // row is chosen.
    reloading_ = true;
    if (!item.empty()) browser1_->setCurrentRow(rowOf(browser1_, item));
    reloading_ = false;
}

// Turns the current row of one browser into the selection and the form page that goes with it.
// Column 0 is the table browser, column 1 the columns and relations of the selected table.
void JVSchemaController::browserClick(int column) {
    if (column == 0) {
        QListWidgetItem* cell = browser0_->currentItem();
        // A Qt list can have a current item that is not selected, so both are checked. Losing the
        // selection only hides the form; the selection pointers keep their values.
        if (!cell || !cell->isSelected()) {
            showPage(kNothing);
            return;
        }
        selectedTable_ = JVTableDescriptor::find(list_, s(cell->text()));
        loadColumn1();
        fillTableWith(selectedTable_);
        showPage(kTablePage);
        tableName_->setFocus();
        tableName_->selectAll();
        selectedColumn_ = nullptr;
        selectedRelation_ = nullptr;
        newButton_->setText("New Table");
        return;
    }
    QListWidgetItem* cell = browser1_->currentItem();
    if (!cell || !cell->isSelected() || !selectedTable_) {
        showPage(kNothing);
        return;
    }
    const std::string text = s(cell->text());
    // A leading '<' marks a relation, since relations are listed by relationNameBrackets; other
    // rows are columns and are found by name.
    if (!text.empty() && text[0] == '<') {
        selectedRelation_ = nullptr;
        for (size_t i = 0; JVRelationDescriptor* r = selectedTable_->relationAt(i); ++i)
            if (r->relationNameBrackets() == text) selectedRelation_ = r;
        selectedColumn_ = nullptr;
        fillRelationWith(selectedRelation_);
        showPage(kRelationPage);
        relationName_->setFocus();
    } else {
        selectedColumn_ = selectedTable_->column(text);
        selectedRelation_ = nullptr;
        fillColumnWith(selectedColumn_);
        showPage(kColumnPage);
        columnName_->setFocus();
        columnName_->selectAll();
    }
    // With a column or relation chosen, the button adds to the current table. The caption has to
    // agree with newAction, which decides by the shown page.
    newButton_->setText("New Column");
}

// isDeleted_ is the state wanted for the shown item, and the button offers its opposite. The fill
// methods load it from the descriptor, deleteAction flips it and the fill...Attributes methods
// store it.
void JVSchemaController::resetDeleteButton() { deleteButton_->setText(isDeleted_ ? "Undelete" : "Delete"); }

void JVSchemaController::fillTableWith(JVTableDescriptor* table) {
    deleteButton_->setEnabled(true);
    if (!table) {
        tableName_->clear();
        tableDeleted_->setChecked(false);
        return;
    }
    tableName_->setText(q(table->tableName()));
    tableDeleted_->setChecked(false);
    isDeleted_ = table->isDeleted();
    resetDeleteButton();
    // System tables can be looked at but not marked for deletion. The button was enabled at the
    // start of the method, so the block does not carry over to the next table.
    if (isSystemTableName(table->tableName())) deleteButton_->setEnabled(false);
}

// Shows a column in the form. The widgets are enabled first, because a hidden column shown before
// may have left them disabled. Without a column the form takes the values varchar and 256 with the
// flags off.
void JVSchemaController::fillColumnWith(JVFieldDescriptor* column) {
    deleteButton_->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{columnName_, columnDefault_, columnType_, columnSize_, columnIndex_,
                                                      columnUniqueIndex_, columnNotNull_, columnDeleted_})
        w->setEnabled(true);
    columnGenerateValues_->setEnabled(false);
    columnDeleted_->setChecked(false);
    if (!column) {
        columnName_->clear();
        columnDefault_->clear();
        columnType_->setCurrentText("varchar");
        columnSize_->setValue(256);
        for (QCheckBox* b : {columnIndex_, columnUniqueIndex_, columnGenerateValues_, columnNotNull_})
            b->setChecked(false);
        return;
    }
    columnName_->setText(q(column->fieldName()));
    columnDefault_->setText(q(column->defaultValue()));
    columnType_->setCurrentText(q(column->fieldType()));
    columnSize_->setValue(column->length());
    columnIndex_->setChecked(column->regularIndex());
    // A hidden column is for display only, its delete button included. fillColumnAttributes turns
    // it away as well, so nothing is written back even if a signal arrives.
    if (isHiddenColumn(column->fieldName())) {
        for (QWidget* w : std::initializer_list<QWidget*>{columnName_, columnDefault_, columnType_, columnSize_,
                                                          columnIndex_, columnUniqueIndex_, columnNotNull_,
                                                          columnDeleted_, deleteButton_})
            w->setEnabled(false);
        columnUniqueIndex_->setChecked(column->uniqueIndex());
    } else if (column->regularIndex() && column->fieldType() != "char" && column->fieldType() != "varchar") {
        // Unique needs an index and a type other than char and varchar. An indexed int can have
        // the box checked; an indexed varchar, like an int without an index, has it cleared and
        // disabled.
        columnUniqueIndex_->setChecked(column->uniqueIndex());
        columnUniqueIndex_->setEnabled(true);
    } else {
        columnUniqueIndex_->setChecked(false);
        columnUniqueIndex_->setEnabled(false);
    }
    columnGenerateValues_->setChecked(column->generateValues());
    columnNotNull_->setChecked(column->notNull());
    isDeleted_ = column->isDeleted();
    resetDeleteButton();
}

// Shows a relation in the form. Without one the texts are cleared, while the radio buttons and the
// delete state stay as they were.
void JVSchemaController::fillRelationWith(JVRelationDescriptor* relation) {
    relationDeleted_->setChecked(false);
    if (!relation) {
        relationName_->clear();
        sourceColumnName_->clear();
        relatesToField_->clear();
        return;
    }
    relationName_->setText(q(relation->relationName()));
    sourceColumnName_->setText(q(relation->columnName()));
    // Joined for display, as in customers.id. fillRelationAttributes does not read this field
    // back, so its format can change freely.
    relatesToField_->setText(q(relation->toTable() + "." + relation->toColumn()));
    (relation->outerJoin() ? outer_ : inner_)->setChecked(true);
    (relation->toMany() ? toMany_ : toOne_)->setChecked(true);
    isDeleted_ = relation->isDeleted();
    resetDeleteButton();
}

// Looks one step along the focus chain and moves only to an enabled line edit. If the next widget
// is a check box or a disabled field, the focus stays where it is.
void JVSchemaController::focusNextEnabled(QWidget* from) {
    if (QWidget* next = from ? from->nextInFocusChain() : nullptr)
        if (next->isEnabled() && qobject_cast<QLineEdit*>(next)) next->setFocus();
}

// Copies the table form into the selected table. It runs when the name field is finished, when the
// discard box is clicked and from deleteAction, so it must cope with nothing having changed.
void JVSchemaController::fillTableAttributes() {
    if (!selectedTable_) return;
    // A table that exists only in memory can be erased outright, with no deletion left for a save.
    // The erase destroys the descriptor, so selectedTable_ is cleared before the browser and form
    // are rebuilt.
    if (selectedTable_->isNew() && tableDeleted_->isChecked()) {
        auto it = std::find_if(list_.begin(), list_.end(), [this](const auto& t) { return t.get() == selectedTable_; });
        if (it != list_.end()) list_.erase(it);
        selectedTable_ = nullptr;
        loadBrowser();
        fillTableWith(nullptr);
        showPage(kNothing);
        return;
    }
    const std::string typed = s(tableName_->text());
    if (typed != selectedTable_->tableName()) {
        if (isLabelName(typed)) {
            // The other tables' references are found by the old name, so they are told of the
            // change before this table takes the new one.
            JVTableDescriptor::tableNameChangedTo(selectedTable_->tableName(), typed, list_);
            selectedTable_->setTableName(typed);
        } else {
            // A name that breaks the rules is replaced by the stored one, and the method carries
            // on, so a deletion mark set at the same time is still kept.
            QApplication::beep();
            tableName_->setText(q(selectedTable_->tableName()));
        }
    }
    selectedTable_->setIsDeleted(isDeleted_);
    markRow(browser0_, selectedTable_->tableName(), selectedTable_->isDeleted());
    // Leaving the field without a change must not mark the window edited. The mark is only set
    // here; save and revertAction can clear it.
    if (selectedTable_->tableName() != selectedTable_->xtableName() || selectedTable_->isDeleted()) setEdited(true);
    tableName_->setFocus();
}

// Puts the fill off until the event loop is reached again, after the widget has finished handling
// its own click. Calls made in the meantime are merged: two clicks handled before the timer fires
// give one fill.
void JVSchemaController::fillColumnAttributesDelayed() {
    if (fillPending_) return;
    fillPending_ = true;
    QTimer::singleShot(0, this, [this] {
        fillPending_ = false;
        fillColumnAttributes();
    });
}

// Copies the column form into the selected column by way of validateValues, which may correct what
// was entered. The corrected values go back into the form first, so page and descriptor agree.
void JVSchemaController::fillColumnAttributes() {
    if (!selectedTable_ || !selectedColumn_) return;
    // A column that is not yet in the database is removed from its table instead of being marked
    // deleted. The pointer is cleared before selectPath rebuilds the second browser.
    if (selectedColumn_->isNew() && columnDeleted_->isChecked()) {
        selectedTable_->removeColumn(selectedColumn_);
        selectedColumn_ = nullptr;
        const std::string table = selectedTable_->tableName();
        selectPath(table);
        return;
    }
    if (isHiddenColumn(selectedColumn_->fieldName())) return;
    ColumnPageValues page{s(columnName_->text()),     s(columnType_->currentText()),     columnSize_->value(),
                          columnIndex_->isChecked(), columnUniqueIndex_->isChecked(), false};
    bool notNull = columnNotNull_->isChecked();
    validateValues(page, notNull);
    columnType_->setCurrentText(q(page.type));
    columnSize_->setValue(page.size);
    columnIndex_->setChecked(page.index);
    columnUniqueIndex_->setChecked(page.unique);
    columnUniqueIndex_->setEnabled(page.uniqueEnabled);
    columnNotNull_->setChecked(notNull);

    if (page.name != selectedColumn_->fieldName()) {
        if (isLabelName(page.name)) {
            // As with a table, references are updated while the old name still stands. The table
            // name is passed along because other tables may have a column of the same name.
            JVTableDescriptor::columnNameChangedTo(selectedColumn_->fieldName(), page.name, selectedTable_->tableName(),
                                                   list_);
            selectedColumn_->setFieldName(page.name);
        } else {
            QApplication::beep();
            columnName_->setText(q(selectedColumn_->fieldName()));
        }
    }
    JVFieldDescriptor& c = *selectedColumn_;
    c.setDefaultValue(s(columnDefault_->text()));
    c.setLength(page.size);
    c.setRegularIndex(page.index);
    c.setUniqueIndex(page.unique);
    c.setNotNull(notNull);
    c.setGenerateValues(columnGenerateValues_->isChecked());
    c.setFieldType(page.type);
    c.setIsDeleted(isDeleted_);
    markRow(browser1_, c.fieldName(), c.isDeleted());
    if (c.requiresMajorChanges() || c.requiresMinorChanges()) setEdited(true);
    // A sender that is not a widget is cast to null, and the focus then stays put.
    focusNextEnabled(qobject_cast<QWidget*>(sender()));
}

// Copies the relation form into the selected relation. The target is left alone, as it changes
// only through the relationship panel.
void JVSchemaController::fillRelationAttributes() {
    if (!selectedTable_ || !selectedRelation_) return;
    // Discards a relation that was never saved. It is removed from its table at once, so the
    // pointer is cleared before the browser is rebuilt.
    if (selectedRelation_->isNew() && relationDeleted_->isChecked()) {
        selectedTable_->removeRelation(selectedRelation_);
        selectedRelation_ = nullptr;
        selectPath(selectedTable_->tableName());
        showPage(kNothing);
        return;
    }
    JVRelationDescriptor& r = *selectedRelation_;
    r.setRelationName(s(relationName_->text()));
    r.setColumnName(s(sourceColumnName_->text()));
    r.setToMany(toMany_->isChecked());
    r.setOuterJoin(outer_->isChecked());
    r.setIsDeleted(isDeleted_);
    // The name is part of the row's text, so the row is rewritten after the relation has its new
    // name, and browserClick can find it by that text later.
    markRow(browser1_, r.relationNameBrackets(), r.isDeleted());
    if (r.hasChanges() || r.isNew() || r.isDeleted()) setEdited(true);
}

// Flips the wanted state and lets the shown page's own method store it, together with whatever
// else is in the form. Nothing is dropped on the server until the changes are applied, so a second
// press takes the mark back.
void JVSchemaController::deleteAction() {
    isDeleted_ = !isDeleted_;
    resetDeleteButton();
    switch (shownPage()) {
    case kTablePage: fillTableAttributes(); break;
    case kColumnPage: fillColumnAttributes(); break;
    case kRelationPage: fillRelationAttributes(); break;
    default: break;
    }
}

// What is created depends on the shown page: a table when nothing or a table is shown, otherwise a
// column in the selected table.
void JVSchemaController::newAction() {
    if (shownPage() <= kTablePage) {
        auto t = std::make_unique<JVTableDescriptor>("newTable_" + std::to_string(countNewTables_++));
        t->setIsNew(true);
        // A new table starts with a _rowid column. The result views need that column in a result
        // before they let the table's cells be edited.
        auto rowid = std::make_unique<JVFieldDescriptor>("_rowid", 'Q', 8);
        rowid->setIsNew(true);
        t->addColumn(std::move(rowid));
        // The name is copied first because t is empty once it has been moved into the list.
        const std::string name = t->tableName();
        list_.push_back(std::move(t));
        loadBrowser();
        selectPath(name);
        // selectPath works silently, so the click is repeated by hand to fill the form and put the
        // cursor in the name field.
        browserClick(0);
    } else {
        if (!selectedTable_) return;
        if (shownPage() == kRelationPage) showPage(kColumnPage);
        auto c = std::make_unique<JVFieldDescriptor>("newColumn_" + std::to_string(countNewColumns_++), '*', 256);
        c->setIsNew(true);
        const std::string name = c->fieldName();
        selectedTable_->addColumn(std::move(c));
        selectPath(selectedTable_->tableName(), name);
        browserClick(1);
    }
    setEdited(true);
}

// Shows a relation that was just added, possibly in a table other than the current one, as for an
// inverse. The selection is set from the pointers passed in and not from the bracketed text, so
// another relation of the same name in that table is not taken for it.
void JVSchemaController::selectRelation(JVTableDescriptor* table, JVRelationDescriptor* relation) {
    selectPath(table->tableName(), relation->relationNameBrackets());
    selectedTable_ = table;
    fillRelationWith(relation);
    selectedColumn_ = nullptr;
    selectedRelation_ = relation;
    relationName_->setFocus();
    // The page flips once the browser's own selection handling is done.
    QTimer::singleShot(0, this, [this] {
        // The selection may have changed before the timer fires; without a relation the page is
        // left as it is.
        if (selectedRelation_) showPage(kRelationPage);
    });
    showPage(kRelationPage);
    newButton_->setText("New Column");
}

// Starts from the selected column. The relation belongs to this method until the panel is
// accepted, so on Cancel it is simply destroyed and the table stays unchanged.
void JVSchemaController::newRelationship() {
    if (!selectedTable_ || !selectedColumn_) return;
    auto relation = std::make_unique<JVRelationDescriptor>();
    relation->setColumnName(selectedColumn_->fieldName());
    relation->setIsNew(true);
    if (!relationPanel_->initWithDataDictionary(list_, *selectedColumn_, *relation)) return;
    // The target is known only after the panel, so the name is made here: a relation to customers
    // is called tocustomers.
    relation->setRelationName("to" + relation->toTable());
    JVRelationDescriptor* added = selectedTable_->addRelation(std::move(relation));
    selectRelation(selectedTable_, added);
    setEdited(true);
}

void JVSchemaController::newInverseRelationship() {
    if (!selectedTable_ || !selectedRelation_) return;
    JVRelationDescriptor& selected = *selectedRelation_;
    auto inverse = std::make_unique<JVRelationDescriptor>("to" + selectedTable_->tableName(), selected.toColumn(),
                                                          selectedTable_->tableName(), selected.columnName(), false,
                                                          false);
    inverse->setIsNew(true);
    JVTableDescriptor* target = JVTableDescriptor::find(list_, selected.toTable());
    // The relation holds its target by name, so there may be no such table in the list. Nothing is
    // added then.
    if (!target) {
        QApplication::beep();
        loadBrowser();
        return;
    }
    JVRelationDescriptor* added = target->addRelation(std::move(inverse));
    selectRelation(target, added);
    setEdited(true);
}

// The panel needs the source column's descriptor to compare types. The relation holds only a name,
// which can be typed freely in the form, so a name that matches no column ends with a beep.
void JVSchemaController::editRelationship() {
    if (!selectedTable_ || !selectedRelation_) return;
    JVFieldDescriptor* source = selectedTable_->column(selectedRelation_->columnName());
    if (!source) {
        QApplication::beep();
        return;
    }
    if (relationPanel_->initWithDataDictionary(list_, *source, *selectedRelation_)) {
        fillRelationWith(selectedRelation_);
        if (selectedRelation_->hasChanges()) setEdited(true);
    }
}

// Receives the statements one at a time and returns whether each was accepted. While a script is
// open it goes to the file, followed by a line with go, and counts as accepted; otherwise the
// server runs it.
bool JVSchemaController::alterTableCommand(const std::string& statement) {
    if (fp_) {
        std::fprintf(fp_, "%s\ngo\n", statement.c_str());
        return true;
    }
    QuorvaleAdvancedConnection& db = window_.database();
    db.clearCommands();
    db.makeCommand(statement.c_str());
    bool accepted = db.executeCommand();
    db.clearResult();
    // Refusals are collected with the server's text, so that save can show them in one alert
    // instead of stopping at each.
    if (!accepted) refused_.push_back(statement + "\n" + db.serverMessage());
    return accepted;
}

void JVSchemaController::saveAction() {
    QDialog saveWindow(this);
    saveWindow.setObjectName("saveSchemaWindow");
    saveWindow.setWindowTitle("Save Schema");
    auto* layout = new QVBoxLayout(&saveWindow);
    layout->addWidget(new QLabel("Apply the changes to the database, or write them to a script?"));
    auto* row = new QHBoxLayout;
    // Starting from kCancel makes closing the window without a button the same as Cancel.
    int status = kCancel;
    struct Choice {
        const char* name;
        const char* title;
        int status;
    };
    for (const Choice& c : {Choice{"cancelSaveDatabase", "Cancel", kCancel},
                            Choice{"saveCreateScript", "Create Script...", kCreateScript},
                            Choice{"saveModifyScript", "Modification Script...", kModifyScript},
                            Choice{"modifyDatabase", "Apply to Database", kApply}}) {
        auto* b = named(new QPushButton(c.title), c.name);
        // The choice is captured by value because the loop variable is gone before the click. The
        // status can be captured by reference because exec does not return until the dialog is
        // closed.
        QObject::connect(b, &QPushButton::clicked, &saveWindow, [&saveWindow, &status, c] {
            status = c.status;
            saveWindow.accept();
        });
        row->addWidget(b);
    }
    layout->addLayout(row);
    saveWindow.exec();
    save(status);
}

// Writes the statements to a file instead of running them. An open fp_ is what makes
// alterTableCommand do so, so it is set just for the call that produces the statements. An empty
// name ends the method quietly, a file that cannot be opened with a beep.
void JVSchemaController::writeScript(bool create) {
    const std::string file = chooseScriptFile ? chooseScriptFile() : std::string();
    if (file.empty()) return;
    fp_ = std::fopen(file.c_str(), "w+");
    if (!fp_) {
        QApplication::beep();
        return;
    }
    JVTableDescriptor::writeScript(list_, *this, create);
    std::fclose(fp_);
    // Sends later statements to the server again. Left set, the pointer would have the next apply
    // write to a closed file and the destructor close it twice.
    fp_ = nullptr;
}

void JVSchemaController::save(int status) {
    switch (status) {
    case kApply: {
        // The name is copied because the selected table may not survive the changes. Afterwards
        // the table is looked up again by that name.
        const std::string table = selectedTable_ ? selectedTable_->tableName() : std::string();
        // Refusals of an earlier save would otherwise appear in this one's alert again.
        refused_.clear();
        bool all = JVTableDescriptor::applyChanges(list_, *this);
        // What the server refused stays pending, so the window stays edited.
        setEdited(!all);
        // Done even when some statements were refused, since others may already have changed the
        // tables.
        window_.setPermissionsDirty();
        selectedTable_ = nullptr;
        selectedColumn_ = nullptr;
        selectedRelation_ = nullptr;
        loadBrowser();
        if (JVTableDescriptor::find(list_, table)) {
            selectPath(table);
            browserClick(0);
        } else {
            showPage(kNothing);
        }
        // The alert comes last, once the browser and form show the state after the save.
        if (!refused_.empty()) {
            std::string message;
            for (const std::string& r : refused_) message += r + "\n";
            QtAlerts().show(AlertId::SchemaStatementsRefused, message);
        }
        break;
    }
    // A script changes nothing in the database, so both script choices leave the edited mark and
    // the selection as they were.
    case kModifyScript: writeScript(false); break;
    case kCreateScript: writeScript(true); break;
    default: break;
    }
}

// Throws away the pending edits, new tables included, without asking. The mark is cleared after
// the reload, when the page shows what was read from the database.
void JVSchemaController::revertAction() {
    reload();
    setEdited(false);
}

} // namespace qv
