// The console's history list: typed lines oldest first, the browsing
// position the line editor's history keys move, and the line that was being
// typed when browsing began.
//
// The list reads and writes the text of the history file (one entry a line,
// each ended by a newline) but opens no file: the command loop owns the
// file. Entries are texts, never formats.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TtxConsole;

class ConsoleHistory {
public:
    // The entries of a history file's text: split at newlines, the piece
    // after the last newline dropped. Browsing starts after the newest.
    void load(std::string_view text);
    // Appends an entry; browsing starts after the newest again.
    void add(std::string_view line);
    size_t count() const noexcept { return entries_.size(); }
    // Entry i, counted from 0 (the oldest).
    const std::string& entry(size_t i) const { return entries_.at(i); }
    const std::vector<std::string>& entries() const noexcept { return entries_; }
    size_t position() const noexcept { return position_; }

    // The history key "previous": nothing at the oldest entry; leaving the
    // newest position keeps current to come back to.
    std::optional<std::string> previous(std::string_view current);
    // The history key "next": the following entry, after the newest the
    // line kept by previous, nothing when not browsing.
    std::optional<std::string> next();
    // Hands previous and next to the console's history keys; the list must
    // outlive the console's use of them.
    void attachTo(TtxConsole& console);

    // For "!" substitution: the newest entry, entry n counting the oldest as
    // 1, the newest entry that begins with prefix (case counting); nullptr
    // when there is none.
    const std::string* newest() const noexcept;
    const std::string* numbered(long n) const noexcept;
    const std::string* newestStartingWith(std::string_view prefix) const noexcept;

    // The history file's text for the newest maximum entries (none when
    // maximum is 0 or less).
    std::string fileText(long maximum) const;

private:
    std::vector<std::string> entries_;
    size_t position_ = 0;
    std::string saveBuffer_;
};

} // namespace qv
