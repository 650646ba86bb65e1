// CommandLine: argument conversion, the usage exit and bounded numbers.
#include "CommandLine.h"

#include <cstdlib>

#include "ByteStream.h"

// Converts the raw arguments to UTF-8 and interprets numbers and mode options among them, ending
// the program through show_usage when a number is unacceptable.
GVector<GStringUTF8> utf8_arguments(int argc, char** argv) {
  GVector<GStringUTF8> arguments;
  for (int i = 0; i < argc; i++) arguments.append(GStringUTF8(GStringNative(argv[i])));
  return arguments;
}

void show_usage(const char* usage_text) {
  error_printf("%s", usage_text);
  std::exit(10);
}

int32_t parse_bounded_number(const GStringUTF8& argument, long low, long high,
                             const char* usage_text) {
  const char* text = argument.c_str();
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // On overflow strtol returns the nearest limit of long, which this range check rejects when the
  // bounds are narrower.
  if (*end != '\0' || value < low || value > high) show_usage(usage_text);
  return static_cast<int32_t>(value);
}

int32_t loss_level_of_mode(const GStringUTF8& argument) {
  if (argument == "-lossless") return 0;
  if (argument == "-clean") return 1;
  if (argument == "-lossy") return 100;
  return -1;
}
