/*
 * Turns the next line of a stream into a word, a text or an int. The readers share nextLine, which
 * consumes the line through its newline before its content is judged, so a refused line is gone.
 * Calls must therefore follow the order of the lines.
 */
#include "storage/InventoryLines.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

namespace {
// One whole line, newline cut; false at the end of the stream.
bool nextLine(FILE* stream, std::string& line) {
    line.clear();
    if (!stream) return false;
    int c = std::fgetc(stream);
    // End of stream counts only before the first character: a last line without a newline is still
    // delivered.
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
        c = std::fgetc(stream);
    }
    return true;
}
} // namespace

bool readWordLine(FILE* stream, char* buffer, size_t size) {
    std::string line;
    if (!buffer || size == 0 || !nextLine(stream, line)) return false;
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) return false;
    size_t end = line.find_first_of(" \t\r", start);
    std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Leaves a byte for the terminator: with size 4, "table" becomes "tab".
    size_t n = word.size() < size - 1 ? word.size() : size - 1;
    std::memcpy(buffer, word.data(), n);
    buffer[n] = '\0';
    return true;
}

bool readWholeLine(FILE* stream, char* buffer, size_t size) {
    std::string line;
    if (!buffer || size == 0 || !nextLine(stream, line)) return false;
    size_t n = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    return true;
}

bool readIntLine(FILE* stream, int32_t* value) {
    std::string line;
    if (!value || !nextLine(stream, line)) return false;
    const char* text = line.c_str();
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text) return false;
    // strtoll saturates at the long long limits, so longer digit strings clamp here too:
    // 3000000000 gives 2147483647.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return true;
}

} // namespace qv
