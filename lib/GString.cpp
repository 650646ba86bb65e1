// Counted string representations, the conversions between UTF-8 and the native code page,
// and the text utilities built on them.
#include "GString.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "GContainer.h"
#include "GException.h"

namespace {

// Implements string values as cheap handles on shared, counted representations, each either UTF-8
// or in the native code page. A handle holds a counted pointer and a cached character pointer; an
// empty string usually has no representation and points at this text instead. Operations build a
// new representation and leave the shared one alone. Conversions decode to code points and encode
// again, and fall back to the unchanged bytes when that fails. Formatting goes through printf or a
// positional formatter into a temporary buffer. Parsing, case mapping and native conversion depend
// on the process-wide locale, which some steps switch for a moment.
const char* const empty_chars = "";

[[noreturn]] void raise_bad_subscript() { G_THROW(ERR_MSG("GString.bad_subscript")); }

// The first representation ever built moves a program that never chose a locale to the
// user's one, so native text means what the user's terminal and file system mean.
void adopt_user_locale_once() {
  // A static initialiser runs once even when several threads build their first string together. A
  // program that has already chosen a locale other than "C" keeps it.
  static const bool done = [] {
    const char* overall = std::setlocale(LC_ALL, nullptr);
    if (overall == nullptr || std::strcmp(overall, "C") == 0) std::setlocale(LC_ALL, "");
    return true;
  }();
  (void)done;
}

// Sets one locale category for the lifetime of the object and puts the old one back.
class ScopedLocale {
 public:
  // The text setlocale returns may be overwritten by its next call, so it is copied before the
  // switch. When the category already has the wanted name nothing is switched, and nothing is put
  // back later.
  ScopedLocale(int category, const char* name) : category_(category) {
    const char* current = std::setlocale(category, nullptr);
    if (current != nullptr) saved_ = current;
    changed_ = current == nullptr || saved_ != name;
    if (changed_) std::setlocale(category, name);
  }
  ~ScopedLocale() {
    if (changed_ && !saved_.empty()) std::setlocale(category_, saved_.c_str());
  }
  // A copy would put the old locale back a second time, possibly after someone else had changed
  // it.
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  int category_;
  bool changed_ = false;
  std::string saved_;
};

// Runs `convert` and, when it gives nothing for a non-empty input, once more under the
// user's default character-type locale if that is a different one.
template <class Convert>
GSmartPointer<GStringRep> convert_with_ctype_retry(const GStringRep& input, bool retry,
                                                   Convert convert) {
  GSmartPointer<GStringRep> result = convert();
  // An empty input legitimately converts to nothing, so only a failure on real text is worth a
  // second attempt.
  if (result != nullptr || input.length() == 0 || !retry) return result;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string remembered = current != nullptr ? current : "";
  // The empty name both selects and reports the user's locale. When that fails the locale stays as
  // it was, so the early return below has nothing to undo.
  const char* user = std::setlocale(LC_CTYPE, "");
  if (user == nullptr) return result;
  // With the same locale the second attempt would only repeat the first failure.
  if (remembered != user) result = convert();
  if (!remembered.empty()) std::setlocale(LC_CTYPE, remembered.c_str());
  return result;
}

// NUL-terminated UTF-8 text to the native code page; false when a character does not
// convert and mode is not 1. As for next_char, the terminator is part of the buffer.
bool utf8_to_native_bytes(const char* text, int length, int mode, std::string& out) {
  out.clear();
  const char* position = text;
  const char* const end = text + length + 1;
  std::mbstate_t state{};
  // The buffer must hold the longest native character as well as the longest numeric reference:
  // "&#", ten digits, ";" and the terminator take 14 bytes.
  char buffer[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
  for (;;) {
    // Malformed bytes arrive complemented, far above WCHAR_MAX, so they take the same failure path
    // as characters the code page lacks.
    const uint32_t code_point = utf8_next_char(position, end);
    if (code_point == 0) break;
    // wchar_t holds 32 bits here, so code points above 0xFFFF need no surrogate pairs.
    const size_t written = code_point <= static_cast<uint32_t>(WCHAR_MAX)
                               ? std::wcrtomb(buffer, static_cast<wchar_t>(code_point), &state)
                               : static_cast<size_t>(-1);
    if (written != static_cast<size_t>(-1)) {
      out.append(buffer, written);
      continue;
    }
    if (mode != 1) return false;
    // After a failed wcrtomb the shift state is unspecified, so it is reset before the next
    // character. The failed one is written in decimal: U+20AC becomes "&#8364;".
    state = std::mbstate_t{};
    std::snprintf(buffer, sizeof buffer, "&#%lu;", static_cast<unsigned long>(code_point));
    out.append(buffer);
  }
  return true;
}

// Native multibyte text to UTF-8; false on an invalid or incomplete sequence.
bool native_to_utf8_bytes(const char* text, int length, std::string& out) {
  out.clear();
  const char* position = text;
  const char* const end = text + length;
  std::mbstate_t state{};
  char buffer[8];
  while (position < end) {
    wchar_t wide = 0;
    const size_t used = std::mbrtowc(&wide, position, static_cast<size_t>(end - position), &state);
    // The two special results mean an invalid sequence and one cut by the end. No continuation can
    // arrive, so both fail the whole conversion.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) return false;
    if (used == 0) break;  // an embedded NUL ends the text
    out.append(buffer, utf8_put_char(static_cast<uint32_t>(wide), buffer));
    position += used;
  }
  return true;
}

// strto* over the text of a representation, reporting the end as an index.
template <class Result, class Parse>
Result parse_from(const GStringRep& rep, int pos, int* end, Parse parse) {
  // A start outside the text is moved to the nearer end, so parsing from past the end sees the
  // terminator and yields zero.
  if (pos < 0) pos = 0;
  if (pos > rep.length()) pos = rep.length();
  const char* start = rep.chars() + pos;
  char* stop = nullptr;
  const Result value = parse(start, &stop);
  // The index counts from the start of the whole text and not from pos. Parsing "ab12 " from 2
  // reports 4.
  if (end != nullptr) *end = static_cast<int>(stop - rep.chars());
  return value;
}

// Steps over spaces before strto* sees the text. When no number follows, the reported end
// therefore lies after those spaces: "  abc" gives 2, where the native parsers give 0.
const char* skip_spaces(const char* text) {
  while (*text == ' ') text++;
  return text;
}

int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

GSmartPointer<GStringRep> utf8_rep_of(const std::string& bytes) {
  return GStringRepUTF8::make(bytes.data(), static_cast<int>(bytes.size()));
}

GSmartPointer<GStringRep> native_rep_of(const std::string& bytes) {
  return GStringRepNative::make(bytes.data(), static_cast<int>(bytes.size()));
}

// Lengths are int throughout the string classes, so a larger size is cut to INT_MAX instead of
// turning negative.
int clamp_length(size_t n) {
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers

char* utf8_put_char(uint32_t code_point, char* out) {
  // Writes one to six bytes without a terminator and returns the position after them. U+00E9 takes
  // two: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Values from 0x80000000 up, which include the
  // complemented bytes of utf8_next_char(), become "?".
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  const uint32_t c = code_point;
  if (c < 0x80) {
    *p++ = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x200000) {
    *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x4000000) {
    *p++ = static_cast<unsigned char>(0xF8 | (c >> 24));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 18) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x80000000u) {
    *p++ = static_cast<unsigned char>(0xFC | (c >> 30));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 24) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 18) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    *p++ = '?';
  }
  return reinterpret_cast<char*>(p);
}

uint32_t utf8_next_char(const char*& position, const char* end) {
  // Returns 0 at the end, at a NUL or at a cut sequence, without moving the position. A caller
  // tells these apart by comparing the position with its end.
  if (position >= end) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(position);
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    if (lead != 0) position++;
    return lead;
  }
  // A continuation byte, 0xFE or 0xFF cannot start a character. It is consumed alone and returned
  // complemented, which gives 0xFFFFFF00 or more; decoded characters stay below 0x80000000, so the
  // two never clash.
  if (lead < 0xC0 || lead >= 0xFE) {
    position++;
    return ~static_cast<uint32_t>(lead);
  }
  // Number of continuation bytes from the leading one bits: C0 -> 1 ... FC -> 5.
  int trailing = 1;
  while (trailing < 5 && (lead & (0x40 >> trailing)) != 0) trailing++;
  // Keeps the payload bits of the lead byte. For E2 82 AC there are two trailing bytes, the mask
  // is 0x0F and the value starts at 2; the loop then makes it 0x82 and finally 0x20AC.
  uint32_t value = lead & (0x3Fu >> trailing);
  for (int i = 1; i <= trailing; i++) {
    if (position + i >= end) return 0;  // cut by the end: the caller keeps the bytes
    const unsigned char next = p[i];
    if ((next & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded again as
      // the start of its own character.
      position++;
      return ~static_cast<uint32_t>(lead);
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value == 0) return 0;  // an overlong NUL ends the text like a NUL
  position += trailing + 1;
  return value;
}

int string_compare(const char* a, const char* b, int n) {
  // A limit of 0 compares nothing and so reports equality; a negative limit compares the whole
  // texts. Null and empty count as the same text and sort before any other.
  if (n == 0) return 0;
  const bool a_empty = a == nullptr || a[0] == 0;
  const bool b_empty = b == nullptr || b[0] == 0;
  if (a_empty) return b_empty ? 0 : -1;
  if (b_empty) return 1;
  if (n > 0) return sign_of(std::strncmp(a, b, static_cast<size_t>(n)));
  // Bytes are compared unsigned, as strncmp does, so that non-ASCII bytes sort after ASCII whether
  // or not char is signed.
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    x++;
    y++;
  }
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

bool blank_predicate(uint32_t code_point) {
  // isspace is defined only for values an unsigned char can hold, hence the test before the call.
  if (code_point < 256)
    return std::isspace(static_cast<int>(code_point)) != 0 || code_point == '\r' ||
           code_point == '\n';
  return code_point <= 65535;
}

// ---------------------------------------------------------------------------------------
// GStringRep

GStringRep::GStringRep(int length) : length_(length < 0 ? 0 : length) {
  // Must come before any text is converted; each representation is built through here, so no other
  // place has to set the locale.
  adopt_user_locale_once();
  // Widened before adding one, so the largest int length does not overflow. The zeroed block
  // supplies the terminator, which is why the code that copies bytes in never writes one.
  chars_ = static_cast<char*>(std::calloc(static_cast<size_t>(length_) + 1, 1));
  if (chars_ == nullptr) raise_out_of_memory();
}

GStringRep::~GStringRep() {
  chars_[0] = 0;
  std::free(chars_);
}

GSmartPointer<GStringRep> GStringRep::joined_with(const GStringRep* other) const {
  // The virtual allocation makes the result the same kind as this object. The kinds are not
  // compared here; the overrides refuse a mixed join before they call this.
  GSmartPointer<GStringRep> result = allocate_same_kind(length_ + (other ? other->length_ : 0));
  char* out = result->chars_;
  std::memcpy(out, chars_, static_cast<size_t>(length_));
  if (other != nullptr)
    std::memcpy(out + length_, other->chars_, static_cast<size_t>(other->length_));
  return result;
}

int GStringRep::compare_with(const GStringRep* other, int n) const {
  // Texts of one kind, or a missing other side, need no conversion and are compared as bytes.
  if (other == nullptr || holds_utf8() == other->holds_utf8())
    return string_compare(chars_, other ? other->chars_ : nullptr, n);
  // Different kinds: compare as UTF-8 when the native side converts, else as native.
  const GStringRep* native = holds_native() ? this : other;
  const GStringRep* utf8 = holds_native() ? other : this;
  // Mode 1 is passed because mode 0 makes a representation raise when it already has the wanted
  // kind.
  const GSmartPointer<GStringRep> native_as_utf8 = native->as_utf8(1);
  if (native_as_utf8 != nullptr) {
    const int result = string_compare(native_as_utf8->chars_, utf8->chars_, n);
    // The comparison was made with the native text on the left, so its sign is turned when this
    // object is the UTF-8 side.
    return native == this ? result : -result;
  }
  // Mode 2 fails on a character the code page lacks, where mode 1 would compare invented "&#N;"
  // text. On failure the raw UTF-8 bytes are compared, so an order is still given.
  const GSmartPointer<GStringRep> utf8_as_native = utf8->as_native(2);
  const char* utf8_side = utf8_as_native != nullptr ? utf8_as_native->chars_ : utf8->chars_;
  const int result = string_compare(native->chars_, utf8_side, n);
  return native == this ? result : -result;
}

// The base representation carries no remainder: this and the next two calls drop their arguments,
// and pending_source() reports none.
void GStringRep::adopt_remainder(const GStringRep*) {}
void GStringRep::keep_remainder_named(const void*, int, const char*) {}
void GStringRep::keep_remainder_typed(const void*, int, EncodingKind) {}
const GStringRep* GStringRep::pending_source() const { return nullptr; }

// ---------------------------------------------------------------------------------------
// GStringRepUTF8

GSmartPointer<GStringRep> GStringRepUTF8::make(const char* text, int n) {
  // An empty text gets no representation at all, so callers must be ready for a null result. It
  // does not signal an error.
  if (text == nullptr || n <= 0) return GSmartPointer<GStringRep>();
  GSmartPointer<GStringRepUTF8> rep = make_blank(n);
  std::memcpy(rep->fill_buffer(), text, static_cast<size_t>(n));
  return rep;
}

// The new object starts with count 0, and the returned smart pointer takes its first reference.
GSmartPointer<GStringRepUTF8> GStringRepUTF8::make_blank(int n) { return new GStringRepUTF8(n); }

GSmartPointer<GStringRep> GStringRepUTF8::allocate_same_kind(int n) const { return make_blank(n); }

GSmartPointer<GStringRep> GStringRepUTF8::joined_with(const GStringRep* other) const {
  // Bytes of two encodings in one buffer could not be told apart later, so a mixed join raises.
  // The string classes convert the right-hand side first and do not reach this.
  if (other != nullptr && other->holds_native()) G_THROW(ERR_MSG("GStringRep.appendNativeToUTF8"));
  return GStringRep::joined_with(other);
}

GSmartPointer<GStringRep> GStringRepUTF8::as_native(int mode, bool retry) const {
  // The lambda starts from an empty byte string on each call, so the second attempt under another
  // locale keeps nothing of the first.
  return convert_with_ctype_retry(*this, retry, [this, mode]() -> GSmartPointer<GStringRep> {
    std::string bytes;
    if (!utf8_to_native_bytes(chars(), length(), mode, bytes)) return nullptr;
    return native_rep_of(bytes);
  });
}

GSmartPointer<GStringRep> GStringRepUTF8::as_utf8(int mode) const {
  if (mode == 0) G_THROW(ERR_MSG("GStringRep.UTF8ToUTF8"));
  // No copy is made: the result shares this object and adds a reference. The cast is needed
  // because the counted pointer holds a non-const object.
  return const_cast<GStringRepUTF8*>(this);
}

GSmartPointer<GStringRep> GStringRepUTF8::as_own_kind(const GStringRep* other) const {
  if (other == nullptr) return nullptr;
  return other->as_utf8(1);
}

int GStringRepUTF8::parse_int() const {
  int end = 0;
  // Goes through parse_long(), so spaces are skipped and the base is fixed at 10; the end index is
  // not reported.
  return static_cast<int>(parse_long(0, &end, 10));
}

long GStringRepUTF8::parse_long(int pos, int* end, int base) const {
  const ScopedLocale c_numbers(LC_NUMERIC, "C");
  return parse_from<long>(*this, pos, end, [base](const char* start, char** stop) {
    return std::strtol(skip_spaces(start), stop, base);
  });
}

unsigned long GStringRepUTF8::parse_ulong(int pos, int* end, int base) const {
  const ScopedLocale c_numbers(LC_NUMERIC, "C");
  return parse_from<unsigned long>(*this, pos, end, [base](const char* start, char** stop) {
    return std::strtoul(skip_spaces(start), stop, base);
  });
}

double GStringRepUTF8::parse_double(int pos, int* end) const {
  // In a locale with a decimal comma, strtod would stop "1.5" after the 1. The "C" numerics keep
  // the point as the separator until the result is computed.
  const ScopedLocale c_numbers(LC_NUMERIC, "C");
  return parse_from<double>(*this, pos, end, [](const char* start, char** stop) {
    return std::strtod(skip_spaces(start), stop);
  });
}

char* GStringRepUTF8::put_char(uint32_t code_point, char* out) const {
  return utf8_put_char(code_point, out);
}

// The terminator counts as part of the buffer: a sequence cut by it is a stray lead byte
// (complemented), not a character to wait for, since a string value never continues.
uint32_t GStringRepUTF8::next_char(const char*& position) const {
  // With the terminator inside the range, a cut sequence meets a NUL where a continuation byte
  // belongs and is reported as a stray lead byte.
  return utf8_next_char(position, chars() + length() + 1);
}

bool GStringRepUTF8::is_well_formed() const {
  const char* position = chars();
  const char* const end = chars() + length();
  while (utf8_next_char(position, end) != 0) {
  }
  return position == end;
}

int GStringRepUTF8::copy_to_utf16(uint16_t* buffer, int capacity) const {
  std::vector<uint16_t> units;
  const char* position = chars();
  for (uint32_t c = next_char(position); c != 0; c = next_char(position)) {
    if (c < 0x10000) {
      units.push_back(static_cast<uint16_t>(c));
    } else if (c <= 0x10FFFF) {
      // Above 0xFFFF a surrogate pair is needed. U+1F600 minus 0x10000 is 0xF600; its upper bits
      // 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      // Complemented malformed bytes also land here, so each of them yields one replacement unit.
      units.push_back(0xFFFD);  // beyond UTF-16: the replacement character
    }
  }
  const int count = clamp_length(units.size());
  // The capacity must exceed the count to leave room for the terminating zero. Three units need a
  // capacity of 4; with 3 the call returns -1 and writes nothing.
  if (buffer == nullptr || capacity <= count) return -1;
  if (count > 0) std::memcpy(buffer, units.data(), units.size() * sizeof(uint16_t));
  buffer[count] = 0;
  return count;
}

// ---------------------------------------------------------------------------------------
// GStringRepNative

GSmartPointer<GStringRep> GStringRepNative::make(const char* text, int n) {
  if (text == nullptr || n <= 0) return GSmartPointer<GStringRep>();
  GSmartPointer<GStringRepNative> rep = make_blank(n);
  std::memcpy(rep->fill_buffer(), text, static_cast<size_t>(n));
  return rep;
}

GSmartPointer<GStringRepNative> GStringRepNative::make_blank(int n) {
  return new GStringRepNative(n);
}

GSmartPointer<GStringRep> GStringRepNative::allocate_same_kind(int n) const {
  return make_blank(n);
}

GSmartPointer<GStringRep> GStringRepNative::joined_with(const GStringRep* other) const {
  // The counterpart of the check in GStringRepUTF8::joined_with(): native text takes no UTF-8
  // bytes.
  if (other != nullptr && other->holds_utf8()) G_THROW(ERR_MSG("GStringRep.appendUTF8toNative"));
  return GStringRep::joined_with(other);
}

GSmartPointer<GStringRep> GStringRepNative::as_native(int mode, bool) const {
  // Mode 0 demands a real conversion and raises on text that is already native; other modes return
  // the object itself, shared.
  if (mode == 0) G_THROW(ERR_MSG("GStringRep.NativeToNative"));
  return const_cast<GStringRepNative*>(this);
}

GSmartPointer<GStringRep> GStringRepNative::as_utf8(int) const {
  return convert_with_ctype_retry(*this, true, [this]() -> GSmartPointer<GStringRep> {
    std::string utf8;
    if (!native_to_utf8_bytes(chars(), length(), utf8)) return nullptr;
    // Only a conversion that gives the same bytes back is trusted.
    std::string back;
    // Mode 0 makes the way back fail on an unconvertible character instead of writing "&#N;". A
    // text with an embedded NUL comes back shorter and is refused by the size check below.
    if (!utf8_to_native_bytes(utf8.data(), static_cast<int>(utf8.size()), 0, back)) return nullptr;
    if (back.size() != static_cast<size_t>(length()) ||
        std::memcmp(back.data(), chars(), back.size()) != 0)
      return nullptr;
    return utf8_rep_of(utf8);
  });
}

GSmartPointer<GStringRep> GStringRepNative::as_own_kind(const GStringRep* other) const {
  if (other == nullptr) return nullptr;
  // Mode 2 returns native text as it is and gives null when UTF-8 text does not fit the code page.
  return other->as_native(2);
}

int GStringRepNative::parse_int() const { return std::atoi(chars()); }

long GStringRepNative::parse_long(int pos, int* end, int base) const {
  // Unlike the UTF-8 version, this parses under the current locale and leaves the leading white
  // space to strtol.
  return parse_from<long>(*this, pos, end, [base](const char* start, char** stop) {
    return std::strtol(start, stop, base);
  });
}

unsigned long GStringRepNative::parse_ulong(int pos, int* end, int base) const {
  return parse_from<unsigned long>(*this, pos, end, [base](const char* start, char** stop) {
    return std::strtoul(start, stop, base);
  });
}

double GStringRepNative::parse_double(int pos, int* end) const {
  // The decimal separator is that of the current LC_NUMERIC, so the same digits can parse
  // differently here and in UTF-8 text.
  return parse_from<double>(
      *this, pos, end, [](const char* start, char** stop) { return std::strtod(start, stop); });
}

char* GStringRepNative::put_char(uint32_t code_point, char* out) const {
  std::mbstate_t state{};
  // The caller's buffer needs room for MB_LEN_MAX bytes. Values above WCHAR_MAX are turned away
  // first, since the cast to wchar_t would change them.
  const size_t written = code_point <= static_cast<uint32_t>(WCHAR_MAX)
                             ? std::wcrtomb(out, static_cast<wchar_t>(code_point), &state)
                             : static_cast<size_t>(-1);
  if (written == static_cast<size_t>(-1)) {
    *out = '?';
    // A character the code page lacks still produces one byte, so the returned position always
    // moves forward.
    return out + 1;
  }
  return out + written;
}

uint32_t GStringRepNative::next_char(const char*& position) const {
  const char* const end = chars() + length();
  if (position >= end) return 0;
  // Each call starts from a fresh shift state, so a character is decoded without knowledge of
  // those before it.
  std::mbstate_t state{};
  wchar_t wide = 0;
  const size_t used = std::mbrtowc(&wide, position, static_cast<size_t>(end - position), &state);
  // A NUL and a sequence cut by the end both return 0 and leave the position, as in
  // utf8_next_char().
  if (used == 0 || used == static_cast<size_t>(-2)) return 0;
  if (used == static_cast<size_t>(-1)) {
    // An invalid byte is consumed alone and returned complemented, so a scan moves on and can
    // still tell it from a character.
    const unsigned char byte = static_cast<unsigned char>(*position++);
    return ~static_cast<uint32_t>(byte);
  }
  position += used;
  return static_cast<uint32_t>(wide);
}

bool GStringRepNative::is_well_formed() const {
  const char* position = chars();
  const char* const end = chars() + length();
  std::mbstate_t state{};
  while (position < end) {
    wchar_t wide = 0;
    const size_t used = std::mbrtowc(&wide, position, static_cast<size_t>(end - position), &state);
    // Here, unlike in next_char(), one invalid or cut sequence settles the answer; an embedded NUL
    // ends the check with success.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) return false;
    if (used == 0) break;
    position += used;
  }
  return true;
}

int GStringRepNative::copy_to_utf16(uint16_t* buffer, int capacity) const {
  GSmartPointer<GStringRep> utf8 = as_utf8(1);
  // When the code page conversion fails, the raw bytes are read as UTF-8. A null result after that
  // means the text is empty, and only the terminator is written.
  if (utf8 == nullptr) utf8 = GStringRepUTF8::make(chars(), length());
  if (utf8 == nullptr) {
    if (buffer == nullptr || capacity < 1) return -1;
    buffer[0] = 0;
    return 0;
  }
  return utf8->copy_to_utf16(buffer, capacity);
}

// ---------------------------------------------------------------------------------------
// GString

GString::GString() : chars_(empty_chars) {}

// Shares the representation. The character pointer stays valid because the copied counted pointer
// keeps that object alive.
GString::GString(const GString& other) : rep_(other.rep_), chars_(other.chars_) {}

GString& GString::operator=(const GString& other) {
  // Self-assignment works because the counted pointer takes its new reference before it drops the
  // old one.
  set_rep(other.rep_);
  return *this;
}

GString::~GString() = default;

GString::GString(const GSmartPointer<GStringRep>& rep) : chars_(empty_chars) { set_rep(rep); }

void GString::set_rep(const GSmartPointer<GStringRep>& rep) {
  // The two fields must change together: chars_ points into the representation, and the old one
  // may be freed by this assignment. Without a representation it points at the shared empty text,
  // so it is never null.
  rep_ = rep;
  chars_ = rep_ != nullptr ? rep_->chars() : empty_chars;
}

int GString::length() const { return rep_ != nullptr ? rep_->length() : 0; }

char GString::at(int index) const {
  const int n = length();
  // A negative index counts from the end, so -1 is the last character. The terminator is out of
  // reach: an index equal to the length raises.
  if (index < 0) index += n;
  if (index < 0 || index >= n) raise_bad_subscript();
  return chars_[index];
}

bool GString::holds_utf8() const { return rep_ != nullptr && rep_->holds_utf8(); }
bool GString::holds_native() const { return rep_ != nullptr && rep_->holds_native(); }

int GString::search(char c, int from) const {
  const int n = length();
  if (from < 0) from += n;
  // A start outside the text finds nothing here, while the overload for a text raises when a
  // negative start reaches before the beginning.
  if (from < 0 || from >= n) return -1;
  const void* found = std::memchr(chars_ + from, c, static_cast<size_t>(n - from));
  return found != nullptr ? static_cast<int>(static_cast<const char*>(found) - chars_) : -1;
}

int GString::search(const char* text, int from) const {
  const int n = length();
  if (from < 0) from += n;
  if (from < 0) raise_bad_subscript();
  // A start equal to the length is allowed, so an empty search text is found there.
  if (from > n || text == nullptr) return -1;
  // strstr stops at the first NUL, so text after an embedded one is not searched; the
  // single-character search uses memchr and does look past it.
  const char* found = std::strstr(chars_ + from, text);
  return found != nullptr ? static_cast<int>(found - chars_) : -1;
}

int GString::search_any(const char* set, int from) const {
  const int n = length();
  if (from < 0) from += n;
  if (from < 0) raise_bad_subscript();
  if (from >= n || set == nullptr) return -1;
  const size_t offset = std::strcspn(chars_ + from, set);
  const int index = from + static_cast<int>(offset);
  // strcspn also stops at a NUL when no listed character comes first. Such an index is not a
  // match, hence the second test.
  return index < n && chars_[index] != 0 ? index : -1;
}

int GString::search_last_any(const char* set) const {
  if (set == nullptr) return -1;
  // The test for NUL is needed because strchr would find the terminator of the set and report a
  // match.
  for (int i = length() - 1; i >= 0; i--)
    if (chars_[i] != 0 && std::strchr(set, chars_[i]) != nullptr) return i;
  return -1;
}

int GString::compare(const GString& other, int n) const {
  // With one side empty there is no kind to reconcile, so the bytes are compared directly.
  if (rep_ == nullptr || other.rep_ == nullptr) return string_compare(chars_, other.chars_, n);
  return rep_->compare_with(other.rep_, n);
}

bool GString::operator==(const char* other) const {
  // Compares bytes without converting, so native text equals a UTF-8 literal only where both
  // encodings agree, as in ASCII. Null counts as empty.
  return std::strcmp(chars_, other != nullptr ? other : "") == 0;
}

uint32_t GString::hash() const { return string_hash(chars_); }

int GString::parse_int() const { return rep_ != nullptr ? rep_->parse_int() : 0; }

long GString::parse_long(int pos, int* end, int base) const {
  if (rep_ != nullptr) return rep_->parse_long(pos, end, base);
  // Without a representation nothing is parsed: the value is zero, and the end index is 0 whatever
  // pos was.
  if (end != nullptr) *end = 0;
  return 0;
}

unsigned long GString::parse_ulong(int pos, int* end, int base) const {
  if (rep_ != nullptr) return rep_->parse_ulong(pos, end, base);
  if (end != nullptr) *end = 0;
  return 0;
}

double GString::parse_double(int pos, int* end) const {
  if (rep_ != nullptr) return rep_->parse_double(pos, end);
  if (end != nullptr) *end = 0;
  return 0.0;
}

namespace {

// [from, stop) of a scan request, clamped to the text.
void scan_range(int length, int& from, int count, int& stop) {
  if (from < 0) from = 0;
  if (from > length) from = length;
  // Subtracting instead of adding keeps a huge count from overflowing. For length 10 and from 4, a
  // count of 3 stops at 7, while -1 or 50 stops at 10.
  stop = count < 0 || count > length - from ? length : from + count;
}

// Steps over characters while `keep_going` holds; stops at a NUL, a truncated sequence or
// `stop`. Code points above 65535 never stop either scan.
template <class Predicate>
int scan_while(const GStringRep& rep, int from, int stop, Predicate keep_going) {
  const char* position = rep.chars() + from;
  const char* const limit = rep.chars() + stop;
  while (position < limit) {
    // Decoding moves a copy of the position, so the character that ends the scan is not consumed
    // and its index is returned.
    const char* next = position;
    const uint32_t c = rep.next_char(next);
    if (c == 0) break;
    if (c <= 65535 && !keep_going(c)) break;
    // A character that starts before the limit is taken whole, so the result can lie past stop
    // when stop falls inside a sequence.
    position = next;
  }
  return static_cast<int>(position - rep.chars());
}

}  // namespace

int GString::first_non_blank(int from, int count) const {
  // An empty string has nothing to scan and gives 0, whatever from was.
  if (rep_ == nullptr) return 0;
  int stop = 0;
  scan_range(length(), from, count, stop);
  return scan_while(*rep_, from, stop, [](uint32_t c) { return blank_predicate(c); });
}

int GString::first_blank(int from, int count) const {
  if (rep_ == nullptr) return 0;
  int stop = 0;
  scan_range(length(), from, count, stop);
  return scan_while(*rep_, from, stop, [](uint32_t c) { return !blank_predicate(c); });
}

int GString::trailing_blank_start(int from, int count) const {
  if (rep_ == nullptr) return 0;
  int stop = 0;
  scan_range(length(), from, count, stop);
  // This value stands when no word is found, so a range of blanks alone returns its clamped end.
  int result = stop;
  int position = from;
  // Jumps from word to word and remembers where the last one ended. For "ab cd  " the words end at
  // 2 and at 5, the next search reaches 7, and the result is 5.
  while (position < stop) {
    const int word = first_non_blank(position, stop - position);
    if (word >= stop) break;
    const int after = first_blank(word, stop - word);
    if (after == word) break;  // a NUL or a cut sequence: nothing more to scan
    result = after;
    position = after;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Conversions between the kinds

namespace {

GSmartPointer<GStringRep> utf8_value_rep(const GSmartPointer<GStringRep>& rep) {
  if (rep == nullptr || rep->holds_utf8()) return rep;
  GSmartPointer<GStringRep> converted = rep->as_utf8(1);
  // When the conversion fails the bytes are kept and merely labelled as UTF-8. Text is not lost,
  // but the result may then hold malformed sequences.
  if (converted == nullptr) converted = GStringRepUTF8::make(rep->chars(), rep->length());
  return converted;
}

GSmartPointer<GStringRep> native_value_rep(const GSmartPointer<GStringRep>& rep, int mode) {
  if (rep == nullptr || rep->holds_native()) return rep;
  // The mode decides about characters the code page lacks: mode 1 writes "&#N;", and other modes
  // fail, after which the UTF-8 bytes are taken over unchanged.
  GSmartPointer<GStringRep> converted = rep->as_native(mode);
  if (converted == nullptr) converted = GStringRepNative::make(rep->chars(), rep->length());
  return converted;
}

GSmartPointer<GStringRep> substring_rep(const GSmartPointer<GStringRep>& rep, int from, int count) {
  const int n = rep != nullptr ? rep->length() : 0;
  // A negative start counts from the end and is held at 0 when it reaches too far back.
  const int start = from >= 0 ? (from < n ? from : n) : (n + from > 0 ? n + from : 0);
  // A negative count gives the end counted from the back, where -1 is the end itself. For "hello"
  // with from -3 and count -2, start is 2 and stop is 5 - 2 + 1 = 4, which gives "ll".
  int stop = count >= 0 ? (count < n - start ? start + count : n) : n + count + 1;
  if (stop > n) stop = n;
  // An empty selection ends here, and so does a null representation, whose length counts as 0; the
  // lines below may rely on rep.
  if (stop <= start) return GSmartPointer<GStringRep>();
  GSmartPointer<GStringRep> part = rep->allocate_same_kind(stop - start);
  std::memcpy(part->fill_buffer(), rep->chars() + start, static_cast<size_t>(stop - start));
  return part;
}

GSmartPointer<GStringRep> joined_rep(const GSmartPointer<GStringRep>& left,
                                     const GSmartPointer<GStringRep>& right) {
  // Joining with an empty side returns the other side itself, shared and not copied. The check
  // also keeps joined_with() away from null.
  if (right == nullptr || right->length() == 0) return left;
  if (left == nullptr || left->length() == 0) return right;
  return left->joined_with(right);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// GStringUTF8

GStringUTF8::GStringUTF8(const char* text)
    : GString(GStringRepUTF8::make(text, text != nullptr ? clamp_length(std::strlen(text)) : 0)) {}

GStringUTF8::GStringUTF8(const char* text, int length)
    : GString(GStringRepUTF8::make(text, length)) {}

// A zero byte makes an empty string, since it would only end the text at once.
GStringUTF8::GStringUTF8(char byte) : GString(GStringRepUTF8::make(&byte, byte != 0 ? 1 : 0)) {}

GStringUTF8::GStringUTF8(int number) {
  // The longest result, "-2147483648", takes 11 characters and a terminator.
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%d", number);
  set_rep(GStringRepUTF8::make(buffer, n));
}

GStringUTF8::GStringUTF8(const GString& other) : GString(utf8_value_rep(other.rep())) {}

GStringUTF8::GStringUTF8(const GSmartPointer<GStringRep>& rep) : GString(utf8_value_rep(rep)) {}

GStringUTF8 GStringUTF8::substr(int from, int count) const {
  return GStringUTF8(substring_rep(rep_, from, count));
}

GStringUTF8 GStringUTF8::set_at(int pos, char byte) const {
  const int n = length();
  if (pos < 0) pos += n;
  // A position equal to the length is accepted and appends the byte; set_at(2, 'c') on "ab" gives
  // "abc".
  if (pos < 0 || pos > n) raise_bad_subscript();
  // At the end this reads the terminator, so setting a zero byte there returns the same string.
  if (chars_[pos] == byte) return *this;
  // A zero byte cuts the text, because a NUL inside it would end it for most readers anyway.
  if (byte == 0) return substr(0, pos);
  // The change goes into a new buffer, since other strings may share this representation.
  GSmartPointer<GStringRepUTF8> result = GStringRepUTF8::make_blank(pos == n ? n + 1 : n);
  std::memcpy(result->fill_buffer(), chars_, static_cast<size_t>(n));
  result->fill_buffer()[pos] = byte;
  return GStringUTF8(GSmartPointer<GStringRep>(result));
}

namespace {

// Copies the text with every code point below 256 that `needs_change` mapped by `change`;
// returns the input itself when nothing changes.
template <class NeedsChange, class Change>
GSmartPointer<GStringRep> map_case(const GSmartPointer<GStringRep>& rep, NeedsChange needs_change,
                                   Change change) {
  if (rep == nullptr) return rep;
  const char* const begin = rep->chars();
  const char* const end = begin + rep->length();
  const char* position = begin;
  for (;;) {
    const char* next = position;
    const uint32_t c = rep->next_char(next);
    // A NUL, a cut sequence or the end came before any letter to change, so the input is returned
    // and no copy is made.
    if (c == 0) return rep;
    // Limited to values below 256 because the predicates call the C character functions, which do
    // not accept larger ones.
    if (c < 256 && needs_change(static_cast<int>(c))) break;
    position = next;
  }
  // Everything before the first change is copied in one piece; the second loop then starts with
  // the character that needs mapping.
  std::string out(begin, position);
  char buffer[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
  for (;;) {
    const char* next = position;
    const uint32_t c = rep->next_char(next);
    // Leaves the position at the stop, so the append after the loop still copies the bytes from
    // there on.
    if (c == 0) break;
    if (c < 256 && needs_change(static_cast<int>(c)))
      out.append(buffer, rep->put_char(static_cast<uint32_t>(change(static_cast<int>(c))), buffer));
    else
      out.append(position, next);
    position = next;
  }
  out.append(position, end);  // bytes after a stop are kept as they are
  GSmartPointer<GStringRep> result = rep->allocate_same_kind(clamp_length(out.size()));
  std::memcpy(result->fill_buffer(), out.data(), out.size());
  return result;
}

}  // namespace

GStringUTF8 GStringUTF8::upcase() const {
  // The C library decides in the current LC_CTYPE what a lower-case letter is, so the result for
  // non-ASCII letters can depend on the locale.
  return GStringUTF8(map_case(
      rep_, [](int c) { return std::islower(c) != 0; }, [](int c) { return std::toupper(c); }));
}

GStringUTF8 GStringUTF8::downcase() const {
  return GStringUTF8(map_case(
      rep_, [](int c) { return std::isupper(c) != 0; }, [](int c) { return std::tolower(c); }));
}

GStringUTF8 GStringUTF8::operator+(const GString& other) const {
  // The right side is converted before the join, since joined_with() raises on a native one.
  return GStringUTF8(joined_rep(rep_, utf8_value_rep(other.rep())));
}

GStringUTF8 GStringUTF8::operator+(const char* other) const { return *this + GStringUTF8(other); }

namespace {

// One entity without its "&" and ";", and the text that replaces it.
struct Entity {
  const char* name;
  const char* text;
};

const Entity builtin_entities[] = {
    {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""},
};

const char* builtin_entity(const std::string& name) {
  for (const Entity& entity : builtin_entities)
    if (name == entity.name) return entity.text;
  return nullptr;
}

// The code point of "#123" or "#x7B" (no digits: 0); saturates instead of wrapping.
uint32_t character_reference_value(const std::string& name) {
  // Skips the "#" that the caller has already seen.
  size_t i = 1;
  unsigned base = 10;
  if (i < name.size() && (name[i] == 'x' || name[i] == 'X')) {
    base = 16;
    i++;
  }
  // Held in 64 bits so that one more digit cannot wrap before the check. Digits end at the first
  // other character, so "#12z" gives 12.
  uint64_t value = 0;
  for (; i < name.size(); i++) {
    const int c = static_cast<unsigned char>(name[i]);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

// The scan shared by both overloads; `lookup` gives the caller's replacement or null.
template <class Lookup>
std::string unescape_text(const char* text, int length, Lookup lookup) {
  std::string out;
  out.reserve(static_cast<size_t>(length));
  const char* position = text;
  const char* const end = text + length;
  char buffer[8];
  while (position < end) {
    // Only an "&" with a ";" after it can be a reference. When either is missing the loop ends,
    // and the rest is copied after it, "&" included.
    const char* amp = static_cast<const char*>(std::memchr(position, '&', end - position));
    const char* semi = amp != nullptr
                           ? static_cast<const char*>(std::memchr(amp + 1, ';', end - amp - 1))
                           : nullptr;
    if (semi == nullptr) break;
    out.append(position, amp);
    const std::string name(amp + 1, semi);
    if (name.empty()) {
      out.append("&;");
    } else if (name[0] == '#') {
      const uint32_t code_point = character_reference_value(name);
      // The value 0 is dropped, since a NUL would cut the text. A saturated value is written as
      // "?".
      if (code_point != 0) out.append(buffer, utf8_put_char(code_point, buffer));
    } else if (const GStringUTF8* replacement = lookup(name)) {
      out.append(replacement->c_str(), static_cast<size_t>(replacement->length()));
    } else if (const char* builtin = builtin_entity(name)) {
      out.append(builtin);
    } else {
      out.append(amp, semi + 1);
    }
    // The scan goes on after the reference and never rereads inserted text, so "&amp;lt;" becomes
    // "&lt;" and not "<".
    position = semi + 1;
  }
  out.append(position, end);
  return out;
}

GStringUTF8 unescaped_value(const GStringUTF8& input, const std::string& out) {
  // When nothing was replaced the input is returned, which shares its representation and saves a
  // copy.
  if (out.size() == static_cast<size_t>(input.length()) &&
      std::memcmp(out.data(), input.c_str(), out.size()) == 0)
    return input;
  return GStringUTF8(out.data(), clamp_length(out.size()));
}

}  // namespace

GStringUTF8 GStringUTF8::unescape_entities() const {
  const std::string out = unescape_text(
      chars_, length(), [](const std::string&) -> const GStringUTF8* { return nullptr; });
  return unescaped_value(*this, out);
}

GStringUTF8 GStringUTF8::unescape_entities(const GHashMap<GStringUTF8, GStringUTF8>& extra) const {
  const std::string out = unescape_text(chars_, length(), [&extra](const std::string& name) {
    return extra.find(GStringUTF8(name.data(), clamp_length(name.size())));
  });
  return unescaped_value(*this, out);
}

GStringNative GStringUTF8::to_native(int mode) const {
  // Mode 1 turns characters the code page lacks into "&#N;". With other modes a failed conversion
  // keeps the UTF-8 bytes.
  return GStringNative(native_value_rep(rep_, mode));
}

bool GStringUTF8::is_well_formed() const { return rep_ == nullptr || rep_->is_well_formed(); }

int GStringUTF8::copy_to_utf16(uint16_t* buffer, int capacity) const {
  if (rep_ != nullptr) return rep_->copy_to_utf16(buffer, capacity);
  // An empty string still needs one unit for its terminator, so a capacity of 0 fails here as
  // well.
  if (buffer == nullptr || capacity < 1) return -1;
  buffer[0] = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Formatting

namespace {

// Index of the first "%" that starts a conversion (a doubled "%" is skipped), or -1.
int first_conversion(const char* format) {
  for (int i = 0; format[i] != 0; i++) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      i++;
      continue;
    }
    return i;
  }
  return -1;
}

bool is_positional(const char* format) {
  // The first conversion alone chooses the formatter. "%1!d!" selects the positional one, while
  // "%5d" and a bare "%1" go to printf because no "!" follows the digits.
  const int at = first_conversion(format);
  if (at < 0) return false;
  const char* p = format + at + 1;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) p++;
  return *p == '!';
}

// printf into a 32768-byte buffer, growing (65536, 131072, ...) until the output fits.
std::string printf_text(const char* format, va_list arguments) {
  size_t size = 32768;
  for (;;) {
    std::vector<char> buffer(size);
    va_list copy;
    // vsnprintf uses up the list it is given, so each attempt works on its own copy.
    va_copy(copy, arguments);
    const int written = std::vsnprintf(buffer.data(), size, format, copy);
    va_end(copy);
    if (written < 0) return std::string();
    // The returned length leaves out the terminator, so it has to be strictly smaller than the
    // buffer. An output of 40000 bytes fails at 32768 and fits at 65536.
    if (static_cast<size_t>(written) < size)
      return std::string(buffer.data(), static_cast<size_t>(written));
    if (size > static_cast<size_t>(INT_MAX) / 2) raise_out_of_memory();
    size *= 2;
  }
}

// --- The positional formatter: the string-source syntax of the Windows message
// formatter. "%N" (N = 1..99) inserts argument N as a string, "%N!spec!" with the printf
// conversion spec; "%0" ends the output; "%%", "%!", "%.", "% " give the character, "%n"
// a line break, "%t" a tab, "%r" a carriage return. Argument N is the N-th variadic
// argument, its type read from the conversion that names it.

enum class ArgumentType { text, int32, int64, floating, pointer, wide_text };

struct Insert {
  int number = 0;
  std::string spec;  // the printf conversion, "%" included
  ArgumentType type = ArgumentType::text;
};

// Holds one fetched argument. The member to read is the one named by the type recorded for the
// same argument number.
union ArgumentValue {
  const char* text;
  const wchar_t* wide_text;
  int int32;
  long long int64;
  double floating;
  void* pointer;
};

// A positional format that is refused carries the same text as an allocation failure.
[[noreturn]] void raise_format_failure() { G_THROW(out_of_memory_text); }

// The argument type of a printf conversion; false for specs the formatter refuses.
bool type_of_spec(const std::string& spec, ArgumentType& type) {
  // spec is "%" flags width .precision length conversion.
  size_t i = 1;
  while (i < spec.size() && std::strchr("-+ #0", spec[i]) != nullptr) i++;
  while (i < spec.size() && (std::isdigit(static_cast<unsigned char>(spec[i])) || spec[i] == '.'))
    i++;
  int longs = 0;
  bool wide = false;
  bool i64 = false;
  for (; i < spec.size(); i++) {
    const char c = spec[i];
    if (c == 'l') {
      longs++;
    } else if (c == 'h' || c == 'z' || c == 'j' || c == 't') {
      // These lengths are treated as 64-bit. "h" changes nothing, since a short argument is passed
      // as an int.
      if (c != 'h') longs = 2;
    } else if (c == 'w') {
      wide = true;
    } else if (c == 'I' && spec.compare(i, 3, "I64") == 0) {
      i64 = true;
      i += 2;
    } else if (c == 'I' && spec.compare(i, 3, "I32") == 0) {
      i += 2;
    } else {
      break;
    }
  }
  // Exactly one character must remain, the conversion itself. This refuses a spec that ends too
  // early as well as "%*d", whose width would need an argument of its own.
  if (i + 1 != spec.size()) return false;
  switch (spec[i]) {
    case 'c':
      type = ArgumentType::int32;
      return true;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // A single "l" means 64 bits only where long has 8 bytes, so the type fetched matches the
      // width the caller passed.
      type = (longs >= 2 || i64 || (longs == 1 && sizeof(long) == 8)) ? ArgumentType::int64
                                                                      : ArgumentType::int32;
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      type = ArgumentType::floating;
      return true;
    case 'p':
      type = ArgumentType::pointer;
      return true;
    case 's':
      type = (wide || longs > 0) ? ArgumentType::wide_text : ArgumentType::text;
      return true;
    case 'S':
      type = ArgumentType::wide_text;
      return true;
    default:
      // Other conversions are refused, among them "n", which would write through an argument
      // instead of printing it.
      return false;
  }
}

// Spec text for the standard library: the Windows-only length prefixes become portable.
std::string portable_spec(const std::string& spec, ArgumentType type) {
  // The length letters are removed and one that matches the fetched type is put back: "%I64d"
  // becomes "%lld", and "%ws" and "%S" both become "%ls".
  std::string out;
  for (size_t i = 0; i < spec.size(); i++) {
    if (spec.compare(i, 3, "I64") == 0 || spec.compare(i, 3, "I32") == 0) {
      i += 2;
      continue;
    }
    if (spec[i] == 'w' || spec[i] == 'l' || spec[i] == 'h' || spec[i] == 'z' || spec[i] == 'j' ||
        spec[i] == 't')
      continue;
    out += spec[i];
  }
  // The conversion is the last character and is known to exist, since type_of_spec() accepted the
  // spec earlier.
  const char conversion = out.back();
  out.pop_back();
  if (type == ArgumentType::int64 && conversion != 'c') out += "ll";
  if (type == ArgumentType::wide_text) out += "l";
  out += conversion == 'S' ? 's' : conversion;
  return out;
}

// Splits the format into literal text and inserts; false when it is malformed.
struct Piece {
  std::string literal;
  int insert = -1;  // index into the insert list, or -1 for literal text
};

bool parse_positional(const char* format, std::vector<Piece>& pieces,
                      std::vector<Insert>& inserts) {
  std::string literal;
  // Literal text is collected until an insert or the end, so that pieces keep the order of the
  // format. "Page %1!d! of %2!d!" gives "Page ", insert 0, " of " and insert 1.
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back(Piece{literal, -1});
    literal.clear();
  };
  for (const char* p = format; *p != 0; p++) {
    if (*p != '%') {
      literal += *p;
      continue;
    }
    const char next = p[1];
    // A lone "%" at the end makes the format malformed.
    if (next == 0) return false;
    if (std::isdigit(static_cast<unsigned char>(next))) {
      int number = next - '0';
      p++;
      if (number == 0) break;  // "%0" ends the output
      // At most two digits belong to the number, so "%123" is insert 12 followed by a literal "3".
      if (std::isdigit(static_cast<unsigned char>(p[1]))) number = number * 10 + (*++p - '0');
      Insert insert;
      insert.number = number;
      insert.spec = "%s";
      if (p[1] == '!') {
        const char* close = std::strchr(p + 2, '!');
        // A missing closing "!" or an empty spec, as in "%1!!", makes the format malformed.
        if (close == nullptr || close == p + 2) return false;
        insert.spec = "%" + std::string(p + 2, close);
        // Leaves p on the closing "!", which the loop's own step then passes.
        p = close;
      }
      if (!type_of_spec(insert.spec, insert.type)) return false;
      flush();
      pieces.push_back(Piece{std::string(), static_cast<int>(inserts.size())});
      // The piece pushed just before took this list's old size as its index, so the two pushes
      // must stay in this order.
      inserts.push_back(insert);
      continue;
    }
    p++;
    switch (next) {
      case 'n':
        literal += '\n';
        break;
      case 't':
        literal += '\t';
        break;
      case 'r':
        literal += '\r';
        break;
      default:
        literal += next;
        break;  // "%%", "%!", "%.", "% " and the rest
    }
  }
  flush();
  return true;
}

std::string positional_text(const char* format, va_list arguments) {
  std::vector<Piece> pieces;
  std::vector<Insert> inserts;
  // The whole format is checked before the first argument is fetched, so a malformed one raises
  // without touching the list.
  if (!parse_positional(format, pieces, inserts)) raise_format_failure();
  int highest = 0;
  for (const Insert& insert : inserts) highest = insert.number > highest ? insert.number : highest;
  // Each argument takes the type of the inserts that name it (one type per argument);
  // arguments no insert names are taken as strings so later ones can still be reached.
  std::vector<ArgumentType> types(static_cast<size_t>(highest) + 1, ArgumentType::text);
  std::vector<bool> typed(types.size(), false);
  for (const Insert& insert : inserts) {
    // One argument can be fetched only once and as one type, so "%1!d! %1!s!" is refused. The
    // typed flag tells a requested string from the default one.
    if (typed[insert.number] && types[insert.number] != insert.type) raise_format_failure();
    types[insert.number] = insert.type;
    typed[insert.number] = true;
  }
  std::vector<ArgumentValue> values(types.size());
  va_list copy;
  va_copy(copy, arguments);
  // Variadic arguments can only be read from first to last, each with its right type; a wrong one
  // would misplace those after it. Slot 0 stays unused because argument numbers start at 1.
  for (int n = 1; n <= highest; n++) {
    switch (types[n]) {
      case ArgumentType::text:
        values[n].text = va_arg(copy, const char*);
        break;
      case ArgumentType::wide_text:
        values[n].wide_text = va_arg(copy, const wchar_t*);
        break;
      case ArgumentType::int32:
        values[n].int32 = va_arg(copy, int);
        break;
      case ArgumentType::int64:
        values[n].int64 = va_arg(copy, long long);
        break;
      case ArgumentType::floating:
        values[n].floating = va_arg(copy, double);
        break;
      case ArgumentType::pointer:
        values[n].pointer = va_arg(copy, void*);
        break;
    }
  }
  va_end(copy);
  std::string out;
  for (const Piece& piece : pieces) {
    if (piece.insert < 0) {
      out += piece.literal;
      continue;
    }
    const Insert& insert = inserts[piece.insert];
    const ArgumentValue& value = values[insert.number];
    const std::string spec = portable_spec(insert.spec, types[insert.number]);
    // The first snprintf only measures, so that the buffer can be made exactly large enough for
    // the second. Null strings are printed as "(null)" in both passes, which keeps the lengths
    // equal.
    const int needed = [&]() {
      switch (types[insert.number]) {
        case ArgumentType::text:
          return std::snprintf(nullptr, 0, spec.c_str(), value.text ? value.text : "(null)");
        case ArgumentType::wide_text:
          return std::snprintf(nullptr, 0, spec.c_str(),
                               value.wide_text ? value.wide_text : L"(null)");
        case ArgumentType::int32:
          return std::snprintf(nullptr, 0, spec.c_str(), value.int32);
        case ArgumentType::int64:
          return std::snprintf(nullptr, 0, spec.c_str(), value.int64);
        case ArgumentType::floating:
          return std::snprintf(nullptr, 0, spec.c_str(), value.floating);
        case ArgumentType::pointer:
          return std::snprintf(nullptr, 0, spec.c_str(), value.pointer);
      }
      return -1;
    }();
    if (needed < 0) raise_format_failure();
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    switch (types[insert.number]) {
      case ArgumentType::text:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(),
                      value.text ? value.text : "(null)");
        break;
      case ArgumentType::wide_text:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(),
                      value.wide_text ? value.wide_text : L"(null)");
        break;
      case ArgumentType::int32:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value.int32);
        break;
      case ArgumentType::int64:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value.int64);
        break;
      case ArgumentType::floating:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value.floating);
        break;
      case ArgumentType::pointer:
        std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value.pointer);
        break;
    }
    // Appends by length, which leaves out the terminator snprintf wrote.
    out.append(buffer.data(), static_cast<size_t>(needed));
  }
  // An empty output counts as a failure, so "%1!s!" with an empty argument raises.
  if (out.empty()) raise_format_failure();
  return out;
}

std::string format_text(const char* format, va_list arguments, bool utf8_format) {
  if (format == nullptr || format[0] == 0) return std::string();
  if (utf8_format) {
    // UTF-8 output always uses a decimal point, whatever the user's locale, and the locale returns
    // when the scope ends. Native output below follows the current LC_NUMERIC.
    const ScopedLocale c_numbers(LC_NUMERIC, "C");
    return is_positional(format) ? positional_text(format, arguments)
                                 : printf_text(format, arguments);
  }
  return is_positional(format) ? positional_text(format, arguments)
                               : printf_text(format, arguments);
}

}  // namespace

GStringUTF8 GStringUTF8::format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  try {
    GStringUTF8 result = vformat(format, arguments);
    va_end(arguments);
    return result;
  } catch (...) {
    // Formatting may raise, and va_end must still run in this function, so the clean-up is
    // repeated before the exception goes on.
    va_end(arguments);
    throw;
  }
}

GStringUTF8 GStringUTF8::vformat(const char* format, va_list arguments) {
  const std::string text = format_text(format, arguments, true);
  return GStringUTF8(text.data(), clamp_length(text.size()));
}

// ---------------------------------------------------------------------------------------
// GStringNative

GStringNative::GStringNative(const char* text)
    : GString(GStringRepNative::make(text, text != nullptr ? clamp_length(std::strlen(text)) : 0)) {
}

GStringNative::GStringNative(const char* text, int length)
    : GString(GStringRepNative::make(text, length)) {}

// Mode 2 lets the conversion fail on a character the code page lacks; native_value_rep() then
// keeps the UTF-8 bytes instead of writing "&#N;".
GStringNative::GStringNative(const GString& other) : GString(native_value_rep(other.rep(), 2)) {}

GStringNative::GStringNative(const GSmartPointer<GStringRep>& rep)
    : GString(native_value_rep(rep, 2)) {}

GStringNative GStringNative::substr(int from, int count) const {
  return GStringNative(substring_rep(rep_, from, count));
}

GStringNative GStringNative::operator+(const GString& other) const {
  // Converts the right side first, as the UTF-8 operator does, so that both sides are native when
  // they are joined.
  return GStringNative(joined_rep(rep_, native_value_rep(other.rep(), 2)));
}

GStringNative GStringNative::operator+(const char* other) const {
  return *this + GStringNative(other);
}

// The constructor does the conversion. Bytes that do not survive the way to UTF-8 and back are
// taken over unchanged.
GStringUTF8 GStringNative::to_utf8() const { return GStringUTF8(*this); }

GStringNative GStringNative::format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  try {
    GStringNative result = vformat(format, arguments);
    va_end(arguments);
    return result;
  } catch (...) {
    va_end(arguments);
    throw;
  }
}

GStringNative GStringNative::vformat(const char* format, va_list arguments) {
  // The false selects the current numeric locale, the one difference from the UTF-8 version before
  // the result is stored as native text.
  const std::string text = format_text(format, arguments, false);
  return GStringNative(text.data(), clamp_length(text.size()));
}
