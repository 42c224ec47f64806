// Key input and the line editor (TtxConsole.h, console/README.md).
//
// Screen handling: the cursor moves left by a backspace and right by
// writing the character under it; a character is erased by backspace,
// blank, backspace. Everything written of the line is masked under
// showSpaces (codes 33 to 126 become blanks), so a password never shows.
#include "console/TtxConsole.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

constexpr char kBell = 7;
constexpr char kBackspace = 8;
// A CSI sequence longer than this is no key any terminal sends: what
// follows is read as keys again.
constexpr int kLongestSequence = 32;

bool isLetter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// One byte of standard input; -1 at its end or on a read error.
int readByte() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

} // namespace

uint16_t TtxConsole::inputCharacter() {
    const int c = readByte();
    if (c < 0) {
        return kKeyEnd;
    }
    if (c == 0) {
        return kKeyNul;
    }
    if (c != 27) {
        return static_cast<uint16_t>(c);
    }
    const int next = readByte();
    if (next < 0) {
        return kKeyEnd;
    }
    if (next == '[') {
        // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F,
        // one final byte 0x40-0x7E; the whole sequence is one key.
        bool plain = true;
        for (int n = 0; n < kLongestSequence; ++n) {
            const int b = readByte();
            if (b < 0) {
                return kKeyEnd;
            }
            if (b >= 0x40 && b <= 0x7E) {
                if (plain) {
                    switch (b) {
                    case 'A': return kKeyUp;
                    case 'B': return kKeyDown;
                    case 'D': return kKeyLeft;
                    case 'C': return kKeyRight;
                    default: break;
                    }
                }
                return kKeyUnknownSequence;
            }
            if (b < 0x20 || b > 0x3F) {
                // Not part of any sequence: the sequence ends here.
                return kKeyUnknownSequence;
            }
            plain = false;
        }
        return kKeyUnknownSequence;
    }
    if (next == 'O') {
        // SS3: one more byte; the application-mode arrows.
        const int b = readByte();
        switch (b) {
        case -1: return kKeyEnd;
        case 'A': return kKeyUp;
        case 'B': return kKeyDown;
        case 'D': return kKeyLeft;
        case 'C': return kKeyRight;
        default: return kKeyUnknownSequence;
        }
    }
    return static_cast<uint16_t>(kKeyEscape + upper(static_cast<char>(next)) - 64);
}

uint16_t TtxConsole::inputRawCharacter() {
    setRawMode(true);
    const uint16_t key = inputCharacter();
    setRawMode(false);
    return key;
}

void TtxConsole::beep() {
    std::fputc(kBell, ttyFile_);
    std::fflush(ttyFile_);
}

bool TtxConsole::getYesNo(std::string_view prompt) {
    outputPrompt(prompt);
    for (;;) {
        const uint16_t key = inputCharacter();
        if (key == 'y' || key == 'Y') {
            return true;
        }
        if (key == 'n' || key == 'N') {
            return false;
        }
        if (key == kKeyEnd) {
            return false;
        }
        beep();
    }
}

// --- screen primitives ---

void TtxConsole::echoByte(char c) {
    if (has(kShowSpaces) && c > 32 && c < 127) {
        c = ' ';
    }
    std::fputc(c, ttyFile_);
    std::fflush(ttyFile_);
}

void TtxConsole::echoText(std::string_view text) {
    for (char c : text) {
        if (has(kShowSpaces) && c > 32 && c < 127) {
            c = ' ';
        }
        std::fputc(c, ttyFile_);
    }
    std::fflush(ttyFile_);
}

void TtxConsole::backspaces(size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::fputc(kBackspace, ttyFile_);
    }
    std::fflush(ttyFile_);
}

// Erases the n characters before the screen's cursor, which ends n places
// further left.
void TtxConsole::eraseCharacters(size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::fputs("\b \b", ttyFile_);
    }
    std::fflush(ttyFile_);
}

void TtxConsole::moveCursorTo(size_t column) {
    if (column < pos_) {
        backspaces(pos_ - column);
    } else if (column > pos_) {
        echoText(std::string_view(buf_).substr(pos_, column - pos_));
    }
    pos_ = column;
}

void TtxConsole::_printToEnd() {
    echoText(std::string_view(buf_).substr(pos_));
    echoByte(' ');
    backspaces(length() - pos_ + 1);
}

// Writes to the end, erases the whole line and puts text in its place (cut
// to the line's maximum), the cursor after it.
void TtxConsole::replaceLine(std::string_view text) {
    echoText(std::string_view(buf_).substr(pos_));
    eraseCharacters(length());
    buf_.assign(text.substr(0, max_));
    echoText(buf_);
    pos_ = length();
}

// --- line input ---

std::string TtxConsole::input(std::string_view initial, int maximum, bool useHistory) {
    const bool echoed = doesEcho();
    setEchoMode(false);
    // Raw for the whole line, not key by key: a signal key that arrives
    // while the editor redraws would otherwise stop the program.
    setRawMode(true);
    max_ = maximum > 0 ? static_cast<size_t>(maximum) : 0;
    mark_ = 0;
    pos_ = 0;
    buf_.clear();
    buf_.reserve(max_ + 1);
    if (!initial.empty()) {
        buf_.assign(initial.substr(0, max_));
        echoText(buf_);
        pos_ = length();
    }

    auto finish = [&](std::string answer) {
        setRawMode(false);
        setEchoMode(echoed);
        return answer;
    };

    for (;;) {
        uint16_t key = inputCharacter();
        if (key == '\t') {
            key = ' ';
        }
        if (key >= 32 && key <= 126) {
            const char c = static_cast<char>(key);
            if (pos_ >= max_) {
                beep();
            } else if (pos_ == length()) {
                buf_.push_back(c);
                echoByte(c);
                ++pos_;
            } else if (has(kInsert)) {
                buf_.insert(pos_, 1, c);
                if (length() > max_) {
                    buf_.pop_back();
                }
                echoByte(c);
                ++pos_;
                _printToEnd();
            } else {
                buf_[pos_] = c;
                echoByte(c);
                ++pos_;
            }
            continue;
        }
        switch (key) {
        case '\n':
        case '\r':
            echoText(std::string_view(buf_).substr(pos_));
            return finish(buf_);
        case kKeyEnd:
            echoText("quit");
            return finish("quit");
        case 4:
            if (pos_ == 0 && buf_.empty()) {
                echoText("quit");
                return finish("quit");
            }
            deleteCharacterRight();
            break;
        case kKeyNul: setMark(); break;
        case 1: moveToBeginningOfLine(); break;
        case 2:
        case kKeyLeft: moveCharacterLeft(); break;
        case 3:
        case 21: deleteLine(); break;
        case 5: moveToEndOfLine(); break;
        case 6:
        case kKeyRight: moveCharacterRight(); break;
        case 8:
        case 127: deleteCharacterLeft(); break;
        case 11: deleteToEndOfLine(); break;
        case 12: refreshScreen(); break;
        case 14:
        case kKeyDown:
            if (useHistory) {
                nextHistoryEntry();
            } else {
                beep();
            }
            break;
        case 16:
        case kKeyUp:
            if (useHistory) {
                previousHistoryEntry();
            } else {
                beep();
            }
            break;
        case 20: transposeCharacters(); break;
        case 22: toggleInsertMode(); break;
        case 23: deleteToBeginningOfLine(); break;
        case 24: exchangePositionAndMark(); break;
        case kKeyEscape + 'B' - 64: moveWordLeft(); break;
        case kKeyEscape + 'C' - 64: capitalizeWord(); break;
        case kKeyEscape + 'D' - 64: deleteWord(); break;
        case kKeyEscape + 'F' - 64: moveWordRight(); break;
        case kKeyEscape + 'L' - 64: lowercaseWord(); break;
        case kKeyEscape + 'U' - 64: uppercaseWord(); break;
        default: beep(); break;
        }
    }
}

// --- editing operations ---

void TtxConsole::moveToBeginningOfLine() {
    if (pos_ == 0) {
        beep();
        return;
    }
    moveCursorTo(0);
}

void TtxConsole::moveToEndOfLine() {
    if (pos_ == length()) {
        beep();
        return;
    }
    moveCursorTo(length());
}

void TtxConsole::moveCharacterLeft() {
    if (pos_ == 0) {
        beep();
        return;
    }
    moveCursorTo(pos_ - 1);
}

void TtxConsole::moveCharacterRight() {
    if (pos_ == length()) {
        beep();
        return;
    }
    moveCursorTo(pos_ + 1);
}

void TtxConsole::deleteCharacterLeft() {
    if (pos_ == 0) {
        beep();
        return;
    }
    eraseCharacters(1);
    --pos_;
    buf_.erase(pos_, 1);
    _printToEnd();
}

void TtxConsole::deleteCharacterRight() {
    if (pos_ == length()) {
        beep();
        return;
    }
    buf_.erase(pos_, 1);
    _printToEnd();
}

void TtxConsole::deleteToEndOfLine() {
    echoText(std::string_view(buf_).substr(pos_));
    eraseCharacters(length() - pos_);
    buf_.resize(pos_);
}

void TtxConsole::deleteToBeginningOfLine() {
    echoText(std::string_view(buf_).substr(pos_));
    eraseCharacters(length());
    buf_.erase(0, pos_);
    echoText(buf_);
    backspaces(length());
    pos_ = 0;
}

void TtxConsole::deleteLine() {
    echoText(std::string_view(buf_).substr(pos_));
    eraseCharacters(length());
    buf_.clear();
    pos_ = 0;
}

void TtxConsole::transposeCharacters() {
    if (pos_ == 0 || length() < 2) {
        beep();
        return;
    }
    if (pos_ == length()) {
        moveCursorTo(pos_ - 1);
    }
    std::swap(buf_[pos_ - 1], buf_[pos_]);
    backspaces(1);
    echoText(std::string_view(buf_).substr(pos_ - 1, 2));
    ++pos_;
}

void TtxConsole::refreshScreen() {
    clearScreen();
    echoText(buf_);
    backspaces(length() - pos_);
}

void TtxConsole::exchangePositionAndMark() {
    // The line may have shrunk below the mark since it was set.
    if (mark_ > length()) {
        mark_ = length();
    }
    if (mark_ == pos_) {
        return;
    }
    const size_t old = pos_;
    moveCursorTo(mark_);
    mark_ = old;
}

void TtxConsole::showHistoryEntry(const HistoryFunction& source) {
    std::optional<std::string> entry;
    if (source) {
        entry = source(buf_);
    }
    if (!entry) {
        beep();
        return;
    }
    replaceLine(*entry);
}

void TtxConsole::previousHistoryEntry() {
    showHistoryEntry(historyPrevious_);
}

void TtxConsole::nextHistoryEntry() {
    showHistoryEntry(historyNext_);
}

void TtxConsole::moveWordLeft() {
    if (pos_ == 0) {
        beep();
        return;
    }
    size_t p = pos_ - 1;
    while (p > 0 && buf_[p] == ' ') {
        --p;
    }
    while (p > 0 && buf_[p] != ' ') {
        --p;
    }
    if (p > 0) {
        ++p;
    }
    moveCursorTo(p);
}

void TtxConsole::moveWordRight() {
    if (pos_ == length()) {
        beep();
        return;
    }
    size_t p = pos_;
    while (p < length() && !isLetter(buf_[p])) {
        ++p;
    }
    while (p < length() && isLetter(buf_[p])) {
        ++p;
    }
    moveCursorTo(p);
}

void TtxConsole::moveWordLeftSpecial() {
    if (pos_ == length()) {
        return;
    }
    size_t p = pos_;
    if (buf_[p] == ' ') {
        while (p < length() && buf_[p] == ' ') {
            ++p;
        }
    } else {
        const size_t start = p;
        while (p > 0 && isLetter(buf_[p])) {
            --p;
        }
        // Onto the word's first letter; a word that begins at column 0
        // stays there, but "(abc" starts at its "a".
        if (p > 0 || (p != start && !isLetter(buf_[0]))) {
            ++p;
        }
    }
    moveCursorTo(p);
}

// mode 0 capitalises, 1 lower-cases, 2 upper-cases the word at the cursor.
void TtxConsole::changeWordCase(int mode) {
    moveWordLeftSpecial();
    const size_t start = pos_;
    size_t p = start;
    while (p < length() && isLetter(buf_[p])) {
        const bool first = p == start;
        buf_[p] = (mode == 2 || (mode == 0 && first)) ? upper(buf_[p]) : lower(buf_[p]);
        ++p;
    }
    echoText(std::string_view(buf_).substr(start, p - start));
    pos_ = p;
}

void TtxConsole::capitalizeWord() {
    changeWordCase(0);
}

void TtxConsole::lowercaseWord() {
    changeWordCase(1);
}

void TtxConsole::uppercaseWord() {
    changeWordCase(2);
}

void TtxConsole::deleteWord() {
    moveWordLeftSpecial();
    size_t end = pos_;
    while (end < length() && isLetter(buf_[end])) {
        ++end;
    }
    const size_t removed = end - pos_;
    if (removed == 0) {
        return;
    }
    buf_.erase(pos_, removed);
    // As many blanks as characters went, so no part of the old word stays
    // on screen.
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    echoText(rest);
    echoText(std::string(removed, ' '));
    backspaces(rest.size() + removed);
}

} // namespace qv
