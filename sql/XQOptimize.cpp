#include "sql/XQOptimize.h"

#include "sql/TokenNumbers.h"
#include "sql/XQToken.h"

#include <vector>

namespace qv {
namespace {

XQToken* tokenAt(QVList* list, int32_t position) {
    if (position < 0) return nullptr;
    return static_cast<XQToken*>(list->objectAt(static_cast<uint32_t>(position)));
}

void removeAt(QVList* list, int32_t position) {
    if (QVObject* gone = list->removeObjectAt(static_cast<uint32_t>(position))) gone->release();
}

// What a token means to the clause pass: the clause ends (ORDER BY, GROUP
// BY, the end of the list), a conjunct starts (WHERE, AND), a group opens,
// or anything else (OR included), which starts no conjunct.
enum class ClauseStep { End, ConjunctStart, Group, Other };

ClauseStep clauseStep(int32_t number) {
    switch (number) {
    case tok::End:
    case tok::OrderBy:
    case tok::GroupBy: return ClauseStep::End;
    case tok::Where:
    case tok::And: return ClauseStep::ConjunctStart;
    case tok::LeftParen: return ClauseStep::Group;
    default: return ClauseStep::Other;
    }
}

// A token after a group opened at a conjunct's start that makes the group
// the whole conjunct.
bool endsConjunct(int32_t number) {
    return number == tok::And || number == tok::GroupBy || number == tok::OrderBy || number == tok::End;
}

} // namespace

int32_t XQOptimize::getTokenValue(QVList* list, int32_t& position) {
    XQToken* token = tokenAt(list, position);
    if (!token) return tok::End;
    ++position;
    return token->tokenValue();
}

int32_t XQOptimize::parseParen(QVList* list, int32_t& position) {
    // Counted rather than recursive: a statement of many thousand "(" must not
    // exhaust the stack.
    int32_t depth = 1;
    for (;;) {
        switch (getTokenValue(list, position)) {
        case tok::End: return 0;
        case tok::LeftParen: ++depth; break;
        case tok::RightParen:
            if (--depth == 0) return 1;
            break;
        default: break;
        }
    }
}

int32_t XQOptimize::parseWhere(QVList* list, int32_t& position) {
    bool conjunctStart = true;
    for (;;) {
        const int32_t number = getTokenValue(list, position);
        const ClauseStep step = clauseStep(number);
        if (step == ClauseStep::End) return 1;
        if (step != ClauseStep::Group) {
            conjunctStart = step == ClauseStep::ConjunctStart;
            continue;
        }

        const int32_t open = position - 1;
        if (!parseParen(list, position)) return 0;
        const int32_t close = position - 1;
        if (!conjunctStart) continue;

        const int32_t after = getTokenValue(list, position);
        if (endsConjunct(after)) {
            // The group is a whole conjunct: drop its pair and look at the
            // same conjunct again from the token before its WHERE or AND, so
            // that a doubled pair loses both.
            removeAt(list, close);
            removeAt(list, open);
            position = open >= 2 ? open - 2 : 0;
            conjunctStart = true;
        } else {
            --position;
            conjunctStart = false;
        }
    }
}

namespace {

// The whole pass in one walk. It takes the very steps of getTokenValue,
// parseParen and parseWhere above, so it removes the same pairs and answers
// the same, but over a linked view of the list: a group's matching ")" is
// known up front (a removed pair never changes another pair's match), a
// removal unlinks two nodes, and "two tokens back" follows two links. The
// list itself is rewritten once at the end. Every step moves forward except
// the few after a removal or a look-ahead, so the walk is linear.
class Pass {
public:
    explicit Pass(QVList* list) : list_(list), count_(static_cast<int32_t>(list->count())) {
        const auto n = static_cast<size_t>(count_);
        number_.resize(n);
        next_.resize(n);
        prev_.resize(n);
        match_.assign(n, kNone);
        std::vector<int32_t> open;
        for (int32_t i = 0; i < count_; ++i) {
            number_[i] = static_cast<XQToken*>(list->objectAt(static_cast<uint32_t>(i)))->tokenValue();
            next_[i] = i + 1;
            prev_[i] = i - 1;
            if (number_[i] == tok::LeftParen) {
                open.push_back(i);
            } else if (number_[i] == tok::RightParen && !open.empty()) {
                match_[open.back()] = i;
                open.pop_back();
            }
        }
        head_ = count_ > 0 ? 0 : end();
    }

    int32_t run() {
        int32_t at = head_;
        int32_t answer = 1;
        for (;;) {
            const int32_t number = read(at);
            if (number == tok::End) break;
            if (number == tok::Where && !where(at)) {
                answer = 0;
                break;
            }
        }
        if (removed_) rewrite();
        return answer;
    }

private:
    static constexpr int32_t kNone = -1;
    int32_t end() const { return count_; }

    // getTokenValue: the number at `at` and the next node; no move at the end.
    int32_t read(int32_t& at) const {
        if (at == end()) return tok::End;
        const int32_t number = number_[static_cast<size_t>(at)];
        at = next_[static_cast<size_t>(at)];
        return number;
    }

    void unlink(int32_t node) {
        const int32_t before = prev_[static_cast<size_t>(node)];
        const int32_t after = next_[static_cast<size_t>(node)];
        if (before == kNone) head_ = after;
        else next_[static_cast<size_t>(before)] = after;
        if (after != end()) prev_[static_cast<size_t>(after)] = before;
        number_[static_cast<size_t>(node)] = kGone;
        ++removed_;
    }

    // parseWhere from the node after a WHERE.
    int32_t where(int32_t& at) {
        bool conjunctStart = true;
        for (;;) {
            const int32_t here = at;
            const int32_t number = read(at);
            const ClauseStep step = clauseStep(number);
            if (step == ClauseStep::End) return 1;
            if (step != ClauseStep::Group) {
                conjunctStart = step == ClauseStep::ConjunctStart;
                continue;
            }

            const int32_t open = here;
            const int32_t close = match_[static_cast<size_t>(open)];
            if (close == kNone) return 0; // the list ends before its ")"
            at = next_[static_cast<size_t>(close)];
            if (!conjunctStart) continue;

            const int32_t afterNode = at;
            const int32_t after = read(at);
            if (endsConjunct(after)) {
                // Two tokens before the "(" (the one before its WHERE or
                // AND), or the first token when there are fewer.
                const int32_t one = prev_[static_cast<size_t>(open)];
                const int32_t two = one == kNone ? kNone : prev_[static_cast<size_t>(one)];
                unlink(close);
                unlink(open);
                at = two == kNone ? head_ : two;
                conjunctStart = true;
            } else {
                at = afterNode;
                conjunctStart = false;
            }
        }
    }

    // Moves the tokens left into the list's first slots, in order, and
    // releases the removed ones.
    void rewrite() {
        uint32_t to = 0;
        for (int32_t i = 0; i < count_; ++i) {
            QVObject* token = list_->objectAt(static_cast<uint32_t>(i));
            if (number_[static_cast<size_t>(i)] == kGone) {
                token->release();
                continue;
            }
            if (to != static_cast<uint32_t>(i)) list_->replaceObjectAt(to, token);
            ++to;
        }
        while (list_->count() > to) list_->removeLastObject();
    }

    // No token number is negative.
    static constexpr int32_t kGone = -2;

    QVList* list_;
    const int32_t count_;
    std::vector<int32_t> number_;
    std::vector<int32_t> next_;
    std::vector<int32_t> prev_;
    std::vector<int32_t> match_;
    int32_t head_ = 0;
    int32_t removed_ = 0;
};

} // namespace

int32_t XQOptimize::optimizeSQL(QVList* list) {
    if (!list) return 1;
    return Pass(list).run();
}

void XQOptimize::printList(QVList* list, FILE* out) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count(); ++i) {
        auto* token = static_cast<XQToken*>(list->objectAt(i));
        std::fprintf(out, "TOKEN(%d) = %d, %s\n", static_cast<int>(i + 1),
                     static_cast<int>(token->tokenValue()), token->cString());
    }
}

} // namespace qv
