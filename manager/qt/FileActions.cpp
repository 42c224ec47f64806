// The application's start-up checks, host preferences, schema report and
// file operations (backup, restore, scripts) on the current entry.
#include "manager/qt/QuorvaleApp.h"

#include "core/Environment.h"
#include "core/Process.h"
#include "net/LauncherSettings.h"
#include "net/NetConnection.h"

#include <QApplication>
#include <QFileDialog>
#include <QMenuBar>

#include <algorithm>
#include <cstdlib>

namespace qv {

// Top-level menus are found by their title, so hooks naming the same menu share it, in the order
// they were added. The title must match exactly; a different spelling makes a second menu.
void QuorvaleDatabaseWindow::addMenuHook(const QString& menuTitle, const QString& title, int tag,
                                         std::function<void()> action) {
    QMenu* menu = nullptr;
    // The loop runs on after a match, so the last menu with that title gets the item.
    for (QAction* a : menuBar()->actions())
        if (a->menu() && a->text() == menuTitle) menu = a->menu();
    if (!menu) menu = menuBar()->addMenu(menuTitle);
    addMenuAction(menu, title, tag, std::move(action));
    // A new item starts disabled when the validator refuses its tag at this moment, so the tag
    // must be one that validateMenuItem knows.
    if (!menuItems_.validateMenuItem(tag)) disableMenu(tag);
}

void QuorvaleApp::addFileMenus() {
    window_->addMenuHook("Database", "Preferences...", kTagPreferences, [this] { preferencesAction(); });
    window_->addMenuHook("Database", "Print Schema...", kTagPrintSchema, [this] { printSchemaAction(); });
    window_->addMenuHook("Tools", "Backup...", kTagBackup, [this] { backupAction(); });
    window_->addMenuHook("Tools", "Restore...", kTagRestore, [this] { restoreAction(); });
    window_->addMenuHook("Tools", "Run Script...", kTagRunScript, [this] { runScriptAction(); });
}

// Runs the start-up sequence. The connector and both windows come first because the ports handed
// to StartupChecks use them: two callbacks reach startWindow_ through this, and the wizard port is
// a plain pointer owned by installWindow_. start() comes last, once startup_ holds the checks.
void QuorvaleApp::startUp() {
    installLauncherSettingsConnector();
    startWindow_ = std::make_unique<StartWindow>();
    installWindow_ = std::make_unique<InstallWizardWindow>();
    StartupPorts ports;
    ports.launcherAnswers = [] {
        // The local launcher listens on every address of this host.
        auto c = make<NetConnection>();
        // This is only a probe. The connection is dropped whether or not it succeeded, and the
        // result is just whether something accepted it.
        const bool answers = c->connectToPort(env::starterPort(), "127.0.0.1");
        c->invalidate();
        return answers;
    };
    ports.launch = [](const std::string& path) { return XQ_launch(path.c_str()) > 0; };
    // std::exit does not return and does not unwind the stack, so destructors of local objects on
    // the way here do not run.
    ports.exitProgram = [](int status) { std::exit(status); };
    ports.sleep = [](int seconds) { QV_sleep(seconds); };
    ports.processHostName = [] { return QV_hostName(); };
    ports.showStartWindow = [this](const std::string& text) { startWindow_->showVersion(text); };
    ports.orderOutStartWindow = [this] { startWindow_->hide(); };
    ports.wizard = installWindow_.get();
    ports.finished = [this] { finishedLaunching(); };
    startup_ = std::make_unique<StartupChecks>(services_, scheduler_, InstallationSettings::fromEnvironment(),
                                               std::move(ports));
    startup_->start();
}

// Made on first use and kept, so the saved frame is restored once. The host list is passed as a
// function, which lets the window ask for the current hosts each time.
PreferencesWindow& QuorvaleApp::preferencesWindow() {
    if (!preferences_) {
        preferences_ = std::make_unique<PreferencesWindow>(services_, [this] { return controller_->hostArray(); });
        restoreFrame(preferences_.get(), "prefWindow_1.0");
    }
    return *preferences_;
}

void QuorvaleApp::preferencesAction() {
    DatabaseDescriptor* entry = controller_->currentItem();
    // With no current entry the preferences open for this machine.
    const std::string host = entry ? entry->getHostName() : QV_hostName();
    preferencesWindow().newForHost(host);
}

// Opens a report for the entry and keeps it in reports_. When newForDatabaseItem makes none, the
// result is whatever openReport finds for the same database and host, so callers must allow for a
// report that was not made by this call.
PrintSchema* QuorvaleApp::openSchemaReport(DatabaseDescriptor& entry) {
    std::unique_ptr<PrintSchema> report = PrintSchema::newForDatabaseItem(
        entry, [this](DatabaseDescriptor& e) { return databaseFrom(e); },
        [this](PrintSchema& r) {
            auto window = std::make_unique<SchemaReportWindow>(r);
            // The callback finds the report by its address in reports_; erasing that element
            // destroys the report.
            window->freed = [this, report = &r] {
                reports_.erase(std::remove_if(reports_.begin(), reports_.end(),
                                              [report](const auto& open) { return open.get() == report; }),
                               reports_.end());
            };
            return window;
        });
    if (!report) return PrintSchema::openReport(entry.getDatabaseName(), entry.getHostName());
    reports_.push_back(std::move(report));
    // The pointer is to the report itself, not to the vector's element, so it stays valid when
    // reports_ grows and ends when the report is erased.
    return reports_.back().get();
}

void QuorvaleApp::printSchemaAction() {
    DatabaseDescriptor* entry = controller_->currentItem();
    if (entry && entry->isDatabaseRunning() == kStateRunning) openSchemaReport(*entry);
}

ScriptIO QuorvaleApp::fileOperationIO(FILE* out) {
    ScriptIO io;
    io.out = out;
    io.alerts = &alerts_;
    return io;
}

// Gives the operation a memory stream to write to, then copies the text to the console line by
// line. Nothing appears there until the operation has ended, and the console is shown only if
// something was written.
bool QuorvaleApp::withConsoleOutput(const std::function<bool(const ScriptIO&)>& operation) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    // Without a memory stream the operation still runs, but writes to standard output and leaves
    // the console alone.
    if (!out) return operation(fileOperationIO(stdout));
    const bool done = operation(fileOperationIO(out));
    // Closing flushes the stream and settles text and size, so it must come before they are read.
    // The buffer then belongs to this function, which frees it.
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb" gives
    // "a", "" and "b", while "a\n" gives only "a".
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        console_->appendLine(lines.substr(at, end - at));
        at = end + 1;
    }
    if (!lines.empty()) console_->show();
    return done;
}

// The frame shared by backup, restore and scripts. It does nothing when no running entry is
// selected, and beeps when there is no connection, no file is chosen or the operation reports
// failure.
void QuorvaleApp::fileAction(const char* title, bool save,
                             const std::function<bool(const std::string&, QuorvaleAdvancedConnection&,
                                                      const ScriptIO&)>& operation) {
    // Only the current entry, and only while its server runs.
    DatabaseDescriptor* entry = controller_->currentItem();
    if (!entry || entry->isDatabaseRunning() != kStateRunning) return;
    // The connection comes before the file dialog, so a failed login never asks for a file. The
    // local Ref holds the connection until the operation has returned.
    Ref<QuorvaleAdvancedConnection> connection = databaseFrom(*entry);
    if (!connection) return QApplication::beep();
    const QString file = save ? QFileDialog::getSaveFileName(window_.get(), title)
                              : QFileDialog::getOpenFileName(window_.get(), title);
    if (file.isEmpty()) return QApplication::beep();
    if (!withConsoleOutput([&](const ScriptIO& io) { return operation(file.toStdString(), *connection, io); }))
        QApplication::beep();
}

void QuorvaleApp::backupAction() {
    fileAction("Backup", true, [](const std::string& f, QuorvaleAdvancedConnection& c, const ScriptIO& io) {
        return backupDatabase(f, true, true, c, io);
    });
}

void QuorvaleApp::restoreAction() {
    fileAction("Restore", false, [](const std::string& f, QuorvaleAdvancedConnection& c, const ScriptIO& io) {
        return restoreDatabase(f, c, io);
    });
}

void QuorvaleApp::runScriptAction() {
    fileAction("Run Script", false, [](const std::string& f, QuorvaleAdvancedConnection& c, const ScriptIO& io) {
        return loadScriptFile(f, &c, io);
    });
}

} // namespace qv
