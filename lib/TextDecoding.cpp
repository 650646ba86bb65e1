// Byte-order marks, unit readers for each encoding, and the remainder carried between
// chunks.
#include "TextDecoding.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GException.h"

namespace {

// Turns byte blocks into UTF-8 values that carry their own decoding state, so a long text can be
// decoded in chunks. The decode_text overloads end in decode_typed or decode_named, which call
// decode_block: it strips a mark, bounds the input at the first zero unit and has decode_units
// convert what it can. The undecoded tail is then copied into the result. The overload taking a
// previous value puts that tail before the new bytes, so chunks must be decoded in order, each
// given the result of the one before.
bool host_is_little_endian() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Machine order resolved to the fixed order of this host.
EncodingKind fixed_order(EncodingKind kind) {
  const bool little = host_is_little_endian();
  if (kind == EncodingKind::ucs4_machine)
    return little ? EncodingKind::ucs4_little_endian : EncodingKind::ucs4_big_endian;
  if (kind == EncodingKind::utf16_machine)
    return little ? EncodingKind::utf16_little_endian : EncodingKind::utf16_big_endian;
  return kind;
}

int unit_size(EncodingKind kind) {
  switch (kind) {
    case EncodingKind::ucs4_machine:
    case EncodingKind::ucs4_big_endian:
    case EncodingKind::ucs4_little_endian:
    case EncodingKind::ucs4_order_2143:
    case EncodingKind::ucs4_order_3412:
      return 4;
    case EncodingKind::utf16_machine:
    case EncodingKind::utf16_big_endian:
    case EncodingKind::utf16_little_endian:
      return 2;
    // utf8, single_bytes and other count single bytes, so for them one zero byte ends the text.
    default:
      return 1;
  }
}

// The kind a byte-order mark selects and the mark's length (0: no mark, kind unchanged).
int detect_mark(const unsigned char* p, int n, EncodingKind& kind) {
  if (n < 2) return 0;
  if (n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) {
    kind = EncodingKind::ucs4_big_endian;
    return 4;
  }
  if (n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFF && p[3] == 0xFE) {
    kind = EncodingKind::ucs4_order_2143;
    return 4;
  }
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    kind = EncodingKind::utf8;
    return 3;
  }
  // FF FE and FE FF also begin four-byte marks, so the next two bytes decide. FF FE 00 00 selects
  // ucs4_little_endian, while a block of just FF FE 00 has n = 3 and selects utf16_little_endian.
  const bool zero_pair = n >= 4 && p[2] == 0x00 && p[3] == 0x00;
  if (p[0] == 0xFE && p[1] == 0xFF) {
    kind = zero_pair ? EncodingKind::ucs4_order_3412 : EncodingKind::utf16_big_endian;
    return zero_pair ? 4 : 2;
  }
  if (p[0] == 0xFF && p[1] == 0xFE) {
    kind = zero_pair ? EncodingKind::ucs4_little_endian : EncodingKind::utf16_little_endian;
    return zero_pair ? 4 : 2;
  }
  return 0;
}

// The bytes before the first all-zero unit (the whole block when there is none).
int covered_length(const unsigned char* p, int n, int unit) {
  // Only whole units at multiples of the unit size are tested: in UTF-16, 01 00 00 41 does not
  // stop although its middle bytes are zero. An incomplete unit at the end is not tested but
  // counts in the returned n, so it can reach the remainder.
  for (int at = 0; at + unit <= n; at += unit) {
    bool zero = true;
    for (int i = 0; i < unit; i++) zero = zero && p[at + i] == 0;
    if (zero) return at;
  }
  return n;
}

// Needs four readable bytes and an order already resolved by fixed_order, since a machine kind
// would fall into the 3412 case. Example: U+0041 in order 2143 is stored as 00 00 41 00, and b3 <<
// 8 | b2 gives 0x41.
uint32_t read_ucs4(const unsigned char* p, EncodingKind kind) {
  const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
  switch (kind) {
    case EncodingKind::ucs4_big_endian:
      return b0 << 24 | b1 << 16 | b2 << 8 | b3;
    case EncodingKind::ucs4_little_endian:
      return b3 << 24 | b2 << 16 | b1 << 8 | b0;
    case EncodingKind::ucs4_order_2143:
      return b1 << 24 | b0 << 16 | b3 << 8 | b2;
    default:
      return b2 << 24 | b3 << 16 | b0 << 8 | b1;  // order 3412
  }
}

// Every kind but utf16_big_endian is read as little-endian, so utf16_machine must go through
// fixed_order first.
uint32_t read_utf16(const unsigned char* p, EncodingKind kind) {
  return kind == EncodingKind::utf16_big_endian ? (uint32_t{p[0]} << 8 | p[1])
                                                : (uint32_t{p[1]} << 8 | p[0]);
}

// Decodes [0, n) into `out`; returns the offset where decoding stopped.
int decode_units(const unsigned char* p, int n, EncodingKind kind, std::string& out) {
  char buffer[8];
  auto put = [&](uint32_t code_point) { out.append(buffer, utf8_put_char(code_point, buffer)); };
  int at = 0;
  switch (unit_size(kind)) {
    case 4:
      // One to three bytes left over stay unread, and the returned offset points at them.
      for (; at + 4 <= n; at += 4) put(read_ucs4(p + at, kind));
      return at;
    case 2:
      while (at + 2 <= n) {
        const uint32_t unit = read_utf16(p + at, kind);
        if (unit >= 0xDC00 && unit <= 0xDFFF) break;  // a low surrogate cannot come first
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // The high surrogate is left unread too, so the next chunk can join it to its low half.
          if (at + 4 > n) break;
          const uint32_t low = read_utf16(p + at + 2, kind);
          // Each half gives ten bits: D83D DE00 yields 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          put(0x10000 + ((unit - 0xD800) << 10) + (low & 0x3FF));
          at += 4;
          continue;
        }
        put(unit);
        at += 2;
      }
      return at;
    default:
      break;
  }
  if (kind == EncodingKind::single_bytes) {
    for (; at < n; at++) put(p[at]);
    return at;
  }
  if (kind != EncodingKind::utf8) return 0;
  const char* const begin = reinterpret_cast<const char*>(p);
  const char* position = begin;
  // covered_length has already cut the block before a zero byte, so 0 here means that no complete
  // character is left, not that the block holds a zero byte.
  for (uint32_t c = utf8_next_char(position, begin + n); c != 0;
       c = utf8_next_char(position, begin + n))
    put(c);
  return static_cast<int>(position - begin);
}

// A decoded value of `text`; `keep` stores the remainder and the kind or name.
template <class Keep>
GStringUTF8 decoded_value(const std::string& text, Keep keep) {
  // The state is stored while the new rep is still local, before a string value holds it.
  GSmartPointer<GStringRepDecoded> rep =
      GStringRepDecoded::make(text.data(), static_cast<int>(text.size()));
  keep(*rep);
  return GStringUTF8(GSmartPointer<GStringRep>(rep));
}

struct Decoded {
  std::string text;
  EncodingKind kind;
  // Points into the block being decoded and owns nothing; it must be copied while that block is
  // alive, which the keep_remainder methods do.
  const unsigned char* rest = nullptr;
  int rest_length = 0;
};

// Marks are looked for only at the start of a text: a later chunk begins in the middle of
// the text, where the same bytes are ordinary characters (U+FEFF, or U+BBEF followed by a
// character whose first byte is BF, would otherwise switch the encoding mid-stream).
Decoded decode_block(const void* bytes, int n, EncodingKind kind, bool at_text_start) {
  Decoded result;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  if (p == nullptr || n < 0) n = 0;
  // This may replace kind, so it has to run before the kind is stored, the order resolved and
  // other rejected: a mark makes even a block of kind other decodable.
  const int mark = at_text_start ? detect_mark(p, n, kind) : 0;
  p += mark;
  n -= mark;
  result.kind = kind;
  const EncodingKind order = fixed_order(kind);
  const int covered = covered_length(p, n, unit_size(order));
  if (covered == 0 || kind == EncodingKind::other) return result;
  const int stop = decode_units(p, covered, order, result.text);
  result.rest = p + stop;
  // Bytes from the zero unit on are dropped. Example: UTF-16 little-endian 41 00 42 has covered =
  // 3 and stop = 2, so the single byte 42 waits for its second half.
  result.rest_length = covered - stop;
  return result;
}

}  // namespace

EncodingKind encoding_kind_named(const GStringUTF8& name) {
  const GStringUTF8 upper = name.upcase();
  if (upper == "UTF8" || upper == "UTF-8") return EncodingKind::utf8;
  // UCS2 shares the UTF-16 reader, so surrogate pairs are combined for it as well.
  if (upper == "UTF16" || upper == "UTF-16" || upper == "UCS2") return EncodingKind::utf16_machine;
  if (upper == "UCS4" || upper == "UCS-4") return EncodingKind::ucs4_machine;
  return EncodingKind::other;
}

GSmartPointer<GStringRepDecoded> GStringRepDecoded::make(const char* utf8, int n) {
  GSmartPointer<GStringRepDecoded> rep = new GStringRepDecoded(n < 0 ? 0 : n);
  // With n at 0 or below the source is not touched and may be null.
  if (n > 0) std::memcpy(rep->fill_buffer(), utf8, static_cast<size_t>(n));
  return rep;
}

GStringRepDecoded::~GStringRepDecoded() { std::free(remainder_); }

void GStringRepDecoded::set_remainder(const void* bytes, int n) {
  if (n < 0 || bytes == nullptr) n = 0;
  unsigned char* copy = nullptr;
  if (n > 0) {
    copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (copy == nullptr) raise_out_of_memory();
    std::memcpy(copy, bytes, static_cast<size_t>(n));
  }
  // The old buffer is freed only after the copy is complete, so bytes may point into remainder_
  // itself, and a failed allocation leaves the stored remainder intact.
  std::free(remainder_);
  remainder_ = copy;
  remainder_length_ = n;
}

void GStringRepDecoded::adopt_remainder(const GStringRep* previous) {
  const GStringRep* source = previous != nullptr ? previous->pending_source() : nullptr;
  const GStringRepDecoded* state = dynamic_cast<const GStringRepDecoded*>(source);
  // The value is its own source, so everything is already in place.
  if (state == this) return;
  if (state == nullptr) {
    set_remainder(nullptr, 0);
    kind_ = EncodingKind::utf8;
    return;
  }
  set_remainder(state->remainder_, state->remainder_length_);
  kind_ = state->kind_;
}

void GStringRepDecoded::keep_remainder_named(const void* bytes, int n, const char* name) {
  set_remainder(bytes, n);
  name_ = GStringUTF8(name);
  // The chunk overload of decode_text looks at the name before the kind, so other does not stop a
  // named text from continuing.
  kind_ = EncodingKind::other;
}

void GStringRepDecoded::keep_remainder_typed(const void* bytes, int n, EncodingKind kind) {
  set_remainder(bytes, n);
  // A name left from earlier would take precedence over the kind in the next chunk.
  name_ = GStringUTF8();
  kind_ = kind;
}

const GStringRepDecoded* decoding_state(const GString& value) {
  const GStringRep* rep = value.rep();
  if (rep == nullptr) return nullptr;
  return dynamic_cast<const GStringRepDecoded*>(rep->pending_source());
}

namespace {

GStringUTF8 decode_typed(const void* bytes, int n, EncodingKind kind, bool at_text_start) {
  const Decoded block = decode_block(bytes, n, kind, at_text_start);
  return decoded_value(block.text, [&](GStringRepDecoded& rep) {
    // block.kind is the kind after mark detection, so a text opened by FF FE continues as
    // utf16_little_endian although later chunks have no mark.
    rep.keep_remainder_typed(block.rest, block.rest_length, block.kind);
  });
}

GStringUTF8 decode_named(const void* bytes, int n, const GStringUTF8& name, bool at_text_start) {
  const Decoded block = decode_block(bytes, n, encoding_kind_named(name), at_text_start);
  return decoded_value(block.text, [&](GStringRepDecoded& rep) {
    rep.keep_remainder_named(block.rest, block.rest_length, name.c_str());
  });
}

}  // namespace

GStringUTF8 decode_text(const void* bytes, int n, EncodingKind kind) {
  return decode_typed(bytes, n, kind, true);
}

GStringUTF8 decode_text(const void* bytes, int n, const GStringUTF8& encoding_name) {
  return decode_named(bytes, n, encoding_name, true);
}

GStringUTF8 decode_text(const void* bytes, int n, const GStringRep* previous) {
  const GStringRep* source = previous != nullptr ? previous->pending_source() : nullptr;
  const GStringRepDecoded* state = dynamic_cast<const GStringRepDecoded*>(source);
  if (state == nullptr) return decode_text(bytes, n, EncodingKind::utf8);
  if (bytes == nullptr || n < 0) n = 0;
  const int carried = state->remainder_length();
  // Compared by subtraction because n + carried could itself overflow int.
  if (n > INT_MAX - carried) raise_out_of_memory();
  // The remainder and the new bytes need one contiguous block, so that a character split between
  // them is read whole. The result copies its own remainder before this buffer goes away.
  std::string joined;
  if (carried > 0)
    joined.assign(reinterpret_cast<const char*>(state->remainder()), static_cast<size_t>(carried));
  if (n > 0) joined.append(static_cast<const char*>(bytes), static_cast<size_t>(n));
  const int length = static_cast<int>(joined.size());
  if (!state->encoding_name().is_empty())
    return decode_named(joined.data(), length, state->encoding_name(), false);
  return decode_typed(joined.data(), length, state->kind(), false);
}
