// Work whose end nobody needs to wait for, done on one thread of its own in
// the order it was handed over: the last reference of a replaced table's
// pages (freeing a large buffer takes tens of milliseconds), and the
// descriptor that keeps a removed file's data until it is closed (the
// system frees a large file's cached pages then, not at the unlink).
//
// The work must not need the caller's locks or objects beyond what it
// holds itself, and takes no lock of the storage engine's list (it only
// lets go of what no one else can reach any more). It does not take
// FreeLock either: the statement that handed it over goes on to free its
// own objects at once. The thread starts with the first hand-over and is
// ended, after the work handed over, when the process exits.
#pragma once

#include <functional>

namespace qv {

class BackgroundRelease {
public:
    static void hand(std::function<void()> work);
    // Waits until everything handed over so far is done.
    static void waitIdle();
};

} // namespace qv
