// The event loop of the network layer: one Asio context run by a small fixed
// set of threads, which read and finish the writes of every served
// connection and of every client that serves callbacks, and accept on every
// listening socket. Each transport's handlers run on a strand of their own,
// so they never run at the same time; nothing run by the loop blocks.
#pragma once

#include "core/QVObject.h"
#include "net/NetDelegate.h"

#include <asio.hpp>

namespace qv::net {

class EventLoop {
public:
    // The one loop of the process. It is never destroyed: its threads may
    // still run while the process exits.
    static EventLoop& shared();

    asio::io_context& context() { return context_; }

    // Accepts the listening socket's connections and serves them with the
    // delegate (Transport::serveAccepted).
    void listen(int socket, Ref<NetDelegate> delegate);
    // Runs the loop in the calling thread too; never returns.
    [[noreturn]] void runHere();

private:
    EventLoop();
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

} // namespace qv::net
