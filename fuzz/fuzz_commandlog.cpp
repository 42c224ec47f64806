// The command-log line reader: every line of a log file, unscrambled and
// unescaped. Any text stored as a line comes back as itself, on one line.
#include "core/Scrambler.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = qvfuzz::bytesOf(data, size);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        const std::string text = qv::scrambler::unscrambleLine(line);
        const std::string stored = qv::scrambler::scrambleLine(text);
        QV_FUZZ_CHECK(stored.find('\n') == std::string::npos);
        QV_FUZZ_CHECK(qv::scrambler::unscrambleLine(stored) == text);
        QV_FUZZ_CHECK(qv::scrambler::unscramble(qv::scrambler::scramble(line)) == line);
    }
    return 0;
}
