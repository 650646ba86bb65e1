// GURL: locations as URL texts ("file://localhost/" + path with "/" separators and % escapes).
#pragma once

#include "GString.h"
#include "GThreads.h"

// A URL text in UTF-8, validated lazily: constructors store the text, and the first operation
// that needs it (text() and everything built on it) validates and normalises it once. A local
// file URL is re-encoded through its file name on validation, so equal files give equal texts.
// File names follow the installed PathPlatform (GOS.h): POSIX by default.
//
// Validation raises "GURL.no_protocol" + TAB + the text for a text without a scheme of at
// least two characters, "GURL.fail_to_file" / "GURL.fail_to_URL" when a file URL cannot be
// turned into a file name and back, and "GURL.big_name" when a file name outgrows its limit
// (9 bytes per byte of the name plus the platform's room). An invalid GURL keeps its text.
class GURL {
 public:
  GURL() = default;
  // Copies the validated text and validates the copy; raises when that fails. A source that
  // does not validate is copied unchanged and stays invalid.
  GURL(const GURL& other);
  // As the copy, under the target's lock; never raises for an invalid source.
  GURL& operator=(const GURL& other);

  // Stores the text as it stands.
  static GURL from_text(const GStringUTF8& url);
  // The URL of a file name; a relative name is taken from the current directory. A UTF-8
  // byte-order mark at the start is skipped; an empty name gives an empty GURL.
  // Raises "GURL.big_name".
  static GURL from_utf8_path(const GStringUTF8& file_name);
  // As from_utf8_path, after converting the native name to UTF-8.
  static GURL from_native_path(const GStringNative& file_name);
  // `name` is a URL, an absolute path below the base's top, or a name relative to `base`.
  // Raises the validation errors of `base` (for a name that starts with "/").
  static GURL from_relative(const GStringUTF8& name, const GURL& base);

  // The URL text, validated first (raising unless no_throw; the stored text when invalid).
  [[nodiscard]] GStringUTF8 text(bool no_throw = false) const;
  // Validates and normalises the stored text under the GURL's lock; with no_throw a failure
  // only marks the GURL invalid.
  void validate(bool no_throw = false) const;
  // True when the stored text or the validated text is empty.
  [[nodiscard]] bool is_empty() const;
  // The scheme is "file" and "/" follows "file:". Raises the validation errors.
  [[nodiscard]] bool is_local_file() const;
  // The enclosing location (a final "/" of a directory does not count as a level).
  // Raises the validation errors.
  [[nodiscard]] GURL parent() const;
  // The escaped text after the last "/" of the path, before any "#" or "?" part.
  [[nodiscard]] GStringUTF8 leaf() const;
  [[nodiscard]] GStringUTF8 leaf_decoded() const;
  // The file name of a file URL (the last component for other schemes; empty for an empty
  // GURL). Raises the validation errors and "GURL.big_name".
  [[nodiscard]] GStringUTF8 to_utf8_path() const;
  [[nodiscard]] GStringNative to_native_path() const;
  // Whether a local file URL names an existing non-directory / directory. A missing file is
  // no error; an unusable text raises the validation errors.
  [[nodiscard]] bool exists_as_file() const;
  [[nodiscard]] bool exists_as_directory() const;
  // Equal texts, allowing one extra final "/" on either side.
  bool operator==(const GURL& other) const;
  bool operator!=(const GURL& other) const { return !(*this == other); }

  // Separators become "/", unsafe bytes "%XX" (upper-case hex). Only "/" is a separator on
  // POSIX, where "\" is escaped as "%5C"; the Windows flavour also takes "\".
  static GStringUTF8 escape_path(const GStringUTF8& path);
  // "%XX" to bytes; ill-formed UTF-8 results are taken as native text and converted. A "%"
  // without two hexadecimal digits, and "%00", stay as they are.
  static GStringUTF8 unescape(const GStringUTF8& text);

 private:
  mutable GLockMonitor lock_;
  mutable GStringUTF8 url_;
  mutable bool valid_ = false;
};
