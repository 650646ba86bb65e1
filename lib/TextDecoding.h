// Decoding of UTF-16, UCS-4, UTF-8 and single-byte blocks into UTF-8 values, chunk by chunk.
#pragma once

#include <cstdint>

#include "GString.h"

// The encodings decode_text reads. In the UCS-4 orders the bytes of a value are numbered
// from the most significant and listed in file order; "machine" is this host's order.
enum class EncodingKind : int {
  ucs4_machine,
  ucs4_big_endian,     // 1-2-3-4
  ucs4_little_endian,  // 4-3-2-1
  ucs4_order_2143,
  ucs4_order_3412,
  utf16_machine,
  utf16_big_endian,
  utf16_little_endian,
  utf8,
  single_bytes,  // each byte is its code point
  other,         // nothing can be decoded
};

// The kind an encoding name selects, letter case ignored: "UTF8"/"UTF-8" -> utf8;
// "UTF16"/"UTF-16"/"UCS2" -> utf16_machine; "UCS4"/"UCS-4" -> ucs4_machine; else other.
[[nodiscard]] EncodingKind encoding_kind_named(const GStringUTF8& name);

// UTF-8 text made by decode_text, with what the next chunk needs: the encoding name it
// was decoded with (may be empty), the kind in force, and the remainder — the bytes at the
// end of the block that did not form a complete character (or followed the point where
// decoding stopped). Any other operation treats it as plain UTF-8 text.
class GStringRepDecoded final : public GStringRepUTF8 {
 public:
  // n bytes of UTF-8 (n may be 0); kind UTF-8, no name, no remainder.
  static GSmartPointer<GStringRepDecoded> make(const char* utf8, int n);

  // Copies the kind and remainder of `previous` when it carries a decoding state, else
  // sets an empty remainder and UTF-8. The name is left as it is.
  void adopt_remainder(const GStringRep* previous) override;
  // Stores n bytes as the remainder and the name; the kind becomes other.
  void keep_remainder_named(const void* bytes, int n, const char* name) override;
  // Stores n bytes as the remainder and the kind; the name is cleared.
  void keep_remainder_typed(const void* bytes, int n, EncodingKind kind) override;
  [[nodiscard]] const GStringRep* pending_source() const override { return this; }

  [[nodiscard]] const GStringUTF8& encoding_name() const { return name_; }
  [[nodiscard]] EncodingKind kind() const { return kind_; }
  [[nodiscard]] const unsigned char* remainder() const { return remainder_; }
  [[nodiscard]] int remainder_length() const { return remainder_length_; }

  ~GStringRepDecoded() override;

 private:
  explicit GStringRepDecoded(int length) : GStringRepUTF8(length) {}
  void set_remainder(const void* bytes, int n);

  GStringUTF8 name_;
  EncodingKind kind_ = EncodingKind::utf8;
  unsigned char* remainder_ = nullptr;
  int32_t remainder_length_ = 0;
};

// The decoding state of a value made by decode_text, or null for any other value.
[[nodiscard]] const GStringRepDecoded* decoding_state(const GString& value);

// Decodes n bytes (bytes may be null when n is 0). A byte-order mark at the start
// overrides `kind` and is skipped: 00 00 FE FF ucs4_big_endian, 00 00 FF FE
// ucs4_order_2143, EF BB BF utf8, FE FF 00 00 ucs4_order_3412, FF FE 00 00
// ucs4_little_endian, else FE FF utf16_big_endian, FF FE utf16_little_endian.
// Decoding stops at the first zero unit, at a stray UTF-16 low surrogate and at a
// character cut by the end; the bytes from that point up to the zero unit (or the end)
// become the remainder. Invalid UTF-8 bytes come out as "?". A block whose first unit is
// zero, and the kind other, give empty text without remainder. The result always carries
// a decoding state (decoding_state is never null for it), also when its text is empty.
// Never raises on bad input.
[[nodiscard]] GStringUTF8 decode_text(const void* bytes, int n, EncodingKind kind);
// As above with the kind of encoding_kind_named(name); the result keeps the name (and
// the kind other), so later chunks decode by the name again.
[[nodiscard]] GStringUTF8 decode_text(const void* bytes, int n, const GStringUTF8& encoding_name);
// The next chunk: the remainder of `previous` (pass the previous result's rep()) is put
// before the bytes, which are decoded by its encoding name when it has one, else by its
// kind, without looking for a byte-order mark (the chunk continues a text). Without a
// decoding state in `previous` (null included) the bytes decode as the start of a UTF-8
// text.
[[nodiscard]] GStringUTF8 decode_text(const void* bytes, int n, const GStringRep* previous);
