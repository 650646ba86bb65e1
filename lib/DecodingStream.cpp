// The text buffer is one decoded chunk; read_until walks it and refills it chunk by chunk.
#include "DecodingStream.h"

#include <climits>
#include <cstring>
#include <string>

#include "GException.h"

namespace {

// No incomplete character is longer than this many bytes (a 6-byte UTF-8 sequence cut after
// 5 bytes is the longest). A larger remainder with no text means decoding stopped at a unit it
// can never pass (a stray UTF-16 low surrogate, an overlong NUL), so reading on only grows the
// remainder: the text has ended.
constexpr int kLongestPendingCharacter = 8;

// The kind the decoding state of `value` decodes with (by name when it has one).
EncodingKind kind_in_force(const GStringUTF8& value) {
  const GStringRepDecoded* state = decoding_state(value);
  if (state == nullptr) return EncodingKind::utf8;
  if (!state->encoding_name().is_empty()) return encoding_kind_named(state->encoding_name());
  return state->kind();
}

// An empty text that decodes later chunks the way `value` does (its remainder dropped).
GStringUTF8 empty_text_like(const GStringUTF8& value) {
  const GStringRepDecoded* state = decoding_state(value);
  if (state != nullptr && !state->encoding_name().is_empty())
    return decode_text(nullptr, 0, state->encoding_name());
  return decode_text(nullptr, 0, state != nullptr ? state->kind() : EncodingKind::utf8);
}

bool is_utf16(EncodingKind kind) {
  return kind == EncodingKind::utf16_machine || kind == EncodingKind::utf16_big_endian ||
         kind == EncodingKind::utf16_little_endian;
}

bool is_ucs4(EncodingKind kind) {
  return kind == EncodingKind::ucs4_machine || kind == EncodingKind::ucs4_big_endian ||
         kind == EncodingKind::ucs4_little_endian || kind == EncodingKind::ucs4_order_2143 ||
         kind == EncodingKind::ucs4_order_3412;
}

int32_t count_line_feeds(const std::string& text) {
  int32_t count = 0;
  for (const char c : text) count += c == '\n' ? 1 : 0;
  return count;
}

// What the first four bytes of a document decide.
struct FirstBytes {
  EncodingKind kind;
  int first_decoded;  // index of the first of the four bytes that belongs to the text
  int mark_length;    // bytes of a byte-order mark, added to start_offset
};

FirstBytes classify_first_bytes(const unsigned char b[4]) {
  using K = EncodingKind;
  auto is = [&](int b0, int b1, int b2, int b3) {
    return b[0] == b0 && b[1] == b1 && b[2] == b2 && b[3] == b3;
  };
  const FirstBytes whole_utf8{K::utf8, 0, 0};
  auto whole = [](K kind) { return FirstBytes{kind, 0, 0}; };
  switch (b[0]) {
    case 0x00:
      if (b[1] == 0x00) {
        if (is(0x00, 0x00, 0xFE, 0xFF)) return {K::ucs4_big_endian, 4, 4};
        if (is(0x00, 0x00, 0xFF, 0xFE)) return {K::ucs4_order_2143, 4, 4};
        if (is(0x00, 0x00, 0x00, 0x3C)) return whole(K::ucs4_big_endian);
        if (is(0x00, 0x00, 0x3C, 0x00)) return whole(K::ucs4_order_2143);
        return whole_utf8;
      }
      if (b[1] == 0x3C) {
        if (is(0x00, 0x3C, 0x00, 0x00)) return whole(K::ucs4_order_3412);
        if (is(0x00, 0x3C, 0x00, 0x3F)) return whole(K::utf16_big_endian);
      }
      return whole_utf8;
    case 0x3C:
      if (is(0x3C, 0x00, 0x00, 0x00)) return whole(K::ucs4_little_endian);
      if (is(0x3C, 0x00, 0x3F, 0x00)) return whole(K::utf16_little_endian);
      return whole_utf8;
    case 0x4C:
      if (is(0x4C, 0x6F, 0xA7, 0x94)) return whole(K::single_bytes);
      return whole_utf8;
    case 0xEF:
      if (b[1] == 0xBB && b[2] == 0xBF) return {K::utf8, 3, 3};
      return whole_utf8;
    case 0xFE:
      if (b[1] == 0xFF) return {K::utf16_big_endian, 2, 2};
      return whole_utf8;
    case 0xFF:
      if (b[1] == 0xFE) return {K::utf16_little_endian, 2, 2};
      return whole_utf8;
    default:
      return whole_utf8;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DecodingStream

GSmartPointer<DecodingStream> DecodingStream::make(const GSmartPointer<ByteStream>& inner,
                                                   EncodingKind kind) {
  return new DecodingStream(inner, kind);
}

DecodingStream::DecodingStream(const GSmartPointer<ByteStream>& inner, EncodingKind kind)
    : inner_(inner), buffer_(decode_text(nullptr, 0, kind)), start_offset_(inner->position()) {}

DecodingStream::~DecodingStream() = default;

long DecodingStream::read(void* buffer, size_t count) {
  if (count > static_cast<size_t>(INT_MAX)) count = INT_MAX;  // decode_text counts in int
  const long n = inner_->read(buffer, count);
  if (n > 0) {
    buffer_ = decode_text(buffer, static_cast<int>(n), buffer_.rep());
    buffer_position_ = 0;
  }
  return n;
}

long DecodingStream::write(const void* buffer, size_t count) {
  const long n = inner_->write(buffer, count);
  discard_buffer();
  return n;
}

int64_t DecodingStream::seek(int64_t offset, int origin, bool quiet) {
  const int64_t result = inner_->seek(offset, origin, quiet);
  discard_buffer();
  return result;
}

void DecodingStream::flush() {
  inner_->flush();
  discard_buffer();
}

int64_t DecodingStream::position() { return inner_->position(); }

void DecodingStream::discard_buffer() {
  buffer_ = empty_text_like(buffer_);
  buffer_position_ = 0;
}

void DecodingStream::start_buffer(const GStringUTF8& decoded, int64_t start_offset) {
  buffer_ = decoded;
  buffer_position_ = 0;
  start_offset_ = start_offset;
}

bool DecodingStream::refill_buffer() {
  if (chunk_ == nullptr) chunk_.reset(new unsigned char[chunk_size]);
  for (;;) {
    if (read(chunk_.get(), chunk_size) <= 0) return false;
    if (buffer_.length() > 0) return true;
    const GStringRepDecoded* state = decoding_state(buffer_);
    if (state != nullptr && state->remainder_length() > kLongestPendingCharacter) return false;
  }
}

GStringUTF8 DecodingStream::read_until(int32_t limit, char stop, bool include_stop) {
  // Pieces are gathered in one buffer so that a long text costs one copy, not one per chunk.
  std::string text;
  for (;;) {
    if (buffer_position_ >= buffer_.length() && !refill_buffer()) break;
    const char* const chars = buffer_.c_str();
    const int32_t length = buffer_.length();
    const void* found =
        std::memchr(chars + buffer_position_, stop, static_cast<size_t>(length - buffer_position_));
    if (found != nullptr) {
      const int32_t at = static_cast<int32_t>(static_cast<const char*>(found) - chars);
      int32_t end = include_stop ? at + 1 : at;
      if (limit > 0 && end - buffer_position_ > limit) end = buffer_position_ + limit;
      text.append(chars + buffer_position_, static_cast<size_t>(end - buffer_position_));
      buffer_position_ = end;
      break;
    }
    text.append(chars + buffer_position_, static_cast<size_t>(length - buffer_position_));
    buffer_position_ = length;
    if (text.size() > static_cast<size_t>(INT_MAX) - chunk_size) raise_out_of_memory();
  }
  // Saturated one below the maximum so that "line + 1" stays representable.
  const int64_t lines = int64_t{lines_read_} + count_line_feeds(text);
  lines_read_ = lines < INT32_MAX - 1 ? static_cast<int32_t>(lines) : INT32_MAX - 1;
  return GStringUTF8(text.data(), static_cast<int>(text.size()));
}

void DecodingStream::set_encoding(const GStringUTF8& name) {
  inner_->seek(start_offset_, 0, false);
  const EncodingKind named = encoding_kind_named(name);
  const EncodingKind current = kind_in_force(buffer_);
  // "UTF-16" and "UCS-4" name a family, not a byte order: a document whose byte-order mark or
  // first bytes chose an order goes on in that order.
  const bool same_family =
      (is_utf16(named) && is_utf16(current)) || (is_ucs4(named) && is_ucs4(current));
  buffer_ = same_family ? decode_text(nullptr, 0, current) : decode_text(nullptr, 0, name);
  buffer_position_ = 0;
}

// ---------------------------------------------------------------------------------------------
// XMLDecodingStream

GSmartPointer<XMLDecodingStream> XMLDecodingStream::make(const GSmartPointer<ByteStream>& inner) {
  return new XMLDecodingStream(inner);
}

XMLDecodingStream::XMLDecodingStream(const GSmartPointer<ByteStream>& inner)
    : DecodingStream(inner, EncodingKind::utf8) {
  const int64_t start = start_offset();
  unsigned char first[4] = {0, 0, 0, 0};  // missing bytes count as 0
  const int got = static_cast<int>(inner->read_fully(first, sizeof first));
  const FirstBytes choice = classify_first_bytes(first);
  // Only bytes really read belong to the text; the zero fill above is for matching alone.
  const int decoded = got > choice.first_decoded ? got - choice.first_decoded : 0;
  start_buffer(decode_text(first + choice.first_decoded, decoded, choice.kind),
               start + choice.mark_length);
}
