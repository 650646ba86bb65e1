// Fuzz target: URL texts and file names through validation and every conversion.
#include <cstddef>
#include <cstdint>
#include <string>

#include "GException.h"
#include "GURL.h"

// Takes the input as text up to its first zero byte, as only c_str() is passed on, and tries it as
// a URL, then as a file path. A GException counts as an ordinary outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const GURL url = GURL::from_text(GStringUTF8(text.c_str()));
    (void)url.text(true);
    (void)url.leaf_decoded();
    (void)url.parent().text(true);
    (void)url.to_utf8_path();
    (void)GURL::from_relative(GStringUTF8("profiles"), url).text(true);
  } catch (const GException&) {
  }
  // A separate try, so text refused as a URL still reaches the path conversions.
  try {
    const GURL path = GURL::from_utf8_path(GStringUTF8(text.c_str()));
    (void)path.to_utf8_path();
    (void)GURL::unescape(GURL::escape_path(GStringUTF8(text.c_str())));
  } catch (const GException&) {
  }
  return 0;
}
