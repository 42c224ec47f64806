/*
 * Runs the query builder, where a table and its columns are picked, and the data viewer that shows
 * the resulting rows. The builder's rules turn the ticks into a select, and viewData hides the
 * builder and hands that select and its connection to the viewer it owns. In the viewer,
 * searching, hiding or moving a column changes the rules, which rewrite the statement text;
 * refreshScreen then runs whatever that text holds. The two windows share one connection, and
 * closing either ends it, so the viewer cannot be used after its builder has closed.
 */
#include "manager/qt/DataBrowserWindows.h"
#include "manager/qt/QtText.h"

#include "manager/DatabaseDescriptor.h"
#include "manager/qt/BrowserCells.h"
#include "manager/qt/ManagerWindows.h"
#include "manager/qt/QuorvaleApp.h"
#include "manager/qt/ResultContextModel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace qv {

// ------------------------------------------------------------ data viewer

DataController::DataController(AlertSink& alerts, QWidget* parent) : QMainWindow(parent), alerts_(alerts) {
    setObjectName("dataViewWindow");
    setWindowTitle("Viewer");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    theViewer_ = new QTableView(central);
    theViewer_->setObjectName("dataView");
    theViewer_->setSelectionBehavior(QAbstractItemView::SelectRows);
    theViewer_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    theViewer_->setGridStyle(Qt::SolidLine);
    theViewer_->setStyleSheet("QTableView { gridline-color: #8b5a2b; }");
    theViewer_->horizontalHeader()->setSectionsMovable(true);
    theViewer_->horizontalHeader()->setSectionsClickable(true);
    textSQL_ = new QPlainTextEdit(central);
    textSQL_->setObjectName("textSQL");
    textSQL_->setMaximumHeight(70);
    auto* row = new QHBoxLayout;
    foundField_ = new QLabel(central);
    foundField_->setObjectName("foundField");
    bAdd_ = namedButton("Add", "addButton", central);
    bRemove_ = namedButton("Delete", "removeButton", central);
    auto* refresh = namedButton("Refresh", "refreshButton", central);
    tailField_ = new QSpinBox(central);
    tailField_->setObjectName("tailField");
    tailField_->setRange(0, 100000000);
    // The limit is read each time a statement runs, so a changed value takes effect at the next
    // refresh, not at once.
    tailField_->setValue(1000);
    tailField_->setPrefix("TAIL ");
    row->addWidget(foundField_, 1);
    row->addWidget(tailField_);
    row->addWidget(refresh);
    row->addWidget(bAdd_);
    row->addWidget(bRemove_);
    layout->addWidget(theViewer_, 1);
    layout->addWidget(textSQL_);
    layout->addLayout(row);
    setCentralWidget(central);
    resize(640, 420);
    restoreFrame(this, "dataViewWindow_1.0");

    // These connections have no context object; the buttons are children of this window and so do
    // not outlive it.
    QObject::connect(bAdd_, &QPushButton::clicked, [this] { addAction(); });
    QObject::connect(bRemove_, &QPushButton::clicked, [this] { deleteAction(); });
    QObject::connect(refresh, &QPushButton::clicked, [this] { refreshScreen(); });

    // A header click opens the search panel after the event, unless the
    // press turns into a drag that moves the column.
    panelTimer_.setSingleShot(true);
    panelTimer_.setInterval(0);
    QObject::connect(&panelTimer_, &QTimer::timeout, [this] { searchPanel(selectedColumn_); });
    QHeaderView* header = theViewer_->horizontalHeader();
    // The section's logical index is used because it keeps naming the same result column after the
    // user has moved columns about. An index outside the names leaves the column empty, and the
    // panel then opens without preselecting one.
    QObject::connect(header, &QHeaderView::sectionClicked, [this](int logical) {
        const auto& names = context_ ? context_->internalColumnNames() : std::vector<std::string>{};
        selectedColumn_ = logical >= 0 && static_cast<size_t>(logical) < names.size() ? names[size_t(logical)] : "";
        panelTimer_.start();
    });
    // The rules get visual positions, the order seen on the screen. Only the statement text is
    // rewritten here; it is not run until the next refresh.
    QObject::connect(header, &QHeaderView::sectionMoved, [this](int, int oldVisual, int newVisual) {
        rules_.moveColumn(static_cast<size_t>(oldVisual), static_cast<size_t>(newVisual));
        refreshSQL();
        panelTimer_.stop();
    });

    searchWindow_ = new QDialog(this);
    searchWindow_->setObjectName("searchWindow");
    searchWindow_->setWindowTitle("Search");
    auto* form = new QFormLayout(searchWindow_);
    searchAttributePopup_ = new QComboBox(searchWindow_);
    searchAttributePopup_->setObjectName("searchAttributePopup");
    searchOperator_ = new QComboBox(searchWindow_);
    searchOperator_->setObjectName("searchOperator");
    // searchExecute hands the shown text back to the rules as the operator, so these entries must
    // stay exactly as the rules supply them.
    for (const std::string& op : DataViewerRules::searchOperators()) searchOperator_->addItem(qtext(op));
    searchValueField_ = new QLineEdit(searchWindow_);
    searchValueField_->setObjectName("searchValueField");
    searchSortChoice_ = new QComboBox(searchWindow_);
    searchSortChoice_->setObjectName("searchSortChoice");
    // The sort value travels as item data, so the captions can be reworded without touching
    // searchExecute.
    searchSortChoice_->addItem("No sort", int(DataViewerRules::NoSort));
    searchSortChoice_->addItem("Ascending", int(DataViewerRules::Ascending));
    searchSortChoice_->addItem("Descending", int(DataViewerRules::Descending));
    form->addRow("Column", searchAttributePopup_);
    form->addRow("Operator", searchOperator_);
    form->addRow("Value", searchValueField_);
    form->addRow("Sort", searchSortChoice_);
    auto* buttons = new QHBoxLayout;
    auto* search = namedButton("Search", "searchButton", searchWindow_);
    auto* hide = namedButton("Hide", "hideButton", searchWindow_);
    auto* cancel = namedButton("Cancel", "cancelButton", searchWindow_);
    // Enter in the value field starts the search.
    search->setDefault(true);
    buttons->addWidget(hide);
    buttons->addWidget(cancel);
    buttons->addWidget(search);
    form->addRow(buttons);
    QObject::connect(search, &QPushButton::clicked, [this] { searchExecute(); });
    QObject::connect(hide, &QPushButton::clicked, [this] { searchHide(); });
    QObject::connect(cancel, &QPushButton::clicked, [this] { searchCancel(); });
}

// Only the result is ended here; the connection is ended in closeEvent.
DataController::~DataController() {
    if (context_) context_->invalidate();
}

// The colour is also remembered, because fillselfFromDatabase applies it again after each new
// model.
void DataController::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    QPalette p = theViewer_->palette();
    p.setColor(QPalette::Base, color);
    theViewer_->setPalette(p);
}

// Runs sql with the current tail and replaces the shown result. Returns false without a connection
// or when the statement fails; in the second case the earlier result and model stay in place and
// the failed statement stays in the text box, where it can be corrected and refreshed.
bool DataController::fillselfFromDatabase(Ref<QuorvaleAdvancedConnection> database, const std::string& sql) {
    database_ = std::move(database);
    if (!database_) return false;
    database_->setDisplayObjectsAsPointers(true);
    // The box gets the statement without the added tail, since refreshScreen reads it back and the
    // tail is added anew on each run.
    textSQL_->setPlainText(qtext(sql));
    // The same connection serves every refresh, so the previous run's command is cleared before a
    // new one is made.
    database_->clearCommands();
    database_->makeCommand(DataViewerRules::withTail(sql, tailField_->value()).c_str());
    if (!database_->executeCommand()) {
        // Shown before the alert, so that a first statement that fails is still visible behind the
        // message.
        show();
        raise();
        alerts_.show(AlertId::SQLError, database_->serverMessage());
        return false;
    }
    // The statement ended the rows of the result shown before: those read
    // stay on the screen until the new ones replace them.
    Ref<QuorvaleResultContext> context = database_->fetchContext();
    if (context_) context_->invalidate();
    context_ = context;
    context_->displayAllAsColumns();
    if (!tableName_.empty()) context_->setPrimaryTable(tableName_);
    auto* model = new ResultContextModel(context_, this);
    model->editRefused = [this](const std::string& message) { alerts_.show(AlertId::SQLError, message); };
    // QTableView does not delete its old selection model when a new model is set, so it is kept
    // here and deleted by hand. The old data model goes only after the view has moved to the new
    // one, so the view never points to a deleted model.
    QItemSelectionModel* oldSelection = theViewer_->selectionModel();
    theViewer_->setModel(model);
    delete oldSelection;
    delete model_;
    model_ = model;
    model_->fetchMore({});
    if (backgroundColor_) setBackgroundColor(*backgroundColor_);
    // setModel made a new selection model, so this has to be connected again for every result. It
    // keeps the context's current row in step with the row selected on the screen.
    QObject::connect(theViewer_->selectionModel(), &QItemSelectionModel::currentRowChanged,
                     [this](const QModelIndex& current, const QModelIndex&) {
                         if (context_ && current.isValid()) context_->selectCurrentRow(size_t(current.row()));
                     });
    foundField_->setText(QString("%1 found").arg(database_->rowsAffected()));
    setWindowTitle(QString(" %1 [%2] - Viewer").arg(qtext(tableName_), database_->databaseName()));
    // The rules take their columns from the new result, so later searches and moves refer to what
    // is now shown.
    setupColumns();
    show();
    raise();
    return true;
}

void DataController::setupColumns() {
    if (context_) rules_.setContext(*context_);
}

void DataController::refreshSQL() {
    if (!context_) return;
    // Without a statement from the rules the text stays as it was; otherwise it replaces anything
    // typed by hand.
    if (std::optional<std::string> sql = rules_.refreshSQL()) textSQL_->setPlainText(qtext(*sql));
}

// Runs the text as it stands, including changes typed by the user.
void DataController::refreshScreen() {
    if (database_) fillselfFromDatabase(database_, textSQL_->toPlainText().toStdString());
}

// Opens the modal search panel with column preselected when it is not empty. The column list is
// filled again and the value cleared each time, while the operator and sort order keep their last
// setting. The button handlers run inside exec and end it through accept or reject.
void DataController::searchPanel(const std::string& column) {
    searchAttributePopup_->clear();
    for (const std::string& name : rules_.internalColumnNames()) searchAttributePopup_->addItem(qtext(name));
    if (!column.empty()) searchAttributePopup_->setCurrentText(qtext(column));
    searchValueField_->clear();
    searchWindow_->exec();
    searchWindow_->hide();
}

void DataController::searchCancel() { searchWindow_->reject(); }

void DataController::searchHide() {
    rules_.hideColumn(searchAttributePopup_->currentText().toStdString());
    // The panel closes before the statement runs, so an error alert does not appear on top of it.
    searchWindow_->accept();
    refreshSQL();
    refreshScreen();
}

// When the rules refuse the search, the panel still closes, but the statement and the rows are
// left alone.
void DataController::searchExecute() {
    bool ok = rules_.search(searchAttributePopup_->currentText().toStdString(),
                            searchOperator_->currentText().toStdString(), searchValueField_->text().toStdString(),
                            searchSortChoice_->currentData().toInt());
    searchWindow_->accept();
    if (!ok) return;
    refreshSQL();
    refreshScreen();
}

// Appends a record through the result and selects it. When the insert is refused, the only sign is
// a line on standard output; the view is unchanged.
void DataController::addAction() {
    if (!context_) return;
    if (!context_->insertRecord()) {
        std::fputs("RECORD NOT CREATED\n", stdout);
        return;
    }
    model_->reload();
    // The new record is taken to be the last row: with 5 rows after the insert, row 4 is selected.
    // Selecting it also makes it the context's current row.
    theViewer_->selectRow(static_cast<int>(context_->rowCount()) - 1);
}

// Collects the values of all selected rows first and deletes them in one call. Deleting by row
// number one at a time would shift the later ones: with rows 2 and 5 selected, removing row 2
// turns row 5 into row 4. Rows the context cannot select are left out.
void DataController::deleteAction() {
    if (!context_ || !theViewer_->selectionModel()) return;
    QModelIndexList selected = theViewer_->selectionModel()->selectedRows();
    std::vector<Dictionary> rows;
    for (const QModelIndex& index : selected) {
        if (context_->selectCurrentRow(static_cast<size_t>(index.row())))
            rows.push_back(context_->selectedDataValues());
    }
    theViewer_->clearSelection();
    if (rows.empty()) return;
    context_->deleteRecordList(rows);
    model_->reload();
}

void DataController::closeEvent(QCloseEvent* event) {
    saveFrame(this, "dataViewWindow_1.0");
    // The unlock comes before the connection is ended, because the result belongs to that
    // connection.
    if (context_) context_->unlockCurrent();
    if (database_) database_->invalidate();
    event->accept();
    // Called last, since the handler may arrange the end of the builder that owns this viewer.
    // Such a handler must defer the deletion, as openQueryBuilder does with deleteLater.
    if (closed) closed();
}

// ------------------------------------------------------------ query builder

StructController::StructController(AlertSink& alerts, QWidget* parent)
    : QMainWindow(parent), alerts_(alerts), dataController_(std::make_unique<DataController>(alerts)) {
    setObjectName("queryBuilderWindow");
    setWindowTitle("Query Builder");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* browser = new QSplitter(central);
    browser->setObjectName("tableBrowser");
    tableList_ = new QListWidget(browser);
    tableList_->setObjectName("tableList");
    columnList_ = new QListWidget(browser);
    columnList_->setObjectName("columnList");
    layout->addWidget(browser, 1);
    auto* buttons = new QHBoxLayout;
    selectAllButton_ = namedButton("Select All", "selectAllButton", central);
    deselectAllButton_ = namedButton("Deselect All", "deselectAllButton", central);
    viewButton_ = namedButton("View", "viewButton", central);
    buttons->addWidget(selectAllButton_);
    buttons->addWidget(deselectAllButton_);
    buttons->addStretch();
    buttons->addWidget(viewButton_);
    layout->addLayout(buttons);
    setCentralWidget(central);
    resize(480, 360);
    restoreFrame(this, "queryBuilderWindow_1.0");

    QObject::connect(tableList_, &QListWidget::currentRowChanged, [this](int) { loadColumns(); });
    // The column cells tick on a click; the rules number the ticks.
    BrowserCellDelegate::install<CheckOrderedBrowserCell>(columnList_)->ticked = [this](int row) { flipColumn(row); };
    QObject::connect(selectAllButton_, &QPushButton::clicked, [this] { selectAll(); });
    QObject::connect(deselectAllButton_, &QPushButton::clicked, [this] { deselectAll(); });
    QObject::connect(viewButton_, &QPushButton::clicked, [this] { viewData(); });
    // Paired with the removal in the destructor, so the builder stays listed while it is hidden
    // behind its viewer.
    QuorvaleApp::addToViewList(this);
}

StructController::~StructController() { QuorvaleApp::removeFromViewList(this); }

void StructController::freeView() {
    // The viewer goes first, while the builder that owns it still stands. Its closed handler may
    // queue the builder's deletion, which has not yet happened when the next line runs.
    dataController_->close();
    close();
}

bool StructController::fillselfUsing(
    DatabaseDescriptor& entry, const std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>& databaseFrom) {
    Ref<QuorvaleAdvancedConnection> database = databaseFrom(entry);
    if (!database) return false;
    fillselfWith(std::move(database));
    // The entry's name and host replace those that fillselfWith took from the connection.
    databaseName_ = entry.getDatabaseName();
    host_ = entry.getHostName();
    return true;
}

// Needs a connection that is not null. The rules refer to the connection itself, so they are made
// after database_ is set.
void StructController::fillselfWith(Ref<QuorvaleAdvancedConnection> database) {
    database_ = std::move(database);
    databaseName_ = database_->databaseName();
    host_ = database_->hostName();
    rules_ = std::make_unique<QueryBuilderRules>(*database_);
    tableList_->clear();
    columnList_->clear();
    rules_->loadTables();
    for (const std::string& table : rules_->tables()) tableList_->addItem(qtext(table));
    // No table starts out chosen, and the buttons stay disabled until loadColumns sees a pick.
    tableList_->setCurrentRow(-1);
    for (QPushButton* b : {viewButton_, selectAllButton_, deselectAllButton_}) b->setEnabled(false);
    show();
    raise();
}

void StructController::loadColumns() {
    // Clearing first forces showColumns to build the items again. It compares only counts, so
    // going from one table with 4 columns to another with 4 would otherwise keep the old names.
    columnList_->clear();
    QListWidgetItem* item = tableList_->currentItem();
    if (!rules_ || !item) return;
    rules_->chooseTable(item->text().toStdString());
    showColumns();
    for (QPushButton* b : {viewButton_, selectAllButton_, deselectAllButton_}) b->setEnabled(true);
}

// Brings the list in line with the rules. Items are rebuilt only when the count differs; after a
// click or a select-all they are updated in place, which leaves the scroll position alone.
void StructController::showColumns() {
    const auto& columns = rules_->columns();
    if (columnList_->count() != static_cast<int>(columns.size())) {
        columnList_->clear();
        for (const auto& c : columns) {
            auto* item = new QListWidgetItem(qtext(c.name), columnList_);
            // Without Qt::ItemIsUserCheckable, Qt does not change the check state by itself;
            // otherwise one click could turn a tick over twice.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        QListWidgetItem* item = columnList_->item(static_cast<int>(i));
        item->setCheckState(columns[i].selected ? Qt::Checked : Qt::Unchecked);
        // BrowserCellDelegate::cellFor reads this number back from the same role.
        item->setData(Qt::UserRole, columns[i].orderNumber);
        item->setToolTip(columns[i].selected ? QString("#%1").arg(columns[i].orderNumber) : QString());
    }
}

void StructController::flipColumn(int row) {
    if (!rules_ || row < 0) return;
    rules_->flipSelected(static_cast<size_t>(row));
    // All rows are written again, not just the clicked one, since the rules decide every column's
    // order number.
    showColumns();
}

void StructController::selectAll() {
    if (!rules_) return;
    rules_->selectAll();
    showColumns();
}

void StructController::deselectAll() {
    if (!rules_) return;
    rules_->deselectAll();
    showColumns();
}

// Turns the ticks into a select and opens the viewer on it. If the rules cannot write the
// statement, an alert is shown and the builder stays open with its ticks.
void StructController::viewData() {
    if (!rules_ || rules_->chosenTable().empty()) return;
    std::optional<std::string> sql = rules_->viewSelect();
    if (!sql) {
        alerts_.show(AlertId::SQLError, "The table or a column has a name that cannot be written in a statement.");
        return;
    }
    // Set before the viewer is filled, because fillselfFromDatabase uses the table name for the
    // result and the title.
    dataController_->setPrimaryTable(rules_->chosenTable());
    // Hiding sends no close event, so the frame is saved here; the connection also stays open for
    // the viewer.
    saveFrame(this, "queryBuilderWindow_1.0");
    hide();
    dataController_->fillselfFromDatabase(database_, *sql);
}

void StructController::closeEvent(QCloseEvent* event) {
    saveFrame(this, "queryBuilderWindow_1.0");
    // The viewer holds a reference to this same connection, so this ends it for both windows.
    if (database_) database_->invalidate();
    event->accept();
}

} // namespace qv
