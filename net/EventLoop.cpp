#include "net/EventLoop.h"

#include "net/Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace qv::net {

namespace {

// A listening socket and its wait for the next connection.
struct Listener : std::enable_shared_from_this<Listener> {
    Listener(asio::io_context& context, int fd, Ref<NetDelegate> d)
        : socket(context, fd), retry(context), delegate(std::move(d)) {}

    void wait() {
        socket.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const std::error_code& error) {
                              if (!error) self->acceptAll();
                              else self->later();
                          });
    }
    void acceptAll() {
        for (;;) {
            int fd = ::accept4(socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                Transport::serveAccepted(fd, delegate);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait();
            // Out of descriptors, or no socket at all: look again in a while
            // instead of spinning.
            return later();
        }
    }
    void later() {
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([self = shared_from_this()](const std::error_code&) { self->acceptAll(); });
    }

    asio::posix::stream_descriptor socket;
    asio::steady_timer retry;
    Ref<NetDelegate> delegate;
};

} // namespace

EventLoop& EventLoop::shared() {
    static EventLoop* loop = new EventLoop();
    return *loop;
}

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::clamp(cores / 2, 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
        std::thread([this] {
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "network layer: an event handler failed: %s\n", e.what());
                }
            }
        }).detach();
    }
}

void EventLoop::listen(int socket, Ref<NetDelegate> delegate) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    auto listener = std::make_shared<Listener>(context_, socket, std::move(delegate));
    asio::post(context_, [listener] { listener->acceptAll(); });
}

void EventLoop::runHere() {
    for (;;) {
        try {
            context_.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "network layer: an event handler failed: %s\n", e.what());
        }
    }
}

} // namespace qv::net
