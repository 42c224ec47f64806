// The start-up checks of the administration application and the first-run
// installation: the installed version must match the application's, the
// local launcher must answer on its port (or is started and looked at again
// 18 seconds later), and until the installation is marked as done a user who
// may write the installation directory runs the installation wizard, which
// writes the first host settings through the launcher, offers to add the
// launcher to the host's start-up file, and copies "Version" to "Installed".
//
// The installation directory and the start-up file are settings
// (InstallationSettings), so tests run the whole sequence in a temporary
// directory. What the checks reach outside (the launcher's port, starting a
// program, ending the program, the start window, the wizard's window) are
// the ports of StartupPorts; the program gives the real ones.
//
// Everything runs on the main thread.
#pragma once

#include "core/SrvDefaults.h"
#include "manager/DatabaseDescriptor.h"
#include "manager/ManagerPorts.h"

#include <functional>
#include <optional>
#include <string>

namespace qv {

inline constexpr const char* kManagerVersion = "1.0";
inline constexpr const char* kManagerRevision = ".0";
inline constexpr const char* kManagerDate = "21.12.2026";

struct InstallationSettings {
    std::string installationDirectory;  // "Version", "Installed", "QvDefaults", bin/
    std::string startupFile;            // the host's boot script
    // $QV_ROOT (else /usr/quorvale) and $QV_STARTUP_FILE (else
    // /etc/rc.local).
    static InstallationSettings fromEnvironment();
    std::string file(const char* name) const { return installationDirectory + "/" + name; }
    std::string launcherPath() const { return installationDirectory + "/bin/qvstarter"; }
};

// The start-up file with the launcher's entry: every line of text as it
// stands, the entry ("#Start Quorvale server execution process", the
// launcher's path and " &", an empty line) placed before a final "exit 0"
// line when the file ends with one, else at the end.
std::string startupFileWithLauncher(const std::string& text, const std::string& launcherPath);

class CompleteInstall;

// The installation wizard's window: runs its pages modally until the user
// completes (the window then calls completeInstallation) or closes it.
class InstallWizardView {
public:
    virtual ~InstallWizardView() = default;
    virtual void runView(CompleteInstall& wizard) = 0;
    // Ends the modal run (saveAndClose).
    virtual void endModal() = 0;
};

struct StartupPorts {
    // Whether the local launcher accepts a connection on its port.
    std::function<bool()> launcherAnswers;
    // Starts a program without waiting; false when it could not be started.
    std::function<bool(const std::string& path)> launch;
    // Ends the program with the status. In tests it returns, and the check
    // that called it stops there.
    std::function<void(int status)> exitProgram;
    std::function<void(int seconds)> sleep;
    // The host name the platform gives for this process.
    std::function<std::string()> processHostName;
    // The start window: shown with the version text, and hidden.
    std::function<void(const std::string& versionText)> showStartWindow;
    std::function<void()> orderOutStartWindow;
    InstallWizardView* wizard = nullptr;
    // The rest of the start (console, list, timers, main window).
    std::function<void()> finished;
};

class StartupChecks {
public:
    StartupChecks(ManagerServices& services, Scheduler& scheduler, InstallationSettings settings,
                  StartupPorts ports);

    // setupVersion, then checkForQvstarter and, at once or 18 seconds
    // later, finishedLaunching.
    void start();
    // "Version 1.0.0 21.12.2026" shown in the start window.
    void setupVersion();
    static std::string versionText();
    bool checkForQvstarter();
    void checkQvstarterAndFinishedLaunching();
    void finishedLaunching();
    void orderOutStartWindow();
    bool versionFileExists();
    bool installFileExists();
    bool userHasRootPermissions();
    bool checkForDefaults();
    // Adds the launcher to the start-up file after asking; true when it did.
    bool checkForStartup();

    const InstallationSettings& settings() const { return settings_; }
    ManagerServices& services() { return services_; }
    StartupPorts& ports() { return ports_; }
    // Whether a check ended the program (tests).
    bool exited() const { return exited_; }

private:
    void exitProgram();

    ManagerServices& services_;
    Scheduler& scheduler_;
    InstallationSettings settings_;
    StartupPorts ports_;
    bool exited_ = false;
    friend class CompleteInstall;
};

// The first-run installation wizard's rules; its pages are the view's.
class CompleteInstall {
public:
    explicit CompleteInstall(StartupChecks& checks) : checks_(checks) {}
    // Makes the wizard and runs it to its end.
    static void newInstall(StartupChecks& checks);
    void runView();
    void sortLanguage(int tag);
    // The wizard's final button.
    void completeInstallation();
    void saveAndClose();

    std::string sortOrder;
    std::string sortOrderCaps;
    // Whether the installation was completed and marked.
    bool completed() const { return completed_; }

private:
    StartupChecks& checks_;
    Ref<SrvDefaults> dobj_;
    bool completed_ = false;
};

} // namespace qv
