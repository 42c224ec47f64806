/*
 * Starts other programs and answers questions about the process itself: its host name, arguments
 * and identifier. Commands start under systemLock, through the shell in XQ_system or directly from
 * an argument list in spawn, which XQ_runCommand and XQ_launch share. The arguments and the
 * identifier are worked out on first use and kept, so the pointers handed out for them stay valid
 * until the process ends. It also installs a handler that prints an uncaught exception before the
 * process aborts.
 */
#include "core/Process.h"
#include "core/Locks.h"
#include "core/Text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn passes it on so that children inherit the
// environment.
extern char** environ;

namespace qv {

void XQ_system(const char* command) {
    if (!command) return;
    // Held until the command has ended, since std::system waits for it; other users of systemLock
    // wait as long.
    std::lock_guard guard(systemLock());
    int status = std::system(command);
    (void)status;
}

namespace {

pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The array must end with a null pointer. Its entries point into argv's strings, which
    // therefore have to stay unchanged until the spawn call returns.
    args.push_back(nullptr);
    pid_t pid = -1;
    std::lock_guard guard(systemLock());
    // A bare name is searched for in PATH, while a name with a slash is taken as a path. Both
    // calls return an error number instead of setting errno.
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)
                 : posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    return rc == 0 ? pid : -1;
}

} // namespace

int XQ_runCommand(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child's exit status
    // uncollected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // posix_spawnp reports a program it could not run as exit status 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the child's pid without waiting for it to end, unlike XQ_runCommand.
pid_t XQ_launch(const char* path) {
    if (!path || ::access(path, X_OK) != 0) return -1;
    return spawn({path});
}

// The text is passed as an argument and not as the format, so a percent sign in it stays plain
// text.
void XQ_syslog(int, const char* text) {
    ::syslog(LOG_NOTICE, "%s", text ? text : "");
}

void QV_hostName(char* buffer, int length) {
    // Must come before the cast, which would turn a negative length into a huge size.
    if (!buffer || length <= 0) return;
    copyLimited(buffer, static_cast<size_t>(length), QV_hostName());
}

std::string QV_hostName() {
    char name[256] = {};
    // The last byte is left out of the call and stays zero, so a name cut to fit is still
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

namespace {

// The arguments as the kernel recorded them at exec.
const std::vector<std::string>& parameters() {
    // Never destroyed, so threads still running at exit can read it.
    static const std::vector<std::string>* args = new std::vector<std::string>([] {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        // Each argument ends with a NUL, so "srv", NUL, "-p", NUL gives two entries, and two NULs
        // in a row keep an empty argument. If the file cannot be read, the list is empty and the
        // count is 0.
        while (start < all.size()) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }());
    return *args;
}

} // namespace

int QV_parameterCount() { return static_cast<int>(parameters().size()); }

const char* QV_parameter(int index) {
    const auto& args = parameters();
    if (index < 0 || static_cast<size_t>(index) >= args.size()) return nullptr;
    return args[static_cast<size_t>(index)].c_str();
}

const char* QV_processID() {
    // Never destroyed, so threads still running at exit can read it.
    static const std::string* id = new std::string(QV_hostName() + "_" + std::to_string(::getpid()));
    return id->c_str();
}

void QV_sleep(int seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void XQUncaughtExceptionHandler(const void* exception) {
    std::printf("Exception #%p\n", exception);
    // abort need not flush stdio buffers, so the line could otherwise be lost.
    std::fflush(stdout);
}

void XQ_installUncaughtExceptionHandler() {
    // The static is set on the first call alone; a second installation would record this handler
    // as its own predecessor and make it call itself without end.
    static std::terminate_handler previous = std::set_terminate([] {
        if (std::exception_ptr current = std::current_exception()) {
            try {
                // Rethrowing is how the handler learns the type: a std::exception is printed with
                // its address, anything else as a null pointer.
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                XQUncaughtExceptionHandler(&e);
            } catch (...) {
                XQUncaughtExceptionHandler(nullptr);
            }
        }
        if (previous) previous();
        // A terminate handler must not return, so this ends the process if the previous one did or
        // there was none.
        std::abort();
    });
}

} // namespace qv
