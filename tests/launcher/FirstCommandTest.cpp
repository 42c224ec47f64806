// The README's first command, scripts/run.sh, on a temporary installation
// with the programs of this build: the launcher starts the name server and
// the demo database's server, the console logs into "demo" and runs what it
// reads on its standard input, and "quit" stops everything the launcher
// started.
#include "LauncherFixture.h"

#include "core/Process.h"

#include <sys/stat.h>

using namespace qvtest;

namespace {

// The processes whose command line names a program of the installation.
std::vector<pid_t> processesOf(const std::string& root) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (readFile(entry.path().string() + "/cmdline").rfind(root + "/bin/", 0) == 0)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

} // namespace

TEST(FirstCommand, StartsTheDemoServerThroughTheLauncherAndLogsTheConsoleIn) {
    TempDir dir;
    const std::string root = dir.file("installation");
    const std::string home = dir.file("home");
    const std::string run = dir.file("run");
    for (const std::string& d : {home, run}) ::mkdir(d.c_str(), 0700);
    writeFile(dir.file("input"), "create table greeting (word char(20), n int)\ngo\n"
                                 "insert into greeting (word, n) values ('hello', 7)\ngo\n"
                                 "select word, n from greeting\ngo\nquit\n");
    const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/run.sh";
    const std::string bin = programPath("qvstarter").substr(0, programPath("qvstarter").rfind('/'));
    Program p("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", script, dir.file("input")}, dir.file("out"),
              {"QV_ROOT=" + root, "QV_BIN=" + bin, "HOME=" + home, "XDG_RUNTIME_DIR=" + run, "TERM=xterm",
               "QV_NAMESERVER_PORT=" + std::to_string(freePort()), "QV_STARTER_PORT=" + std::to_string(freePort()),
               "QV_NOTIFY_PORT=" + std::to_string(freePort()), "QV_NOTIFY_ADDRESS=127.0.0.1"});
    const int status = p.waitExit(60);
    const std::vector<pid_t> left = processesOf(root);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    ASSERT_EQ(status, 0) << p.output();
    const std::string out = p.output();
    EXPECT_NE(out.find("Using database 'demo' on host '" + qv::QV_hostName() + "'"), std::string::npos) << out;
    EXPECT_NE(out.find("1 row inserted."), std::string::npos) << out;
    EXPECT_NE(out.find("hello" + std::string(28, ' ') + "7 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 rows returned"), std::string::npos) << out;
    // Stopped: no program of the installation runs; the demo database and
    // its autostart entry stay for the next run; the hand-over file is gone.
    EXPECT_TRUE(left.empty()) << out;
    EXPECT_TRUE(std::filesystem::is_directory(root + "/Databases/demo.db/remote"));
    EXPECT_NE(readFile(root + "/logs/demo.xqlog").find(": complete"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(run + "/isql.tmp"));
}
