// Immutable counted strings: GStringUTF8 (UTF-8 text) and GStringNative (the C locale's code page).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "GSmartPointer.h"

class GStringRep;
class GStringUTF8;
class GStringNative;
template <class K, class V>
class GHashMap;
enum class EncodingKind : int;  // TextDecoding.h

// A counted, NUL-terminated byte buffer of fixed length. It is filled while it is built and
// never changed once shared. The kind (UTF-8, native, decoded UTF-8) decides how characters
// are read and written and how values of the other kind are brought to it.
class GStringRep : public GRefCounted {
 public:
  ~GStringRep() override;
  GStringRep(const GStringRep&) = delete;
  GStringRep& operator=(const GStringRep&) = delete;

  [[nodiscard]] int length() const { return length_; }
  [[nodiscard]] const char* chars() const { return chars_; }
  // The bytes to fill while the representation is being built, before anyone shares it.
  [[nodiscard]] char* fill_buffer() { return chars_; }

  // A new, zero-filled representation of this kind with room for n bytes and a NUL at n.
  [[nodiscard]] virtual GSmartPointer<GStringRep> allocate_same_kind(int n) const = 0;
  // Concatenation with a representation of the same kind (null other: this one).
  // Raises "GStringRep.appendNativeToUTF8" / "GStringRep.appendUTF8toNative" across kinds.
  [[nodiscard]] virtual GSmartPointer<GStringRep> joined_with(const GStringRep* other) const;
  [[nodiscard]] virtual bool holds_utf8() const = 0;
  [[nodiscard]] virtual bool holds_native() const = 0;
  // The text in the native code page: "&#N;" for unconvertible characters with mode 1,
  // null otherwise. On a native representation: itself, or "GStringRep.NativeToNative"
  // when mode is 0. The one locale retry is included unless `retry` is false.
  [[nodiscard]] virtual GSmartPointer<GStringRep> as_native(int mode, bool retry = true) const = 0;
  // The text as UTF-8 (null when the native bytes do not convert and round-trip). On a
  // UTF-8 representation: itself, or "GStringRep.UTF8ToUTF8" when mode is 0.
  [[nodiscard]] virtual GSmartPointer<GStringRep> as_utf8(int mode) const = 0;
  // `other` converted to this kind (null when the conversion gives nothing).
  [[nodiscard]] virtual GSmartPointer<GStringRep> as_own_kind(const GStringRep* other) const = 0;
  // Three-way comparison of at most n bytes (n < 0: whole texts); see string_compare.
  [[nodiscard]] virtual int compare_with(const GStringRep* other, int n) const;

  [[nodiscard]] virtual int parse_int() const = 0;
  [[nodiscard]] virtual long parse_long(int pos, int* end, int base) const = 0;
  [[nodiscard]] virtual unsigned long parse_ulong(int pos, int* end, int base) const = 0;
  [[nodiscard]] virtual double parse_double(int pos, int* end) const = 0;

  // Writes one code point at `out` (room for 6 bytes, or MB_LEN_MAX for native text) and
  // returns the end of the written bytes.
  virtual char* put_char(uint32_t code_point, char* out) const = 0;
  // Reads the code point at `position` and advances it; 0 without advancing at the end, at
  // a NUL or at a truncated sequence. Invalid bytes give a value >= 0x80000000.
  virtual uint32_t next_char(const char*& position) const = 0;

  // The chunk-decoding state of decoded text; the plain kinds ignore these.
  virtual void adopt_remainder(const GStringRep* previous);
  virtual void keep_remainder_named(const void* bytes, int n, const char* name);
  virtual void keep_remainder_typed(const void* bytes, int n, EncodingKind kind);
  // The representation carrying a decoding state (itself for decoded text), else null.
  [[nodiscard]] virtual const GStringRep* pending_source() const;

  [[nodiscard]] virtual bool is_well_formed() const = 0;
  // UTF-16 units of the text plus a NUL; the number of units written without the NUL, or
  // -1 when capacity is too small.
  virtual int copy_to_utf16(uint16_t* buffer, int capacity) const = 0;

 protected:
  // Owns a zero-filled buffer of length + 1 bytes. The first representation ever built
  // switches an unset or "C" overall locale to the user's default, once.
  explicit GStringRep(int length);

 private:
  int32_t length_;
  char* chars_;
};

// Representation holding UTF-8 bytes.
class GStringRepUTF8 : public GStringRep {
 public:
  // A copy of n bytes of text (null when n is 0).
  static GSmartPointer<GStringRep> make(const char* text, int n);
  // n zero bytes to be filled before sharing.
  static GSmartPointer<GStringRepUTF8> make_blank(int n);

  [[nodiscard]] GSmartPointer<GStringRep> allocate_same_kind(int n) const override;
  [[nodiscard]] GSmartPointer<GStringRep> joined_with(const GStringRep* other) const override;
  [[nodiscard]] bool holds_utf8() const override { return true; }
  [[nodiscard]] bool holds_native() const override { return false; }
  [[nodiscard]] GSmartPointer<GStringRep> as_native(int mode, bool retry = true) const override;
  [[nodiscard]] GSmartPointer<GStringRep> as_utf8(int mode) const override;
  [[nodiscard]] GSmartPointer<GStringRep> as_own_kind(const GStringRep* other) const override;
  [[nodiscard]] int parse_int() const override;
  [[nodiscard]] long parse_long(int pos, int* end, int base) const override;
  [[nodiscard]] unsigned long parse_ulong(int pos, int* end, int base) const override;
  [[nodiscard]] double parse_double(int pos, int* end) const override;
  char* put_char(uint32_t code_point, char* out) const override;
  uint32_t next_char(const char*& position) const override;
  [[nodiscard]] bool is_well_formed() const override;
  int copy_to_utf16(uint16_t* buffer, int capacity) const override;

 protected:
  explicit GStringRepUTF8(int length) : GStringRep(length) {}
};

// Representation holding bytes in the multibyte code page of the current C locale.
class GStringRepNative : public GStringRep {
 public:
  static GSmartPointer<GStringRep> make(const char* text, int n);
  static GSmartPointer<GStringRepNative> make_blank(int n);

  [[nodiscard]] GSmartPointer<GStringRep> allocate_same_kind(int n) const override;
  [[nodiscard]] GSmartPointer<GStringRep> joined_with(const GStringRep* other) const override;
  [[nodiscard]] bool holds_utf8() const override { return false; }
  [[nodiscard]] bool holds_native() const override { return true; }
  [[nodiscard]] GSmartPointer<GStringRep> as_native(int mode, bool retry = true) const override;
  [[nodiscard]] GSmartPointer<GStringRep> as_utf8(int mode) const override;
  [[nodiscard]] GSmartPointer<GStringRep> as_own_kind(const GStringRep* other) const override;
  [[nodiscard]] int parse_int() const override;
  [[nodiscard]] long parse_long(int pos, int* end, int base) const override;
  [[nodiscard]] unsigned long parse_ulong(int pos, int* end, int base) const override;
  [[nodiscard]] double parse_double(int pos, int* end) const override;
  char* put_char(uint32_t code_point, char* out) const override;
  uint32_t next_char(const char*& position) const override;
  [[nodiscard]] bool is_well_formed() const override;
  int copy_to_utf16(uint16_t* buffer, int capacity) const override;

 private:
  explicit GStringRepNative(int length) : GStringRep(length) {}
};

// The UTF-8 encoder: writes code_point at out (at most 6 bytes; >= 0x80000000 as "?").
char* utf8_put_char(uint32_t code_point, char* out);
// The UTF-8 decoder over [position, end): see GStringRep::next_char.
uint32_t utf8_next_char(const char*& position, const char* end);
// Three-way comparison: n = 0 gives 0; empty/null sorts first; n > 0 bounded like strncmp,
// n < 0 whole texts as unsigned bytes. Results are -1, 0 or 1.
[[nodiscard]] int string_compare(const char* a, const char* b, int n);
// True for C-library spaces, CR and LF below 256, and for every code point 256..65535.
[[nodiscard]] bool blank_predicate(uint32_t code_point);

// The value shared by both kinds. A null representation is the empty string. Every
// operation returns a new value; the receiver never changes.
class GString {
 public:
  GString();
  GString(const GString& other);
  GString& operator=(const GString& other);
  ~GString();

  [[nodiscard]] int length() const;
  [[nodiscard]] bool is_empty() const { return length() == 0; }
  [[nodiscard]] const char* c_str() const { return chars_; }
  operator const char*() const { return chars_; }  // NOLINT: C-string view
  // Byte at index; a negative index counts from the end. "GString.bad_subscript" outside.
  [[nodiscard]] char at(int index) const;

  [[nodiscard]] bool holds_utf8() const;
  [[nodiscard]] bool holds_native() const;
  [[nodiscard]] const GSmartPointer<GStringRep>& rep() const { return rep_; }

  // Searches return an index or -1; a negative `from` counts from the end. The substring
  // and set searches raise "GString.bad_subscript" when `from` stays negative.
  [[nodiscard]] int search(char c, int from = 0) const;
  [[nodiscard]] int search(const char* text, int from = 0) const;
  [[nodiscard]] int search_any(const char* set, int from = 0) const;
  [[nodiscard]] int search_last_any(const char* set) const;

  // Three-way comparison (−1, 0, 1); n < 0 compares whole strings, n > 0 at most n bytes.
  [[nodiscard]] int compare(const GString& other, int n = -1) const;
  bool operator==(const GString& other) const { return compare(other) == 0; }
  bool operator!=(const GString& other) const { return compare(other) != 0; }
  bool operator<(const GString& other) const { return compare(other) < 0; }
  bool operator==(const char* other) const;
  bool operator!=(const char* other) const { return !(*this == other); }
  [[nodiscard]] uint32_t hash() const;

  // Number parsing; for UTF-8 text the numeric locale is "C" for the duration.
  [[nodiscard]] int parse_int() const;
  [[nodiscard]] long parse_long(int pos, int* end, int base = 10) const;
  [[nodiscard]] unsigned long parse_ulong(int pos, int* end, int base = 10) const;
  [[nodiscard]] double parse_double(int pos, int* end) const;

  // Blank scanning over [from, from + count) (count < 0: to the end); indices returned.
  [[nodiscard]] int first_non_blank(int from = 0, int count = -1) const;
  [[nodiscard]] int first_blank(int from = 0, int count = -1) const;
  [[nodiscard]] int trailing_blank_start(int from = 0, int count = -1) const;

 protected:
  explicit GString(const GSmartPointer<GStringRep>& rep);
  void set_rep(const GSmartPointer<GStringRep>& rep);

  GSmartPointer<GStringRep> rep_;
  const char* chars_;
};

class GStringUTF8 : public GString {
 public:
  GStringUTF8() = default;
  GStringUTF8(const char* text);  // NOLINT: bytes taken as UTF-8
  GStringUTF8(const char* text, int length);
  explicit GStringUTF8(char byte);
  explicit GStringUTF8(int number);  // "%d"
  // From either kind: native text is converted (raw bytes when conversion gives nothing).
  GStringUTF8(const GString& other);  // NOLINT
  // Shares a UTF-8 representation (decoded ones keep their state); converts a native one.
  explicit GStringUTF8(const GSmartPointer<GStringRep>& rep);

  // substring(from, count): from < 0 counts from the end; count < 0 ends at length+count+1.
  [[nodiscard]] GStringUTF8 substr(int from, int count = -1) const;
  // pos < 0 counts from the end; a byte at pos == length appends; byte 0 truncates; the same
  // byte gives this value back. "GString.bad_subscript" outside 0..length.
  [[nodiscard]] GStringUTF8 set_at(int pos, char byte) const;
  // Code points below 256 mapped by the C library's case conversion of the current
  // locale; the same value back when nothing changes.
  [[nodiscard]] GStringUTF8 upcase() const;
  [[nodiscard]] GStringUTF8 downcase() const;
  GStringUTF8 operator+(const GString& other) const;
  GStringUTF8 operator+(const char* other) const;
  GStringUTF8& operator+=(const GString& other) { return *this = *this + other; }
  GStringUTF8& operator+=(const char* other) { return *this = *this + other; }

  // Replaces "&#..;", "&#x..;" and named entities (the caller's map, then lt gt amp apos quot);
  // unknown names and "&;" stay. The same value back when nothing changes.
  [[nodiscard]] GStringUTF8 unescape_entities() const;
  [[nodiscard]] GStringUTF8 unescape_entities(
      const GHashMap<GStringUTF8, GStringUTF8>& extra) const;

  // Mode 1 writes unconvertible characters as "&#N;"; other modes give an empty result,
  // after which the value-level conversion falls back to the raw bytes.
  [[nodiscard]] GStringNative to_native(int mode = 2) const;
  [[nodiscard]] bool is_well_formed() const;
  // UTF-16 units of the text (NUL-terminated); −1 when capacity is too small.
  int copy_to_utf16(uint16_t* buffer, int capacity) const;

  // Printf-style formatting, with "C" numbers for UTF-8. When the first conversion is "%N!",
  // the positional syntax of the Windows message formatter applies instead (%N!spec!, bare
  // %N as a string, %0 ends, %% %! %. give the character, %n %t %r line break, tab, CR);
  // argument N is the N-th variadic argument. A malformed positional format or an empty
  // positional result raises out_of_memory_text.
  static GStringUTF8 format(const char* format, ...);
  static GStringUTF8 vformat(const char* format, va_list arguments);
};

class GStringNative : public GString {
 public:
  GStringNative() = default;
  GStringNative(const char* text);  // NOLINT: bytes taken as native
  GStringNative(const char* text, int length);
  // From either kind: UTF-8 text is converted (raw bytes when conversion gives nothing).
  GStringNative(const GString& other);  // NOLINT
  explicit GStringNative(const GSmartPointer<GStringRep>& rep);

  [[nodiscard]] GStringNative substr(int from, int count = -1) const;
  GStringNative operator+(const GString& other) const;
  GStringNative operator+(const char* other) const;
  [[nodiscard]] GStringUTF8 to_utf8() const;

  static GStringNative format(const char* format, ...);
  static GStringNative vformat(const char* format, va_list arguments);
};
