// Format: docs/formats/scrambler.md.
#include "core/Scrambler.h"
#include "core/ServerObject.h"

#include <cstring>

#include <array>

namespace qv::scrambler {

namespace {

struct Maps {
    std::array<unsigned char, 256> forward{};
    std::array<unsigned char, 256> backward{};
};

constexpr Maps buildMaps() {
    Maps m;
    // Both tables start as the identity, so a byte outside the alphabet, NUL included, passes
    // unchanged in either direction; the next loop overwrites the alphabet's entries only.
    for (int i = 0; i < 256; ++i) {
        m.forward[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
        m.backward[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    for (size_t i = 0; i < kAlphabetLength; ++i) {
        auto from = static_cast<unsigned char>(kPlain[i]);
        auto to = static_cast<unsigned char>(kScrambled[i]);
        m.forward[from] = to;
        m.backward[to] = from;
    }
    return m;
}

// Built at compile time, so no thread can see them half made.
constexpr Maps kMaps = buildMaps();

// Round-trips all 256 byte values. If two bytes shared one scrambled form, backward could hold
// just one of them, and the other would fail here and stop the build.
constexpr bool isPermutation() {
    for (size_t i = 0; i < 256; ++i) {
        if (kMaps.backward[kMaps.forward[i]] != i) return false;
    }
    return true;
}
static_assert(isPermutation(), "the second alphabet must rearrange the first");
// Stored lines depend on these fixed points: as the map is one to one, no other byte can turn into
// a newline and split a line.
static_assert(kMaps.forward[' '] == ' ' && kMaps.forward['\n'] == '\n' && kMaps.forward['\\'] == '\\');

constexpr char kEscape = '\\';

} // namespace

unsigned char scrambleByte(unsigned char c) noexcept { return kMaps.forward[c]; }
unsigned char unscrambleByte(unsigned char c) noexcept { return kMaps.backward[c]; }

// Each byte is read before its place is written, which is what lets out be text itself.
void scramble(const char* text, char* out) noexcept {
    size_t i = 0;
    for (; text[i]; ++i) out[i] = static_cast<char>(scrambleByte(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

void unscramble(const char* text, char* out) noexcept {
    size_t i = 0;
    for (; text[i]; ++i) out[i] = static_cast<char>(unscrambleByte(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

std::string scramble(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(scrambleByte(static_cast<unsigned char>(c)));
    return out;
}

std::string unscramble(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(unscrambleByte(static_cast<unsigned char>(c)));
    return out;
}

// The backslash must be escaped too, or a backslash followed by the letter n in the text would
// read back as a newline.
std::string escapeLine(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == kEscape) {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unescapeLine(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Pairs are consumed from the left: two backslashes and an n give one backslash and an n,
        // not a newline.
        if (c == kEscape && i + 1 < line.size()) {
            char next = line[i + 1];
            if (next == kEscape || next == 'n') {
                out.push_back(next == 'n' ? '\n' : kEscape);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// The n of an escape is itself scrambled, so reading must unscramble before it looks for escapes.
std::string scrambleLine(std::string_view text) { return scramble(escapeLine(text)); }
std::string unscrambleLine(std::string_view line) { return unescapeLine(unscramble(line)); }

} // namespace qv::scrambler

namespace qv {

void ServerObject::initEncription() {}

namespace {
// Null text counts as empty. The size must cover the NUL: 7 characters need 8 bytes. On false the
// buffer is untouched.
bool mapInto(void (*map)(const char*, char*) noexcept, const char* text, char* buffer, size_t size) {
    const char* from = text ? text : "";
    if (!buffer || std::strlen(from) + 1 > size) return false;
    map(from, buffer);
    return true;
}
} // namespace

// The parameter type of mapInto selects the buffer overload of scramble, not the string one.
bool ServerObject::encript(const char* text, char* buffer, size_t size) {
    return mapInto(scrambler::scramble, text, buffer, size);
}

bool ServerObject::decript(const char* text, char* buffer, size_t size) {
    return mapInto(scrambler::unscramble, text, buffer, size);
}

} // namespace qv
