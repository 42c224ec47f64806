/*
 * Builds the users page and the permissions page as thin Qt views over rule objects that hold the
 * data. A user action goes to the rules first, and the widgets are then refilled from what the
 * rules report, so the lists and fields show the rules' state. Filling widgets emits the same
 * signals as a user's click, so each page raises a flag while it fills and its handlers return
 * early. The three-state boxes carry rights as 0, 1 or 2 between the permissions grid and its
 * rules. Password entry runs in a modal panel whose steps a separate dialog object decides.
 */
#include "manager/qt/UsersPermissionsPages.h"
#include "manager/qt/QtText.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {


// The images "Plus" and "Minus": a green plus, a red minus.
QIcon signImage(bool plus) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(plus ? QColor(0, 140, 0) : QColor(190, 0, 0), 3));
    p.drawLine(3, 8, 13, 8);
    if (plus) p.drawLine(8, 3, 8, 13);
    // The painter must let go of the pixmap before the icon copies it.
    p.end();
    return QIcon(pixmap);
}
} // namespace

// ------------------------------------------------------------ three-state box

ThreeStateController* ThreeStateController::newForCheckbox(QCheckBox* box) {
    auto* controller = new ThreeStateController(box);
    controller->setCheckBox(box);
    return controller;
}

// Takes the box's present icon as the image of state 0, so it has to be read before showState()
// replaces it. The two sign icons are function statics: they are drawn at the first call, when the
// GUI application already exists, and shared by later controllers.
void ThreeStateController::setCheckBox(QCheckBox* box) {
    checkBox_ = box;
    currentState_ = 0;
    firstImage_ = box->icon();
    static const QIcon plus = signImage(true), minus = signImage(false);
    secondImage_ = plus;
    thirdImage_ = minus;
    QObject::connect(box, &QCheckBox::clicked, this, [this] { checkAction(); });
    showState();
}

// Safe to call from the click handler: setChecked() does not emit clicked(), so unchecking the box
// here does not start another checkAction().
void ThreeStateController::showState() {
    const QIcon* images[] = {&firstImage_, &secondImage_, &thirdImage_};
    checkBox_->setIcon(*images[currentState_]);
    checkBox_->setProperty("threeState", currentState_);
    // The box's own check mark is never the state: the image is.
    checkBox_->setChecked(false);
}

// A click steps 0, 1, 2 and back to 0, since (2 + 1) % 3 is 0. The target runs last, so a callback
// that reads intValue() gets the new state.
void ThreeStateController::checkAction() {
    currentState_ = (currentState_ + 1) % 3;
    showState();
    if (target_) target_();
}

// Sets the state from code without calling the target, unlike a click. A value outside 0 to 2 is
// ignored and the earlier state stays, which keeps the index into the three images in range.
void ThreeStateController::setIntValue(int state) {
    if (state < 0 || state > 2) return;
    currentState_ = state;
    showState();
}

void ThreeStateController::setEnabled(bool enabled) { checkBox_->setEnabled(enabled); }

// ------------------------------------------------------------ users page

JVEditUsers::JVEditUsers(Ref<QuorvaleAdvancedConnection> database, AlertSink& alerts, QWidget* parent)
    : QWidget(parent), database_(std::move(database)), alerts_(alerts), rules_(*database_, alerts) {
    // The rules are built from the member database_, because the parameter has been moved from by
    // then; database_ must therefore stay declared before rules_.
    setObjectName("usersPage");
    auto* layout = new QHBoxLayout(this);
    userBrowser_ = new QListWidget(this);
    userBrowser_->setObjectName("userBrowser");
    layout->addWidget(userBrowser_, 1);
    auto* right = new QVBoxLayout;
    auto* form = new QFormLayout;
    loginText_ = new QLineEdit(this);
    loginText_->setObjectName("loginText");
    fullnameText_ = new QLineEdit(this);
    fullnameText_->setObjectName("fullnameText");
    groupText_ = new QLineEdit(this);
    groupText_->setObjectName("groupText");
    // The limit holds for setText() as well as for typing, so fields() never reads more than 49
    // characters from one field.
    for (QLineEdit* field : {loginText_, fullnameText_, groupText_}) field->setMaxLength(49);
    passwordText_ = new QLabel(this);
    passwordText_->setObjectName("passwordText");
    auto* setPassword = namedButton("Set Password...", "setPasswordButton", this);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(passwordText_, 1);
    passwordRow->addWidget(setPassword);
    form->addRow("Login", loginText_);
    form->addRow("Full name", fullnameText_);
    form->addRow("Group", groupText_);
    form->addRow("Password", passwordRow);
    right->addLayout(form);
    right->addStretch();
    auto* buttons = new QHBoxLayout;
    auto* add = namedButton("New", "newButton", this);
    auto* remove = namedButton("Delete", "deleteButton", this);
    auto* revert = namedButton("Revert", "revertButton", this);
    auto* save = namedButton("Save", "saveButton", this);
    for (QPushButton* b : {add, remove, revert, save}) buttons->addWidget(b);
    right->addLayout(buttons);
    layout->addLayout(right, 2);

    passwordPanel_ = new QDialog(this);
    passwordPanel_->setObjectName("passwordPanel");
    passwordPanel_->setWindowTitle("Password");
    auto* panel = new QVBoxLayout(passwordPanel_);
    passwordMessage_ = new QLabel(passwordPanel_);
    passwordMessage_->setObjectName("passwordMessage");
    passwordEnterText_ = new QLineEdit(passwordPanel_);
    passwordEnterText_->setObjectName("passwordEnterText");
    passwordEnterText_->setEchoMode(QLineEdit::Password);
    passwordEnterText_->setMaxLength(static_cast<int>(PasswordDialog::kTypedMax));
    auto* panelButtons = new QHBoxLayout;
    auto* cancel = namedButton("Cancel", "passwordCancelButton", passwordPanel_);
    auto* ok = namedButton("OK", "passwordOKButton", passwordPanel_);
    // Return in the password field presses OK.
    ok->setDefault(true);
    panelButtons->addStretch();
    panelButtons->addWidget(cancel);
    panelButtons->addWidget(ok);
    panel->addWidget(passwordMessage_);
    panel->addWidget(passwordEnterText_);
    panel->addLayout(panelButtons);

    // Row numbers serve directly as indexes into rules_.users(), which works because fillBrowser()
    // adds the users in that order. Row -1, no current row, becomes an empty optional.
    QObject::connect(userBrowser_, &QListWidget::currentRowChanged, [this](int row) {
        if (filling_) return;
        rules_.select(row < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(row)));
        fillUserWith(rules_.selected());
    });
    // editingFinished comes on Return or when the field loses focus, so an edit reaches the rules
    // as a whole and not key by key.
    for (QLineEdit* field : {loginText_, fullnameText_, groupText_})
        QObject::connect(field, &QLineEdit::editingFinished, [this] { fillUserAttributes(); });
    QObject::connect(add, &QPushButton::clicked, [this] { newAction(); });
    QObject::connect(remove, &QPushButton::clicked, [this] { deleteAction(); });
    QObject::connect(revert, &QPushButton::clicked, [this] { revertAction(); });
    QObject::connect(save, &QPushButton::clicked, [this] { saveAction(); });
    QObject::connect(setPassword, &QPushButton::clicked, [this] { setPasswordAction(); });
    QObject::connect(ok, &QPushButton::clicked, [this] { passwordOKAction(); });
    QObject::connect(cancel, &QPushButton::clicked, [this] { cancelPasswordAction(); });
    // Escape and the window's close button end the panel without the Cancel button, and this
    // connection tells the dialog object about them too. It also fires for each reject() made in
    // the code below.
    QObject::connect(passwordPanel_, &QDialog::rejected, [this] { dialog_.cancel(); });
}

void JVEditUsers::reload() {
    rules_.load();
    fillBrowser();
    fillUserWith(std::nullopt);
    if (setEdited) setEdited(false);
}

// Rebuilding the list moves the current row, which would reach the rules as a selection without
// the flag. The flag is a plain bool that ends as false, so fillBrowser() and fillUserWith() must
// be called one after the other and never nested.
void JVEditUsers::fillBrowser() {
    filling_ = true;
    userBrowser_->clear();
    for (const JVUserDescriptor& user : rules_.users()) userBrowser_->addItem(qtext(user.prettyName()));
    userBrowser_->setCurrentRow(rules_.selected() ? static_cast<int>(*rules_.selected()) : -1);
    filling_ = false;
}

// An empty optional blanks the page. Of the password only "set" or "not set" is shown; user is
// tested first because it is then dereferenced as an index, which must be valid in rules_.users().
void JVEditUsers::fillUserWith(std::optional<size_t> user) {
    UsersPageRules::Fields f = rules_.fieldsOf(user);
    filling_ = true;
    loginText_->setText(qtext(f.login));
    fullnameText_->setText(qtext(f.fullName));
    groupText_->setText(qtext(f.group));
    passwordText_->setText(!user ? "" : rules_.users()[*user].password().empty() ? "not set" : "set");
    filling_ = false;
}

UsersPageRules::Fields JVEditUsers::fields() const {
    return {loginText_->text().toStdString(), fullnameText_->text().toStdString(), groupText_->text().toStdString()};
}

// Passes on the rules' own verdict, so an action that left nothing edited can also clear the mark.
// The callback is optional.
void JVEditUsers::markEdited() {
    if (setEdited) setEdited(rules_.edited());
}

void JVEditUsers::fillUserAttributes() {
    if (filling_) return;
    UsersPageRules::Fields f = fields();
    // Leaving a blank form while no user is selected is not an edit. With a user selected, blanked
    // fields do go on to the rules.
    if (f.login.empty() && f.fullName.empty() && f.group.empty() && !rules_.selected()) return;
    rules_.fillUserAttributes(f);
    // The list is rebuilt as well as the fields, since an edit can change the name shown for the
    // user.
    fillBrowser();
    fillUserWith(rules_.selected());
    markEdited();
}

void JVEditUsers::newAction() {
    rules_.newAction();
    fillBrowser();
    fillUserWith(rules_.selected());
    markEdited();
}

void JVEditUsers::deleteAction() {
    // When the rules answer false, the list and the fields stay as they are.
    if (!rules_.deleteAction()) return;
    fillBrowser();
    fillUserWith(std::nullopt);
}

void JVEditUsers::saveAction() {
    // The rules keep their own copy of this flag, so it is refreshed right before the save. The
    // fields are passed along too, which covers text whose editingFinished has not come yet.
    rules_.permissionsDirty = permissionsDirty;
    rules_.saveAction(fields());
    fillBrowser();
    fillUserWith(rules_.selected());
    if (setEdited) setEdited(false);
}

// begin() supplies the first prompt for the connection's login name. exec() then blocks in its own
// event loop until the panel is accepted or rejected, and passwordOKAction() runs inside that
// loop, perhaps several times.
void JVEditUsers::setPasswordAction() {
    passwordEnterText_->clear();
    passwordMessage_->setText(qtext(dialog_.begin(database_->loginName())));
    passwordEnterText_->setFocus();
    passwordPanel_->exec();
}

// Feeds one typed entry to the dialog object and acts on the step it answers. Ask keeps the panel
// open with the next prompt; the other steps close it. The stored password is that of the selected
// user, or empty when none is selected.
void JVEditUsers::passwordOKAction() {
    std::string stored = rules_.selected() ? rules_.users()[*rules_.selected()].password() : std::string();
    PasswordDialog::Step step = dialog_.ok(passwordEnterText_->text().toStdString(), stored);
    // Cleared whatever the step, so the next prompt starts with an empty field and no typed
    // password stays in the widget.
    passwordEnterText_->clear();
    switch (step) {
    case PasswordDialog::Step::Ask:
        passwordMessage_->setText(qtext(dialog_.prompt()));
        break;
    case PasswordDialog::Step::Refused:
        // The alert is fetched before reject(), because reject() triggers dialog_.cancel() through
        // the rejected signal.
        alerts_.show(dialog_.alert());
        passwordPanel_->reject();
        break;
    case PasswordDialog::Step::Done:
        // accept() does not emit rejected, so dialog_.cancel() does not run before digest() is
        // read on the next line.
        passwordPanel_->accept();
        rules_.setPassword(dialog_.digest(), fields());
        fillBrowser();
        fillUserWith(rules_.selected());
        markEdited();
        break;
    case PasswordDialog::Step::Closed:
        passwordPanel_->reject();
        break;
    }
}

// cancel() is reached twice here, directly and through the rejected signal, so it has to bear
// repeated calls.
void JVEditUsers::cancelPasswordAction() {
    dialog_.cancel();
    passwordPanel_->reject();
}

// ------------------------------------------------------------ permissions page

JVPermissions::JVPermissions(Ref<QuorvaleAdvancedConnection> database, AlertSink& alerts, QWidget* parent)
    : QWidget(parent), database_(std::move(database)), alerts_(alerts), rules_(*database_, alerts) {
    setObjectName("permissionsPage");
    auto* layout = new QHBoxLayout(this);
    auto* names = new QVBoxLayout;
    groupSwitch_ = new QComboBox(this);
    groupSwitch_->setObjectName("groupSwitch");
    groupSwitch_->addItem("Users", 0);
    groupSwitch_->addItem("Groups", 1);
    // Groups are shown first, matching the title label below. The change signal is connected only
    // near the end of the constructor, so this call cannot reach groupIndicatorChanged() before
    // the lists exist.
    groupSwitch_->setCurrentIndex(1);
    userBrowserTitle_ = new QLabel("Groups", this);
    userBrowserTitle_->setObjectName("userBrowserTitle");
    userBrowser_ = new QListWidget(this);
    userBrowser_->setObjectName("userBrowser");
    names->addWidget(groupSwitch_);
    names->addWidget(userBrowserTitle_);
    names->addWidget(userBrowser_, 1);
    auto* tables = new QVBoxLayout;
    tables->addWidget(new QLabel("Tables", this));
    tableBrowser_ = new QListWidget(this);
    tableBrowser_->setObjectName("tableBrowser");
    tables->addWidget(tableBrowser_, 1);
    // Several names and several tables can be selected together; the rules receive both sets.
    for (QListWidget* list : {userBrowser_, tableBrowser_}) list->setSelectionMode(QAbstractItemView::ExtendedSelection);

    auto* rights = new QGridLayout;
    const char* boxNames[] = {"userRead", "userInsert", "userUpdate", "userDelete",
                              "groupRead", "groupInsert", "groupUpdate", "groupDelete"};
    const char* titles[] = {"Read", "Insert", "Update", "Delete"};
    rights->addWidget(new QLabel("User", this), 0, 1);
    rights->addWidget(new QLabel("Group", this), 0, 2);
    // Boxes 0 to 3 are the user's rights and 4 to 7 the group's, in the order of titles. For i =
    // 6, "groupUpdate", the row is 1 + 6 % 4 = 3 and the column 1 + 6 / 4 = 2, next to the
    // "Update" label in row 3.
    for (int i = 0; i < 8; ++i) {
        auto* box = new QCheckBox(this);
        box->setObjectName(boxNames[i]);
        boxes_[static_cast<size_t>(i)] = ThreeStateController::newForCheckbox(box);
        boxes_[static_cast<size_t>(i)]->setTarget([this] { recordNumbers(); });
        rights->addWidget(box, 1 + i % 4, 1 + i / 4);
    }
    for (int r = 0; r < 4; ++r) rights->addWidget(new QLabel(titles[r], this), 1 + r, 0);
    auto* save = namedButton("Save", "saveButton", this);
    rights->addWidget(save, 6, 0, 1, 3);
    // The empty row 5 takes the spare height and keeps the save button at the bottom.
    rights->setRowStretch(5, 1);

    layout->addLayout(names, 1);
    layout->addLayout(tables, 1);
    layout->addLayout(rights);

    QObject::connect(groupSwitch_, &QComboBox::currentIndexChanged, [this](int) { groupIndicatorChanged(); });
    for (QListWidget* list : {userBrowser_, tableBrowser_})
        QObject::connect(list, &QListWidget::itemSelectionChanged, [this] { browserClick(); });
    QObject::connect(save, &QPushButton::clicked, [this] { savePermissions(); });
    displayNumbers();
}

// The tables are filled before groupIndicatorChanged(), which ends by reading the selection of
// both lists. loading_ must be false again by then, or its closing browserClick() is the only part
// that could be skipped.
void JVPermissions::setup(UserList users, std::vector<std::string> tables) {
    rules_.setup(std::move(users), std::move(tables));
    loading_ = true;
    tableBrowser_->clear();
    for (const std::string& table : rules_.tables()) tableBrowser_->addItem(qtext(table));
    loading_ = false;
    groupIndicatorChanged();
}

// The two queries fail independently: each failure shows its message and yields an empty list, and
// setup() still runs, so names from an earlier load do not remain.
void JVPermissions::reload() {
    std::string message;
    std::optional<UserList> users = JVUserDescriptor::newUserListForDatabase(*database_, &message);
    if (!users) alerts_.show(AlertId::ServerRefused, message);
    std::optional<std::vector<std::string>> tables = tableListForDatabase(*database_, &message);
    if (!tables) alerts_.show(AlertId::ServerRefused, message);
    setup(users ? std::move(*users) : UserList{}, tables ? std::move(*tables) : std::vector<std::string>{});
}

void JVPermissions::groupIndicatorChanged() {
    bool groups = groupSwitch_->currentData().toInt() != 0;
    // Must come before names(), whose content depends on which kind is shown.
    rules_.setGroupsShown(groups);
    loading_ = true;
    userBrowser_->clear();
    for (const std::string& name : rules_.names()) userBrowser_->addItem(qtext(name));
    userBrowserTitle_->setText(groups ? "Groups" : "Users");
    loading_ = false;
    // The signals were held back during the refill, so the now empty name selection is passed on
    // here by hand.
    browserClick();
}

// Walks the rows so that the texts come in list order, not in the order of selection.
std::vector<std::string> JVPermissions::selectedTexts(QListWidget* list) const {
    std::vector<std::string> texts;
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->isSelected()) texts.push_back(list->item(row)->text().toStdString());
    return texts;
}

void JVPermissions::browserClick() {
    if (loading_) return;
    rules_.select(selectedTexts(userBrowser_), selectedTexts(tableBrowser_));
    displayNumbers();
}

// Loads the rules' values into the boxes and enables at most one column, by the mode; in other
// modes both are disabled. It relies on setIntValue() not calling the target: otherwise
// recordNumbers() would write half-loaded boxes back to the rules.
void JVPermissions::displayNumbers() {
    const Rights& user = rules_.userValues();
    const Rights& group = rules_.groupValues();
    for (size_t r = 0; r < 4; ++r) {
        boxes_[r]->setIntValue(user[r]);
        boxes_[4 + r]->setIntValue(group[r]);
    }
    const auto mode = rules_.mode();
    for (size_t r = 0; r < 4; ++r) {
        boxes_[r]->setEnabled(mode == PermissionsPageRules::Mode::UserEdit);
        boxes_[4 + r]->setEnabled(mode == PermissionsPageRules::Mode::GroupEdit);
    }
}

// Reads all eight boxes, disabled ones included, because setValues() takes both sets at once.
void JVPermissions::recordNumbers() {
    Rights user{}, group{};
    for (size_t r = 0; r < 4; ++r) {
        user[r] = boxes_[r]->intValue();
        group[r] = boxes_[4 + r]->intValue();
    }
    rules_.setValues(user, group);
}

PermissionsPageRules::Saved JVPermissions::savePermissions() {
    // Brings the rules level with what the boxes show before they save. The result goes back to
    // the caller; an invalid name also beeps.
    recordNumbers();
    PermissionsPageRules::Saved saved = rules_.savePermissions();
    if (saved == PermissionsPageRules::Saved::InvalidName) QApplication::beep();
    return saved;
}

} // namespace qv
