// Commands, child processes, the system log, the host and this process.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qv {

// Runs a fixed command line through the shell and waits for it, under
// systemLock. Only for command texts written into the program: anything that
// carries a name or other outside text goes through XQ_runCommand.
void XQ_system(const char* command);

// Runs argv[0] (searched on PATH when it holds no "/") with the given
// arguments, without a shell, and waits for it. The exit status, or -1 when
// it could not be started or did not exit normally. The child is spawned
// under systemLock; the wait is outside it.
int XQ_runCommand(const std::vector<std::string>& argv);

// Starts the executable at path as a child with no arguments and does not
// wait; the child's process id, or -1 when it cannot be started. The caller
// reaps it (waitpid) or ignores SIGCHLD.
pid_t XQ_launch(const char* path);

// Writes the text unchanged to the system log; the level is not used and the
// text is never read as a format.
void XQ_syslog(int level, const char* text);

// The host name, cut to length-1 characters and terminated; "localhost" when
// the host has none.
void QV_hostName(char* buffer, int length);
std::string QV_hostName();

// The command-line arguments of this process, the program name included.
int QV_parameterCount();
// The argument at index; NULL at or past the count.
const char* QV_parameter(int index);

// "host_pid", made on first use; the same text on every call.
const char* QV_processID();

// Suspends the calling thread for that many whole seconds.
void QV_sleep(int seconds);

// Prints "Exception #%p\n" with the exception's address on standard output.
void XQUncaughtExceptionHandler(const void* exception);
// Makes XQUncaughtExceptionHandler the handler of exceptions nothing caught
// (it prints, then the process aborts as it would have).
void XQ_installUncaughtExceptionHandler();

} // namespace qv
