// GException: the one exception type, a message text with the file and line that raised it.
#pragma once

#include <cstdint>

// Message texts are LF-separated lines. A line that starts with the key marker 0x03 names a
// message key ("Module.reason") followed by TAB-separated parameters (a VT starts a nested
// message); any other line is literal text. Keys are rendered into words only when printed.
#define G_KEY_MARKER "\003"
#define ERR_MSG(key) G_KEY_MARKER key

// Raises a GException that records the raising point's source file and line.
#define G_THROW(text) ::GException::raise(::GException((text), __FILE__, __LINE__))

// The shared text of allocation failures; exceptions built from it never copy or free it.
extern const char* const out_of_memory_text;

class GException {
 public:
  // Copies `text` (unless it is out_of_memory_text); a null text stays null.
  GException(const char* text = nullptr, const char* file = nullptr, int line = 0);
  GException(const GException& other);
  GException& operator=(const GException& other);
  virtual ~GException();

  // The message text, or "Invalid exception" when there is none.
  [[nodiscard]] const char* message() const;
  [[nodiscard]] const char* source_file() const { return source_file_; }
  [[nodiscard]] int source_line() const { return source_line_; }

  // Throws a copy of `exception`; callers catch by reference to GException.
  [[noreturn]] static void raise(const GException& exception);
  // Re-raises the exception being handled (for catch-all clean-up handlers).
  [[noreturn]] static void rethrow_current();

 private:
  char* message_text_ = nullptr;
  const char* source_file_ = nullptr;
  int32_t source_line_ = 0;
};
