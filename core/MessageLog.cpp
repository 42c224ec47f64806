#include "core/Locks.h"
#include "core/Paths.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qv {

namespace {

struct MessageLog {
    std::mutex lock;
    FILE* stream = nullptr;
};

MessageLog& messageLog() {
    static MessageLog log;
    return log;
}

// Opens the log for appending, creating it readable by its owner only.
FILE* openLog() {
    std::string path = std::string(QV_databasePath()) + "/logs/" + ServerObject::databaseName() + ".xqlog";
    std::lock_guard guard(systemLock());
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "a+");
    if (!f) ::close(fd);
    return f;
}

} // namespace

bool ServerObject::logMessage(const char* text) {
    MessageLog& log = messageLog();
    std::lock_guard guard(log.lock);
    if (!log.stream) log.stream = openLog();
    if (!log.stream) return false;
    // One message is one line: a text that holds a line break (a statement
    // error quoting a literal) must not write a second, forged line.
    const std::string line = scrambler::escapeLine(text ? text : "");
    bool ok = std::fprintf(log.stream, "%s\n", line.c_str()) >= 0;
    ok = std::fflush(log.stream) == 0 && ok;
    if (!ok) {
        // A stream that failed may stay failed: reopen on the next line.
        std::fclose(log.stream);
        log.stream = nullptr;
    }
    return ok;
}

} // namespace qv
