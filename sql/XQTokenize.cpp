#include "sql/XQTokenize.h"

#include "sql/KeywordForms.h"
#include "sql/TokenNumbers.h"
#include "sql/TokenPool.h"
#include "sql/XQToken.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <typeinfo>

namespace qv {
namespace {

constexpr char kParagraph = static_cast<char>(0xB6); // third quote delimiter

// What a character can start, looked up once per token; each punctuation
// character that makes a token of its own has its own kind.
enum CharClass : uint8_t {
    kNone,   // starts no token
    kWhite,  // separates tokens
    kWord,   // a letter, "_" or "%": a keyword or a label
    kDigit,  // a number
    kMinus,  // "-": a number, a hexadecimal number or the operator
    kQuote,  // opens a quoted text
    kStop,   // "$": the statement ends here
    kLess,   // "<", "<=", "<>"
    kGreater, // ">", ">=", "><"
    kBang,   // "!=" ("!" alone starts no token)
    kSingle, // one character, one token: kSingleTokens has its number
};

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> c{};
    // A tab and a carriage return separate tokens like a blank does, so that
    // a tab-indented statement or a script line ending in CR LF reads as
    // written.
    for (unsigned char w : {' ', '\n', '\t', '\r'}) c[w] = kWhite;
    for (int ch = 'A'; ch <= 'Z'; ++ch) c[ch] = c[ch + 32] = kWord;
    c['_'] = c['%'] = kWord;
    for (int ch = '0'; ch <= '9'; ++ch) c[ch] = kDigit;
    c['-'] = kMinus;
    c['\''] = c['"'] = c[static_cast<unsigned char>(kParagraph)] = kQuote;
    for (unsigned char p : {'(', ')', '.', ',', '=', '+', '?', '*', '/', '^', ';'}) c[p] = kSingle;
    c['<'] = kLess;
    c['>'] = kGreater;
    c['!'] = kBang;
    c['$'] = kStop;
    return c;
}
constexpr auto kClasses = makeClasses();

constexpr std::array<int32_t, 256> makeSingleTokens() {
    std::array<int32_t, 256> t{};
    t['('] = tok::LeftParen;
    t[')'] = tok::RightParen;
    t['.'] = tok::Period;
    t[','] = tok::Comma;
    t['='] = tok::Equal;
    t['+'] = tok::Plus;
    t['?'] = tok::SoundsLike;
    t['*'] = tok::Star;
    t['/'] = tok::Slash;
    t['^'] = tok::Caret;
    t[';'] = tok::Semicolon;
    return t;
}
constexpr auto kSingleTokens = makeSingleTokens();

// The characters of a label: ASCII letters, digits, "_" and "%".
constexpr std::array<bool, 256> makeLabelChars() {
    std::array<bool, 256> l{};
    for (int ch = 'A'; ch <= 'Z'; ++ch) l[ch] = l[ch + 32] = true;
    for (int ch = '0'; ch <= '9'; ++ch) l[ch] = true;
    l['_'] = l['%'] = true;
    return l;
}
constexpr auto kLabelChars = makeLabelChars();

inline uint8_t classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLetter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline bool isLabelChar(char c) { return kLabelChars[static_cast<unsigned char>(c)]; }
inline bool isNumberChar(char c) { return isDigit(c) || c == '-' || c == '.'; }
inline bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// Tokens after which a "-" subtracts: "5-1", "a -1" and ")-1" are
// differences, while after an operator, "(", "," or at the start "-1" is a
// negative number.
inline bool endsOperand(int32_t number) {
    return number == tok::Integer || number == tok::Float || number == tok::Label ||
           number == tok::String || number == tok::RightParen;
}
inline bool isWhite(char c) { return classOf(c) == kWhite; }

// The end of the run of ASCII letters at p, eight bytes at a time where the
// text has them: a byte is a letter when, with bit 0x20 set, it lies in
// "a".."z" (and its top bit is clear).
inline const char* letterRunEnd(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kTops = 0x8080808080808080ULL;
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t low = (word | 0x20 * kOnes) & ~kTops;
            const uint64_t atLeastA = low + (0x80 - 'a') * kOnes;  // top bit: >= "a"
            const uint64_t pastZ = low + (0x80 - 'z' - 1) * kOnes; // top bit: > "z"
            const uint64_t letters = atLeastA & ~pastZ & ~word & kTops;
            const uint64_t others = ~letters & kTops;
            if (others) return p + std::countr_zero(others) / 8;
            p += 8;
        }
    }
    while (p < end && isLetter(*p)) ++p;
    return p;
}

template <class Pred>
size_t runLength(std::string_view from, Pred pred) {
    size_t i = 0;
    while (i < from.size() && pred(from[i])) ++i;
    return i;
}

// The text to show for a character that starts no token: the character
// itself, or a whole run of bytes above 0x7F so that a multi-byte character
// is shown entire.
std::string_view offendingText(std::string_view text, size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) return text.substr(at, 1);
    size_t end = at + 1;
    while (end < text.size() && end - at < 4 && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    return text.substr(at, end - at);
}

} // namespace

int32_t XQTokenize::fill(std::string& into, char until, std::string_view from, QuoteEnd* end) {
    into.clear();
    const size_t n = from.size();
    size_t i = 0;
    QuoteEnd how = QuoteEnd::EndOfText;
    while (i < n) {
        // Copy a plain run at once; only delimiters and backslashes need care.
        size_t j = i;
        const size_t stop = std::min(n, kQuotedTextMax + 1);
        while (j < stop && from[j] != until && from[j] != '\\') ++j;
        if (j > kQuotedTextMax) {
            into.append(from.substr(i, kQuotedTextMax - i));
            i = kQuotedTextMax;
            how = QuoteEnd::TooLong;
            break;
        }
        into.append(from.substr(i, j - i));
        i = j;
        if (i >= n) break;

        const char c = from[i];
        const bool hasNext = i + 1 < n;
        size_t step = 1;
        if (c == until) {
            if (!hasNext || from[i + 1] != until) {
                how = QuoteEnd::Closed;
                break;
            }
            step = 2;
        } else if (hasNext) { // a backslash with something after it
            step = 2;
        }
        if (i + step > kQuotedTextMax) {
            how = QuoteEnd::TooLong;
            break;
        }
        if (c == until) {
            into.push_back(until);
        } else if (step == 2 && (from[i + 1] == until || from[i + 1] == '\\')) {
            into.push_back(from[i + 1]);
        } else {
            into.append(from.substr(i, step));
        }
        i += step;
    }
    if (end) *end = how;
    return static_cast<int32_t>(i);
}

int32_t XQTokenize::numInto(std::string& into, std::string_view from) {
    const size_t n = runLength(from, isNumberChar);
    into.assign(from.substr(0, n));
    return static_cast<int32_t>(n);
}

int32_t XQTokenize::hexInto(std::string& into, std::string_view from) {
    size_t i = 0;
    const bool negative = !from.empty() && from[0] == '-';
    if (negative) ++i;
    i += 2; // "0x"
    if (i > from.size()) i = from.size();
    while (i < from.size() && from[i] == '0') ++i;
    uint64_t value = 0;
    int digits = 0;
    for (; i < from.size() && isHexDigit(from[i]); ++i) {
        if (++digits > 16) {
            into.clear();
            return -1;
        }
        value = (value << 4) | static_cast<uint64_t>(hexValue(from[i]));
    }
    // Sixteen digits are read as the bit pattern of a 64-bit integer.
    const int64_t result = static_cast<int64_t>(negative ? 0 - value : value);
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, result);
    into.assign(buffer, r.ptr);
    return static_cast<int32_t>(i);
}

int32_t XQTokenize::getLabel(std::string& into, std::string_view from) {
    const size_t n = runLength(from, isLabelChar);
    into.assign(from.substr(0, n));
    return static_cast<int32_t>(n);
}

namespace {

// One token as the lexer reads it: its text is a view of the statement where
// the token is written as it reads, else of the scratch buffer.
struct Step {
    int32_t number;
    size_t consumed;
    std::string_view text;
};

[[gnu::always_inline]] inline Step lex(std::string_view text, std::string& scratch, LexFault* fault,
                                       int32_t previous) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end && isWhite(*p)) ++p;
    const size_t i = static_cast<size_t>(p - begin);
    if (p == end) return {tok::End, i, {}};

    const char c = *p;
    // The character after the first, where a token needs it.
    auto second = [&] { return p + 1 < end ? p[1] : '\0'; };
    auto took = [&](size_t count, int32_t number, std::string_view own = {}) {
        return Step{number, i + count, own};
    };
    auto refuse = [&](std::string_view nearText, const char* message) {
        if (fault) {
            fault->position = static_cast<int32_t>(i);
            fault->nearText.assign(nearText);
            fault->message = message;
        }
        return Step{kLexFault, i, {}};
    };

    const uint8_t kind = classOf(c);
    if (kind > kSingle) __builtin_unreachable();
    switch (kind) {
    case kStop:
        return {tok::End, i, {}};

    case kWord: {
        const char* q = letterRunEnd(p, end);
        const size_t letters = static_cast<size_t>(q - p);
        if (letters >= 2) {
            const size_t pair = keywordPair(c, p[1]);
            const KeywordMatch m = mayBeKeyword(pair, letters) ? matchKeyword(text, i, letters, pair)
                                                               : KeywordMatch{0, tok::End};
            if (m.consumed) {
                // NULL is the one keyword with a text: the NULL marker of texts.
                return took(m.consumed, m.number, m.number == tok::String ? "\n" : "");
            }
        }
        while (q < end && isLabelChar(*q)) ++q;
        return took(static_cast<size_t>(q - p), tok::Label, {p, static_cast<size_t>(q - p)});
    }

    case kMinus:
    case kDigit: {
        const bool minus = c == '-';
        if (minus && endsOperand(previous)) return took(1, tok::Minus);
        const char c1 = second();
        if ((!minus && c == '0' && c1 == 'x') || (minus && c1 == '0' && p + 2 < end && p[2] == 'x')) {
            const std::string_view rest(p, static_cast<size_t>(end - p));
            const int32_t count = XQTokenize::hexInto(scratch, rest);
            if (count < 0) {
                const size_t head = minus ? 3 : 2;
                return refuse(rest.substr(0, head + runLength(rest.substr(head), isHexDigit)),
                              "hexadecimal number does not fit 64 bits.");
            }
            return took(static_cast<size_t>(count), tok::Integer, scratch);
        }
        if (minus && !isDigit(c1)) return took(1, tok::Minus);
        // A "-" inside the digits ends the number: it is the next operator.
        bool point = false;
        const char* q = p + 1;
        for (; q < end && (isDigit(*q) || *q == '.'); ++q) point |= *q == '.';
        const size_t len = static_cast<size_t>(q - p);
        return took(len, point ? tok::Float : tok::Integer, {p, len});
    }

    case kQuote: {
        // Most quoted texts hold no escape and can be shown as written.
        const char* body = p + 1;
        const char* limit = end - body > static_cast<ptrdiff_t>(kQuotedTextMax) ? body + kQuotedTextMax : end;
        const char* q = body;
        while (q < limit && *q != c && *q != '\\') ++q;
        if (q < end && *q == c && (q + 1 == end || q[1] != c)) {
            const size_t len = static_cast<size_t>(q - body);
            return took(len + 2, tok::String, {body, len});
        }
        QuoteEnd how;
        const size_t count = static_cast<size_t>(
            XQTokenize::fill(scratch, c, {body, static_cast<size_t>(end - body)}, &how));
        if (how == QuoteEnd::TooLong) {
            return refuse({p, std::min<size_t>(16, static_cast<size_t>(end - p))},
                          "quoted text longer than 4096 characters.");
        }
        // An unclosed text runs to the end of the statement.
        return took(how == QuoteEnd::Closed ? count + 2 : count + 1, tok::String, scratch);
    }

    case kSingle:
        return took(1, kSingleTokens[static_cast<unsigned char>(c)]);
    case kLess: {
        const char c1 = second();
        if (c1 == '=') return took(2, tok::LessEqual);
        if (c1 == '>') return took(2, tok::NotEqual);
        return took(1, tok::Less);
    }
    case kGreater: {
        const char c1 = second();
        if (c1 == '=') return took(2, tok::GreaterEqual);
        if (c1 == '<') return took(2, tok::NotEqual);
        return took(1, tok::Greater);
    }
    case kBang:
        if (second() == '=') return took(2, tok::NotEqual);
        break; // a "!" alone starts no token

    default:
        break;
    }
    return refuse(offendingText(text, i), "character that starts no token.");
}

} // namespace

int32_t nextToken(std::string_view text, int32_t& consumed, std::string& tokenText,
                  LexFault* fault, int32_t previous) {
    std::string scratch;
    const Step step = lex(text, scratch, fault, previous);
    consumed = static_cast<int32_t>(step.consumed);
    tokenText.assign(step.text);
    return step.number;
}

namespace {

// One emptied list kept by each thread for its next statement, so that a
// short statement costs no allocation for its list: a list only its owner
// held, of the plain class, whose block is no larger than kSpareSlots.
constexpr uint32_t kSpareSlots = 1024;

thread_local QVList* spareList = nullptr;
// Set when the thread's spare has gone for good: a list freed while the
// thread ends (by another thread-local object) is released as usual.
thread_local bool spareClosed = false;

struct SpareGuard {
    ~SpareGuard() {
        spareClosed = true;
        if (QVList* list = std::exchange(spareList, nullptr)) list->release();
    }
};
thread_local SpareGuard spareGuard;

QVList* newList(uint32_t room) {
    if (QVList* list = std::exchange(spareList, nullptr)) {
        list->setAvailableCapacity(room);
        return list;
    }
    return new QVList(room);
}

// The list's type is told by the address of its description, as the tokens'
// are in freeList.
void dropList(QVList* list) noexcept {
    if (!spareList && !spareClosed && list->capacity() <= kSpareSlots && &typeid(*list) == &typeid(QVList) &&
        list->retainCount() == 1) {
        // Taking the guard's address makes sure it exists to release the
        // spare when the thread ends.
        [[maybe_unused]] SpareGuard* guard = &spareGuard;
        spareList = list;
        return;
    }
    list->release();
}

} // namespace

void TokenList::freeList() noexcept {
    tokenpool::Release release;
    const uint32_t n = list_->count();
    // The slots in one run: objectAt would check the index every time.
    QVObject* const* slots = n ? static_cast<QVObject* const*>(list_->elementAt(0)) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        QVObject* object = slots[i];
        if (!object) continue;
        // Only tokens are freed in place: a type test by the address of the
        // type's description (the class is final; were there two copies of
        // it, a token would merely be released as usual).
        if (&typeid(*object) == &typeid(XQToken) && object->retainCount() == 1) [[likely]] {
            // Alone here: no other thread can hold or take a reference to it.
            auto* token = static_cast<XQToken*>(object);
            // A carved token owns nothing: its block is simply given back.
            size_t size = token->blockSize();
            if (token->ownsText()) [[unlikely]] {
                token->~XQToken();
                size = sizeof(XQToken);
            }
            release.freed(token, size);
            continue;
        }
        object->release();
    }
    list_->empty();
    dropList(std::exchange(list_, nullptr));
}

namespace {

// Tokens on their way into the list, handed over some at a time so that the
// list checks its room once for many. A token not yet handed over when
// tokenizing stops early (a full list that cannot grow) is released here.
class PendingTokens {
public:
    explicit PendingTokens(QVList* list) noexcept : list_(list) {}
    PendingTokens(const PendingTokens&) = delete;
    PendingTokens& operator=(const PendingTokens&) = delete;
    ~PendingTokens() {
        for (uint32_t i = 0; i < count_; ++i) tokens_[i]->release();
    }
    void add(XQToken* token) {
        tokens_[count_++] = token;
        if (count_ == kBatch) [[unlikely]] flush();
    }
    void flush() {
        list_->addObjects(tokens_, count_);
        count_ = 0;
    }

private:
    static constexpr uint32_t kBatch = 64;
    QVList* list_;
    uint32_t count_ = 0;
    QVObject* tokens_[kBatch];
};

} // namespace

Tokenized XQTokenize::tokenizeSQL(const char* text) {
    if (!text) return {};
    return tokenizeSQL(std::string_view(text));
}

Tokenized XQTokenize::tokenizeSQL(std::string_view text) {
    Tokenized result;
    if (text.empty()) return result;
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        result.fault = LexFault{0, std::string(), "statement text too long."};
        return result;
    }
    // Room for a token every few characters spares most of the list's growth;
    // capped, so that a long text of few tokens does not reserve much.
    const size_t room = std::min<size_t>(text.size() / 3 + 4, size_t{1} << 18);
    TokenList list(newList(static_cast<uint32_t>(room)));
    tokenpool::Carving carving;
    PendingTokens pending(list.get());
    std::string scratch;
    LexFault fault;
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* cursor = start;
    int32_t previous = tok::End;
    for (;;) {
        const auto offset = static_cast<size_t>(cursor - start);
        const Step step = lex({cursor, static_cast<size_t>(end - cursor)}, scratch, &fault, previous);
        if (step.number == tok::End) break;
        if (step.number == kLexFault) {
            pending.flush();
            fault.position += static_cast<int32_t>(offset);
            result.fault = std::move(fault);
            return result;  // the list goes with its owner
        }
        pending.add(XQToken::carve(carving, step.number, step.text, static_cast<int32_t>(offset)));
        cursor += step.consumed;
        previous = step.number;
    }
    pending.flush();
    if (list->count() > 0) result.tokens = std::move(list);
    return result;
}

} // namespace qv
