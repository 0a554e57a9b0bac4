// The start marker: one line per start appended to fatal.log in the log
// directory, so operators can tell restarts apart from crashes.
#pragma once

#include <chrono>
#include <string>

namespace agent::main_ {

// A local wall-clock time in Go's time.Time String() form, with the monotonic
// reading: "2024-05-06 07:08:09.123456789 +0200 CEST m=+0.012345678".
std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart);

// Time since the process started (measured from its static initialisation).
std::chrono::nanoseconds SinceProcessStart();

// Appends "agent start time: <now>" to <logdir>/fatal.log ("log" when logdir is
// empty). Failures are logged; start-up goes on.
void catchFatalInfo(const std::string& logdir);

}  // namespace agent::main_
