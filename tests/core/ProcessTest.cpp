/*
 * Exercises helpers that reach the operating system: host and process names, program start, the
 * system log, locks, ports from the environment and the exception printer. Started programs are
 * judged by their return values and by files they leave in a temporary directory. The system log
 * test runs in a forked child, which reports back through its exit status. Some tests change the
 * working directory or environment variables of the process, so a new test should set what it
 * relies on.
 */
#include "core/Environment.h"
#include "core/Locks.h"
#include "core/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

TEST(Host, NameIsTerminatedAndShortened) {
    std::string full = QV_hostName();
    ASSERT_FALSE(full.empty());
    char small[3];
    // The filler makes a missing terminator visible. Three bytes leave room for two characters of
    // the name.
    std::memset(small, '#', sizeof small);
    QV_hostName(small, sizeof small);
    EXPECT_EQ(std::string(small), full.substr(0, 2));
    char big[256];
    QV_hostName(big, sizeof big);
    EXPECT_EQ(std::string(big), full);
}

TEST(Host, ProcessIdIsHostUnderscorePidAndStable) {
    std::string id = QV_processID();
    EXPECT_EQ(id, QV_hostName() + "_" + std::to_string(::getpid()));
    EXPECT_EQ(QV_processID(), QV_processID());
}

TEST(Host, Parameters) {
    int n = QV_parameterCount();
    ASSERT_GE(n, 1);
    EXPECT_NE(std::string(QV_parameter(0)).find("test_core"), std::string::npos);
    // The count itself is already out of range, as valid indexes run from 0 to n - 1.
    EXPECT_EQ(QV_parameter(n), nullptr);
    EXPECT_EQ(QV_parameter(-1), nullptr);
}

TEST(Commands, RunCommandTakesNamesLiterally) {
    qvtest::TempDir dir;
    // A name with shell syntax in it stays one argument: nothing is run.
    std::string name = dir.file("x; touch pwned");
    EXPECT_EQ(XQ_runCommand({"touch", name}), 0);
    EXPECT_EQ(qvtest::readFile(name), "");
    // The command "touch pwned" would create its file in the working directory, so that place is
    // checked as well as the temporary one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")) || std::filesystem::exists("pwned"));
    // The program's exit status is passed through, and -1 stands for one that could not be started
    // by its full path. For a bare name that is not found, only a nonzero result is required.
    EXPECT_EQ(XQ_runCommand({"sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(XQ_runCommand({"/no/such/program"}), -1);
    EXPECT_NE(XQ_runCommand({"no-such-program-anywhere"}), 0);
    EXPECT_EQ(XQ_runCommand({}), -1);
}

TEST(Commands, SystemRunsAFixedCommand) {
    qvtest::TempDir dir;
    // The command writes to a relative name, so the working directory must be the temporary one
    // first.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    XQ_system("echo ran > out");
    EXPECT_EQ(qvtest::readFile(dir.file("out")), "ran\n");
}

TEST(Commands, LaunchStartsWithoutWaiting) {
    qvtest::TempDir dir;
    std::string script = dir.file("child.sh");
    // The script writes its argument count to a file beside itself, found through $0, so the
    // result does not depend on the working directory.
    qvtest::writeFile(script, "#!/bin/sh\necho \"$#\" > \"$(dirname \"$0\")/args\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    pid_t pid = XQ_launch(script.c_str());
    ASSERT_GT(pid, 0);
    int status = 0;
    // Launch does not wait, so the test must, or the file could be read before the script has
    // written it. This also collects the child's exit status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(qvtest::readFile(dir.file("args")), "0\n");  // no arguments
    EXPECT_EQ(XQ_launch(dir.file("missing").c_str()), -1);
}

// What reaches the system log is the text itself, never the text used as a
// format. The child reads the log lines through a socket of its own at
// /dev/log (a private /dev in a mount namespace); skipped where the test may
// not make one.
TEST(Syslog, TextIsNeverAFormat) {
    // The child exits with 0 when both lines match, 1 when one differs and 2 when the private /dev
    // or its socket cannot be set up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Mounts are made private before /dev is covered; with shared propagation the new mount
        // could otherwise appear outside this namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        const int log = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, "/dev/log");
        // The socket must be bound before the first XQ_syslog call, so that a receiver exists at
        // /dev/log.
        if (log < 0 || ::bind(log, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
        // Five seconds at most per read; a line that never arrives then becomes "(nothing)" and
        // fails the comparison instead of hanging.
        timeval wait{5, 0};
        ::setsockopt(log, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        auto next = [log] {
            char line[512];
            const ssize_t n = ::recv(log, line, sizeof line, 0);
            return n < 0 ? std::string("(nothing)") : std::string(line, static_cast<size_t>(n));
        };
        // Only the end is compared, because the logged line carries a prefix before the text.
        auto endsWith = [](const std::string& s, const std::string& end) {
            return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
        };
        // Used as a format, %s and %n would read and write through arguments that were never
        // passed, which would probably kill the child.
        XQ_syslog(0, "%s%s%s%n%n");
        const std::string first = next();
        // A null text must still produce a line, with nothing after the prefix.
        XQ_syslog(0, nullptr);
        const std::string second = next();
        ::_exit(endsWith(first, ": %s%s%s%n%n") && endsWith(second, ": ") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: the text was used as a format";
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Locks, MutexHelpersAndFreeLockExclude) {
    std::mutex m;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> freeing{0};
    std::atomic<bool> freeOverlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                XQ_lock_mutex(m);
                // fetch_add returns the earlier count, so anything but 0 means another thread is
                // inside. The counters are atomic so that they stay reliable even if the lock does
                // not exclude.
                if (inside.fetch_add(1) != 0) overlap = true;
                inside.fetch_sub(1);
                XQ_unlock_mutex(m);
                FreeLock::lock();
                if (freeing.fetch_add(1) != 0) freeOverlap = true;
                freeing.fetch_sub(1);
                FreeLock::unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(freeOverlap);
    // FreeLock is held: another thread cannot take it until it is given back.
    FreeLock::lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        FreeLock::lock();
        taken = true;
        FreeLock::unlock();
    });
    // Gives the other thread time to reach the lock. A late start cannot fail the check, since
    // taken stays false until the unlock below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    FreeLock::unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(Environment, PortsAreRelocatableAndChecked) {
    ::unsetenv("QV_STARTER_PORT");
    EXPECT_EQ(env::starterPort(), 20221);
    EXPECT_EQ(env::nameserverPort(), 20222);
    EXPECT_EQ(env::notifyPort(), 20026);
    // Text that is not wholly a number from 1 to 65535 falls back to the default 20221. The
    // variable is read again on each call, so changes take effect within the process.
    struct { const char* value; int expected; } cases[] = {
        {"31000", 31000}, {"", 20221}, {"0", 20221}, {"65536", 20221}, {"12ab", 20221}, {"-5", 20221}, {"65535", 65535},
    };
    for (auto& c : cases) {
        ::setenv("QV_STARTER_PORT", c.value, 1);
        EXPECT_EQ(env::starterPort(), c.expected) << c.value;
    }
}

TEST(Exceptions, HandlerPrintsTheAddress) {
    testing::internal::CaptureStdout();
    int x = 0;
    XQUncaughtExceptionHandler(&x);
    std::string out = testing::internal::GetCapturedStdout();
    char expected[64];
    std::snprintf(expected, sizeof expected, "Exception #%p\n", static_cast<void*>(&x));
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace qv
