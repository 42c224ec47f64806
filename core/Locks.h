// Process-wide locks and the mutex helpers every server-wide lock goes through.
//
// systemLock is held for exactly one stream or page-file open or close, or one
// shell command, and nothing else is taken while it is held. FreeLock is held
// around bulk releases of large object lists, so two threads never free in
// bulk at once.
#pragma once

#include <mutex>

namespace qv {

// Takes the mutex, trying first and then waiting; never gives up. The
// server-wide mutexes that every statement passes (the free lock, a record
// list's, a pager's, the executor pool's) are held for well under a
// microsecond, while a taker that sleeps costs itself and the holder, who
// has to wake it, several: a taker that finds one held tries again for a
// few microseconds, pausing between looks, before it sleeps.
// One pause of a spinning wait: tells the processor this thread only
// waits, so a sibling thread runs meanwhile.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline void XQ_lock_mutex(std::mutex& m) {
    if (m.try_lock()) return;
    for (int pauses = 1; pauses <= 256; pauses *= 2) {
        for (int i = 0; i < pauses; ++i) cpuRelax();
        if (m.try_lock()) return;
    }
    m.lock();
}
inline void XQ_unlock_mutex(std::mutex& m) { m.unlock(); }

// A scoped hold of a mutex taken with XQ_lock_mutex.
class MutexHold {
public:
    explicit MutexHold(std::mutex& m) : m_(m) { XQ_lock_mutex(m_); }
    ~MutexHold() { m_.unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    std::mutex& m_;
};

// The lock around every file open and close and every shell command.
std::mutex& systemLock();

class FreeLock {
public:
    static void lock();
    static void unlock();
};

} // namespace qv
