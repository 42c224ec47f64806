// The start-up checks and the installation wizard (StartupChecks.h).
#include "manager/StartupChecks.h"

#include "core/Environment.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ReplaceFile.h"
#include "core/SrvDefaults.h"
#include "manager/Preferences.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace qv {

namespace {

constexpr const char* kStartupEntryComment = "#Start Quorvale server execution process\n";
// Time the launcher gets to come up between being started by start() and being asked again.
constexpr double kLauncherRecheckSeconds = 18.0;
constexpr double kStartWindowSeconds = 4.0;
// Ten attempts with a pause before each but the first, so nine pauses at most.
constexpr int kWriteAttempts = 10;
constexpr int kWriteAttemptPause = 5;

// The first line of a file without its newline (a carriage return stays);
// nothing when the file cannot be opened for reading.
std::optional<std::string> firstLine(const std::string& path) {
    FILE* in = QV_fopen(path.c_str(), "r");
    if (!in) return std::nullopt;
    std::string line;
    // ch is an int so that EOF stays distinct from every byte value, 0xFF included. An empty file
    // gives an empty string, not nullopt.
    for (int ch; (ch = std::fgetc(in)) != EOF && ch != '\n';) line.push_back(static_cast<char>(ch));
    QV_fclose(in);
    return line;
}

std::optional<std::string> wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error counts as failure. An empty file sets the fail state on text, not on in,
    // and so comes back as an empty string.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string trimmed(const std::string& line) {
    const size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string::npos) return {};
    return line.substr(from, line.find_last_not_of(" \t\r") - from + 1);
}

} // namespace

InstallationSettings InstallationSettings::fromEnvironment() {
    return {env::text(env::kRootVar, env::kDefaultRoot), env::text("QV_STARTUP_FILE", "/etc/rc.local")};
}

// Returns the startup script with the launcher entry added; nothing is written here. "a\nexit 0\n"
// becomes "a\n", the entry, then "exit 0\n". A script that ends in any other line gets the entry
// at its end, and an empty one becomes just the entry.
std::string startupFileWithLauncher(const std::string& text, const std::string& launcherPath) {
    // The "&" starts the launcher in the background, so the startup script goes on without waiting
    // for it.
    const std::string entry = std::string(kStartupEntryComment) + launcherPath + " &\n\n";
    std::string body = text;
    // With a newline guaranteed at the end, the find below always succeeds, and an appended entry
    // cannot run into the last line.
    if (!body.empty() && body.back() != '\n') body.push_back('\n');
    std::vector<std::string> lines;  // each with its newline
    for (size_t at = 0; at < body.size();) {
        const size_t end = body.find('\n', at) + 1;
        lines.push_back(body.substr(at, end - at));
        at = end;
    }
    // The last line that is not blank: "exit 0" ends the script, so the
    // entry goes before it or it would never run.
    for (size_t i = lines.size(); i-- > 0;) {
        const std::string line = trimmed(lines[i].substr(0, lines[i].size() - 1));
        if (line.empty()) continue;
        // Any other last line ends the search: an "exit 0" further up, perhaps inside a condition,
        // is not the script's end.
        if (line != "exit 0") break;
        std::string out;
        for (size_t k = 0; k < lines.size(); ++k) out += (k == i ? entry : "") + lines[k];
        return out;
    }
    return body + entry;
}

StartupChecks::StartupChecks(ManagerServices& services, Scheduler& scheduler, InstallationSettings settings,
                             StartupPorts ports)
    : services_(services), scheduler_(scheduler), settings_(std::move(settings)), ports_(std::move(ports)) {}

void StartupChecks::exitProgram() {
    // The port may be unset or may return, so the flag is what stops the remaining steps. Callers
    // return after this call or test exited_.
    exited_ = true;
    if (ports_.exitProgram) ports_.exitProgram(0);
}

std::string StartupChecks::versionText() {
    return std::string("Version ") + kManagerVersion + kManagerRevision + " " + kManagerDate;
}

void StartupChecks::setupVersion() {
    if (ports_.showStartWindow) ports_.showStartWindow(versionText());
}

// Shows the start window and goes straight on when checkForQvstarter returns true. Otherwise the
// launcher has just been started, and the rest waits for the scheduled second look.
void StartupChecks::start() {
    setupVersion();
    if (checkForQvstarter()) {
        if (!exited_) finishedLaunching();
        return;
    }
    if (exited_) return;
    scheduler_.schedule("checkQvstarterAndFinishedLaunching", kLauncherRecheckSeconds,
                        [this] { checkQvstarterAndFinishedLaunching(); });
}

// False has two meanings: the file cannot be read, which passes silently, or it names another
// version, which shows an alert and ends the program. Callers tell them apart by exited_.
bool StartupChecks::versionFileExists() {
    std::optional<std::string> line = firstLine(settings_.file("Version"));
    if (!line) return false;
    if (*line != kManagerVersion) {
        char message[512];
        std::snprintf(message, sizeof message,
                      "You do not have the correct version of Quorvale installed on this computer.  Please install "
                      "the Quorvale %s Server package before running this application.",
                      kManagerVersion);
        services_.alerts->show(AlertId::WrongVersion, message);
        exitProgram();
        return false;
    }
    return true;
}

// The marker must hold this very version, so one left by a different version counts as not
// installed and brings the wizard up again.
bool StartupChecks::installFileExists() {
    std::optional<std::string> line = firstLine(settings_.file("Installed"));
    return line && *line == kManagerVersion;
}

// Tests by creating a file in the installation directory, not by looking at the user id. A file
// already called "Permissions" there is emptied and removed.
bool StartupChecks::userHasRootPermissions() {
    const std::string probe = settings_.file("Permissions");
    FILE* out = QV_fopen(probe.c_str(), "w+");
    if (!out) return false;
    QV_fclose(out);
    QV_removeFile(probe.c_str());
    return true;
}

bool StartupChecks::checkForDefaults() {
    FILE* in = QV_fopen(settings_.file("QvDefaults").c_str(), "r");
    if (!in) return false;
    QV_fclose(in);
    return true;
}

// True means there is nothing to wait for: the launcher answers, or the version check failed and
// starting it would be pointless. False means it did not answer and a start has been requested, so
// every failed check also tries a launch.
bool StartupChecks::checkForQvstarter() {
    if (!versionFileExists()) return true;
    if (ports_.launcherAnswers && ports_.launcherAnswers()) return true;
    if (ports_.launch) ports_.launch(settings_.launcherPath());
    return false;
}

void StartupChecks::checkQvstarterAndFinishedLaunching() {
    // The order of the conditions matters, as checkForQvstarter may start the launcher. Without a
    // defaults file, as before the first installation, a silent launcher is no error and the
    // wizard gets its turn; with one, silence after the wait ends the program.
    if (versionFileExists() && checkForDefaults() && !checkForQvstarter()) {
        services_.alerts->show(AlertId::ConfigurationRequired);
        exitProgram();
        return;
    }
    // The version check in the condition above may itself have ended the program.
    if (exited_) return;
    finishedLaunching();
}

// Runs the wizard if this version is not yet marked as installed, then reports that start-up is
// finished. A missing version file skips the wizard.
void StartupChecks::finishedLaunching() {
    if (versionFileExists() && !installFileExists()) {
        if (!userHasRootPermissions()) {
            services_.alerts->show(AlertId::LogInAsRoot);
            exitProgram();
            return;
        }
        CompleteInstall::newInstall(*this);
        if (exited_) return;
    }
    // Still needed when the block above was skipped: a wrong version makes versionFileExists
    // return false and sets exited_.
    if (exited_) return;
    if (ports_.finished) ports_.finished();
    scheduler_.schedule("orderOutStartWindow", kStartWindowSeconds, [this] { orderOutStartWindow(); });
}

void StartupChecks::orderOutStartWindow() {
    if (ports_.orderOutStartWindow) ports_.orderOutStartWindow();
}

// Offers to add the launcher to the startup script. True only when the script was replaced; false
// when it cannot be read, already has the entry, the user declines, or the copy or replacement
// fails.
bool StartupChecks::checkForStartup() {
    const std::string& path = settings_.startupFile;
    std::optional<std::string> text = wholeFile(path);
    if (!text) return false;
    const std::string launcher = settings_.launcherPath();
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // The path must stand at the very start of the line, so an entry commented out with "#"
        // does not count as present.
        if (line.compare(0, launcher.size(), launcher) == 0) return false;
    }
    const std::string question = launcher +
                                 " must be added to your rc.local file in order for Quorvale to work correctly. May "
                                 "we modify this file? ";
    if (services_.alerts->show(AlertId::AddToStartupFile, question) != 0) return false;
    // A safety copy beside it, then the new file in one rename: a crash
    // leaves the old script or the new one, never a torn one.
    if (!QV_copyFile(path.c_str(), (path + ".preQuorvale").c_str())) return false;
    return QV_replaceFile(path.c_str(), startupFileWithLauncher(*text, launcher));
}

// ------------------------------------------------------------ wizard

void CompleteInstall::newInstall(StartupChecks& checks) {
    // The wizard lives on the stack, so the port's runView must not return while its windows still
    // use the object.
    CompleteInstall wizard(checks);
    wizard.runView();
}

void CompleteInstall::runView() {
    if (checks_.ports_.wizard) checks_.ports_.wizard->runView(*this);
}

void CompleteInstall::sortLanguage(int tag) {
    // An unknown tag leaves the current sort order as it is.
    if (auto preset = sortPreset(tag)) {
        sortOrder = preset->first;
        sortOrderCaps = preset->second;
    }
}

// Starts the launcher first, since writing the defaults depends on it, then fills in the settings
// that saveAndClose writes.
void CompleteInstall::completeInstallation() {
    StartupPorts& ports = checks_.ports_;
    if (ports.launch) ports.launch(checks_.settings_.launcherPath());
    dobj_ = SrvDefaults::newForHost("");
    dobj_->setDefault("SortChars", sortOrder.c_str());
    dobj_->setDefault("SortCharsCaps", sortOrderCaps.c_str());
    dobj_->setDefault("CleanupOnExit", "1");
    dobj_->setDefault("DisableNet", "0");
    saveAndClose();
}

// Writes the defaults and marks the installation complete. dobj_ must already be set, which
// completeInstallation does. Without a verified password, or when every attempt fails, the program
// ends and no marker is written.
void CompleteInstall::saveAndClose() {
    StartupPorts& ports = checks_.ports_;
    char host[100];
    QV_hostName(host, sizeof host);
    if (ports.wizard) ports.wizard->endModal();
    std::optional<std::string> password = DatabaseDescriptor::verifiedPasswordForHost(checks_.services_, host);
    if (!password) {
        checks_.exitProgram();
        return;
    }
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (attempt > 0 && ports.sleep) ports.sleep(kWriteAttemptPause);
        // Anything but 1 is a failed write; the pauses give a launcher started moments ago time to
        // answer.
        if (dobj_->writeDefaultsWithPassword(password->c_str()) != 1) continue;
        dobj_.reset();
        // The result is ignored on purpose of the flow: declining the startup entry does not undo
        // the installation.
        checks_.checkForStartup();
        checks_.services_.alerts->show(AlertId::InstallComplete);
        const InstallationSettings& s = checks_.settings_;
        // This copy is what installFileExists looks for. It comes after the defaults are written,
        // so a failed attempt brings the wizard back at the next start.
        QV_copyFile(s.file("Version").c_str(), s.file("Installed").c_str());
        completed_ = true;
        return;
    }
    char message[1024];
    const std::string processHost = ports.processHostName ? ports.processHostName() : std::string(host);
    std::snprintf(message, sizeof message,
                  "Quorvale Manager could not connect to the qvstarter process.  The most likely reason is that you "
                  "need to add an entry for your local host \"%s\" to your network using the host manager.  Please "
                  "check this and try again.",
                  processHost.c_str());
    checks_.services_.alerts->show(AlertId::InstallNoLauncher, message);
    checks_.exitProgram();
}

} // namespace qv
