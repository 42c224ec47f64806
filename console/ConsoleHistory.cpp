// The console's history list (ConsoleHistory.h).
#include "console/ConsoleHistory.h"

#include "console/TtxConsole.h"

#include <algorithm>

namespace qv {

// An empty line inside the text becomes an empty entry: "a\n\nb" gives "a" and "", while the
// unended "b" is dropped.
void ConsoleHistory::load(std::string_view text) {
    entries_.clear();
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            break;
        }
        entries_.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    position_ = entries_.size();
}

void ConsoleHistory::add(std::string_view line) {
    entries_.emplace_back(line);
    position_ = entries_.size();
}

std::optional<std::string> ConsoleHistory::previous(std::string_view current) {
    if (position_ == 0) {
        return std::nullopt;
    }
    // position_ equal to the entry count means not browsing. Only then is current kept, so edits
    // made to a recalled entry are lost on the next step and never replace the typed line.
    if (position_ == entries_.size()) {
        saveBuffer_.assign(current);
    }
    --position_;
    return entries_[position_];
}

std::optional<std::string> ConsoleHistory::next() {
    if (position_ + 1 < entries_.size()) {
        ++position_;
        return entries_[position_];
    }
    // From the newest entry the step leads back to the typed line. When not browsing, position_ +
    // 1 exceeds the count and both tests fail, also for an empty list.
    if (position_ + 1 == entries_.size()) {
        position_ = entries_.size();
        return saveBuffer_;
    }
    return std::nullopt;
}

void ConsoleHistory::attachTo(TtxConsole& console) {
    console.setHistoryPreviousFunction([this](std::string_view current) { return previous(current); });
    console.setHistoryNextFunction([this](std::string_view) { return next(); });
}

// The pointer goes into entries_, so a later add or load can leave it dangling.
const std::string* ConsoleHistory::newest() const noexcept {
    return entries_.empty() ? nullptr : &entries_.back();
}

const std::string* ConsoleHistory::numbered(long n) const noexcept {
    // The test for n < 1 comes first, so the cast never sees a negative number.
    if (n < 1 || static_cast<unsigned long>(n) > entries_.size()) {
        return nullptr;
    }
    return &entries_[static_cast<size_t>(n - 1)];
}

const std::string* ConsoleHistory::newestStartingWith(std::string_view prefix) const noexcept {
    for (size_t i = entries_.size(); i > 0; --i) {
        // substr shortens itself to the entry's length, so entries shorter than prefix just don't
        // match; an empty prefix matches the newest entry.
        if (std::string_view(entries_[i - 1]).substr(0, prefix.size()) == prefix) {
            return &entries_[i - 1];
        }
    }
    return nullptr;
}

std::string ConsoleHistory::fileText(long maximum) const {
    std::string text;
    if (maximum <= 0) {
        return text;
    }
    const size_t keep = std::min(entries_.size(), static_cast<size_t>(maximum));
    // With 5 entries and maximum 2, i runs over 3 and 4, keeping the order oldest first that load
    // expects.
    for (size_t i = entries_.size() - keep; i < entries_.size(); ++i) {
        text += entries_[i];
        text += '\n';
    }
    return text;
}

} // namespace qv
