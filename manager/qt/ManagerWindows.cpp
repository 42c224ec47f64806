/*
 * Builds the manager's Qt widgets and passes events between them and the controller, the console
 * and the database connection. Clicks, menu items and header clicks on the main window go to the
 * controller held in controller_, and do nothing while that pointer is null. The controller
 * answers through reloadTable, selectRow and applyMode, and the table model reads its rows through
 * a reference to the same pointer. Selection changes made by the program are masked with
 * selecting_, so that they don't come back as user actions. The console polls its message source
 * on its own timer, and the login panel shows itself only when the values it was given don't
 * connect.
 */
#include "manager/qt/ManagerWindows.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

namespace qv {

namespace {

// Reads the bytes as UTF-8, the same encoding that toStdString() writes on the way back, so names
// survive a round trip through the fields.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The images of the server states: a coloured disc each.
QIcon stateIcon(const char* name) {
    static std::map<std::string, QIcon> icons;
    if (!*name) return {};
    auto it = icons.find(name);
    if (it != icons.end()) return it->second;
    static const std::map<std::string, QColor> colours = {{"flagRunning", QColor(40, 170, 60)},
                                                          {"flagStarting", QColor(230, 190, 30)},
                                                          {"flagStopped", QColor(200, 40, 40)},
                                                          {"flagStopping", QColor(230, 120, 30)},
                                                          {"flagHostDown", QColor(120, 120, 120)}};
    QPixmap pixmap(14, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colours.at(name));
    painter.setPen(Qt::NoPen);
    // The 12 pixel disc starts at 1,1 in a 14 pixel square, which leaves one transparent pixel on
    // every side for the smoothed edge.
    painter.drawEllipse(1, 1, 12, 12);
    return icons[name] = QIcon(pixmap);
}

} // namespace

// Looks up the geometry under "frames/" plus the name, for example "frames/databaseWindow". On a
// first run nothing is stored and the window keeps its present size, which is why callers set a
// default with resize() first.
void restoreFrame(QWidget* window, const char* name) {
    QSettings settings("Quorvale", "QuorvaleManager");
    QByteArray frame = settings.value(QString("frames/") + name).toByteArray();
    if (!frame.isEmpty()) window->restoreGeometry(frame);
}

// The settings scope and the key must match those in restoreFrame, or the stored geometry is not
// found again.
void saveFrame(QWidget* window, const char* name) {
    QSettings settings("Quorvale", "QuorvaleManager");
    settings.setValue(QString("frames/") + name, window->saveGeometry());
}

// ------------------------------------------------------------ alerts, panels, timers

int QtAlerts::show(AlertId id, const std::string& message) {
    const AlertText& text = alertText(id);
    QMessageBox box;
    box.setObjectName("alert");
    box.setWindowTitle(text.title);
    box.setText(q(message));
    std::vector<QAbstractButton*> buttons;
    // An empty button text is shown as "OK". The first button takes the accept role and the others
    // the reject role.
    for (size_t i = 0; i < text.buttons.size(); ++i)
        buttons.push_back(box.addButton(*text.buttons[i] ? text.buttons[i] : "OK",
                                        i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.setDefaultButton(static_cast<QPushButton*>(buttons[0]));
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    // Reached when the box closed without one of these buttons being clicked. The last button then
    // counts as the answer, so an alert with three buttons returns 2.
    return static_cast<int>(buttons.size()) - 1;
}

// Cancel gives nullopt, while OK on an empty field gives an empty string, so a caller can tell a
// refusal from a blank password.
std::optional<std::string> QtPasswordPanel::ask(const std::string& host) {
    QInputDialog panel;
    panel.setObjectName("RootLogin");
    panel.setWindowTitle("Quorvale password");
    panel.setLabelText("Password for host " + q(host) + ":");
    panel.setTextEchoMode(QLineEdit::Password);
    if (panel.exec() != QDialog::Accepted) return std::nullopt;
    return panel.textValue().toStdString();
}

void QtScheduler::schedule(const std::string& name, double seconds, std::function<void()> action) {
    // Indexing creates an empty slot for a new name. A known name gets its old timer back, so
    // there is one timer for each name.
    std::unique_ptr<QTimer>& timer = timers_[name];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
    }
    timer->stop();
    // Stopping the timer cancels the pending run, but the old action stays connected. Without this
    // disconnect, the next timeout would run the old action along with the new one.
    QObject::disconnect(timer.get(), &QTimer::timeout, nullptr, nullptr);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(action));
    // The delay is cut to whole milliseconds: 0.25 seconds becomes 250, and anything under a
    // millisecond becomes 0, which fires on the next pass of the event loop.
    timer->start(static_cast<int>(seconds * 1000));
}

// ------------------------------------------------------------ models

int DatabaseTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || !controller_ ? 0 : static_cast<int>(controller_->rowCount());
}

int DatabaseTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

// Column 0 answers with an icon and a tooltip made from the same state name, and has no text. The
// two name columns give the same text for display and for editing, so an editor opens with the
// current value.
QVariant DatabaseTableModel::data(const QModelIndex& index, int role) const {
    DatabaseDescriptor* entry = controller_ ? controller_->entryAt(static_cast<size_t>(index.row())) : nullptr;
    if (!entry) return {};
    if (index.column() == 0 && role == Qt::DecorationRole) return stateIcon(stateImageName(entry->isDatabaseRunning()));
    if (index.column() == 0 && role == Qt::ToolTipRole) return QString(stateImageName(entry->isDatabaseRunning()));
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    if (index.column() == 1) return q(entry->getDatabaseName());
    if (index.column() == 2) return q(entry->getHostName());
    return {};
}

QVariant DatabaseTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* titles[] = {"", "Database", "Host"};
    return section >= 0 && section < 3 ? QVariant(titles[section]) : QVariant();
}

Qt::ItemFlags DatabaseTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    return index.column() > 0 ? f | Qt::ItemIsEditable : f;
}

bool DatabaseTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !controller_) return false;
    // The controller's column numbers are one higher than the model's: an edit of the database
    // name in column 1 is passed as 2, and of the host in column 2 as 3.
    controller_->setObjectValue(value.toString().toStdString(), index.column() + 1,
                                static_cast<size_t>(index.row()));
    return true;
}

// ------------------------------------------------------------ console

ConsoleWindow::ConsoleWindow(DatabaseConsole& console) : console_(console) {
    setObjectName("Console");
    setWindowTitle("Quorvale Console");
    outputText_ = new QPlainTextEdit(this);
    outputText_->setObjectName("outputText");
    outputText_->setReadOnly(true);
    setCentralWidget(outputText_);
    resize(560, 300);
    restoreFrame(this, "Console");
    // Single shot, because each pass picks its own delay to the next one in
    // sendNotificationMessages.
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { sendNotificationMessages(); });
    // The first pass runs at once and starts the timer. It comes last so that the text widget
    // already exists.
    sendNotificationMessages();
}

// Adds no line break, so the text must bring its own. Moving the cursor to the end also drops a
// selection made by the user, which insertText would otherwise replace.
void ConsoleWindow::appendLine(const std::string& line) {
    QTextCursor cursor = outputText_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(q(line));
    outputText_->setTextCursor(cursor);
    outputText_->ensureCursorVisible();
}

// Handles a batch of messages and schedules the next call. When the console reports that it is
// done, the next look comes after 1000 ms; otherwise a delay of 0 returns to the event loop first,
// so the window stays responsive during a long backlog.
void ConsoleWindow::sendNotificationMessages() {
    bool done = console_.messagesProcessed();
    timer_.start(done ? 1000 : 0);
}

// ------------------------------------------------------------ main window

QuorvaleDatabaseWindow::QuorvaleDatabaseWindow() : model_(controller_) {
    setObjectName("databaseWindow");
    setWindowTitle("Quorvale Manager 1.0.0");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    databaseView_ = new QTableView(central);
    databaseView_->setObjectName("databaseView");
    databaseView_->setModel(&model_);
    databaseView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    databaseView_->setSelectionMode(QAbstractItemView::SingleSelection);
    databaseView_->verticalHeader()->hide();
    databaseView_->horizontalHeader()->setStretchLastSection(true);
    databaseView_->setColumnWidth(0, 28);
    databaseView_->setColumnWidth(1, 220);
    layout->addWidget(databaseView_);
    auto* row = new QHBoxLayout;
    struct B {
        Button b;
        const char* name;
        const char* title;
    };
    const B all[] = {{Button::Start, "startButton", "Start"},   {Button::Stop, "stopButton", "Stop"},
                     {Button::Add, "addButton", "New"},         {Button::Edit, "editButton", "Edit"},
                     {Button::Config, "configButton", "Configure"}, {Button::View, "viewButton", "Data"},
                     {Button::Delete, "deleteButton", "Delete"}, {Button::Isql, "isqlButton", "qvsql"},
                     {Button::Schema, "schemaButton", "Schema"}};
    for (const B& b : all) {
        buttons_[b.b] = button(b.name, b.title);
        row->addWidget(buttons_[b.b]);
    }
    layout->addLayout(row);
    setCentralWidget(central);
    resize(640, 420);
    restoreFrame(this, "databaseWindow");

    QuorvaleDatabaseWindow* self = this;
    // Turns a controller method into a click handler. The pointer is tested at the moment of the
    // click, so the handlers can be connected before a controller is set.
    auto forward = [self](void (QuorvaleController::*member)()) -> std::function<void()> {
        std::function<void(QuorvaleController&)> action = std::mem_fn(member);
        return [self, action] {
            if (self->controller_) action(*self->controller_);
        };
    };
    QObject::connect(buttons_[Button::Start], &QPushButton::clicked, forward(&QuorvaleController::startAction));
    QObject::connect(buttons_[Button::Stop], &QPushButton::clicked, forward(&QuorvaleController::stopAction));
    QObject::connect(buttons_[Button::Add], &QPushButton::clicked, forward(&QuorvaleController::addAction));
    QObject::connect(buttons_[Button::Config], &QPushButton::clicked, forward(&QuorvaleController::configAction));
    QObject::connect(buttons_[Button::Delete], &QPushButton::clicked, forward(&QuorvaleController::deleteAction));
    QObject::connect(buttons_[Button::Isql], &QPushButton::clicked, forward(&QuorvaleController::isqlAction));

    QMenu* databases = menuBar()->addMenu("Database");
    addMenuAction(databases, "Console", kTagShowConsole, [this] {
        if (console_) {
            console_->show();
            console_->raise();
        }
    });
    addMenuAction(databases, "Start", kTagStart, forward(&QuorvaleController::startAction));
    addMenuAction(databases, "Stop", kTagStop, forward(&QuorvaleController::stopAction));
    addMenuAction(databases, "New...", kTagAdd, forward(&QuorvaleController::addAction));
    addMenuAction(databases, "Duplicate", 17, forward(&QuorvaleController::duplicateDatabaseAction));
    addMenuAction(databases, "Edit...", kTagEdit, [] {});  // the application opens the administration window
    addMenuAction(databases, "Configure...", kTagConfig, forward(&QuorvaleController::configAction));
    addMenuAction(databases, "Delete", kTagDelete, forward(&QuorvaleController::deleteAction));
    addMenuAction(databases, "Open qvsql", kTagIsql, forward(&QuorvaleController::isqlAction));
    QMenu* view = menuBar()->addMenu("View");
    addMenuAction(view, "Sort by Database", 18, [this] {
        if (controller_) controller_->switchDatabaseSort(false);
    });
    addMenuAction(view, "Sort by Host", 19, [this] {
        if (controller_) controller_->switchDatabaseSort(true);
    });
    // Column 1 sorts by database and column 2 by host; a click on the state column's header is
    // ignored.
    QObject::connect(databaseView_->horizontalHeader(), &QHeaderView::sectionClicked, [this](int section) {
        if (controller_ && section > 0) controller_->switchDatabaseSort(section == 2);
    });
    // The selection model is created by setModel, so this connection has to come after it and
    // would be lost if another model were set on the view.
    QObject::connect(databaseView_->selectionModel(), &QItemSelectionModel::selectionChanged, [this] {
        if (controller_ && !selecting_) controller_->browserAction();
    });
    // Runs after the menus are built, because disableMenu finds its items through actions_. The
    // buttons are not touched here and wait for applyMode.
    for (int tag = 1; tag <= kMenuTagCount; ++tag) disableMenu(tag);
}

// Made without a parent; the central widget takes ownership once the button row is added to its
// layout.
QPushButton* QuorvaleDatabaseWindow::button(const char* name, const QString& title) {
    auto* b = new QPushButton(title);
    b->setObjectName(name);
    return b;
}

// Files the item under its tag for enableMenu and disableMenu. Tags must be unique: a second item
// with the same tag replaces the first in actions_, and the first then no longer follows the
// modes.
void QuorvaleDatabaseWindow::addMenuAction(QMenu* menu, const QString& title, int tag, std::function<void()> action) {
    QAction* a = menu->addAction(title);
    a->setData(tag);
    a->setObjectName(QString("menuTag%1").arg(tag));
    QObject::connect(a, &QAction::triggered, std::move(action));
    actions_[tag] = a;
}

QAction* QuorvaleDatabaseWindow::menuAction(int tag) const {
    auto it = actions_.find(tag);
    return it == actions_.end() ? nullptr : it->second;
}

void QuorvaleDatabaseWindow::enableMenu(int tag) {
    menuItems_.enableMenu(tag);
    if (QAction* a = menuAction(tag)) a->setEnabled(true);
}

// The item's state is read back from menuItems_ instead of being set to false, so a tag that
// menuItems_ still reports as valid stays usable.
void QuorvaleDatabaseWindow::disableMenu(int tag) {
    menuItems_.disableMenu(tag);
    if (QAction* a = menuAction(tag)) a->setEnabled(validateMenuItem(tag));
}

// Resetting the model clears the selection, so the row is noted before and selected again after.
// It is kept by position, not by entry: with row 4 selected and four rows left (0 to 3), nothing
// is selected afterwards.
void QuorvaleDatabaseWindow::reloadTable() {
    selecting_ = true;
    int row = selectedRow();
    model_.reload();
    if (row >= 0 && row < model_.rowCount()) databaseView_->selectRow(row);
    selecting_ = false;
}

// A negative row clears the selection. The flag keeps the selectionChanged handler from calling
// browserAction for a change that the controller itself asked for.
void QuorvaleDatabaseWindow::selectRow(int row) {
    selecting_ = true;
    if (row < 0) databaseView_->clearSelection();
    else databaseView_->selectRow(row);
    selecting_ = false;
}

int QuorvaleDatabaseWindow::selectedRow() {
    QModelIndexList rows = databaseView_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Each value has three settings: 1 enables, 0 disables and a negative value leaves the item as it
// is. Tags are counted from 1, while buttons are indexed by the number of their enum value.
void QuorvaleDatabaseWindow::applyMode(const ButtonMode& mode) {
    for (int tag = 1; tag <= kMenuTagCount; ++tag) {
        if (mode.tags[tag] == 1) enableMenu(tag);
        else if (mode.tags[tag] == 0) disableMenu(tag);
    }
    for (auto& [b, widget] : buttons_)
        if (mode.buttons[static_cast<int>(b)] >= 0) widget->setEnabled(mode.buttons[static_cast<int>(b)] == 1);
}

// Runs modally and writes to config only after OK, so a cancelled dialog leaves the caller's
// values unchanged.
bool QuorvaleDatabaseWindow::runConfig(ConfigDialog& config) {
    QDialog dialog(this);
    dialog.setObjectName("configWindow");
    dialog.setWindowTitle("Database Configuration");
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit(q(config.databaseName));
    name->setObjectName("configDatabaseName");
    auto* host = new QComboBox;
    host->setObjectName("configHostName");
    for (const std::string& h : config.hosts) host->addItem(q(h));
    // A host that is not in the list gives index -1, which leaves the box with no choice instead
    // of silently taking the first host.
    host->setCurrentIndex(host->findText(q(config.host)));
    auto* autoStart = new QCheckBox("Start with the host");
    autoStart->setObjectName("autoStartBox");
    autoStart->setChecked(config.autoStart);
    form->addRow("Database:", name);
    form->addRow("Host:", host);
    form->addRow(autoStart);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (!config.isNew) restoreFrame(&dialog, "configWindow_1.0");
    bool accepted = dialog.exec() == QDialog::Accepted;
    // The frame is stored after Cancel as well as after OK, but only for an existing database; the
    // dialog for a new one opens at its default place.
    if (!config.isNew) saveFrame(&dialog, "configWindow_1.0");
    if (!accepted) return false;
    config.databaseName = name->text().toStdString();
    config.host = host->currentText().toStdString();
    config.autoStart = autoStart->isChecked();
    return true;
}

// Tries the two paths in order and stops at the first that starts. True means only that the
// process was launched, since a detached program reports nothing back; false means that neither
// could be started.
bool QuorvaleDatabaseWindow::openConsoleProgram(const std::string& handOverPath) {
    // A terminal that runs qvsql on the hand-over file; the script lies
    // outside the application.
    for (const char* script : {"/usr/quorvale/bin/qvsqlterm", "/LocalApps/qvsqlterm"})
        if (QProcess::startDetached(script, {q(handOverPath)})) return true;
    return false;
}

// The console restores its frame when it is made but doesn't save it, so both frames are stored
// here. A console that has been set must therefore outlive this window's closing.
void QuorvaleDatabaseWindow::closeEvent(QCloseEvent* event) {
    saveFrame(this, "databaseWindow");
    if (console_) saveFrame(console_, "Console");
    QMainWindow::closeEvent(event);
}

// ------------------------------------------------------------ login panel

XQLoginObject::XQLoginObject() {
    setObjectName("login");
    setWindowTitle("Database Login");
    auto* form = new QFormLayout(this);
    textDatabase_ = new QLineEdit;
    textDatabase_->setObjectName("textDatabase");
    textHost_ = new QLineEdit;
    textHost_->setObjectName("textHost");
    textLogin_ = new QLineEdit;
    textLogin_->setObjectName("textLogin");
    textPassword_ = new QLineEdit;
    textPassword_->setObjectName("textPassword");
    textPassword_->setEchoMode(QLineEdit::Password);
    form->addRow("Database:", textDatabase_);
    form->addRow("Host:", textHost_);
    form->addRow("Login:", textLogin_);
    form->addRow("Password:", textPassword_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void XQLoginObject::initWith(const std::string& database, const std::string& host, const std::string& login,
                             const std::string& password) {
    textDatabase_->setText(q(database));
    textHost_->setText(q(host));
    textLogin_->setText(q(login));
    textPassword_->setText(q(password));
}

std::string XQLoginObject::getLogin() const { return textLogin_->text().toStdString(); }
std::string XQLoginObject::getPassword() const { return textPassword_->text().toStdString(); }

// Tries the filled-in values silently first, and shows the panel only if the database name is
// empty or that attempt fails. The user then gets one more attempt per call. Cancel returns null
// without an alert.
Ref<QuorvaleAdvancedConnection> XQLoginObject::initDatabase(AlertSink& alerts) {
    auto connection = make<QuorvaleAdvancedConnection>();
    // Reads the fields anew on each call, so the second attempt uses what the user typed. The
    // temporary strings behind the c_str() pointers live until connectToDatabase returns.
    auto attempt = [&](int* code) {
        return connection->connectToDatabase(textDatabase_->text().toStdString().c_str(),
                                             textHost_->text().toStdString().c_str(), getLogin().c_str(),
                                             getPassword().c_str(), code);
    };
    int code = 0;
    if (!textDatabase_->text().isEmpty() && attempt(&code)) return connection;
    textDatabase_->selectAll();
    textDatabase_->setFocus();
    if (exec() != QDialog::Accepted) return nullptr;
    // Both attempts share one connection object, so the host from the panel is set on it before
    // the second.
    connection->setTargetHost(textHost_->text().toStdString().c_str());
    if (attempt(&code)) return connection;
    QApplication::beep();
    // The code comes from the second attempt; the error of the silent first one is overwritten and
    // not shown.
    alerts.show(AlertId::LoginFailed, QuorvaleAdvancedConnection::getMessage(code));
    return nullptr;
}

} // namespace qv
