// The queue of the message console: texts arrive on any thread, the main
// thread shows them at most five per turn so that a burst of server messages
// does not block the windows. notifyConsoleLock_ guards the queue alone; the
// batch being shown belongs to the main thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class DatabaseConsole {
public:
    static constexpr int kTextsPerTurn = 5;
    static constexpr size_t kLineLimit = 1022;
    // The queue's bound: texts beyond it are dropped (a server that floods
    // the console cannot grow the application without end).
    static constexpr size_t kQueueLimit = 10000;

    // show receives each shown line (without its "&", with a newline).
    explicit DatabaseConsole(std::function<void(const std::string&)> show) : show_(std::move(show)) {}

    // Any thread.
    void sendRemoteNotification(const std::string& text);
    // One turn on the main thread: true when nothing is left to show.
    bool messagesProcessed();
    // The line a text shows, or nothing when it is not shown.
    static std::optional<std::string> lineFor(const std::string& text);

private:
    std::mutex notifyConsoleLock_;
    std::vector<std::string> notifyMessages_;
    std::vector<std::string> notifyInProgress_;
    size_t notifyInProgressCount_ = 0;
    std::function<void(const std::string&)> show_;
};

} // namespace qv
