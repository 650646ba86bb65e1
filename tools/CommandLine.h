// CommandLine: what the command-line programs share when they read their arguments.
#pragma once

#include <cstdint>

#include "GContainer.h"
#include "GString.h"

// The program's arguments (argv[0] included) converted from the native code page to UTF-8.
[[nodiscard]] GVector<GStringUTF8> utf8_arguments(int argc, char** argv);

// Prints `usage_text` on standard error and ends the run with exit status 10.
[[noreturn]] void show_usage(const char* usage_text);

// Parses `argument` as a base-10 number the way strtol does (leading white space and a sign
// accepted). A number not consumed to its end, or outside [low, high], shows the usage.
int32_t parse_bounded_number(const GStringUTF8& argument, long low, long high,
                             const char* usage_text);

// The loss level a mode option stands for: "-lossless" 0, "-clean" 1, "-lossy" 100; −1 for any
// other argument.
[[nodiscard]] int32_t loss_level_of_mode(const GStringUTF8& argument);
