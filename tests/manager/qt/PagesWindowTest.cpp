// The users, permissions and data pages under the offscreen platform,
// against the in-process server: the permissions page of an open table
// saved unchanged keeps it open, the three-state boxes, a user saved through
// the users page, a SELECT built and run in the query builder, a search for
// "O'Brien" through the search panel, a column moved and one hidden, a cell
// edited through the table.
#include "client/Quorvale.h"
#include "launcher/EncriptClass.h"
#include "manager/qt/AdminPages.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/DataBrowserWindows.h"
#include "manager/qt/ResultContextModel.h"
#include "manager/qt/UsersPermissionsPages.h"
#include "manager/qt/WidgetFinding.h"
#include "manager/ServedPages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

using namespace qv;
using namespace qvtest;

namespace {

using Alerts = RecordedAlerts;

// Replaces the selection with exactly the given texts; an empty list just clears it. Each text
// must match one item, no more and no fewer. A failed assertion returns from this helper only, so
// the calling test runs on.
void select(QListWidget* list, const std::vector<QString>& texts) {
    list->clearSelection();
    for (const QString& text : texts) {
        QList<QListWidgetItem*> items = list->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << text.toStdString();
        items[0]->setSelected(true);
    }
}

// Runs action once a modal dialog runs (its event loop serves the timer).
void whenModal(std::function<void()> action) {
    // Must be called before the step that opens the dialog, because that step does not return
    // until the dialog ends. The timer polls every 5 ms, so it doesn't matter how long the dialog
    // takes to appear.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
        if (!QApplication::activeModalWidget()) return;
        // Stopped before the action runs, so that event processing within the action cannot start
        // it a second time. Deletion is deferred because this code is running inside the timer's
        // own signal.
        timer->stop();
        timer->deleteLater();
        action();
    });
    timer->start(5);
}

// Gives each test a table people with three rows and two users, bob and cy, both in the group
// staff. The row counts and the names expected in the lists below rest on this data.
class PagesWindow : public ServedPages {
protected:
    void SetUp() override {
        Served::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be checked here before the server is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(c->connectToDatabase(kDatabase, "*", "admin", "", nullptr));
        ASSERT_TRUE(run("create table people (name char(20), age int, town char(20))"));
        for (const char* row : {"('O''Brien', 40, 'Cork')", "('Obrist', 30, 'Bern')", "('Ann', 20, 'Oslo')"})
            ASSERT_TRUE(run(std::string("insert into people (name, age, town) values ") + row));
        for (const char* login : {"bob", "cy"}) {
            // Each user's password is the login itself, stored as makePW's digest; a test can
            // therefore log in as "cy" with "cy".
            ASSERT_TRUE(run(std::string("insert into _SYS_USERS (login, fullname, usergroup, password) values ('") +
                            login + "', '" + login + "', 'staff', '" + EncriptClass::makePW(login) + "')"));
        }
    }
    // Hides the base class's run, which is why that one is called by its qualified name. The
    // failure is reported here with the server's message, and the result is returned so that
    // callers can stop on it.
    bool run(const std::string& sql) {
        bool ok = ServedPages::run(*c, sql);
        EXPECT_TRUE(ok) << sql << ": " << c->serverMessage();
        return ok;
    }
    // The viewer of a builder's SELECT of people.
    DataController* openViewer(StructController& builder) {
        builder.fillselfWith(connection());
        select(builder.tableList(), {"people"});
        // Selecting an item through setSelected does not make it the current one in Qt, so the
        // current row is set as well.
        builder.tableList()->setCurrentRow(builder.tableList()->row(builder.tableList()->selectedItems()[0]));
        find<QPushButton>(builder, "deselectAllButton")->click();
        // All columns are deselected first, then these three are clicked one by one through the
        // signal. The row id is not clicked, yet the SELECT the tests expect ends with _rowid.
        for (const char* column : {"name", "age", "town"})
            emit builder.columnList()->itemClicked(builder.columnList()->findItems(column, Qt::MatchExactly)[0]);
        find<QPushButton>(builder, "viewButton")->click();
        return builder.dataController();
    }
    // Logged in as admin by SetUp and used to prepare tables and to count rows behind the pages.
    // GoogleTest builds a new fixture object for each test, so the connection is new each time
    // too.
    Ref<QuorvaleAdvancedConnection> c = make<QuorvaleAdvancedConnection>();
};

} // namespace

// Box values are 0 for blank, 1 for Plus and 2 for Minus. Of the user boxes, index 0 is read and
// index 3 is delete.
TEST_F(PagesWindow, PermissionsOfAnOpenTableSavedUnchangedKeepItOpen) {
    Alerts alerts;
    JVPermissions page(connection(), alerts);
    page.reload();
    auto* names = find<QListWidget>(page, "userBrowser");
    ASSERT_EQ(names->count(), 1);  // the group staff, once; never admin
    EXPECT_EQ(names->item(0)->text(), "staff");
    // Index 0 of the switch lists users and index 1 lists groups; the page starts with groups, as
    // the single entry staff shows.
    find<QComboBox>(page, "groupSwitch")->setCurrentIndex(0);
    EXPECT_EQ(find<QLabel>(page, "userBrowserTitle")->text(), "Users");
    ASSERT_EQ(names->count(), 2);
    select(names, {"bob"});
    select(find<QListWidget>(page, "tableBrowser"), {"people"});

    // No rights row: every box blank; the user boxes editable.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(page.box(i)->intValue(), 0) << i;
    EXPECT_TRUE(find<QCheckBox>(page, "userRead")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>(page, "groupRead")->isEnabled());
    find<QPushButton>(page, "saveButton")->click();
    // Saving with every box blank must not store a rights row for the table. The query by cy, who
    // was not the selected user, then checks that people can still be read in full.
    EXPECT_EQ(count(*c, "select name from _SYS_PERM where table = 'people'"), 0u);
    auto asCy = connection("cy", "cy");
    EXPECT_EQ(count(*asCy, "select name from people"), 3u);

    // A click cycles blank, Plus, Minus, blank, and the value follows.
    auto* del = find<QCheckBox>(page, "userDelete");
    // Starting from blank, five clicks give 1, 2, 0, 1, 2 and leave delete at Minus for the grant
    // below. The state is kept apart from Qt's own checked flag, which stays false throughout.
    for (int expected : {1, 2, 0, 1, 2}) {
        del->click();
        EXPECT_EQ(page.box(3)->intValue(), expected);
        EXPECT_EQ(page.rules().userValues()[3], expected);
        EXPECT_FALSE(del->isChecked());
    }
    find<QCheckBox>(page, "userRead")->click();
    // One click on read gives "+s" and the Minus on delete gives "-d"; boxes still blank are not
    // named in the command. The two spaces after ACCESS are part of the expected text.
    EXPECT_EQ(page.rules().pendingGrant(), "GRANT bob ACCESS  +s -d TO people");
    EXPECT_EQ(page.savePermissions(), PermissionsPageRules::Saved::Sent);
    // Read again: Plus for read, Minus for the rest (now stored).
    select(find<QListWidget>(page, "tableBrowser"), {});
    select(find<QListWidget>(page, "tableBrowser"), {"people"});
    EXPECT_EQ(page.box(0)->intValue(), 1);
    EXPECT_EQ(page.box(3)->intValue(), 2);
    EXPECT_TRUE(alerts.shown.empty());
    page.resize(560, 300);
    screenshot(page, "manager-permissions-page.png");
}

TEST_F(PagesWindow, AUserSavedThroughThePageLogsIn) {
    Alerts alerts;
    JVEditUsers page(connection(), alerts);
    bool dirty = false;
    // The page reports through this callback that the permissions lists are out of date; it is set
    // before the save that should call it.
    page.permissionsDirty = [&] { dirty = true; };
    page.reload();
    find<QPushButton>(page, "newButton")->click();
    auto* login = find<QLineEdit>(page, "loginText");
    EXPECT_EQ(login->text(), "user_0");
    EXPECT_EQ(find<QLineEdit>(page, "groupText")->text(), "staff");
    login->setText("dora");
    // QLineEdit emits editingFinished on Return or loss of focus, not on setText, so the signal is
    // sent by hand for the page to take the new login.
    emit login->editingFinished();
    // The password only through the panel; the page shows no digest.
    whenModal([&] {
        // Runs inside the panel's event loop. One field serves both entries: the first OK asks for
        // confirmation, and the second, with the same text, ends the dialog.
        auto* entry = find<QLineEdit>(*page.passwordPanel(), "passwordEnterText");
        auto* message = find<QLabel>(*page.passwordPanel(), "passwordMessage");
        EXPECT_EQ(message->text(), "Enter new password:");
        // The apostrophe makes the save and the later login depend on correct quoting of the
        // password.
        entry->setText("d'pw");
        find<QPushButton>(*page.passwordPanel(), "passwordOKButton")->click();
        EXPECT_EQ(message->text(), "Confirm new password:");
        entry->setText("d'pw");
        find<QPushButton>(*page.passwordPanel(), "passwordOKButton")->click();
    });
    // This click returns only after the panel has closed, so the label read next already reflects
    // the new password.
    find<QPushButton>(page, "setPasswordButton")->click();
    const QString shown = find<QLabel>(page, "passwordText")->text();
    EXPECT_EQ(shown, "set");
    EXPECT_FALSE(shown.contains(QString::fromStdString(EncriptClass::makePW("d'pw"))));
    find<QPushButton>(page, "saveButton")->click();
    EXPECT_TRUE(dirty);
    EXPECT_TRUE(alerts.shown.empty());
    QuorvaleAdvancedConnection dora;
    // A fresh connection with the plain password checks the whole path at the server: the changed
    // login name, the stored digest and the apostrophe.
    EXPECT_TRUE(dora.connectToDatabase(kDatabase, "*", "dora", "d'pw", nullptr));
}

TEST_F(PagesWindow, QueryBuilderBuildsAndRunsASelectAndTheViewerSearchesOBrien) {
    Alerts alerts;
    StructController builder(alerts);
    DataController* viewer = openViewer(builder);
    EXPECT_FALSE(builder.isVisible());
    EXPECT_EQ(viewer->textSQL()->toPlainText(), "SELECT  name , age , town , _rowid  FROM people ");
    ASSERT_NE(viewer->model(), nullptr);
    EXPECT_EQ(viewer->model()->rowCount(), 3);
    // The three chosen columns and _rowid make four.
    EXPECT_EQ(viewer->model()->columnCount(), 4);
    EXPECT_EQ(find<QLabel>(*viewer, "foundField")->text(), "3 found");
    EXPECT_EQ(viewer->windowTitle(), QString(" people [%1] - Viewer").arg(kDatabase));
    EXPECT_TRUE(alerts.shown.empty());

    // A header click opens the search panel on that column.
    QHeaderView* header = viewer->viewer()->horizontalHeader();
    whenModal([&] {
        QDialog* panel = viewer->searchWindow();
        EXPECT_EQ(find<QComboBox>(*panel, "searchAttributePopup")->currentText(), "people.name");
        find<QComboBox>(*panel, "searchOperator")->setCurrentText("=");
        // The value is typed as a user would write it, with one apostrophe and no quotes; the
        // SELECT checked below must have it quoted and doubled, as 'O''Brien'.
        find<QLineEdit>(*panel, "searchValueField")->setText("O'Brien");
        find<QPushButton>(*panel, "searchButton")->click();
    });
    emit header->sectionClicked(0);
    // The panel and its search run from the event loop, so up to twenty passes are allowed, ending
    // early once one row is left. If that never happens, the assertion after the loop fails.
    for (int i = 0; i < 20 && viewer->model()->rowCount() != 1; ++i) QApplication::processEvents();
    ASSERT_EQ(viewer->model()->rowCount(), 1);
    EXPECT_EQ(viewer->model()->index(0, 2).data().toString(), "Cork");
    EXPECT_EQ(viewer->textSQL()->toPlainText(),
              "SELECT  name , age , town , _rowid  FROM people  WHERE name = 'O''Brien' ");
    EXPECT_TRUE(alerts.shown.empty());
    screenshot(*viewer, "manager-data-viewer.png");

    // An edited cell is written by row id under the row's lock.
    ASSERT_TRUE(viewer->model()->setData(viewer->model()->index(0, 2), "Dublin", Qt::EditRole));
    EXPECT_EQ(count(*c, "select name from people where town = 'Dublin'"), 1u);
    viewer->close();
}

TEST_F(PagesWindow, MovingAColumnRewritesTheSelectAndHideRunsIt) {
    Alerts alerts;
    StructController builder(alerts);
    DataController* viewer = openViewer(builder);
    QHeaderView* header = viewer->viewer()->horizontalHeader();
    // A drag (press, move) opens no panel.
    emit header->sectionClicked(0);
    // Moving the first section to position 2 turns name, age, town into age, town, name, with
    // _rowid still last. The SELECT text must follow the visible order.
    header->moveSection(0, 2);
    QApplication::processEvents();
    EXPECT_FALSE(viewer->searchWindow()->isVisible());
    EXPECT_EQ(viewer->textSQL()->toPlainText(), "SELECT  age , town , name , _rowid  FROM people ");

    whenModal([&] {
        QDialog* panel = viewer->searchWindow();
        // The column to hide is picked in the panel's pop-up, since the panel is opened below with
        // an empty name and not from a header click.
        find<QComboBox>(*panel, "searchAttributePopup")->setCurrentText("people.town");
        find<QPushButton>(*panel, "hideButton")->click();
    });
    viewer->searchPanel("");
    EXPECT_EQ(viewer->textSQL()->toPlainText(), "SELECT  age , name , _rowid  FROM people ");
    EXPECT_EQ(viewer->model()->columnCount(), 3);
    // After the hide the SELECT has been run again, so the model's own column 0 is age, where it
    // was name before the move.
    EXPECT_EQ(viewer->model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "age");
    EXPECT_EQ(viewer->model()->rowCount(), 3);

    // Rows added and deleted through the context.
    find<QPushButton>(*viewer, "addButton")->click();
    EXPECT_EQ(viewer->model()->rowCount(), 4);
    // Adding writes to the database at once, with no separate save: the table already holds four
    // rows here.
    EXPECT_EQ(count(*c, "select name from people"), 4u);
    // Row 3 is the last of the four; removing it must bring both the model and the table back to
    // three.
    viewer->viewer()->selectRow(3);
    find<QPushButton>(*viewer, "removeButton")->click();
    EXPECT_EQ(viewer->model()->rowCount(), 3);
    EXPECT_EQ(count(*c, "select name from people"), 3u);
    EXPECT_TRUE(alerts.shown.empty());
}

// Follows one new user across two pages of the same window: absent from the permissions list
// before the save, listed once after it. The window's modified mark is set by the new entry and
// cleared by the save.
TEST_F(PagesWindow, InTheWindowAUserSavedIsListedOnThePermissionsPage) {
    Alerts alerts;
    // The pages have to be registered before the window is opened, so that page() finds them in
    // their slots.
    registerUsersAndPermissionsPages(alerts);
    EditDatabase* window = EditDatabase::openWith(kDatabase, "local", connection());
    ASSERT_NE(window, nullptr);
    AdminPage* users = window->page(EditDatabase::kUsersSlot);
    AdminPage* rights = window->page(EditDatabase::kPermissionsSlot);
    ASSERT_TRUE(users && rights);
    auto* names = find<QListWidget>(*rights->widget(), "userBrowser");
    find<QComboBox>(*rights->widget(), "groupSwitch")->setCurrentIndex(0);
    EXPECT_EQ(names->findItems("user_0", Qt::MatchExactly).size(), 0);

    window->showPage(EditDatabase::kUsersSlot);
    find<QPushButton>(*users->widget(), "newButton")->click();
    EXPECT_TRUE(window->isWindowModified());
    // Not saved: the permissions page keeps its lists.
    window->showPage(EditDatabase::kPermissionsSlot);
    find<QComboBox>(*rights->widget(), "groupSwitch")->setCurrentIndex(0);
    EXPECT_EQ(names->findItems("user_0", Qt::MatchExactly).size(), 0);
    window->showPage(EditDatabase::kUsersSlot);
    find<QPushButton>(*users->widget(), "saveButton")->click();
    EXPECT_FALSE(window->isWindowModified());
    window->showPage(EditDatabase::kPermissionsSlot);
    // setCurrentIndex emits no change signal when the index stays the same, so the switch goes to
    // groups and back to have the user list filled again.
    find<QComboBox>(*rights->widget(), "groupSwitch")->setCurrentIndex(1);
    find<QComboBox>(*rights->widget(), "groupSwitch")->setCurrentIndex(0);
    EXPECT_EQ(names->findItems("user_0", Qt::MatchExactly).size(), 1);
    EXPECT_TRUE(alerts.shown.empty());
    window->close();
    // Registration is static and was given this test's alerts object, so both slots are emptied
    // before that object goes out of scope.
    EditDatabase::unregisterPage(EditDatabase::kPermissionsSlot);
    EditDatabase::unregisterPage(EditDatabase::kUsersSlot);
}
