// The terminal layer of the SQL console: terminal set-up from the terminal
// description named by TERM (read through the termcap interface of
// ncurses), plain and styled text, the prompt with its escapes, yes/no
// questions and the line editor (control keys, arrow keys, Escape keys,
// insert and overtype, a mark, word operations, history browsing through two
// functions the command loop supplies).
//
// One instance per process, used on the main thread only: the termcap
// interface keeps process-wide state. Standard input is the terminal;
// echo, bells, debug text and normal text all go to standard output.
//
// Keys (inputCharacter): a byte other than NUL and Esc is its own code;
// NUL is kKeyNul; a whole CSI sequence (Esc "[" parameters, intermediates,
// final byte) or SS3 sequence (Esc "O" and one byte) is read as one key:
// the arrows without parameters give kKeyUp..kKeyRight, every other
// sequence kKeyUnknownSequence (so Esc "[" "3" "~" never leaves a "~"
// behind); Esc and another byte c is kKeyEscape + (upper-case c - 64); the
// end of standard input (or a read error) is kKeyEnd.
//
// Terminal modes: between lines the terminal is in cbreak mode with the echo
// it had; a line is edited with echo off and in raw mode for the whole line,
// so a Ctrl-C, Ctrl-Z or Ctrl-V typed at any moment reaches the editor as a
// key. Output processing is never changed.
//
// No text that comes from outside (prompt, line, history entry, capability
// string) is ever used as a format: output() takes a format the compiler
// checks, everything else is written as bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>

namespace qv {

class TtxConsole {
public:
    // Key codes answered by inputCharacter.
    static constexpr uint16_t kKeyUp = 256;
    static constexpr uint16_t kKeyDown = 257;
    static constexpr uint16_t kKeyLeft = 258;
    static constexpr uint16_t kKeyRight = 259;
    static constexpr uint16_t kKeyUnknownSequence = 260;
    static constexpr uint16_t kKeyEscape = 512;
    static constexpr uint16_t kKeyNul = 768;
    static constexpr uint16_t kKeyEnd = 65535;

    // Size of the one area that holds every capability string.
    static constexpr size_t kCapabilityAreaSize = 16384;
    // Size of the terminal description buffer handed to tgetent.
    static constexpr size_t kTermCapSize = 1024;

    // A history source: takes the text of the line being edited and
    // answers the entry to show, or nothing.
    using HistoryFunction = std::function<std::optional<std::string>(std::string_view)>;

    // Sets the terminal up (cbreak mode; echo as the terminal has it);
    // nullptr when the terminal description named by TERM cannot be loaded.
    static std::unique_ptr<TtxConsole> init();
    // Turns terminal echo on and cbreak and raw mode off.
    ~TtxConsole();
    TtxConsole(const TtxConsole&) = delete;
    TtxConsole& operator=(const TtxConsole&) = delete;

    // --- Prompt ---
    // The text for the prompt escape "~".
    void setPath(std::string_view path);
    // The number for the prompt escape "h".
    void setLineNumber(int lineNumber) noexcept { lineNumber_ = lineNumber; }
    // printf-style formatting; the resulting text goes unchanged to standard
    // output (not flushed), to the debug stream (flushed) or to the error
    // stream.
    void output(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void outputDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void outputError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the prompt with its "%" escapes (console/README.md) and flushes.
    void outputPrompt(std::string_view prompt);

    // --- Terminal ---
    // One terminal control request (ioctl); true on success. On failure,
    // unless quiet, writes "IO Control Error #<errno>: " and the reason to
    // the error stream.
    bool _ioControl(int fd, unsigned long request, void* argument, bool quiet);
    // The capability string without its delay (termcap's leading digits
    // and ".", terminfo's "$<...>"); "" when the terminal has none.
    const char* _getStringEntry(const char* name);
    // Writes a capability string to standard output and flushes.
    void _outputCommand(const char* command);
    void clearScreen();
    void setNormalText();
    void setBoldText(bool on);
    void setBlinkText(bool on);
    void setDimText(bool on);
    void setReverseText(bool on);
    void setUnderlineText(bool on);
    // Moves the cursor to column, row (both counted from 1) and flushes.
    void gotoAnd(int column, int row);
    // The window size; 80 and 24 without a terminal.
    int width() const noexcept;
    int height() const noexcept;
    // Switch a mode of the terminal on or off; nothing without a terminal.
    void setCBreakMode(bool on);
    void setRawMode(bool on);
    void setEchoMode(bool on);
    bool doesEcho() const noexcept { return has(kEcho); }
    void setShowSpaces(bool on) noexcept { set(kShowSpaces, on); }
    bool showsSpaces() const noexcept { return has(kShowSpaces); }
    bool hasTerminal() const noexcept { return !has(kNoTTY); }

    // --- Input ---
    void setHistoryPreviousFunction(HistoryFunction f) { historyPrevious_ = std::move(f); }
    const HistoryFunction& historyPreviousFunction() const noexcept { return historyPrevious_; }
    void setHistoryNextFunction(HistoryFunction f) { historyNext_ = std::move(f); }
    const HistoryFunction& historyNextFunction() const noexcept { return historyNext_; }
    // Writes the prompt and reads keys until y/Y (true) or n/N (false),
    // beeping at every other key; false at the end of standard input.
    bool getYesNo(std::string_view prompt);
    // One key code from standard input (see the key list above).
    uint16_t inputCharacter();
    // inputCharacter in raw mode.
    uint16_t inputRawCharacter();
    // Writes the bell and flushes.
    void beep();
    // Edits one line (starting from initial, cut to maximum characters) and
    // answers it; "quit" for Ctrl-D on an empty line or the end of input.
    // The history keys work only with useHistory; otherwise they beep.
    std::string input(std::string_view initial, int maximum, bool useHistory = false);

    // Editing operations of the key table, on the line being edited.
    void setMark() noexcept { mark_ = pos_; }
    void moveToBeginningOfLine();
    void moveToEndOfLine();
    void moveCharacterLeft();
    void moveCharacterRight();
    void deleteCharacterLeft();
    void deleteCharacterRight();
    void deleteToEndOfLine();
    void deleteToBeginningOfLine();
    void deleteLine();
    void transposeCharacters();
    void refreshScreen();
    void exchangePositionAndMark();
    void previousHistoryEntry();
    void nextHistoryEntry();
    void moveWordLeft();
    void moveWordRight();
    void moveWordLeftSpecial();
    void capitalizeWord();
    void lowercaseWord();
    void uppercaseWord();
    void deleteWord();
    void setInsertMode(bool on) noexcept { set(kInsert, on); }
    void toggleInsertMode() noexcept { set(kInsert, !has(kInsert)); }
    // Writes the line from the cursor and one blank, then goes back.
    void _printToEnd();

private:
    enum Flag : uint32_t {
        kNoTTY = 1u << 0,
        kBold = 1u << 1,
        kBlink = 1u << 2,
        kDim = 1u << 3,
        kUnderline = 1u << 4,
        kReverse = 1u << 5,
        kInsert = 1u << 6,
        kEcho = 1u << 7,
        kShowSpaces = 1u << 8,
    };

    TtxConsole() = default;
    bool has(Flag f) const noexcept { return (conFlags_ & f) != 0; }
    void set(Flag f, bool on) noexcept { conFlags_ = on ? (conFlags_ | f) : (conFlags_ & ~f); }
    void _resetTextStyle();
    bool readModes(termios& modes);
    void writeModes(const termios& modes);

    // Screen primitives of the editor; each flushes.
    void echoByte(char c);
    void echoText(std::string_view text);
    void backspaces(size_t n);
    void eraseCharacters(size_t n);
    void moveCursorTo(size_t column);
    void replaceLine(std::string_view text);
    // The entry the source answers for the line, in its place; a beep
    // without a source or an answer.
    void showHistoryEntry(const HistoryFunction& source);
    void changeWordCase(int mode);
    size_t length() const noexcept { return buf_.size(); }

    int tty_ = 0;
    char termCap_[kTermCapSize] = {};
    int width_ = 80;
    int height_ = 24;
    const char* boldString_ = "";
    const char* blinkString_ = "";
    const char* clearAndHomeString_ = "";
    const char* cmString_ = "";
    const char* dimString_ = "";
    const char* normalString_ = "";
    const char* reverseString_ = "";
    const char* underlineOnString_ = "";
    const char* underlineOffString_ = "";
    FILE* ttyFile_ = stdout;
    FILE* debugFile_ = stdout;
    FILE* output_ = stdout;
    HistoryFunction historyPrevious_;
    HistoryFunction historyNext_;
    std::string buf_;
    size_t pos_ = 0;
    size_t max_ = 0;
    size_t mark_ = 0;
    int lineNumber_ = 0;
    std::string path_;
    // No terminal until set-up found one: a console given up half-way
    // touches no modes when it goes.
    uint32_t conFlags_ = kNoTTY;

    std::unique_ptr<char[]> capabilityArea_;
    char* capabilityNext_ = nullptr;
    // The modes the terminal had at set-up: raw mode off gives back the
    // input handling it had then.
    termios initialModes_{};
};

} // namespace qv
