/*
 * Shows and edits a host's settings, takes a new password, presents start-up and installation, and
 * displays the schema report. The preferences window and the wizard are views on a backing object:
 * they copy its values into the widgets, and copy the widgets back before an action that needs
 * what was typed. Sort orders cross that border through fromSettingsText and toSettingsText,
 * because they are bytes in the settings file's character set and not UTF-8. The schema report
 * reads its cells straight from a PrintSchema, through a table model on screen and as HTML for the
 * PDF, so the report must outlive its window.
 */
#include "manager/qt/HostPanels.h"

#include "manager/qt/ManagerWindows.h"
#include "manager/qt/QuorvaleApp.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPageLayout>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableView>
#include <QTextDocument>
#include <QVBoxLayout>

#include <map>

namespace qv {

namespace {

// Decodes UTF-8. Sort orders must not pass through here, since their bytes above 0x7F are not
// UTF-8 and would be lost.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The letters of the collation presets in the settings file's character set.
const std::map<unsigned char, char16_t>& settingsLetters() {
    // Both conversions use this one table, and toSettingsText searches it by letter. A letter
    // entered under two bytes would no longer come back as the byte it was read from.
    static const std::map<unsigned char, char16_t> letters = {
        {0xD9, u'\u00E4'}, {0xF0, u'\u00F6'}, {0xF6, u'\u00FC'}, {0xDA, u'\u00E5'}, {0xD6, u'\u00E1'},
        {0xDD, u'\u00E9'}, {0xE2, u'\u00ED'}, {0xE7, u'\u00F1'}, {0xED, u'\u00F3'}, {0xF3, u'\u00FA'},
        {0xF1, u'\u00E6'}, {0xF9, u'\u00F8'}, {0x85, u'\u00C4'}, {0x96, u'\u00D6'}, {0x9A, u'\u00DC'},
        {0x86, u'\u00C5'}, {0x91, u'\u00D1'}, {0xE1, u'\u00C6'}, {0xE9, u'\u00D8'},
    };
    return letters;
}

// Other bytes above 0x7F are kept in the private use area, so every byte
// comes back as it went in.
constexpr char16_t kPrivateBase = 0xF700;

// The preset titles, by tag.
const char* const kPresetTitles[] = {"", "English", "German", "Greek", "Swedish / Finnish", "Spanish",
                                     "Danish / Norwegian", "None (byte order)"};

} // namespace

// Makes exactly one character for each byte, so positions in a sort order are the same before and
// after. A byte without a table entry moves into the private area: 0x80 becomes U+F780, that is
// 0xF700 + 0x80.
QString fromSettingsText(const std::string& bytes) {
    QString text;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text += QChar(b);
            continue;
        }
        auto it = settingsLetters().find(b);
        text += QChar(it != settingsLetters().end() ? it->second : static_cast<char16_t>(kPrivateBase + b));
    }
    return text;
}

// The reverse of fromSettingsText, again one byte for each QChar. U+F780 becomes byte 0x80 again,
// and a character with no byte in the settings becomes '?'. A character outside the basic plane is
// two QChars and so gives two question marks.
std::string toSettingsText(const QString& text) {
    std::string bytes;
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80) {
            bytes.push_back(static_cast<char>(u));
        } else if (u >= kPrivateBase + 0x80 && u <= kPrivateBase + 0xFF) {
            bytes.push_back(static_cast<char>(u - kPrivateBase));
        } else {
            char byte = '?';
            for (const auto& [b, letter] : settingsLetters())
                if (letter == u) byte = static_cast<char>(b);
            bytes.push_back(byte);
        }
    }
    return bytes;
}

// ------------------------------------------------------------ password panel

QtPasswordChangePanel::QtPasswordChangePanel() {
    setObjectName("passwordWindow");
    setWindowTitle("Change Host Password");
    setModal(true);
    auto* form = new QFormLayout(this);
    passwordText1_ = new QLineEdit;
    passwordText1_->setObjectName("passwordText1");
    passwordText1_->setEchoMode(QLineEdit::Password);
    passwordText2_ = new QLineEdit;
    passwordText2_->setObjectName("passwordText2");
    passwordText2_->setEchoMode(QLineEdit::Password);
    form->addRow("New password:", passwordText1_);
    form->addRow("Type it again:", passwordText2_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Both buttons only end exec() with a result; the typed text stays in the fields for run() to
    // fetch.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Runs the panel modally and returns both entries just as typed, without comparing them; Cancel
// gives nullopt. The fields are emptied before and after, so a password neither shows up in the
// next run nor stays in the widgets.
std::optional<std::pair<std::string, std::string>> QtPasswordChangePanel::run() {
    passwordText1_->clear();
    passwordText2_->clear();
    const bool accepted = exec() == QDialog::Accepted;
    hide();
    // The entries have to be copied out before the fields are cleared below.
    std::pair<std::string, std::string> typed{passwordText1_->text().toStdString(),
                                              passwordText2_->text().toStdString()};
    passwordText1_->clear();
    passwordText2_->clear();
    if (!accepted) return std::nullopt;
    return typed;
}

// ------------------------------------------------------------ preferences

PreferencesWindow::PreferencesWindow(ManagerServices& services, std::function<std::vector<std::string>()> hosts)
    : preferences_(services, std::move(hosts), passwordPanel_) {
    setObjectName("prefWindow");
    setWindowTitle("Host Preferences");
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Host:"));
    hostPopup_ = new QComboBox;
    hostPopup_->setObjectName("hostPopup");
    top->addWidget(hostPopup_, 1);
    readState_ = new QLabel;
    readState_->setObjectName("readState");
    top->addWidget(readState_);
    layout->addLayout(top);

    auto* styles = new QHBoxLayout;
    // Each button's id is its position in the list, and that id is the number stored in the
    // controls. Reordering or inserting titles therefore changes what existing settings mean.
    auto radioGroup = [&](const char* title, const char* name, const std::vector<const char*>& cells) {
        auto* box = new QGroupBox(title);
        box->setObjectName(name);
        auto* column = new QVBoxLayout(box);
        auto* group = new QButtonGroup(box);
        for (size_t tag = 0; tag < cells.size(); ++tag) {
            auto* cell = new QRadioButton(cells[tag]);
            group->addButton(cell, static_cast<int>(tag));
            column->addWidget(cell);
        }
        styles->addWidget(box);
        return group;
    };
    // A dateType of 2, for instance, selects "01-31-2026", the third title.
    dateType_ = radioGroup("Date", "dateType",
                           {"Jan 31, 2026", "31 Jan 2026", "01-31-2026", "01/31/2026", "31.1.2026"});
    timeType_ = radioGroup("Time", "timeType", {"1:05 pm", "13:05"});
    layout->addLayout(styles);

    auto* form = new QFormLayout;
    auto field = [&](const char* label, const char* name) {
        auto* edit = new QLineEdit;
        edit->setObjectName(name);
        form->addRow(label, edit);
        return edit;
    };
    moneyPrefix_ = field("Money prefix:", "moneyPrefix");
    moneyPostfix_ = field("Money postfix:", "moneyPostfix");
    queryExecutors_ = field("Query executors:", "queryExecutors");
    plusPercent_ = field("Plus percent:", "plusPercent");
    logSQLfile_ = field("SQL log directory:", "logSQLfile");
    sortLanguage_ = new QComboBox;
    sortLanguage_->setObjectName("sortLanguage");
    // The tag travels as item data because it differs from the popup's index: the first item has
    // index 0 but tag 1. Entry 0 of the titles is an unused blank that keeps tags and array
    // positions equal.
    for (int tag = 1; tag <= 7; ++tag) sortLanguage_->addItem(kPresetTitles[tag], tag);
    form->addRow("Collation preset:", sortLanguage_);
    sortOrder_ = field("Sort order:", "sortOrder");
    sortOrderCaps_ = field("Sort order (capitals):", "sortOrderCaps");
    layout->addLayout(form);

    auto* switches = new QHBoxLayout;
    auto toggle = [&](const char* title, const char* name) {
        auto* box = new QCheckBox(title);
        box->setObjectName(name);
        switches->addWidget(box);
        return box;
    };
    cleanupOnExit_ = toggle("Clean up on exit", "cleanupOnExit");
    logSQL_ = toggle("Log SQL", "logSQL");
    disableNet_ = toggle("Disable network", "disableNet");
    disableLocalEar_ = toggle("Disable local ear", "disableLocalEar");
    layout->addLayout(switches);

    auto* buttons = new QHBoxLayout;
    auto* password = new QPushButton("Change Password...");
    password->setObjectName("setPassword");
    auto* set = new QPushButton("Set");
    set->setObjectName("setPreferences");
    set->setDefault(true);
    buttons->addWidget(password);
    buttons->addStretch(1);
    buttons->addWidget(set);
    layout->addLayout(buttons);

    connect(set, &QPushButton::clicked, this, [this] { setPreferences(); });
    connect(password, &QPushButton::clicked, this, [this] { setPassword(); });
    // This signal also fires when the program changes the popup, so filling_ mutes it while
    // initPopupWith rebuilds the list. Otherwise each rebuild would open preferences for hosts
    // nobody chose.
    connect(hostPopup_, &QComboBox::currentTextChanged, this, [this](const QString& host) {
        // changePopupSelection
        if (filling_ || host.isEmpty()) return;
        preferences_.openPreferencesForHost(host.toStdString());
        showControls();
    });
    // Only a choice by the user sends activated, so no guard is needed. The widgets are taken
    // first because showControls rewrites the fields, and edits not yet set would be lost.
    connect(sortLanguage_, &QComboBox::activated, this, [this](int index) {
        takeControls();
        preferences_.sortLanguage(sortLanguage_->itemData(index).toInt());
        showControls();
    });
    // Sent on Return or when the field loses focus, not for each key. changePercent works on the
    // controls, so the typed value has to be taken first and the outcome shown afterwards.
    connect(plusPercent_, &QLineEdit::editingFinished, this, [this] {
        takeControls();
        preferences_.changePercent();
        showControls();
    });
}

// Rebuilds the host popup without opening a host. clear, addItem and setCurrentText can all change
// the current text, so filling_ has to cover the three of them.
void PreferencesWindow::initPopupWith(const std::string& host) {
    filling_ = true;
    hostPopup_->clear();
    for (const std::string& name : preferences_.initPopupWith(host)) hostPopup_->addItem(q(name));
    hostPopup_->setCurrentText(q(host));
    filling_ = false;
}

// The popup's signal is muted during the fill, so the host is opened explicitly here. The controls
// are filled before the window appears.
void PreferencesWindow::newForHost(const std::string& host) {
    initPopupWith(host);
    preferences_.openPreferencesForHost(host);
    showControls();
    show();
    raise();
    activateWindow();
}

// Copies the controls into the widgets and overwrites what was typed there. Handlers that must
// keep unsaved edits call takeControls before it.
void PreferencesWindow::showControls() {
    const PreferenceControls& c = preferences_.controls;
    auto select = [](QButtonGroup* group, int tag) {
        if (QAbstractButton* cell = group->button(tag)) {
            cell->setChecked(true);
            return;
        }
        // No cell of that tag: none selected.
        group->setExclusive(false);
        // An exclusive group does not let its checked button be unchecked, so exclusivity is
        // lifted around this loop and restored for later clicks.
        for (QAbstractButton* b : group->buttons()) b->setChecked(false);
        group->setExclusive(true);
    };
    select(dateType_, c.dateType);
    select(timeType_, c.timeType);
    moneyPostfix_->setText(q(c.moneyPostfix));
    moneyPrefix_->setText(q(c.moneyPrefix));
    cleanupOnExit_->setChecked(c.cleanupOnExit);
    logSQL_->setChecked(c.logSQL);
    logSQLfile_->setText(q(c.logSQLfile));
    queryExecutors_->setText(q(c.queryExecutors));
    plusPercent_->setText(q(c.plusPercent));
    disableNet_->setChecked(c.disableNet);
    disableLocalEar_->setChecked(c.disableLocalEar);
    // The sort orders are settings bytes, so they take the settings conversion where the other
    // texts use q().
    sortOrder_->setText(fromSettingsText(c.sortOrder));
    sortOrderCaps_->setText(fromSettingsText(c.sortOrderCaps));
    readState_->setText(preferences_.hostWasRead() ? QString() : QString("settings not read"));
}

// Copies the widgets into the controls, the counterpart of showControls. A field shown through
// fromSettingsText must be read back through toSettingsText.
void PreferencesWindow::takeControls() {
    PreferenceControls& c = preferences_.controls;
    // checkedId() is -1 when no button is selected, and max turns that into 0. A stored number
    // without a button thus shows no selection and is taken back as the first choice.
    c.dateType = std::max(0, dateType_->checkedId());
    c.timeType = std::max(0, timeType_->checkedId());
    c.moneyPostfix = moneyPostfix_->text().toStdString();
    c.moneyPrefix = moneyPrefix_->text().toStdString();
    c.cleanupOnExit = cleanupOnExit_->isChecked();
    c.logSQL = logSQL_->isChecked();
    c.logSQLfile = logSQLfile_->text().toStdString();
    c.queryExecutors = queryExecutors_->text().toStdString();
    c.plusPercent = plusPercent_->text().toStdString();
    c.disableNet = disableNet_->isChecked();
    c.disableLocalEar = disableLocalEar_->isChecked();
    c.sortOrder = toSettingsText(sortOrder_->text());
    c.sortOrderCaps = toSettingsText(sortOrderCaps_->text());
}

// The controls hold only what was last shown or taken, so the widgets are read first; otherwise
// the latest typing would not be written.
void PreferencesWindow::setPreferences() {
    takeControls();
    preferences_.setPreferences();
}

// The widgets are neither read nor rewritten here, so unsaved edits in the window survive a
// password change.
void PreferencesWindow::setPassword() { preferences_.setPassword(); }

// The frame is saved whenever the window hides, closing included. The name must equal the one
// preferencesWindow() gives to restoreFrame, or the position is not found again.
void PreferencesWindow::hideEvent(QHideEvent* event) {
    saveFrame(this, "prefWindow_1.0");
    QDialog::hideEvent(event);
}

// ------------------------------------------------------------ start window, wizard

StartWindow::StartWindow() {
    setObjectName("startWindow");
    setWindowTitle("Quorvale Manager");
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel("<h2>Quorvale Manager</h2>");
    layout->addWidget(title);
    versionOutlet1_ = new QLabel;
    versionOutlet1_->setObjectName("versionOutlet1");
    layout->addWidget(versionOutlet1_);
}

// Can be called again with new text. The size is adjusted before the move because centring uses
// the window's own rectangle.
void StartWindow::showVersion(const std::string& text) {
    versionOutlet1_->setText(q(text));
    adjustSize();
    // The window's top left is the screen's centre less the window's own centre. On a 1920 by 1080
    // screen at the origin, a 400 by 200 window goes to 959 - 199 = 760 and 539 - 99 = 440.
    if (QScreen* screen = QApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
    show();
    raise();
}

InstallWizardWindow::InstallWizardWindow() {
    setObjectName("installWindow");
    setWindowTitle("Complete the Installation");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    swapView_ = new QStackedWidget;
    swapView_->setObjectName("swapView");
    layout->addWidget(swapView_);

    // A page of text; the first one leads to the collation page.
    auto page = [&](const QString& text, bool next) {
        auto* w = new QWidget;
        auto* column = new QVBoxLayout(w);
        auto* label = new QLabel(text);
        label->setWordWrap(true);
        column->addWidget(label);
        column->addStretch(1);
        if (next) {
            auto* button = new QPushButton("Next");
            button->setObjectName("flipToTag1");
            connect(button, &QPushButton::clicked, this, [this] { flipToTag1(); });
            column->addWidget(button, 0, Qt::AlignRight);
        }
        // A page's index in the stack is the order of the calls to page: 0 for the introduction, 1
        // for the collation and 2 for the last page. flipToTag relies on that order.
        swapView_->addWidget(w);
        return column;
    };
    page("This host's Quorvale installation is not complete yet. The next pages set the host's first settings and "
         "start the launcher (qvstarter).",
         true);
    QVBoxLayout* collation = page("Choose the order in which the servers of this host sort text.", false);
    auto* presets = new QComboBox;
    presets->setObjectName("sortLanguage");
    for (int tag = 1; tag <= 7; ++tag) presets->addItem(kPresetTitles[tag], tag);
    sortOrder_ = new QLineEdit;
    sortOrder_->setObjectName("sortOrder");
    sortOrderCaps_ = new QLineEdit;
    sortOrderCaps_->setObjectName("sortOrderCaps");
    // The page already holds its label at 0 and the stretch at 1. Inserting at 1, 2 and 3 puts the
    // widgets between them and moves the stretch to 4, so the button added below ends up at the
    // bottom.
    collation->insertWidget(1, presets);
    collation->insertWidget(2, sortOrder_);
    collation->insertWidget(3, sortOrderCaps_);
    auto* next = new QPushButton("Next");
    next->setObjectName("flipToTag2");
    connect(next, &QPushButton::clicked, this, [this] { flipToTag2(); });
    collation->addWidget(next, 0, Qt::AlignRight);
    // A preset replaces both sort order fields, including anything typed there. Outside runView
    // there is no wizard and the choice is ignored.
    connect(presets, &QComboBox::activated, this, [this, presets](int index) {
        if (!wizard_) return;
        wizard_->sortLanguage(presets->itemData(index).toInt());
        sortOrder_->setText(fromSettingsText(wizard_->sortOrder));
        sortOrderCaps_->setText(fromSettingsText(wizard_->sortOrderCaps));
    });
    QVBoxLayout* last = page("The settings are written through the launcher with this host's password.", false);
    auto* complete = new QPushButton("Complete Installation");
    complete->setObjectName("completeInstallation");
    // The fields may have been edited after a preset was picked, so their text is taken into the
    // wizard just before it completes the installation.
    connect(complete, &QPushButton::clicked, this, [this] {
        if (!wizard_) return;
        wizard_->sortOrder = toSettingsText(sortOrder_->text());
        wizard_->sortOrderCaps = toSettingsText(sortOrderCaps_->text());
        wizard_->completeInstallation();
    });
    last->addWidget(complete, 0, Qt::AlignRight);
}

// The page number is the index in the stack, counted from 0 in the order the constructor added the
// pages.
void InstallWizardWindow::flipToTag(int page) { swapView_->setCurrentIndex(page); }

// Blocks until the modal loop ends. The wizard is only borrowed for that time, and wizard_ is
// cleared afterwards so that the button handlers cannot reach an object that may be gone. Starting
// at page 0 matters for a second run, which would otherwise open on the page last shown.
void InstallWizardWindow::runView(CompleteInstall& wizard) {
    wizard_ = &wizard;
    sortOrder_->setText(fromSettingsText(wizard.sortOrder));
    sortOrderCaps_->setText(fromSettingsText(wizard.sortOrderCaps));
    flipToTag(0);
    exec();
    hide();
    wizard_ = nullptr;
}

// Ends the exec() in runView, which then hides the window, lets go of the wizard and returns to
// its caller.
void InstallWizardWindow::endModal() { done(QDialog::Accepted); }

// ------------------------------------------------------------ schema report

namespace {
// The titles pair by position with PrintSchema::columnKeys(), both on screen and in the PDF. A new
// column needs an entry in each, at the same place, and a new bound in headerData.
const char* const kColumnTitles[] = {"Table", "Column", "Type", "Length", "Description"};
}

// The report is a flat table, so a valid parent, which means a cell, has no rows below it. Qt
// expects 0 there.
int SchemaReportModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(report_.numberOfRows());
}

int SchemaReportModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(PrintSchema::columnKeys().size());
}

// Cells are fetched from the report on each request and nothing is cached here. The column picks
// the key and at() throws for a column without one.
QVariant SchemaReportModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const std::string& key = PrintSchema::columnKeys().at(static_cast<size_t>(index.column()));
    return q(report_.objectValue(key, static_cast<size_t>(index.row())));
}

QVariant SchemaReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The bound of 5 is the length of kColumnTitles and keeps the index below inside the array.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= 5) return {};
    return kColumnTitles[section];
}

// The window and its model both refer to the report without owning it. The window enters the
// application's view list at the end, and its destructor takes it out again.
SchemaReportWindow::SchemaReportWindow(PrintSchema& report) : report_(report), model_(report) {
    setObjectName("SchemaView");
    schemaBrowser_ = new QTableView;
    schemaBrowser_->setObjectName("schemaBrowser");
    schemaBrowser_->setModel(&model_);
    schemaBrowser_->verticalHeader()->hide();
    schemaBrowser_->horizontalHeader()->setStretchLastSection(true);
    schemaBrowser_->setSelectionMode(QAbstractItemView::NoSelection);
    setCentralWidget(schemaBrowser_);
    QMenu* file = menuBar()->addMenu("Report");
    QAction* print = file->addAction("Print to PDF...");
    print->setObjectName("printAction");
    connect(print, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, "Print Schema Report", QString(), "PDF (*.pdf)");
        // An empty path means the dialog was cancelled; the test stops there, so nothing is
        // printed. A cancel and a failed print both beep.
        if (path.isEmpty() || !printToPdf(path)) QApplication::beep();
    });
    resize(640, 480);
    QuorvaleApp::addToViewList(this);
}

SchemaReportWindow::~SchemaReportWindow() { QuorvaleApp::removeFromViewList(this); }

// Gives an empty name while the report has no database.
std::string SchemaReportWindow::viewDatabaseName() const {
    return report_.database() ? report_.database()->databaseName() : "";
}

// Without a freed callback the window is only hidden.
void SchemaReportWindow::freeView() {
    hide();
    // Last: the owner destroys this window.
    if (freed) freed();
}

void SchemaReportWindow::setTitle(const std::string& title) { setWindowTitle(q(title)); }

// The model is reloaded before the columns are sized, because the widths are measured from the
// rows it then offers.
void SchemaReportWindow::showRows() {
    schemaBrowser_->setStyleSheet("QTableView { background: white; }");
    model_.reload();
    schemaBrowser_->resizeColumnsToContents();
    show();
    raise();
    activateWindow();
}

// Builds the report anew as an HTML table from the PrintSchema, so the PDF does not depend on
// column widths or scrolling on screen. It returns false when the printer ends in its error state.
bool SchemaReportWindow::printToPdf(const QString& path) {
    QString html = "<h3>" + windowTitle().toHtmlEscaped() + "</h3><table border=1 cellspacing=0 cellpadding=3><tr>";
    for (const char* t : kColumnTitles) html += "<th>" + QString(t) + "</th>";
    html += "</tr>";
    for (size_t r = 0; r < report_.numberOfRows(); ++r) {
        html += "<tr>";
        // Going through the keys in order puts the cells under the matching titles. Escaping keeps
        // text such as "a<b" from being read as markup.
        for (const std::string& key : PrintSchema::columnKeys())
            html += "<td>" + q(report_.objectValue(key, r)).toHtmlEscaped() + "</td>";
        html += "</tr>";
    }
    html += "</table>";
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageOrientation(QPageLayout::Portrait);
    QTextDocument document;
    // A fixed-width face lines the columns up; the letter spacing keeps the
    // shaper from joining letters into ligatures, so the PDF's text reads
    // back as the names it shows.
    QFont font("DejaVu Sans Mono");
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(9);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.01);
    document.setDefaultFont(font);
    document.setHtml(html);
    document.print(&printer);
    // The state is asked only after print() has returned, so that a failure while writing the file
    // is seen too.
    return printer.printerState() != QPrinter::Error;
}

} // namespace qv
