// A plain lock for the programs that serve requests one at a time (the
// launcher's commLock, the name server's serverLock). Not recursive.
#pragma once

#include <mutex>

namespace qv {

class ThreadLock {
public:
    ThreadLock() = default;
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

    // Waits while another thread holds the lock.
    void lock();
    void unlock();

private:
    std::mutex m_;
};

} // namespace qv
