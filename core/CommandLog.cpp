// ServerObject: the command log and the external SQL log.
// Format: docs/formats/command-log.md.
//
// Both logs are written through descriptors opened for appending, so a line
// is handed to the system whole, with nothing buffered in the process. A
// write that fails is cut back off the file (to the end of the last whole
// line, or of the last whole transaction), so a replay never meets a torn
// line; when even that fails the log is marked broken and refuses every
// later line until it is opened again.
//
// A statement's line is queued first (queueCmdLog, on the statement's
// thread while it still holds the lock that orders its table's changes) and
// handed to the system later by one write() for every line queued by then
// (awaitCmdLog, before the statement is answered): a group write. The queue
// keeps the order lines were queued in, and every write takes all of it, so
// the file holds the lines in queue order and a line that reached the file
// has every line queued before it there too.
//
// Locks: logLock is held by the one thread writing to the files (a group
// write, or a transaction from doCmdLogLock to doLogFlush, which writes the
// queue out first), and by opening and closing, which write the queue to
// the old file before it goes. queueLock guards the queue and the counts;
// it is taken inside logLock or alone and nothing is taken inside it. The
// operation counter is ticked outside both.
#include "core/Locks.h"
#include "core/Scrambler.h"
#include "core/ServerMessagesInternal.h"
#include "core/ServerObject.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

constexpr const char* kCommandLogFault = "Could not write the command log: the change is not logged.";

// One log file opened for appending. Used under logLock.
class AppendLog {
public:
    bool open(const char* path, bool empty) {
        close();
        if (!path || !*path) return false;
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0);
        int fd;
        {
            std::lock_guard guard(systemLock());
            fd = ::open(path, flags, 0600);
        }
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            std::lock_guard guard(systemLock());
            ::close(fd);
            return false;
        }
        fd_ = fd;
        length_ = static_cast<int64_t>(st.st_size);
        broken_ = false;
        path_ = path;
        openMirror_.store(true);
        return true;
    }

    void close() {
        openMirror_.store(false);
        if (fd_ < 0) return;
        std::lock_guard guard(systemLock());
        ::close(fd_);
        fd_ = -1;
    }

    bool isOpen() const noexcept { return fd_ >= 0; }
    // Whether it is open, for a look without logLock (which then decides).
    bool seemsOpen() const noexcept { return openMirror_.load(); }
    const std::string& path() const noexcept { return path_; }
    int64_t length() const noexcept { return length_; }

    // Appends all of bytes; false when the log is broken or a write failed
    // (length() then counts what did reach the file).
    bool write(std::string_view bytes) {
        if (fd_ < 0 || broken_) return false;
        while (!bytes.empty()) {
            ssize_t w = ::write(fd_, bytes.data(), bytes.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            length_ += w;
            bytes.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // Cuts the file back to length bytes after a failed write; a log that
    // cannot be cut is broken.
    void rollbackTo(int64_t length) {
        if (fd_ < 0) return;
        if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) {
            length_ = length;
        } else {
            broken_ = true;
        }
    }

    // Writes bytes whole or not at all.
    bool append(std::string_view bytes) {
        int64_t start = length_;
        if (write(bytes)) return true;
        rollbackTo(start);
        return false;
    }

private:
    int fd_ = -1;
    std::atomic<bool> openMirror_{false};
    int64_t length_ = 0;
    bool broken_ = false;
    std::string path_;
};

// A run of queued lines whose group write failed: [first, last].
// Its abort message is posted once, by the first of its statements to learn
// the result (outside logLock: the message waits for the consoles).
struct FailedRun {
    uint64_t first;
    uint64_t last;
    bool announced = false;
};

// Failed runs remembered for the statements still to learn their result;
// a waiter learns it within a few group writes, so the oldest can go.
constexpr size_t kFailedRunsKept = 4096;

struct CommandLogState {
    // Under logLock.
    AppendLog commandLog;
    AppendLog externalLog;
    // The bracket of the transaction that holds logLock.
    std::string pendingLines;
    std::string pendingExternal;
    int64_t bracketStart = 0;
    int64_t externalBracketStart = 0;
    bool bracketFailed = false;

    std::atomic<bool> transactionLogging{false};

    // Under queueLock: the lines not yet written (and their external
    // entries), the number of the last line queued and of the last line
    // written or failed, the failed runs, and whether lines are taken
    // (the command log is open).
    std::mutex queueLock;
    std::string queuedLines;
    std::string queuedExternal;
    uint64_t lastQueued = 0;
    uint64_t lastWritten = 0;
    std::deque<FailedRun> failedRuns;
    bool accepting = false;
};

CommandLogState& state() {
    static CommandLogState& s = *new CommandLogState;
    return s;
}

// The bracket is held by one thread; only that thread writes into it or ends
// it, so a bracket never taken is never written to or unlocked.
thread_local bool holdsBracket = false;

// A bracket's lines go out in pieces of about this size.
constexpr size_t kBracketChunk = 64 * 1024;

std::string externalEntry(const char* statement, const char* rowId) {
    std::string entry = statement ? statement : "";
    if (rowId) entry += rowId;
    entry += "\ngo\n";
    return entry;
}

std::string commandLine(const char* statement, const char* rowId) {
    std::string line = scrambler::scrambleLine(statement ? statement : "");
    if (rowId) line += scrambler::scrambleLine(rowId);
    line.push_back('\n');
    return line;
}

// Under queueLock: the failed run holding line, or nullptr.
FailedRun* failedRunOf(CommandLogState& s, uint64_t line) {
    for (FailedRun& run : s.failedRuns)
        if (line >= run.first && line <= run.last) return &run;
    return nullptr;
}

// Under logLock: writes every queued line in one write, whole or not at
// all; false when they could not be written (nothing of them stays).
bool writeQueue(CommandLogState& s) {
    std::string lines, external;
    uint64_t last;
    {
        std::lock_guard guard(s.queueLock);
        if (s.lastWritten == s.lastQueued) return true;
        lines.swap(s.queuedLines);
        external.swap(s.queuedExternal);
        last = s.lastQueued;
    }
    const bool written = s.commandLog.isOpen() && s.commandLog.append(lines);
    if (s.externalLog.isOpen() && !external.empty()) s.externalLog.append(external);
    std::lock_guard guard(s.queueLock);
    if (!written) {
        s.failedRuns.push_back({s.lastWritten + 1, last});
        if (s.failedRuns.size() > kFailedRunsKept) s.failedRuns.pop_front();
    }
    s.lastWritten = last;
    return written;
}

// Under logLock, after the command log was opened or closed.
void setAccepting(CommandLogState& s) {
    std::lock_guard guard(s.queueLock);
    s.accepting = s.commandLog.isOpen();
}

// Writes what the bracket holds so far; a failure is remembered and the
// rest of the bracket is dropped.
void writePending(CommandLogState& s) {
    if (!s.bracketFailed && !s.pendingLines.empty() && !s.commandLog.write(s.pendingLines)) {
        s.bracketFailed = true;
    }
    s.pendingLines.clear();
    if (s.externalLog.isOpen() && !s.pendingExternal.empty()) s.externalLog.write(s.pendingExternal);
    s.pendingExternal.clear();
}

} // namespace

bool ServerObject::openCommandLog(const char* path, bool empty) {
    std::lock_guard guard(logLock());
    CommandLogState& s = state();
    // Lines queued for the log open now belong to it.
    writeQueue(s);
    const bool opened = s.commandLog.open(path, empty);
    setAccepting(s);
    return opened;
}

void ServerObject::closeCommandLog() {
    std::lock_guard guard(logLock());
    CommandLogState& s = state();
    writeQueue(s);
    s.commandLog.close();
    setAccepting(s);
}

bool ServerObject::isCommandLogOpen() { return state().commandLog.seemsOpen(); }

bool ServerObject::openExternalLog(const char* path) {
    std::lock_guard guard(logLock());
    return state().externalLog.open(path, false);
}

bool ServerObject::resetExternalLog() {
    std::lock_guard guard(logLock());
    AppendLog& log = state().externalLog;
    if (!log.isOpen()) return false;
    std::string path = log.path();
    return log.open(path.c_str(), true);
}

void ServerObject::closeExternalLog() {
    std::lock_guard guard(logLock());
    state().externalLog.close();
}

bool ServerObject::isExternalLogOpen() { return state().externalLog.seemsOpen(); }

ServerObject::LogTicket ServerObject::queueCmdLog(const char* statement, const char* rowId) {
    CommandLogState& s = state();
    if (!s.commandLog.seemsOpen()) return {};
    const bool ticked = tickOperation();
    std::string line = commandLine(statement, rowId);
    std::string external = s.externalLog.seemsOpen() ? externalEntry(statement, rowId) : std::string();
    std::lock_guard guard(s.queueLock);
    // Closed meanwhile: nothing was logged, though the counter moved.
    if (!s.accepting) return {0, ticked ? LogResult::NotLogging : LogResult::Failed};
    s.queuedLines += line;
    s.queuedExternal += external;
    return {++s.lastQueued, ticked ? LogResult::Logged : LogResult::Failed};
}

ServerObject::LogResult ServerObject::awaitCmdLog(LogTicket ticket) {
    if (ticket.line == 0) return ticket.result;
    CommandLogState& s = state();
    std::unique_lock queued(s.queueLock);
    if (s.lastWritten < ticket.line) {
        queued.unlock();
        {
            // The writer before may have taken this line along.
            std::lock_guard guard(logLock());
            queued.lock();
            const bool pending = s.lastWritten < ticket.line;
            queued.unlock();
            if (pending) writeQueue(s);
        }
        queued.lock();
    }
    FailedRun* run = failedRunOf(s, ticket.line);
    if (!run) return ticket.result;
    const bool announce = !std::exchange(run->announced, true);
    queued.unlock();
    if (announce) detail::postAbortMessage(kCommandLogFault);
    return LogResult::Failed;
}

ServerObject::LogResult ServerObject::doCmdLog(const char* statement) {
    return awaitCmdLog(queueCmdLog(statement, nullptr));
}

ServerObject::LogResult ServerObject::doCmdLog(const char* statement, const char* rowId) {
    return awaitCmdLog(queueCmdLog(statement, rowId ? rowId : ""));
}

bool ServerObject::doCmdLogLock() {
    CommandLogState& s = state();
    if (holdsBracket || !s.commandLog.seemsOpen()) return false;
    logLock().lock();
    if (!s.commandLog.isOpen()) {
        logLock().unlock();
        return false;
    }
    // Lines queued before the bracket go before it.
    writeQueue(s);
    holdsBracket = true;
    s.transactionLogging.store(true);
    s.pendingLines.clear();
    s.pendingExternal.clear();
    s.bracketStart = s.commandLog.length();
    s.externalBracketStart = s.externalLog.length();
    s.bracketFailed = false;
    return true;
}

bool ServerObject::doCmdLogNoFlush(const char* statement) {
    if (!holdsBracket) return true;
    CommandLogState& s = state();
    s.pendingLines += commandLine(statement, nullptr);
    if (s.externalLog.isOpen()) s.pendingExternal += externalEntry(statement, nullptr);
    if (s.pendingLines.size() >= kBracketChunk) writePending(s);
    return !s.bracketFailed;
}

bool ServerObject::doLogFlush() {
    if (!holdsBracket) return true;
    CommandLogState& s = state();
    writePending(s);
    bool written = !s.bracketFailed;
    // A transaction stands in the log whole or not at all.
    if (!written) {
        s.commandLog.rollbackTo(s.bracketStart);
        if (s.externalLog.isOpen()) s.externalLog.rollbackTo(s.externalBracketStart);
    }
    s.transactionLogging.store(false);
    holdsBracket = false;
    logLock().unlock();
    bool ticked = tickOperation();
    if (!written) detail::postAbortMessage(kCommandLogFault);
    return written && ticked;
}

bool ServerObject::isTransactionLogging() { return state().transactionLogging.load(); }

} // namespace qv
