// The line editor under a pseudo-terminal: every key of the key table, the
// exact bytes it writes to the screen, and the line it answers.
#include "PtyHarness.h"

#include "console/ConsoleHistory.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

using namespace qv;
using qvtest::visible;

namespace {

// n erasures: backspace, blank, backspace.
std::string E(int n) {
    // Each round blanks one character and leaves the cursor on its column, so E(3) after "abc"
    // ends at column 0 with nothing left on the screen. Zero gives an empty text.
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "\b \b";
    }
    return s;
}

// Moves the cursor left and leaves the characters standing, unlike E: B(6) after six characters is
// the way back to column 0 that Ctrl-A takes. n must not be negative, since the cast would turn it
// into a huge length.
std::string B(int n) {
    return std::string(static_cast<size_t>(n), '\b');
}

// One row of the table: input() starts from initial with room for maximum characters, keys are
// typed, and both answer and screen must match. keys is a std::string because a key may be the NUL
// byte, which would end a C string. name becomes the test's name with punctuation replaced, so two
// names may not differ in punctuation alone.
struct KeyCase {
    const char* name;
    const char* initial;
    int maximum;
    std::string keys;
    std::string answer;
    std::string screen;
};

// Holds for TERM=xterm, the default of runUnderTerminal, which the Ctrl-L row relies on.
const std::string kClear = "\x1b[H\x1b[2J"; // xterm's "cl"

// Literals are split after escapes such as "\x02" "b", where b would otherwise be read as another
// hexadecimal digit, and keys holding a NUL carry their length. A screen includes what Return
// writes: the rest of the line from the cursor on. For "ac", Ctrl-B, b, Return that gives "ac", a
// backspace onto c, "bc" and a blank, two backspaces back onto c, and "c" from Return, together
// "ac\bbc \b\bc".
std::vector<KeyCase> keyCases() {
    return {
        {"typing", "", 100, "abc\r", "abc", "abc"},
        {"newline ends like return", "", 100, "abc\n", "abc", "abc"},
        {"tab is a blank", "", 100, "a\tb\r", "a b", "a b"},
        {"insert inside the line", "", 100, "ac\x02" "b\r", "abc", "ac\bbc \b\bc"},
        {"overtype after Ctrl-V", "", 100, "abc\x01\x16X\r", "Xbc", "abc\b\b\bXbc"},
        {"Ctrl-V twice is insert again", "", 100, "ab\x01\x16\x16X\r", "Xab", "ab\b\bXab \b\b\bab"},
        {"insert at the maximum drops the last", "", 3, "abc\x01X\r", "Xab", "abc\b\b\bXab \b\b\bab"},
        {"a full line beeps", "", 2, "abc\r", "ab", "ab\a"},
        {"Ctrl-D on an empty line is quit", "", 100, "\x04", "quit", "quit"},
        {"Ctrl-D inside deletes right", "", 100, "ab\x01\x04\r", "b", "ab\b\bb \b\bb"},
        {"Ctrl-D at the end beeps", "", 100, "ab\x04\r", "ab", "ab\a"},
        {"Delete deletes left", "", 100, "abc\x7f\r", "ab", "abc\b \b \b"},
        {"Ctrl-H inside deletes left", "", 100, "abc\x02\x08\r", "ac", "abc\b\b \bc \b\bc"},
        {"Ctrl-H at column 0 beeps", "", 100, "\x08x\r", "x", "\ax"},
        {"Ctrl-A and Ctrl-E", "", 100, "abc\x01\x01\x05\x05\r", "abc", "abc\b\b\b\aabc\a"},
        {"Ctrl-B and Ctrl-F at the ends beep", "", 100, "a\x06\x02\x02\r", "a", "a\a\b\aa"},
        {"CSI arrows", "", 100, "abc\x1b[D\x1b[D\x1b[C\r", "abc", "abc\b\bbc"},
        {"SS3 arrows", "", 100, "abc\x1bOD\x1bOD\x1bOC\r", "abc", "abc\b\bbc"},
        {"SS3 left then insert", "", 100, "ab\x1bODX\r", "aXb", "ab\bXb \b\bb"},
        {"Delete key sequence inserts no tilde", "", 100, "ab\x1b[3~c\r", "abc", "ab\ac"},
        {"a CSI sequence with parameters is one key", "", 100, "a\x1b[1;5Cb\r", "ab", "a\ab"},
        {"SS3 function key is one key", "", 100, "a\x1bOPb\r", "ab", "a\ab"},
        {"Ctrl-C deletes the line", "", 100, "abc\x02\x03x\r", "x", "abc\bc" + E(3) + "x"},
        {"Ctrl-U deletes the line", "", 100, "abc\x15\r", "", "abc" + E(3)},
        {"Ctrl-K deletes to the end", "", 100, "abcd\x02\x02\x0b\r", "ab", "abcd\b\bcd" + E(2)},
        {"Ctrl-W deletes to the beginning", "", 100, "abcd\x02\x02\x17\r", "cd",
         "abcd\b\bcd" + E(4) + "cd\b\bcd"},
        {"Ctrl-T at the end swaps the last two", "", 100, "abc\x14\r", "acb", "abc\b\bcb"},
        {"Ctrl-T inside", "", 100, "abc\x01\x06\x14\r", "bac", "abc\b\b\ba\bbac"},
        {"Ctrl-T on a line of one character beeps", "", 100, "a\x14\r", "a", "a\a"},
        {"Ctrl-T at column 0 beeps", "", 100, "ab\x01\x14\r", "ab", "ab\b\b\aab"},
        {"Ctrl-L redraws the line", "", 100, "ab\x02\x0c\r", "ab", "ab\b" + kClear + "ab\bb"},
        {"mark and exchange", "", 100, std::string("abc\0\x01\x18\x18\r", 8), "abc",
         "abc\b\b\babc\b\b\babc"},
        {"exchange with the mark at the cursor does nothing", "", 100, "ab\x01\x18\r", "ab", "ab\b\bab"},
        {"mark past a shortened line", "", 100, std::string("abcd\0\x08\x08\x01\x18\r", 10), "ab",
         "abcd\b \b \b\b \b \b\b\bab"},
        {"Esc-B and Esc-F", "", 100, "abc def\x1b" "B\x1b" "b\x1b" "F\x1b" "f\r", "abc def",
         "abc def\b\b\b\b\b\b\babc def"},
        {"Esc-B at column 0 and Esc-F at the end beep", "", 100, "ab\x1b" "F\x01\x1b" "B\r", "ab",
         "ab\a\b\b\aab"},
        {"Esc-F stops after the word", "", 100, "ab, cd\x01\x1b" "F\x1b" "F\r", "ab, cd",
         "ab, cd" + B(6) + "ab, cd"},
        {"Esc-C capitalizes", "", 100, "hELLO world\x01\x1b" "C\r", "Hello world",
         "hELLO world" + B(11) + "Hello world"},
        {"Esc-U inside a word", "", 100, "abc def\x02\x02\x1b" "U\r", "abc DEF", "abc def\b\b\bDEF"},
        {"Esc-L", "", 100, "ABC\x01\x1b" "l\r", "abc", "ABC\b\b\babc"},
        {"Esc-C on a blank goes to the next word", "", 100, "ab  cd\x02\x02\x02\x1b" "c\r", "ab  Cd",
         "ab  cd\b\b\b Cd"},
        {"Esc-U on a word after a parenthesis at column 0", "", 100, "(abc\x02\x1b" "U\r", "(ABC",
         "(abc\b\b\bABC"},
        {"Esc-D inside the last word deletes to the end", "", 100, "abc def\x02\x02\x1b" "D\r", "abc ",
         "abc def\b\b\b   \b\b\b"},
        {"Esc-D on the first word", "", 100, "abc def\x01\x1b" "d\r", " def",
         "abc def" + B(7) + " def   " + B(7) + " def"},
        {"Esc-D at the end does nothing", "", 100, "ab\x1b" "D\r", "ab", "ab"},
        {"unknown keys beep", "", 100, "a\x07\x1b" "Z\x1a\x1c\x1b\x1b" "b\r", "ab", "a\a\a\a\a\ab"},
        {"history keys beep without history", "", 100, "a\x10\x0e\x1b[A\x1bOB\r", "a", "a\a\a\a\a"},
        {"initial text", "abc", 100, "d\r", "abcd", "abcd"},
        {"initial text cut to the maximum", "abcdef", 3, "\r", "abc", "abc"},
    };
}

// ctest names the cases by this.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class EditorKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EditorKeys, WritesTheExactBytesAndAnswersTheLine) {
    const KeyCase& c = GetParam();
    // The body runs in a forked copy of this process, so capturing c by reference works, but only
    // the returned text comes back; a variable changed in the body keeps its old value here.
    const auto run = qvtest::runUnderTerminal(
        [&](std::unique_ptr<TtxConsole>& console) {
            // A failed init() answers a text that no row expects, so the test reports a mismatch
            // instead of crashing on a null pointer.
            return console ? console->input(c.initial, c.maximum) : std::string("no console");
        },
        c.keys);
    // An unfinished run may hold only part of its bytes, so the comparisons below are skipped for
    // it.
    ASSERT_TRUE(run.finished) << visible(run.screen);
    EXPECT_EQ(run.answer, c.answer);
    // Both sides go through visible() so that a mismatch prints as readable text instead of moving
    // the cursor of the terminal showing the report.
    EXPECT_EQ(visible(run.screen), visible(c.screen));
}

INSTANTIATE_TEST_SUITE_P(Table, EditorKeys, ::testing::ValuesIn(keyCases()),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             // gtest wants unique names without blanks or punctuation: "Ctrl-T at
                             // column 0 beeps" becomes Ctrl_T_at_column_0_beeps.
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 // The cast keeps isalnum defined for bytes above 127 where char
                                 // is signed.
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(LineEditor, PasswordEntryShowsBlanksButKeepsTheText) {
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            console->setShowSpaces(true);
            return console->input("", 100);
        },
        "s3cr3t\x01X\r");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "Xs3cr3t");
    // Six blanks for s3cr3t, six backspaces for Ctrl-A, then the insertion: a blank for X, six for
    // the text behind it, one to clear the column after the line, and seven backspaces to column
    // 1. Return adds the last six blanks.
    EXPECT_EQ(visible(run.screen), visible("      " + B(6) + " " + "      " + " " + B(7) + "      "));
}

TEST(LineEditor, ControlKeysReachTheEditorAndModesComeBack) {
    // Ctrl-C, Ctrl-Z, Ctrl-\ and Ctrl-S would be signals or flow control in
    // cbreak mode; the editor must get them and give the modes back after.
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            // The modes are read twice, after input() returns while the console still exists, and
            // again once it is destroyed. First canonical input must still be off with signals,
            // echo and the return-to-newline mapping on again; afterwards canonical input must be
            // back too.
            const std::string line = console->input("", 100);
            termios modes{};
            tcgetattr(STDIN_FILENO, &modes);
            std::string answer = line + "|";
            answer += (modes.c_lflag & ISIG) ? "isig " : "";
            answer += (modes.c_lflag & ECHO) ? "echo " : "";
            answer += (modes.c_lflag & ICANON) ? "icanon " : "";
            answer += (modes.c_iflag & ICRNL) ? "icrnl" : "";
            // Destroying the console here, not at the end of the child, is what lets the body see
            // the modes it leaves behind.
            console.reset();
            tcgetattr(STDIN_FILENO, &modes);
            answer += (modes.c_lflag & ICANON) ? "|icanon" : "|";
            answer += (modes.c_lflag & ECHO) ? " echo" : "";
            return answer;
        },
        "ab\x03x\x1a\x1c\x13y\r");
    ASSERT_TRUE(run.finished) << visible(run.screen);
    EXPECT_EQ(run.answer, "xy|isig echo icrnl|icanon echo");
    EXPECT_EQ(visible(run.screen), visible("ab" + E(2) + "x\a\a\ay"));
}

TEST(LineEditor, InsertModeLastsAcrossLines) {
    // From the initial "ab", Ctrl-A goes to column 0 and Ctrl-V switches to overtyping, so X
    // replaces a. In insert mode the answer would be "Xab".
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) { return console->input("ab", 10); },
        "\x01\x16X\r");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "Xb");
}

TEST(LineEditor, EndOfInputAnswersQuitWhateverTheLineHolds) {
    // The keys have no Return, so the pipe ends while the line holds "select". The answer is
    // "quit" and not the typed text, and the word is also written behind what was echoed.
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            if (!console) {
                return std::string("no console");
            }
            std::string answer = console->input("", 100);
            // Without a terminal to ask, the size must come out as 80 by 24.
            answer += "|" + std::to_string(console->width()) + "x" + std::to_string(console->height());
            answer += console->hasTerminal() ? " tty" : " notty";
            return answer;
        },
        "select");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "quit|80x24 notty");
    EXPECT_EQ(run.screen, "selectquit");
}

TEST(LineEditor, EndOfInputInsideAnEscapeSequenceIsQuit) {
    // The input ends after Esc, after its bracket, after a parameter digit and after the SS3
    // letter O, the points where the reader waits for more. The cut sequence must neither beep nor
    // show bytes, so the screen is just the echoed a and "quit".
    for (const char* keys : {"a\x1b", "a\x1b[", "a\x1b[3", "a\x1bO"}) {
        const auto run = qvtest::runWithoutTerminal(
            [](std::unique_ptr<TtxConsole>& console) { return console->input("", 100); }, keys);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.answer, "quit") << visible(keys);
        EXPECT_EQ(run.screen, "aquit") << visible(keys);
    }
}

TEST(KeyCodes, AreTheCodesOfTheKeyTable) {
    // The codes themselves, read with inputCharacter from a pipe.
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            std::string codes;
            for (;;) {
                const uint16_t key = console->inputCharacter();
                // The code is added before the test for the end, so the end code itself, 65535,
                // closes the expected list.
                codes += std::to_string(key) + " ";
                if (key == TtxConsole::kKeyEnd) {
                    return codes;
                }
            }
        },
        std::string("a\0\x1b[A\x1b[B\x1b[D\x1b[C\x1b[Z\x1bOA\x1bOB\x1bOD\x1bOC\x1b" "B\x1b" "b\x1b" "u\x1b[3~\xe9", 40));
    ASSERT_TRUE(run.finished);
    // Both arrow forms give 256 to 259, and the unrecognized sequences give 260, each as a single
    // code. Esc with a letter is 512 plus the letter's place in the alphabet, whatever its case: B
    // and b give 514, u gives 533. Byte 0xe9 stays 233, so it is not sign-extended.
    EXPECT_EQ(run.answer, "97 768 256 257 258 259 260 256 257 258 259 514 514 533 260 233 65535 ");
}

// --- history browsing ---

std::string browse(std::vector<std::string> entries, const std::string& keys, int maximum,
                   std::string* screen) {
    // Runs one input() call with entries as its history, the oldest first, and hands back the
    // answer and, through screen, the bytes written. The history is built inside the body, so it
    // lives in the child only.
    const auto run = qvtest::runUnderTerminal(
        [&](std::unique_ptr<TtxConsole>& console) {
            ConsoleHistory history;
            for (const auto& e : entries) {
                history.add(e);
            }
            history.attachTo(*console);
            return console->input("", maximum, true);
        },
        keys);
    // ASSERT_TRUE would not compile here, as it returns nothing from a function that must return a
    // string; after a failure the partial texts are still handed back.
    EXPECT_TRUE(run.finished);
    *screen = run.screen;
    return run.answer;
}

TEST(LineEditorHistory, UpSavesTheLineAndDownPastTheNewestBringsItBack) {
    std::string screen;
    EXPECT_EQ(browse({"one", "two"}, "x\x10\x10\x10\x0e\x0e\x0e\r", 100, &screen), "x");
    // Ctrl-P shows "two", then "one", then beeps at the oldest entry. Ctrl-N goes back to "two",
    // then to the saved "x", then beeps. Before each change the shown text is erased at its own
    // length, hence E(1) for "x" and E(3) for the entries.
    EXPECT_EQ(visible(screen),
              visible("x" + E(1) + "two" + E(3) + "one" + "\a" + E(3) + "two" + E(3) + "x" + "\a"));
}

TEST(LineEditorHistory, ArrowKeysOfBothFormsBrowse) {
    std::string screen;
    // The CSI up key shows "two", the SS3 up key "one" and the SS3 down key "two" again, so both
    // forms must move the same position in the history.
    EXPECT_EQ(browse({"one", "two"}, "\x1b[A\x1bOA\x1bOB\r", 100, &screen), "two");
    EXPECT_EQ(visible(screen), visible("two" + E(3) + "one" + E(3) + "two"));
}

TEST(LineEditorHistory, EmptyHistoryBeeps) {
    std::string screen;
    EXPECT_EQ(browse({}, "a\x10\x0e\r", 100, &screen), "a");
    // The bell is byte 7, which visible() shows as ^G.
    EXPECT_EQ(visible(screen), "a^G^G");
}

TEST(LineEditorHistory, AnEntryLongerThanTheMaximumIsCut) {
    std::string screen;
    EXPECT_EQ(browse({"abcdefgh"}, "\x10\r", 5, &screen), "abcde");
    // The cut applies before the entry is shown: the three characters past the maximum never reach
    // the screen.
    EXPECT_EQ(screen, "abcde");
}

TEST(LineEditorHistory, AnEntryWithFormatDirectivesIsWrittenLiterally) {
    std::string screen;
    const std::string entry = "select '%s%n%d%%' from t";
    // Ctrl-A and Ctrl-E make the editor write the entry a second time, so both recalling and
    // redrawing are checked. Used as a printf format, the text would lose its directives or read
    // arguments that do not exist.
    EXPECT_EQ(browse({entry}, "\x10\x01\x05\r", 100, &screen), entry);
    EXPECT_EQ(visible(screen), visible(entry + B(static_cast<int>(entry.size())) + entry));
}

} // namespace
