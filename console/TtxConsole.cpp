// Set-up, styled text and terminal modes of the console (TtxConsole.h).
#include "console/TtxConsole.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

namespace qv {

namespace {

// Removes the delay from a capability string in place: termcap's leading
// digits and "." (and a "*"), terminfo's "$<...>" markers anywhere. A delay
// is a pause to keep, never bytes to send: written out it would show on
// screen.
void stripDelays(char* s) {
    // Works in one pass with two pointers: out never gets ahead of in, so nothing unread is
    // overwritten. "5*ab$<2>c" becomes "abc".
    char* in = s;
    while ((*in >= '0' && *in <= '9') || *in == '.') {
        ++in;
    }
    // A star belongs to the delay only after digits or a dot; a string that begins with one keeps
    // it.
    if (in != s && *in == '*') {
        ++in;
    }
    char* out = s;
    while (*in != '\0') {
        if (in[0] == '$' && in[1] == '<') {
            const char* close = std::strchr(in, '>');
            // Without a closing ">" this is no delay marker, and the characters are copied as they
            // are.
            if (close != nullptr) {
                in = const_cast<char*>(close) + 1;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// The shared formatter behind output, outputDebug and outputError. Text of any length comes back
// whole; a formatting error gives an empty string.
std::string formatted(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses args up, so a second pass needs its own copy, and each way out has
    // to end that copy.
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    // n leaves out the closing null. 511 characters just fit the 512 bytes; 512 do not, so the
    // text is sized to 513 for the second pass and then cut back to 512.
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

} // namespace

// Null means that TERM is unset or has no description. Input that is not a terminal is no failure:
// the console then works without changing any modes.
std::unique_ptr<TtxConsole> TtxConsole::init() {
    std::unique_ptr<TtxConsole> console(new TtxConsole());
    const char* name = std::getenv("TERM");
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    // ncurses' tgetent answers 1 when the description was found, 0 when
    // there is none, -1 without a terminal database.
    if (tgetent(console->termCap_, name) != 1) {
        return nullptr;
    }
    console->capabilityArea_ = std::make_unique<char[]>(kCapabilityAreaSize);
    // Each lookup copies its string into this area and moves capabilityNext_ on. The members below
    // point into the area, so it has to live as long as the console.
    console->capabilityNext_ = console->capabilityArea_.get();
    console->boldString_ = console->_getStringEntry("md");
    console->blinkString_ = console->_getStringEntry("mb");
    console->clearAndHomeString_ = console->_getStringEntry("cl");
    console->cmString_ = console->_getStringEntry("cm");
    console->dimString_ = console->_getStringEntry("mh");
    console->normalString_ = console->_getStringEntry("me");
    console->reverseString_ = console->_getStringEntry("mr");
    console->underlineOnString_ = console->_getStringEntry("us");
    console->underlineOffString_ = console->_getStringEntry("ue");

    console->tty_ = STDIN_FILENO;
    winsize size{};
    // Asked quietly, because failure is normal when standard input is a pipe or a file. Only an
    // answer clears kNoTTY, and the mode setters do nothing while that flag is set.
    if (console->_ioControl(console->tty_, TIOCGWINSZ, &size, true)) {
        console->set(kNoTTY, false);
        // A terminal that does not know its size reports 0: the usual
        // size serves then.
        console->width_ = size.ws_col != 0 ? size.ws_col : 80;
        console->height_ = size.ws_row != 0 ? size.ws_row : 24;
        // Has to come before cbreak mode is set below: setRawMode goes back to these modes, so
        // they must be the ones found at the start.
        console->readModes(console->initialModes_);
        console->set(kEcho, (console->initialModes_.c_lflag & ECHO) != 0);
    }
    console->setCBreakMode(true);
    console->ttyFile_ = stdout;
    console->debugFile_ = stdout;
    console->output_ = stdout;
    console->set(kInsert, true);
    return console;
}

// Turns echo and line input on and restores the signal keys and input translation. Both
// setCBreakMode and setRawMode are needed, since setRawMode(false) leaves ICANON alone.
TtxConsole::~TtxConsole() {
    setEchoMode(true);
    setCBreakMode(false);
    setRawMode(false);
    std::fflush(output_);
}

void TtxConsole::setPath(std::string_view path) {
    path_.assign(path);
}

// Does not flush; the text waits in the buffer until a style command, an error or the end of the
// console pushes it out.
void TtxConsole::output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    std::fwrite(text.data(), 1, text.size(), output_);
}

void TtxConsole::outputDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    std::fwrite(text.data(), 1, text.size(), debugFile_);
    std::fflush(debugFile_);
}

void TtxConsole::outputError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    // Sends waiting normal output first, so the error appears after the text that led up to it.
    std::fflush(output_);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool TtxConsole::_ioControl(int fd, unsigned long request, void* argument, bool quiet) {
    if (::ioctl(fd, request, argument) != -1) {
        return true;
    }
    // Saved at once, because the flush and the prints below may change errno.
    const int error = errno;
    if (!quiet) {
        std::fflush(output_);
        std::fprintf(stderr, "IO Control Error #%d: ", error);
        switch (error) {
        case EBADF:
            std::fputs("Not a valid file descriptor\n", stderr);
            break;
        case EINVAL:
            std::fputs("Request or Argp is not valid.\n", stderr);
            break;
        case ENOTTY:
            std::fputs("File descriptor is not a character special device\n", stderr);
            break;
        default:
            std::fputs(std::strerror(error), stderr);
            std::fputs("\n", stderr);
            break;
        }
    }
    return false;
}

// Gives an empty string, never null, for a capability the terminal lacks. Sending that has no
// effect, so the style methods need no test of their own.
const char* TtxConsole::_getStringEntry(const char* name) {
    if (capabilityNext_ == nullptr) {
        return "";
    }
    // tgetstr copies the string into the area and moves the pointer on.
    char* found = tgetstr(const_cast<char*>(name), &capabilityNext_);
    if (found == nullptr || found == reinterpret_cast<char*>(-1)) {
        return "";
    }
    stripDelays(found);
    return found;
}

// Writes to the same stream as the text, which keeps both in order, and flushes so that the change
// shows at once. Plain fputs will do, as the delays were stripped at set-up.
void TtxConsole::_outputCommand(const char* command) {
    std::fputs(command, output_);
    std::fflush(output_);
}

void TtxConsole::clearScreen() {
    _outputCommand(clearAndHomeString_);
}

void TtxConsole::setNormalText() {
    _outputCommand(normalString_);
}

// The normal string ends the other styles along with the one switched off, so those whose flags
// are still set are sent again. With bold and dim on, setBoldText(false) sends normal and then
// dim. The flag has to change before this call.
void TtxConsole::_resetTextStyle() {
    _outputCommand(normalString_);
    if (has(kBold)) {
        _outputCommand(boldString_);
    }
    if (has(kBlink)) {
        _outputCommand(blinkString_);
    }
    if (has(kDim)) {
        _outputCommand(dimString_);
    }
    if (has(kReverse)) {
        _outputCommand(reverseString_);
    }
}

void TtxConsole::setBoldText(bool on) {
    set(kBold, on);
    _resetTextStyle();
}

void TtxConsole::setBlinkText(bool on) {
    set(kBlink, on);
    _resetTextStyle();
}

void TtxConsole::setDimText(bool on) {
    set(kDim, on);
    _resetTextStyle();
}

void TtxConsole::setReverseText(bool on) {
    set(kReverse, on);
    _resetTextStyle();
}

void TtxConsole::setUnderlineText(bool on) {
    set(kUnderline, on);
    _outputCommand(on ? underlineOnString_ : underlineOffString_);
}

// Column and row count from 1 here and from 0 in tgoto, so (5, 1) becomes 4 and 0. Without a
// motion string the cursor stays where it is.
void TtxConsole::gotoAnd(int column, int row) {
    if (*cmString_ == '\0') {
        return;
    }
    const char* motion = tgoto(cmString_, column - 1, row - 1);
    if (motion != nullptr) {
        _outputCommand(motion);
    }
}

int TtxConsole::width() const noexcept {
    return has(kNoTTY) ? 80 : width_;
}

int TtxConsole::height() const noexcept {
    return has(kNoTTY) ? 24 : height_;
}

bool TtxConsole::readModes(termios& modes) {
    return _ioControl(tty_, TCGETS, &modes, false);
}

void TtxConsole::writeModes(const termios& modes) {
    _ioControl(tty_, TCSETS, const_cast<termios*>(&modes), false);
}

// Reads the current modes and changes only its own settings, so echo and raw mode survive the
// call. Off brings back line input but leaves VMIN and VTIME as they are.
void TtxConsole::setCBreakMode(bool on) {
    termios modes{};
    if (has(kNoTTY) || !readModes(modes)) {
        return;
    }
    if (on) {
        modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        // A read returns as soon as one byte is there and waits for it without a time limit.
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
    } else {
        modes.c_lflag |= ICANON;
    }
    writeModes(modes);
}

// Raw mode: no signal keys, no flow control, no literal-next, no input
// translation (Return stays 13), one byte at a time. Off gives back the
// input handling the terminal had at set-up.
void TtxConsole::setRawMode(bool on) {
    termios modes{};
    if (has(kNoTTY) || !readModes(modes)) {
        return;
    }
    constexpr tcflag_t kLocal = ISIG | ICANON | IEXTEN;
    constexpr tcflag_t kInput = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT;
    if (on) {
        modes.c_lflag &= ~kLocal;
        modes.c_iflag &= ~kInput;
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
    } else {
        // ICANON stays as cbreak mode left it.
        constexpr tcflag_t kRestored = ISIG | IEXTEN;
        modes.c_lflag = (modes.c_lflag & ~kRestored) | (initialModes_.c_lflag & kRestored);
        // Clears the bits raw mode touches and takes just those from the modes saved at set-up. If
        // ICRNL was on then, it comes back on; bits outside the mask keep their current value.
        modes.c_iflag = (modes.c_iflag & ~kInput) | (initialModes_.c_iflag & kInput);
    }
    writeModes(modes);
}

// The flag records the wish even without a terminal; only the change of modes is skipped then.
void TtxConsole::setEchoMode(bool on) {
    set(kEcho, on);
    termios modes{};
    if (has(kNoTTY) || !readModes(modes)) {
        return;
    }
    if (on) {
        modes.c_lflag |= ECHO;
    } else {
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    writeModes(modes);
}

} // namespace qv
