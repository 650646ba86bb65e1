// Interim rendering until the catalogue is in place: messages print as they stand.
#include "DjVuMessage.h"

#include <cstdarg>

#include "ByteStream.h"

const char* set_program_name(const char* name) { return name != nullptr ? name : ""; }

GStringUTF8 translate(const GStringUTF8& message) { return message; }

void print_error(const char* message) {
  try {
    GSmartPointer<ByteStream> stream = error_stream();
    if (stream == nullptr) return;
    stream->write_text(translate(GStringUTF8(message)) + "\n");
  } catch (...) {
  }
}

void print_error_format(const char* format, ...) {
  try {
    va_list arguments;
    va_start(arguments, format);
    const GStringUTF8 text = GStringUTF8::vformat(format, arguments);
    va_end(arguments);
    print_error(text);
  } catch (...) {
  }
}

void print_translation(const GStringUTF8& message) {
  error_printf("%s\n", translate(message).c_str());
}
