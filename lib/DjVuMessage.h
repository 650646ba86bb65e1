// The message catalogue: renders message texts (keys with parameters) into words.
#pragma once

#include "GString.h"

// Stores the program name and makes the catalogue load message files from now on.
const char* set_program_name(const char* name);
// Renders a message text line by line.
GStringUTF8 translate(const GStringUTF8& message);
// Renders `message`, appends LF and writes it to the error stream; never raises.
void print_error(const char* message);
// format_text of the arguments, then print_error.
void print_error_format(const char* format, ...);
// Renders `message` and prints it with error_printf("%s\n", ...).
void print_translation(const GStringUTF8& message);
