// Terminal set-up, styled text, the prompt's escapes and yes/no questions,
// under a pseudo-terminal.
#include "PtyHarness.h"

#include <climits>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <regex>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace qv;
using qvtest::visible;

namespace {

// What the console writes for a prompt, with the given line number and path.
std::string prompted(const std::string& prompt, int line = 0, const std::string& path = "",
                     const char* term = "xterm") {
    // Gives the console a line number and a path before the prompt, as the escapes read both. No
    // keys are sent, so the screen holds nothing but what the prompt wrote.
    const auto run = qvtest::runUnderTerminal(
        [&](std::unique_ptr<TtxConsole>& console) {
            // Set-up yields no console for an unknown terminal name. Answering with a text instead
            // of using the null pointer turns that into a plain mismatch with "done" below.
            if (!console) {
                return std::string("no console");
            }
            console->setLineNumber(line);
            console->setPath(path);
            console->outputPrompt(prompt);
            return std::string("done");
        },
        "", qvtest::WaitFor::Nothing, term);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "done");
    return run.screen;
}

const std::string kNormal = "\x1b[0m"; // xterm's "me" through the termcap interface
const std::string kBold = "\x1b[1m";
const std::string kReverse = "\x1b[7m";

TEST(Prompt, PercentEscapesOfText) {
    // "%%B" is a literal percent followed by B, an unknown letter such as Q stands for itself, and
    // a lone percent at the end stays. Bold and reverse start from a reset, after which the styles
    // still on are written again: in "%B%S%s", %S writes normal, bold, reverse and %s writes
    // normal, bold.
    struct Case {
        const char* prompt;
        std::string screen;
    } cases[] = {
        {"plain > ", "plain > "},
        {"%%B", "%B"},
        {"%Q", "Q"},
        {"ab%", "ab%"},
        {"%%", "%"},
        {"%B", kNormal + kBold},
        {"%b", kNormal},
        {"%U%u", "\x1b[4m\x1b[24m"},
        {"%S", kNormal + kReverse},
        {"%B%S%s", kNormal + kBold + kNormal + kBold + kReverse + kNormal + kBold},
        {"%Bquorvale %h>%b ", kNormal + kBold + "quorvale 7>" + kNormal + " "},
        {"[%~]", "[db@host]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible(prompted(c.prompt, 7, "db@host")), visible(c.screen)) << c.prompt;
    }
}

TEST(Prompt, PathAndLineAreTextNeverFormats) {
    // The path is full of printf conversions. It must come out as it stands, neither used as a
    // format nor scanned again for prompt escapes, and a negative line number keeps its sign.
    EXPECT_EQ(prompted("%h:%~", -3, "%s%n%x"), "-3:%s%n%x");
}

TEST(Prompt, DateEscapes) {
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    char expected[128];
    // The prompt's letters are not strftime's: the prompt's %d is the short weekday name,
    // strftime's %a, and its %w is the short month name, strftime's %b.
    std::strftime(expected, sizeof expected, "%d|%d|%Y|%y|%a|%b", &when);
    const std::string screen = prompted("%D|%W|%Y|%y|%d|%w");
    // The day could turn between the two readings; then they differ.
    EXPECT_EQ(screen, expected);

    const std::string times = prompted("%T|%t|%P|%p");
    // The clock moves on between readings, so the shape alone is checked: %T and %t stop at
    // minutes, %P and %p add seconds, and the small letters add AM or PM. The escaped bars are the
    // separators; the bare ones are alternatives.
    EXPECT_TRUE(std::regex_match(times, std::regex(R"(\d\d:\d\d\|\d\d:\d\d (AM|PM)\|\d\d:\d\d:\d\d\|\d\d:\d\d:\d\d (AM|PM))")))
        << times;
}

TEST(Prompt, HostUserAndTerminal) {
    // The buffer starts zeroed and gethostname is told one byte less, so a NUL remains at the end
    // even if a long name is cut off.
    char host[1025] = {};
    gethostname(host, sizeof host - 1);
    const std::string full = host;
    EXPECT_EQ(prompted("%M"), full);
    // For a host name without a dot, find gives npos and substr keeps the whole name, so %m then
    // equals %M.
    EXPECT_EQ(prompted("%m"), full.substr(0, full.find('.')));
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(prompted("%n"), me->pw_name);

    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            console->outputPrompt("%l");
            return std::string();
        },
        "", qvtest::WaitFor::Nothing);
    // Without this check an empty terminal name and an empty screen would match each other below.
    ASSERT_FALSE(run.terminal.empty());
    // The escape gives the part after the last slash: "/dev/pts/5" becomes "5". A name without a
    // slash is kept whole, since npos + 1 wraps to 0.
    EXPECT_EQ(run.screen, run.terminal.substr(run.terminal.rfind('/') + 1));
}

TEST(Terminal, CapabilityDelaysAreNeverWritten) {
    // vt100's strings carry delays ("\E[1m$<2>", "\E[H\E[J$<50>").
    EXPECT_EQ(visible(prompted("%B", 0, "", "vt100")), visible("\x1b[0m\x1b[1m"));
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            console->clearScreen();
            // The column comes first here, but the terminal's sequence puts the row first: (5, 10)
            // is sent as "10;5".
            console->gotoAnd(5, 10);
            return std::string();
        },
        "", qvtest::WaitFor::Nothing, "vt100");
    EXPECT_EQ(visible(run.screen), visible("\x1b[H\x1b[J\x1b[10;5H"));
}

TEST(Terminal, StylesAndCursorMotion) {
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            console->setBlinkText(true);
            // Adding dim resets the terminal and writes blink again before dim, so the style
            // already on survives the reset.
            console->setDimText(true);
            console->setUnderlineText(true);
            console->setBlinkText(false);
            console->setNormalText();
            console->gotoAnd(1, 1);
            // The last column and last row of an 80x24 screen, sent as "24;80": both count from 1
            // and are passed on unshifted.
            console->gotoAnd(80, 24);
            console->clearScreen();
            return std::to_string(console->width()) + "x" + std::to_string(console->height());
        },
        "", qvtest::WaitFor::Nothing);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "80x24");
    EXPECT_EQ(visible(run.screen), visible("\x1b[0m\x1b[5m"             // blink
                                           "\x1b[0m\x1b[5m\x1b[2m"      // and dim
                                           "\x1b[4m"                    // underline
                                           "\x1b[0m\x1b[2m"             // blink off
                                           "\x1b[0m"                    // normal
                                           "\x1b[1;1H\x1b[24;80H\x1b[H\x1b[2J"));
}

TEST(Terminal, SetUpTurnsCBreakOnAndKeepsEcho) {
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            // The console is already set up when this function runs, so the first reading shows
            // what set-up did. The modes are read from the terminal again after each change, to
            // compare the real state with what the console reports.
            termios modes{};
            tcgetattr(STDIN_FILENO, &modes);
            std::string answer = (modes.c_lflag & ICANON) ? "icanon" : "cbreak";
            answer += (modes.c_lflag & ECHO) ? " echo" : "";
            answer += console->doesEcho() ? " does" : "";
            console->setEchoMode(false);
            tcgetattr(STDIN_FILENO, &modes);
            answer += (modes.c_lflag & ECHO) ? " echo" : " noecho";
            answer += console->doesEcho() ? " does" : "";
            console->setRawMode(true);
            tcgetattr(STDIN_FILENO, &modes);
            // ISIG tells raw mode from cbreak: with it off, keys such as Ctrl-C arrive as bytes
            // instead of raising signals. Leaving raw mode must bring it back.
            answer += (modes.c_lflag & ISIG) ? " isig" : " raw";
            console->setRawMode(false);
            tcgetattr(STDIN_FILENO, &modes);
            answer += (modes.c_lflag & ISIG) ? " isig" : " raw";
            return answer;
        },
        "", qvtest::WaitFor::Nothing);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "cbreak echo does noecho raw isig");
}

TEST(Terminal, UnknownTerminalGivesNoConsoleAndLeavesTheModesAlone) {
    const auto run = qvtest::runUnderTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            termios modes{};
            tcgetattr(STDIN_FILENO, &modes);
            std::string answer = console ? "console" : "none";
            // A new pseudo-terminal starts in line mode, so "icanon" shows that the failed set-up
            // did not switch it. The modes are read straight from standard input, as there is no
            // console to ask.
            answer += (modes.c_lflag & ICANON) ? " icanon" : " cbreak";
            return answer;
        },
        "", qvtest::WaitFor::Nothing, "no-such-terminal-qv");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "none icanon");
    // The terminal name is refused even when there is no terminal to drive, and without any
    // message on the screen.
    const auto piped = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) { return std::string(console ? "console" : "none"); }, "",
        "no-such-terminal-qv");
    ASSERT_TRUE(piped.finished);
    EXPECT_EQ(piped.answer, "none");
    EXPECT_EQ(piped.screen, "");
}

TEST(Terminal, WithoutATerminalModesAreLeftAlone) {
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            if (!console) {
                return std::string("none");
            }
            // Nothing to switch: no control request, so no error text.
            console->setRawMode(true);
            console->setCBreakMode(false);
            console->setEchoMode(false);
            return std::to_string(console->width()) + "x" + std::to_string(console->height());
        },
        "");
    ASSERT_TRUE(run.finished);
    // With no window to measure, the size is still 80 by 24.
    EXPECT_EQ(run.answer, "80x24");
    EXPECT_EQ(run.screen, "");
}

TEST(Terminal, ControlRequestErrors) {
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            termios modes{};
            std::string answer;
            // Descriptor -1 fails with error 9, and standard input, not being a terminal here,
            // with error 25. The third call fails like the second but passes true, which keeps it
            // quiet: three failures, two messages.
            answer += console->_ioControl(-1, TCGETS, &modes, false) ? "yes" : "no";
            answer += console->_ioControl(STDIN_FILENO, TCGETS, &modes, false) ? "yes" : "no";
            answer += console->_ioControl(STDIN_FILENO, TCGETS, &modes, true) ? "yes" : "no";
            return answer;
        },
        "");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "nonono");
    EXPECT_EQ(run.screen, "IO Control Error #9: Not a valid file descriptor\n"
                          "IO Control Error #25: File descriptor is not a character special device\n");
}

TEST(Terminal, OutputFormatsOnlyItsFormat) {
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) {
            // The percent signs in the arguments must be copied as they are: "%%" given for %s
            // stays two characters. All three calls end up in the same captured output, in call
            // order.
            console->output("%d rows %s\n", 3, "%s%n");
            console->outputError("%s\n", "%x%n");
            console->outputDebug("[%s]", "%%");
            return std::string();
        },
        "");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.screen, "3 rows %s%n\n%x%n\n[%%]");
}

TEST(YesNo, BeepsUntilYesOrNo) {
    // Each key that is no answer costs one beep, and either case of y and n counts. The arrow
    // key's three bytes, ESC [ A, are taken as one key and so beep once.
    struct Case {
        const char* keys;
        const char* answer;
        std::string screen;
    } cases[] = {
        {"xqY", "yes", "Sure? \a\a"},
        {"y", "yes", "Sure? "},
        {"\x1b[An", "no", "Sure? \a"},
        {"N", "no", "Sure? "},
    };
    for (const Case& c : cases) {
        // The keys wait for echo to go off, which the function does first. An echoed key would
        // land on the screen and spoil the exact comparison.
        const auto run = qvtest::runUnderTerminal(
            [](std::unique_ptr<TtxConsole>& console) {
                // Echo off first, as the console is between lines after a
                // line was edited: the terminal must not echo the keys.
                console->setEchoMode(false);
                return std::string(console->getYesNo("%BSure?%b ") ? "yes" : "no");
            },
            c.keys, qvtest::WaitFor::NoEcho);
        ASSERT_TRUE(run.finished) << c.keys;
        EXPECT_EQ(run.answer, c.answer) << c.keys;
        const std::string styled = kNormal + kBold + "Sure?" + kNormal + " ";
        // Each expected screen opens with the six characters of "Sure? ". Cutting them off leaves
        // the beeps, which are put after the styled prompt instead.
        EXPECT_EQ(visible(run.screen), visible(styled + std::string(c.screen).substr(6))) << c.keys;
    }
}

TEST(YesNo, EndOfInputIsNo) {
    // The x earns a beep, then the input ends. That must count as no, or the question would go on
    // waiting for an answer that cannot come.
    const auto run = qvtest::runWithoutTerminal(
        [](std::unique_ptr<TtxConsole>& console) { return std::string(console->getYesNo("? ") ? "yes" : "no"); },
        "x");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "no");
    EXPECT_EQ(run.screen, "? \a");
}

} // namespace
