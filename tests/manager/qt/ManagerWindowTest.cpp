// QuorvaleManager's windows under the offscreen platform, against a real
// name server, launcher and database server on loopback. Widgets are found
// by their object names; modal alerts are answered from a timer.
#include "launcher/LauncherFixture.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/QuorvaleApp.h"
#include "manager/qt/WidgetFinding.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

using namespace qvtest;

namespace qv {

namespace {

// Runs the event loop until done() or the time-out.
bool pump(const std::function<bool()>& done, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The installation runs the real database server: a database the launcher
// makes gets its system tables and the empty "admin" login from it.
void useRealServer(Host& host) {
    std::filesystem::remove(host.root.file("bin/Quorvale"));
    std::filesystem::create_symlink(programPath("Quorvale"), host.root.file("bin/Quorvale"));
}

} // namespace

TEST(ManagerWindowTest, ListsStartsStopsAndShowsMessages) {
    Host host;
    useRealServer(host);
    ASSERT_TRUE(host.start()) << host.launcher->output();
    host.becomeCurrent();
    setenv("HOME", host.root.path().c_str(), 1);  // frames remembered in the test's own settings
    for (const char* name : {"sales", "inventory"}) ASSERT_TRUE(host.comm()->newDatabase(name, ""));

    QuorvaleApp app;
    app.finishedLaunching();
    QuorvaleDatabaseWindow& window = app.databaseWindow();
    auto* view = find<QTableView>(window, "databaseView");
    ASSERT_TRUE(view);
    ASSERT_TRUE(pump([&] { return view->model()->rowCount() == 2; }));
    EXPECT_EQ(view->model()->index(0, 1).data().toString(), "inventory");
    EXPECT_EQ(view->model()->index(1, 1).data().toString(), "sales");
    auto* start = find<QPushButton>(window, "startButton");
    auto* stop = find<QPushButton>(window, "stopButton");
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(window.validateMenuItem(kTagAdd));
    EXPECT_FALSE(window.validateMenuItem(kTagStart));

    view->selectRow(1);
    ASSERT_TRUE(start->isEnabled());
    start->click();
    DatabaseDescriptor* sales = app.controller().entryAt(1);
    // The launcher's ":startingdatabase:" datagram brings the connection
    // check forward; the entry then waits for the server to be ready.
    ASSERT_TRUE(pump([&] { return sales->isDatabaseRunning() == kStateRunning; }, 15))
        << sales->isDatabaseRunning();
    ASSERT_TRUE(pump([&] { return stop->isEnabled(); }));
    // The launcher-made database has its system tables and the empty
    // "admin" login.
    {
        QuorvaleAdvancedConnection c;
        int code = -1;
        ASSERT_TRUE(c.connectToDatabase("sales", "*", "admin", "", &code)) << code;
        c.makeCommand("select login from _SYS_USERS");
        ASSERT_TRUE(c.executeCommand()) << c.serverMessage();
        char login[256] = {};
        c.bindStr(login, 1);
        ASSERT_TRUE(c.nextRow());
        EXPECT_STREQ(login, "admin");
        c.clearResult();
        c.invalidate();
    }
    // The edit button opens the database's administration window, once.
    auto* edit = find<QPushButton>(window, "editButton");
    ASSERT_TRUE(edit->isEnabled());
    edit->click();
    EditDatabase* admin = EditDatabase::windowFor("sales", sales->getHostName());
    ASSERT_NE(admin, nullptr);
    EXPECT_NE(admin->page(EditDatabase::kSchemaSlot), nullptr);
    edit->click();
    EXPECT_EQ(EditDatabase::windowFor("sales", sales->getHostName()), admin);
    admin->close();
    EXPECT_EQ(EditDatabase::windowFor("sales", sales->getHostName()), nullptr);
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(window.validateMenuItem(kTagStop));

    // Server messages reach the console through the entries' connections.
    app.controller().databaseConsole().sendRemoteNotification("&sales: server started");
    app.controller().databaseConsole().sendRemoteNotification("not shown");
    auto* output = find<QPlainTextEdit>(app.console(), "outputText");
    ASSERT_TRUE(pump([&] { return output->toPlainText().contains("sales: server started"); }, 5));
    EXPECT_FALSE(output->toPlainText().contains("not shown"));
    app.console().show();
    screenshot(window, "manager-main-window.png");
    screenshot(app.console(), "manager-console.png");

    stop->click();
    EXPECT_EQ(sales->isDatabaseRunning(), kStateStopping);
    // The server ends after "call_terminate" once idle (its next tick).
    ASSERT_TRUE(pump([&] { return sales->isDatabaseRunning() == kStateStopped; }, 15));
    ASSERT_TRUE(pump([&] { return start->isEnabled(); }));
}

TEST(ManagerWindowTest, DeleteAskedInAnAlertAnsweredFromATimer) {
    Host host;
    ASSERT_TRUE(host.start()) << host.launcher->output();
    host.becomeCurrent();
    setenv("HOME", host.root.path().c_str(), 1);
    ASSERT_TRUE(host.comm()->newDatabase("scratch", ""));
    QuorvaleApp app;
    app.finishedLaunching();
    auto* view = find<QTableView>(app.databaseWindow(), "databaseView");
    ASSERT_TRUE(pump([&] { return view->model()->rowCount() == 1; }));
    view->selectRow(0);
    QString title;
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        title = box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Remove") b->click();
    });
    find<QPushButton>(app.databaseWindow(), "deleteButton")->click();
    EXPECT_EQ(title.toStdString(), alertText(AlertId::ConfirmDelete).message);
    // The launcher's answer comes back through the event loop.
    EXPECT_TRUE(pump([&] { return view->model()->rowCount() == 0; }));
    auto list = host.comm()->databaseListForHost();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(ManagerWindowTest, ALostConnectionClosesItsWindowsAndAsksWhetherToReconnect) {
    Host host;
    useRealServer(host);
    ASSERT_TRUE(host.start()) << host.launcher->output();
    host.becomeCurrent();
    setenv("HOME", host.root.path().c_str(), 1);
    ASSERT_TRUE(host.comm()->newDatabase("orders", ""));
    QuorvaleApp app;
    app.finishedLaunching();
    auto* view = find<QTableView>(app.databaseWindow(), "databaseView");
    ASSERT_TRUE(pump([&] { return view->model()->rowCount() == 1; }));
    view->selectRow(0);
    find<QPushButton>(app.databaseWindow(), "startButton")->click();
    DatabaseDescriptor* orders = app.controller().entryAt(0);
    ASSERT_TRUE(pump([&] { return orders->isDatabaseRunning() == kStateRunning; }, 15));
    auto* edit = find<QPushButton>(app.databaseWindow(), "editButton");
    ASSERT_TRUE(pump([&] { return edit->isEnabled(); }));
    edit->click();
    ASSERT_NE(EditDatabase::windowFor("orders", orders->getHostName()), nullptr);

    // Every alert is answered with its default button ("Abort SQL Command").
    std::vector<std::string> alerts;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            alerts.push_back(box->text().toStdString());
            box->defaultButton() ? box->defaultButton()->click() : box->reject();
        }
    });
    answer.start(50);
    // The server goes away under the window.
    for (pid_t child : childrenOf(host.launcher->pid()))
        if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("Quorvale") != std::string::npos)
            ::kill(child, SIGKILL);
    EXPECT_TRUE(pump([&] { return EditDatabase::windowFor("orders", orders->getHostName()) == nullptr; }, 15));
    EXPECT_TRUE(pump([&] { return !alerts.empty(); }, 15));
    EXPECT_NE(std::find(alerts.begin(), alerts.end(), alertText(AlertId::ConnectionLost).message), alerts.end());
}

} // namespace qv

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
