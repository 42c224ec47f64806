/*
 * Forks a child that runs the body on a console, while the parent types the keys and gathers two
 * byte streams: the screen, from the pseudo-terminal or a pipe, and the answer, from a pipe of its
 * own so that the two never mix. Under a terminal the parent first polls the terminal modes until
 * the console has switched them, then types. Reading goes on until both streams end or the
 * deadline passes; a late child is killed. A run counts as finished only when both streams ended
 * and the child exited with status 0.
 */
#include "PtyHarness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;
// Under a terminal this one limit covers both the wait for the modes and the reading.
constexpr auto kTimeLimit = std::chrono::seconds(5);

[[noreturn]] void runChild(const ConsoleBody& body, const char* term, int answerFd) {
    ::setenv("TERM", term, 1);
    // TERM has to be set before this, since the console is made for the terminal type found in the
    // environment.
    std::unique_ptr<qv::TtxConsole> console = qv::TtxConsole::init();
    std::string answer = body(console);
    // _exit runs no destructors, so the console is destroyed by hand to put the terminal back;
    // flushing afterwards also sends what the destructor left in stdio's buffers.
    console.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::write(answerFd, answer.data() + done, answer.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // No exit handlers: they belong to the test process the child was
    // copied from.
    ::_exit(0);
}

bool ready(int master, WaitFor wait) {
    if (wait == WaitFor::Nothing) {
        return true;
    }
    // Asking the master side reports the modes the child set on its own side. A failed call counts
    // as not ready, so the caller keeps polling until its deadline.
    termios modes{};
    if (::tcgetattr(master, &modes) != 0) {
        return false;
    }
    const bool quiet = (modes.c_lflag & (ECHO | ICANON)) == 0;
    if (wait == WaitFor::NoEcho) {
        return quiet;
    }
    // Cbreak mode also turns echo and canonical input off but leaves signals on. Without this test
    // a Ctrl-C typed in that moment would interrupt the child instead of reaching the editor.
    return quiet && (modes.c_lflag & ISIG) == 0;
}

void writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write goes on where it stopped; another error drops the remaining bytes
        // without a report, and the missing keys show up in the run's result.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Reads screenFd and answerFd until both end, the child is gone, or the
// time limit passed; then reaps the child (killing it when late).
void collect(pid_t child, int screenFd, int answerFd, ConsoleRun& run, Clock::time_point deadline) {
    bool screenOpen = true;
    bool answerOpen = true;
    char chunk[4096];
    while ((screenOpen || answerOpen) && Clock::now() < deadline) {
        // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
        // Both are watched together, since a child blocked on a full screen could never get to its
        // answer. The 50 ms limit lets the loop look at the deadline when nothing arrives.
        pollfd fds[2] = {{screenOpen ? screenFd : -1, POLLIN, 0}, {answerOpen ? answerFd : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, 50);
        if (n < 0 && errno != EINTR) {
            break;
        }
        // A hang-up also leads to a read, because bytes written before it may still be waiting;
        // the stream closes only when the read itself finds the end.
        if (screenOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(screenFd, chunk, sizeof chunk);
            if (got > 0) {
                run.screen.append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                screenOpen = false; // EIO once the terminal's last user closed it
            }
        }
        if (answerOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(answerFd, chunk, sizeof chunk);
            if (got > 0) {
                run.answer.append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                answerOpen = false;
            }
        }
    }
    int status = 0;
    // A stream still open here means that the time ran out or poll failed. The child is killed and
    // reaped, and finished stays false.
    if (screenOpen || answerOpen) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return;
    }
    if (::waitpid(child, &status, 0) == child) {
        run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
}

} // namespace

ConsoleRun runUnderTerminal(const ConsoleBody& body, std::string_view keys, WaitFor wait, const char* term) {
    ConsoleRun run;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (::openpty(&master, &slave, name, nullptr, &size) != 0) {
        return run;
    }
    run.terminal = name;
    int answer[2];
    if (::pipe(answer) != 0) {
        ::close(master);
        ::close(slave);
        return run;
    }
    // Emptied before the fork, or the child would inherit the test program's pending output and
    // its own flush would write it to the new screen.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(master);
        ::close(answer[0]);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        // If the slave is itself descriptor 0, 1 or 2, closing it would take away one of the
        // streams just set up.
        if (slave > STDERR_FILENO) {
            ::close(slave);
        }
        runChild(body, term, answer[1]);
    }
    ::close(slave);
    ::close(answer[1]);
    // The parent has just closed its copies of the child's ends; with them open, the reads in
    // collect would never find an end.
    const auto deadline = Clock::now() + kTimeLimit;
    if (child > 0) {
        while (!ready(master, wait) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Typed even when the wait ran out; collect then sees the passed deadline and kills the
        // child, so the test gets an unfinished run.
        writeAll(master, keys);
        collect(child, master, answer[0], run, deadline);
    }
    ::close(master);
    ::close(answer[0]);
    return run;
}

ConsoleRun runWithoutTerminal(const ConsoleBody& body, std::string_view keys, const char* term) {
    ConsoleRun run;
    int input[2];
    int screen[2];
    int answer[2];
    if (::pipe(input) != 0 || ::pipe(screen) != 0 || ::pipe(answer) != 0) {
        return run;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(input[1]);
        ::close(screen[0]);
        ::close(answer[0]);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(screen[1], STDOUT_FILENO);
        ::dup2(screen[1], STDERR_FILENO);
        ::close(input[0]);
        ::close(screen[1]);
        runChild(body, term, answer[1]);
    }
    ::close(input[0]);
    ::close(screen[1]);
    ::close(answer[1]);
    if (child > 0) {
        // Closing the writing end after the keys is what gives the child its end of input.
        writeAll(input[1], keys);
        ::close(input[1]);
        collect(child, screen[0], answer[0], run, Clock::now() + kTimeLimit);
    } else {
        ::close(input[1]);
    }
    ::close(screen[0]);
    ::close(answer[0]);
    return run;
}

std::string visible(std::string_view bytes) {
    std::string text;
    // unsigned char keeps bytes from 128 up out of the control range, so they pass unchanged. A
    // control byte gets 64 added: 3 becomes ^C, and 127 is shown as ^?.
    for (unsigned char c : bytes) {
        if (c == 27) {
            text += "\\e";
        } else if (c < 32 || c == 127) {
            text += '^';
            text += static_cast<char>(c == 127 ? '?' : c + 64);
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

} // namespace qvtest
