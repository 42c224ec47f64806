// The prompt and its "%" escapes (TtxConsole.h, console/README.md).
#include "console/TtxConsole.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

// strftime answers 0 when the text does not fit, and the array's contents are then unspecified;
// building the string from that count gives an empty text instead.
std::string timeText(const char* format, const std::tm& when) {
    char text[128];
    const size_t n = std::strftime(text, sizeof text, format, &when);
    return std::string(text, n);
}

// The format sets the width, not the name: "%04d" turns 987 into "0987".
std::string twoDigits(int value, const char* format) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, format, value);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string hostName() {
    // The array is zero-filled and one byte is held back from the call, so a name cut to fit still
    // ends in a NUL.
    char name[1025] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string userName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user id without an entry is no error: the call answers 0 and leaves found null, so both
    // are tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        // pw_name points into buffer, so it must be copied into the answer before buffer goes.
        return found->pw_name;
    }
    return {};
}

std::string terminalName() {
    char name[PATH_MAX] = {};
    if (::ttyname_r(STDIN_FILENO, name, sizeof name) != 0) {
        return {};
    }
    // Keeps what follows the last slash: "/dev/tty1" gives "tty1", "/dev/pts/3" gives "3".
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(name);
}

} // namespace

void TtxConsole::outputPrompt(std::string_view prompt) {
    // The date is taken once, so every escape of one prompt shows the
    // same moment.
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    ::localtime_r(&now, &when);

    // Writes by length and never scans the text again, so a "%" in the path or host name stays
    // plain text.
    auto put = [this](std::string_view text) { std::fwrite(text.data(), 1, text.size(), output_); };
    for (size_t i = 0; i < prompt.size(); ++i) {
        const char c = prompt[i];
        if (c != '%') {
            std::fputc(c, output_);
            continue;
        }
        if (i + 1 == prompt.size()) {
            std::fputc('%', output_);
            break;
        }
        // Steps past the letter, so "%%B" writes "%B" and does not turn bold on.
        const char letter = prompt[++i];
        switch (letter) {
        case 'B': setBoldText(true); break;
        case 'b': setBoldText(false); break;
        case 'U': setUnderlineText(true); break;
        case 'u': setUnderlineText(false); break;
        case 'S': setReverseText(true); break;
        case 's': setReverseText(false); break;
        case 'D':
        case 'W': put(twoDigits(when.tm_mday, "%02d")); break;
        case 'Y': put(twoDigits(when.tm_year + 1900, "%04d")); break;
        // tm_year counts from 1900: 109 gives 2009, then 9, written "09".
        case 'y': put(twoDigits((when.tm_year + 1900) % 100, "%02d")); break;
        case 'd': put(timeText("%a", when)); break;
        case 'w': put(timeText("%b", when)); break;
        case 'T': put(timeText("%H:%M", when)); break;
        case 't': put(timeText("%I:%M %p", when)); break;
        case 'P': put(timeText("%H:%M:%S", when)); break;
        case 'p': put(timeText("%I:%M:%S %p", when)); break;
        case 'M': put(hostName()); break;
        case 'm': {
            const std::string host = hostName();
            // Without a dot find answers npos, and substr then keeps the whole name.
            put(std::string_view(host).substr(0, host.find('.')));
            break;
        }
        case 'n': put(userName()); break;
        case 'l': put(terminalName()); break;
        case 'h': put(std::to_string(lineNumber_)); break;
        case '~': put(path_); break;
        default:
            // "%%" and every unknown letter write the character itself.
            std::fputc(letter, output_);
            break;
        }
    }
    // The editor and getYesNo read with read(), which flushes no stdio buffer, so a prompt without
    // a newline could otherwise stay unseen.
    std::fflush(output_);
}

} // namespace qv
