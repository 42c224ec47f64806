/*
 * Both mutexes are function-local statics, built thread-safely on first use, so initialisation
 * order across files cannot matter.
 */
#include "core/Locks.h"

namespace qv {

std::mutex& systemLock() {
    static std::mutex lock;
    return lock;
}

namespace {
std::mutex& freeLock() {
    static std::mutex lock;
    return lock;
}
} // namespace

void FreeLock::lock() { XQ_lock_mutex(freeLock()); }
void FreeLock::unlock() { XQ_unlock_mutex(freeLock()); }

} // namespace qv
