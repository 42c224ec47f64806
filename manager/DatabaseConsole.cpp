/*
 * Moves texts from any thread to the main thread in batches: senders append to notifyMessages_,
 * and messagesProcessed() swaps that list out once its own batch is used up and shows it without
 * holding the lock.
 */
#include "manager/DatabaseConsole.h"

namespace qv {

void DatabaseConsole::sendRemoteNotification(const std::string& text) {
    std::lock_guard guard(notifyConsoleLock_);
    if (notifyMessages_.size() < kQueueLimit) notifyMessages_.push_back(text);
}

std::optional<std::string> DatabaseConsole::lineFor(const std::string& text) {
    if (text.empty() || text[0] != '&') return std::nullopt;
    return text.substr(1, kLineLimit) + "\n";
}

bool DatabaseConsole::messagesProcessed() {
    if (notifyInProgressCount_ >= notifyInProgress_.size()) {
        notifyInProgress_.clear();
        notifyInProgressCount_ = 0;
        std::lock_guard guard(notifyConsoleLock_);
        notifyInProgress_.swap(notifyMessages_);
    }
    if (notifyInProgress_.empty()) return true;
    for (int shown = 0; notifyInProgressCount_ < notifyInProgress_.size();) {
        // Texts that lineFor() rejects count too. A batch of 12 takes three turns, 5, 5 and 2,
        // answering false, false, true.
        if (shown == kTextsPerTurn) return false;
        std::optional<std::string> line = lineFor(notifyInProgress_[notifyInProgressCount_++]);
        ++shown;
        if (line && show_) show_(*line);
    }
    notifyInProgress_.clear();
    notifyInProgressCount_ = 0;
    return true;
}

} // namespace qv
