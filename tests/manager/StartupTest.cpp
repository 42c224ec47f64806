// The start-up checks in temporary installations: the version check, the
// launcher probe and its second look, the exits and their alerts, the
// installation wizard writing the first settings through a real launcher and
// marking the installation, and the start-up file's rewrite.
#include "core/Dictionary.h"
#include "launcher/LauncherFixture.h"
#include "manager/Preferences.h"
#include "manager/RealPorts.h"
#include "manager/StartupChecks.h"
#include "net/LauncherSettings.h"
#include "RecordingPorts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace qv;
using namespace qvtest;

namespace {

// Compares whole results, so blanks and empty lines count. An "exit 0" with spaces around it and
// empty lines after it is still the final command and keeps its bytes, while "exit 1" is not
// treated as one and the entry goes after it. An "exit 0" without its newline gains one.
TEST(StartupFile, LauncherEntryGoesBeforeAFinalExitByteForByte) {
    // The entry is a comment line, the command sent to the background with "&", and an empty line.
    const std::string entry = "#Start Quorvale server execution process\n/opt/qv/bin/qvstarter &\n\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", entry},
        {"#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n" + entry},
        {"#!/bin/sh\necho hi", "#!/bin/sh\necho hi\n" + entry},  // a last line without its newline
        {"#!/bin/sh -e\nmount -a\nexit 0\n", "#!/bin/sh -e\nmount -a\n" + entry + "exit 0\n"},
        {"#!/bin/sh\n  exit 0  \n\n\n", "#!/bin/sh\n" + entry + "  exit 0  \n\n\n"},
        {"exit 0", entry + "exit 0\n"},
        // Only the last command counts.
        {"exit 0\necho later\n", "exit 0\necho later\n" + entry},
        {"#!/bin/sh\nexit 1\n", "#!/bin/sh\nexit 1\n" + entry},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(startupFileWithLauncher(text, "/opt/qv/bin/qvstarter"), expected) << text;
    // Lines of any length stay whole.
    const std::string longLine = "echo " + std::string(5000, 'x') + "\nexit 0\n";
    // The line is 5005 characters long; reading in pieces of a fixed size could split it or miss
    // the "exit 0" behind it.
    EXPECT_EQ(startupFileWithLauncher(longLine, "/q/bin/qvstarter"),
              "echo " + std::string(5000, 'x') + "\n#Start Quorvale server execution process\n/q/bin/qvstarter &\n\n"
              "exit 0\n");
}

class Timers : public Scheduler {
public:
    // Nothing runs by itself. A test looks up the name, checks the seconds and calls the action,
    // which stays in the map afterwards.
    void schedule(const std::string& name, double seconds, std::function<void()> action) override {
        pending[name] = {seconds, std::move(action)};
    }
    std::map<std::string, std::pair<double, std::function<void()>>> pending;
};

// The wizard's window: the user picks a preset and completes.
class Wizard : public InstallWizardView {
public:
    // Runs to its end before returning, as a modal window would. The preset is chosen before
    // completing, since completing writes the settings. With complete = false the window closes
    // with nothing done, which leaves the installation unmarked.
    void runView(CompleteInstall& wizard) override {
        ++runs;
        if (complete) {
            wizard.sortLanguage(4);
            wizard.completeInstallation();
        }
    }
    void endModal() override { ++ended; }
    bool complete = true;
    int runs = 0;
    int ended = 0;
};

// A start-up in a temporary installation; the ports record what they did.
struct Rig : LocalServices {
    // Both paths lie in the temporary directory, so the machine's own rc.local is never touched.
    // The ports' callbacks capture this, so a Rig must stay where it was built.
    explicit Rig(const std::string& directory) {
        settings.installationDirectory = directory;
        settings.startupFile = directory + "/rc.local";
        // Reads launcherUp at each probe, so a test can set it after construction.
        ports.launcherAnswers = [this] {
            ++probes;
            return launcherUp;
        };
        // Reports success but leaves launcherUp alone: a launcher started this way stays silent
        // until the test says otherwise.
        ports.launch = [this](const std::string& path) {
            launched.push_back(path);
            return true;
        };
        // Only records the status and returns, unlike a real exit. The code under test goes on
        // running, so the tests also check that finished stayed 0.
        ports.exitProgram = [this](int status) { exits.push_back(status); };
        ports.sleep = [](int) {};
        ports.processHostName = [] { return std::string("here"); };
        ports.showStartWindow = [this](const std::string& text) { startText = text; };
        ports.orderOutStartWindow = [this] { startWindowHidden = true; };
        ports.wizard = &wizard;
        ports.finished = [this] { ++finished; };
    }
    StartupChecks checks() { return StartupChecks(services, timers, settings, ports); }

    Timers timers;
    Wizard wizard;
    InstallationSettings settings;
    StartupPorts ports;
    bool launcherUp = false;
    int probes = 0;
    std::vector<std::string> launched;
    std::vector<int> exits;
    std::string startText;
    bool startWindowHidden = false;
    int finished = 0;
};

TEST(Startup, SequenceExitsAndTexts) {
    // One installation and what start() must do with it. The first fields are the files and the
    // launcher's state, the ones from alerts on are the expected outcome.
    struct Case {
        const char* name;
        const char* version;    // nullptr: no "Version" file
        const char* installed;  // nullptr: no "Installed" file
        bool launcherUp;
        bool defaults;          // a "QvDefaults" file
        bool permissionsBlocked;
        // What happened.
        std::vector<AlertId> alerts;
        bool exited;
        int wizardRuns;
        int finished;
        bool recheckScheduled;
    };
    const Case cases[] = {
        {"no version file: straight to the main window", nullptr, nullptr, false, false, false, {}, false, 0, 1,
         false},
        {"version with a carriage return is wrong", "1.0\r\n", "1.0\n", true, false, false, {AlertId::WrongVersion},
         true, 0, 0, false},
        {"other version", "2.0\n", "1.0\n", true, false, false, {AlertId::WrongVersion}, true, 0, 0, false},
        {"installed, launcher answers", "1.0\n", "1.0\n", true, true, false, {}, false, 0, 1, false},
        {"installed holding 5.1 runs the wizard again (not completed here)", "1.0\n", "5.1\n", true, true, false,
         {}, false, 1, 1, false},
        {"not installed and the directory not writable", "1.0\n", nullptr, true, true, true, {AlertId::LogInAsRoot},
         true, 0, 0, false},
        {"launcher silent: started, looked at 18 s later", "1.0\n", "1.0\n", false, true, false, {}, false, 0, 0,
         true},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so no file left by one start can steer the next.
        TempDir dir;
        if (c.version) writeFile(dir.file("Version"), c.version);
        if (c.installed) writeFile(dir.file("Installed"), c.installed);
        // An empty dictionary is enough here: the cases need a settings file that exists and can
        // be decoded, not its values.
        if (c.defaults) writeFile(dir.file("QvDefaults"), encode(Dictionary{}));
        // A directory in the probe's place: the probe cannot be made even
        // by root.
        if (c.permissionsBlocked) ::mkdir(dir.file("Permissions").c_str(), 0700);
        Rig rig(dir.path());
        rig.launcherUp = c.launcherUp;
        // The wizard opens but completes nothing, so wizardRuns shows the decision to run it apart
        // from what completing would write.
        rig.wizard.complete = false;
        StartupChecks checks = rig.checks();
        checks.start();
        // The start window's text is expected in every case, also in those that end the program.
        EXPECT_EQ(rig.startText, "Version 1.0.0 21.12.2026") << c.name;
        EXPECT_EQ(rig.alerts.shown, c.alerts) << c.name;
        EXPECT_EQ(rig.exits, c.exited ? std::vector<int>{0} : std::vector<int>{}) << c.name;
        EXPECT_EQ(rig.wizard.runs, c.wizardRuns) << c.name;
        EXPECT_EQ(rig.finished, c.finished) << c.name;
        EXPECT_EQ(rig.timers.pending.count("checkQvstarterAndFinishedLaunching"), c.recheckScheduled ? 1u : 0u)
            << c.name;
        // The timer that hides the start window goes with reaching the main window, so it must be
        // missing after an exit and while the second look is still due.
        EXPECT_EQ(rig.timers.pending.count("orderOutStartWindow"), c.finished ? 1u : 0u) << c.name;
        // Without a version file the launcher is not even probed.
        if (!c.version) {
            EXPECT_EQ(rig.probes, 0) << c.name;
        }
        // The directory put in the way must survive. In the other cases a probe file, if one was
        // made, must be gone again.
        if (c.permissionsBlocked) {
            EXPECT_TRUE(std::filesystem::is_directory(dir.file("Permissions")));
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir.file("Permissions"))) << c.name;
        }
    }
    {
        // The table above compares alert ids only; the message is checked here, by calling the
        // version check alone.
        TempDir dir;
        writeFile(dir.file("Version"), "2.0\n");
        Rig rig(dir.path());
        rig.checks().versionFileExists();
        ASSERT_EQ(rig.alerts.messages.size(), 1u);
        EXPECT_EQ(rig.alerts.messages[0],
                  "You do not have the correct version of Quorvale installed on this computer.  Please install the "
                  "Quorvale 1.0 Server package before running this application.");
    }
}

// launcherUp stays false throughout. The first silence starts the launcher and schedules a second
// look; the second one starts it again, shows the alert and exits.
TEST(Startup, SilentLauncherIsStartedAndASecondSilenceEndsTheProgram) {
    TempDir dir;
    writeFile(dir.file("Version"), "1.0\n");
    writeFile(dir.file("Installed"), "1.0\n");
    writeFile(dir.file("QvDefaults"), encode(Dictionary{}));
    Rig rig(dir.path());
    StartupChecks checks = rig.checks();
    checks.start();
    EXPECT_EQ(rig.launched, std::vector<std::string>{dir.file("bin/qvstarter")});
    ASSERT_EQ(rig.timers.pending.count("checkQvstarterAndFinishedLaunching"), 1u);
    EXPECT_EQ(rig.timers.pending["checkQvstarterAndFinishedLaunching"].first, 18.0);
    // Runs the second look at once in place of waiting 18 seconds.
    rig.timers.pending["checkQvstarterAndFinishedLaunching"].second();
    EXPECT_EQ(rig.launched.size(), 2u);  // started once more
    EXPECT_EQ(rig.alerts.shown, std::vector<AlertId>{AlertId::ConfigurationRequired});
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    EXPECT_EQ(rig.finished, 0);

    // Without the settings file the second look goes on to the main window.
    Rig second(dir.path());
    // Only QvDefaults is removed; Version and Installed stay. The second look is then called
    // directly, without start(), and the launcher is still silent.
    std::filesystem::remove(dir.file("QvDefaults"));
    StartupChecks again = second.checks();
    again.checkQvstarterAndFinishedLaunching();
    EXPECT_TRUE(second.alerts.shown.empty());
    EXPECT_EQ(second.finished, 1);
    ASSERT_EQ(second.timers.pending.count("orderOutStartWindow"), 1u);
    // The start window stays for 4 seconds after the main window is due; the action is called by
    // hand to see it hidden.
    EXPECT_EQ(second.timers.pending["orderOutStartWindow"].first, 4.0);
    second.timers.pending["orderOutStartWindow"].second();
    EXPECT_TRUE(second.startWindowHidden);
}

// One StartupChecks goes through four calls: no file, refused, accepted, already done. Only the
// accepted one returns true, so the result tells whether the file was changed.
TEST(Startup, StartupFileIsAskedForOnceAndRewrittenWithASafetyCopy) {
    TempDir dir;
    Rig rig(dir.path());
    StartupChecks checks = rig.checks();
    EXPECT_FALSE(checks.checkForStartup());  // no file: nothing asked
    EXPECT_TRUE(rig.alerts.shown.empty());

    const std::string original = "#!/bin/sh -e\nexit 0\n";
    writeFile(rig.settings.startupFile, original);
    rig.alerts.answers[AlertId::AddToStartupFile] = 1;  // "Skip"
    EXPECT_FALSE(checks.checkForStartup());
    EXPECT_EQ(readFile(rig.settings.startupFile), original);
    ASSERT_EQ(rig.alerts.messages.size(), 1u);
    EXPECT_EQ(rig.alerts.messages[0], dir.file("bin/qvstarter") +
                                          " must be added to your rc.local file in order for Quorvale to work "
                                          "correctly. May we modify this file? ");

    rig.alerts.answers[AlertId::AddToStartupFile] = 0;  // "Modify"
    EXPECT_TRUE(checks.checkForStartup());
    EXPECT_EQ(readFile(rig.settings.startupFile), "#!/bin/sh -e\n#Start Quorvale server execution process\n" +
                                                      dir.file("bin/qvstarter") + " &\n\nexit 0\n");
    // The copy holds the text from before the change, so the user can go back to it.
    EXPECT_EQ(readFile(rig.settings.startupFile + ".preQuorvale"), original);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    // rc.local and its .preQuorvale copy. A forgotten temporary file would make it 3.
    EXPECT_EQ(files, 2u);

    // Already there: not touched, not asked.
    rig.alerts.shown.clear();
    // The queued answer is still "Modify", so a repeated question would show up as a second entry
    // in the file as well as in the alerts.
    const std::string now = readFile(rig.settings.startupFile);
    EXPECT_FALSE(checks.checkForStartup());
    EXPECT_TRUE(rig.alerts.shown.empty());
    EXPECT_EQ(readFile(rig.settings.startupFile), now);
}

class InstallServed : public ::testing::Test {
protected:
    // A real launcher runs on a temporary root, and the settings connector is installed once that
    // host is the current one. There is no "Installed" file, so a start must run the wizard.
    void SetUp() override {
        ASSERT_TRUE(host.start()) << host.launcher->output();
        host.becomeCurrent();
        installLauncherSettingsConnector();
        writeFile(host.root.file("Version"), "1.0\n");
        writeFile(host.root.file("rc.local"), "#!/bin/sh\nexit 0\n");
    }
    // The connector is static and would otherwise stay set for the tests that follow in this
    // process.
    void TearDown() override { SrvDefaults::setConnector(nullptr); }
    Host host;
};

TEST_F(InstallServed, WizardWritesTheFirstSettingsThroughTheLauncherAndMarksTheInstallation) {
    // Rooted in the launcher's own directory, so what the launcher writes is what the checks read.
    Rig rig(host.root.path());
    // The probe is still the Rig's callback; the real launcher is reached only through the
    // settings connector.
    rig.launcherUp = true;
    StartupChecks checks = rig.checks();
    checks.start();
    EXPECT_EQ(rig.wizard.runs, 1);
    EXPECT_EQ(rig.wizard.ended, 1);
    // The order matters: the start-up file is dealt with before the installation is reported
    // complete.
    EXPECT_EQ(rig.alerts.shown, (std::vector<AlertId>{AlertId::AddToStartupFile, AlertId::InstallComplete}));
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(readFile(host.root.file("Installed")), "1.0\n");
    std::optional<Dictionary> written = decode(readFile(host.root.file("QvDefaults")));
    ASSERT_TRUE(written);
    // The same number as in Wizard::runView; change both together.
    auto preset = sortPreset(4);
    EXPECT_EQ(written->textOr("SortChars"), preset->first);
    EXPECT_EQ(written->textOr("SortCharsCaps"), preset->second);
    EXPECT_EQ(written->textOr("CleanupOnExit"), "1");
    EXPECT_EQ(written->textOr("DisableNet"), "0");
    // Looks for the entry directly in front of "exit 0", not just somewhere in the file.
    EXPECT_NE(readFile(host.root.file("rc.local")).find(host.root.file("bin/qvstarter") + " &\n\nexit 0\n"),
              std::string::npos);

    // The next start finds the installation done.
    Rig next(host.root.path());
    // Nothing is carried over in memory. The new Rig finds "Installed" with "1.0" on disk, which
    // is why the wizard does not run again.
    next.launcherUp = true;
    StartupChecks again = next.checks();
    again.start();
    EXPECT_EQ(next.wizard.runs, 0);
    EXPECT_EQ(next.finished, 1);
}

TEST_F(InstallServed, NoHostPasswordEndsTheProgramAndLeavesTheInstallationUnmarked) {
    // The new password comes first, the old one second; the host starts with an empty one.
    ASSERT_TRUE(host.comm()->setPasswordTo("guarded", ""));
    Rig rig(host.root.path());
    rig.launcherUp = true;
    // The kept (empty) password is refused and the panel is cancelled.
    StartupChecks checks = rig.checks();
    checks.start();
    // The wizard did run and tried to complete. The files below show that a missing password stops
    // it before anything is written, so the next start begins from the same state.
    EXPECT_EQ(rig.wizard.runs, 1);
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    EXPECT_EQ(rig.finished, 0);
    EXPECT_FALSE(std::filesystem::exists(host.root.file("Installed")));
    EXPECT_FALSE(std::filesystem::exists(host.root.file("QvDefaults")));
    EXPECT_EQ(readFile(host.root.file("rc.local")), "#!/bin/sh\nexit 0\n");
}

} // namespace
