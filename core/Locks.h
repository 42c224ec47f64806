// Process-wide locks and the mutex helpers every server-wide lock goes through.
//
// systemLock is held for exactly one stream or page-file open or close, or one
// shell command, and nothing else is taken while it is held. FreeLock is held
// around bulk releases of large object lists, so two threads never free in
// bulk at once.
#pragma once

#include <mutex>

namespace qv {

// Takes the mutex, trying first and then waiting; never gives up.
inline void XQ_lock_mutex(std::mutex& m) {
    if (!m.try_lock()) m.lock();
}
inline void XQ_unlock_mutex(std::mutex& m) { m.unlock(); }

// The lock around every file open and close and every shell command.
std::mutex& systemLock();

class FreeLock {
public:
    static void lock();
    static void unlock();
};

} // namespace qv
