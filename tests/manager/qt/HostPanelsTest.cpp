// The host preferences panel against a real launcher, and the schema report
// window against the in-process server, under the offscreen platform; the
// report's PDF is read back with pdftotext.
#include "core/SrvDefaults.h"
#include "launcher/LauncherFixture.h"
#include "manager/RealPorts.h"
#include "manager/qt/HostPanels.h"
#include "net/LauncherSettings.h"
#include "server/ServerFixture.h"
#include "manager/RecordingPorts.h"
#include "manager/qt/WidgetFinding.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include <gtest/gtest.h>

using namespace qvtest;

namespace qv {

namespace {

// The text of a command's standard output.
std::string commandOutput(const std::string& command) {
    // The command goes through a shell, so the caller must quote its arguments. A failed popen
    // gives an empty string, and the exit status is not passed on, so a command that fails shows
    // up only as text the caller's expectations don't find.
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return text;
    char buffer[4096];
    // The byte count from fread is handed to append, so zero bytes in the output are kept, and a
    // count of zero ends the loop.
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    ::pclose(p);
    return text;
}

} // namespace

// The round trip covers the 255 byte values from 1 to 255; zero is left out.
TEST(HostPanels, SettingsTextsKeepEveryByte) {
    std::string all;
    // The counter is an int because it has to reach 256 to end the loop, which an eight-bit type
    // could not do.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(toSettingsText(fromSettingsText(all)), all);
    // The literals are split before "b" because b is itself a hex digit and would otherwise be
    // read as part of the escape.
    EXPECT_EQ(fromSettingsText("_a\xD9" "b"), QString::fromUtf8("_a\xC3\xA4" "b"));  // the a umlaut
}

// Settings are seeded through SrvDefaults, read into the widgets, changed there and written back
// with Set, then checked through SrvDefaults again. The second half repeats the load with the
// launcher stopped.
TEST(HostPanels, PreferencesPanelShowsAndWritesAHostsSettings) {
    Host host;
    ASSERT_TRUE(host.start()) << host.launcher->output();
    host.becomeCurrent();
    installLauncherSettingsConnector();
    Ref<SrvDefaults> seed = SrvDefaults::newForHost("127.0.0.1");
    seed->setDefault("Date", "3");
    seed->setDefault("LogSQL", "1");
    seed->setDefault("MoneyPrefix", "$");
    ASSERT_EQ(seed->writeDefaultsWithPassword(""), 1);

    LocalServices local;
    RecordingAlerts& alerts = local.alerts;
    PreferencesWindow window(local.services, [] { return std::vector<std::string>{"here", "there"}; });
    window.newForHost("here");
    EXPECT_EQ(find<QComboBox>(window, "hostPopup")->currentText(), "here");
    EXPECT_EQ(find<QComboBox>(window, "hostPopup")->count(), 2);
    // The seed holds no Executors entry, so 5 is what the panel shows for a setting that was left
    // out.
    EXPECT_EQ(find<QLineEdit>(window, "queryExecutors")->text(), "5");
    EXPECT_TRUE(find<QCheckBox>(window, "logSQL")->isChecked());
    EXPECT_FALSE(find<QCheckBox>(window, "cleanupOnExit")->isChecked());
    auto* dates = window.findChild<QWidget*>("dateType");
    ASSERT_TRUE(dates);
    auto cells = dates->findChildren<QRadioButton*>();
    ASSERT_EQ(cells.size(), 5);
    // The stored Date is the zero-based position of the radio button: the seeded "3" checks the
    // fourth of five.
    EXPECT_TRUE(cells[3]->isChecked());

    // A preset through the panel's pop-up, shown in Unicode, written as the
    // settings file's bytes.
    auto* presets = find<QComboBox>(window, "sortLanguage");
    presets->setCurrentIndex(1);  // tag 2
    // Qt emits activated only when a user picks an entry, not on setCurrentIndex, so the test
    // emits it by hand to make the panel load the preset.
    emit presets->activated(1);
    EXPECT_TRUE(find<QLineEdit>(window, "sortOrder")->text().contains(QString::fromUtf8("\xC3\xA4")));
    find<QLineEdit>(window, "queryExecutors")->setText("7");
    screenshot(window, "manager-preferences.png");
    find<QPushButton>(window, "setPreferences")->click();
    EXPECT_TRUE(alerts.shown.empty());
    // The values are read back through a SrvDefaults obtained after the click, not from the
    // widgets, so the expectations look at what Set wrote.
    Ref<SrvDefaults> check = SrvDefaults::newForHost("127.0.0.1");
    EXPECT_EQ(std::string(check->getDefault("SortChars")), sortPreset(2)->first);
    EXPECT_EQ(std::string(check->getDefault("SortCharsCaps")), sortPreset(2)->second);
    EXPECT_EQ(std::string(check->getDefault("Executors")), "7");
    // Date was not touched in the panel, so the seeded 3 must survive the write of the other
    // settings.
    EXPECT_EQ(std::string(check->getDefault("Date")), "3");

    // The launcher gone: the panel is blanked and says so; Set refuses.
    host.stop();
    // The host has to be stopped before this call, since the panel reads the settings here.
    // MoneyPrefix and LogSQL were seeded as "$" and "1", so blank widgets mean the earlier values
    // were cleared and not left standing.
    window.newForHost("there");
    EXPECT_EQ(find<QLineEdit>(window, "moneyPrefix")->text(), "");
    EXPECT_FALSE(find<QCheckBox>(window, "logSQL")->isChecked());
    EXPECT_FALSE(window.findChild<QLabel*>("readState")->text().isEmpty());
    find<QPushButton>(window, "setPreferences")->click();
    // The alert list was still empty after the successful Set, so the refusal must add exactly
    // this one entry.
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::PreferencesNotRead});
    // The connector is set through a static function and would outlast this test's host, so it is
    // taken out for the tests that run later in the process.
    SrvDefaults::setConnector(nullptr);
}

class ReportServed : public Served {
protected:
    bool useNameServer() override { return true; }
};

TEST_F(ReportServed, ReportWindowListsTheColumnsAndPrintsThemToPdf) {
    // One connection carries several statements, so the command text is cleared before each new
    // one is made.
    auto sql = [](QuorvaleAdvancedConnection& db, const char* text) {
        db.clearCommands();
        db.makeCommand(text);
        return db.executeCommand();
    };
    auto db = make<QuorvaleAdvancedConnection>();
    ASSERT_TRUE(db->connectToDatabase(kDatabase, "*", "", "", nullptr));
    ASSERT_TRUE(sql(*db, "create table customers (name char(40), balance money)"));
    ASSERT_TRUE(sql(*db, "create table orders (placed date, amount float)"));
    ManagerServices services;
    DatabaseDescriptor entry(services, kDatabase, "*");
    // The first callback hands the report the same connection that created the tables, and the
    // second supplies the window as its view, which is why the cast of view() below can succeed.
    std::unique_ptr<PrintSchema> report = PrintSchema::newForDatabaseItem(
        entry, [&](DatabaseDescriptor&) { return db; },
        [](PrintSchema& r) { return std::make_unique<SchemaReportWindow>(r); });
    ASSERT_TRUE(report);
    auto* window = dynamic_cast<SchemaReportWindow*>(report->view());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), std::string(kDatabase) + " - Schema Report");
    QTableView* table = window->schemaBrowser();
    ASSERT_EQ(table->model()->rowCount(), 16);  // 2 + 6 hidden columns each
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "customers");
    // A table's name stands only on the first of its rows: customers takes rows 0 to 7 with the
    // name on row 0, and orders begins at row 8.
    EXPECT_EQ(table->model()->index(1, 0).data().toString(), "");
    EXPECT_EQ(table->model()->index(8, 0).data().toString(), "orders");
    screenshot(*window, "manager-schema-report.png");

    TempDir dir;
    const std::string pdf = dir.file("schema.pdf");
    ASSERT_TRUE(window->printToPdf(QString::fromStdString(pdf)));
    // The single quotes keep the path one shell word, and the final "-" sends pdftotext's result
    // to standard output, where commandOutput reads it.
    const std::string text = commandOutput("pdftotext -layout '" + pdf + "' -");
    for (const char* word : {"Schema Report", "Table", "Column", "Type", "Length", "customers", "orders", "name",
                             "balance", "money", "placed", "amount", "float", "_rowid"})
        EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
    // The hidden column _rowid is printed, but the system tables must stay out of the report.
    EXPECT_EQ(text.find("_SYS"), std::string::npos) << text;
}

} // namespace qv
