// Runs console code in a child process whose standard input, output and
// error are a new pseudo-terminal (or pipes), types keys into it and
// collects every byte it writes to the terminal.
#pragma once

#include "console/TtxConsole.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qvtest {

// What the parent waits for before it types the keys: keys that arrive
// while the terminal still echoes or still reads whole lines would be
// handled by the terminal, not by the console.
enum class WaitFor {
    Nothing,
    NoEcho,  // echo and canonical input off (cbreak, as getYesNo reads)
    RawLine, // as input() edits a line: raw, echo off
};

struct ConsoleRun {
    std::string screen;   // every byte the child wrote to the terminal
    std::string answer;   // what the body answered
    std::string terminal; // the terminal device's name ("/dev/pts/N")
    bool finished = false; // the child exited by itself in time
};

// The body gets the console made by TtxConsole::init() (nullptr when that
// failed) and answers a text for the test.
using ConsoleBody = std::function<std::string(std::unique_ptr<qv::TtxConsole>& console)>;

// Under a new 80x24 pseudo-terminal with TERM set to term.
ConsoleRun runUnderTerminal(const ConsoleBody& body, std::string_view keys,
                            WaitFor wait = WaitFor::RawLine, const char* term = "xterm");
// With standard input a pipe holding keys and then its end, and standard
// output and error a pipe: no terminal at all.
ConsoleRun runWithoutTerminal(const ConsoleBody& body, std::string_view keys,
                              const char* term = "xterm");

// Bytes made visible: ESC as "\e", control characters as "^X", for messages.
std::string visible(std::string_view bytes);

} // namespace qvtest
