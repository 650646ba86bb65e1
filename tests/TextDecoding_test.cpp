// TextDecoding: byte-order marks, unit readers, the zero-unit stop and chunk remainders.
#include "TextDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Length comes from the string and not from a terminator, so a zero byte inside the text would
// take part in the comparison.
std::string text_of(const GString& s) {
  return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Gives an empty result both for a string without decoding state and for one with nothing left
// over. Tests that must tell these apart check decoding_state themselves.
Bytes remainder_of(const GStringUTF8& value) {
  const GStringRepDecoded* state = decoding_state(value);
  if (state == nullptr || state->remainder_length() == 0) return Bytes();
  return Bytes(state->remainder(), state->remainder() + state->remainder_length());
}

// A string without decoding state reads as other, the same value that a decoded string can hold in
// its state.
EncodingKind kind_of(const GStringUTF8& value) {
  const GStringRepDecoded* state = decoding_state(value);
  return state != nullptr ? state->kind() : EncodingKind::other;
}

// utf8_put_char returns the position after the last byte it wrote, so the difference is the
// encoded length. For 0xE9 the bytes are C3 A9 and the length is 2.
std::string utf8_of(uint32_t code_point) {
  char buffer[8];
  return std::string(buffer, static_cast<size_t>(utf8_put_char(code_point, buffer) - buffer));
}

// ---------------------------------------------------------------------------------------
// One block with a kind

struct BlockCase {
  const char* name;
  Bytes bytes;
  // Kind passed to decode_text; a byte-order mark in the bytes takes precedence over it.
  EncodingKind kind;
  std::string text;
  // Kind that the result must report, which differs from the one passed in when a mark was found.
  EncodingKind kind_in_force;
  // Bytes at the end of the input that do not yet form a character and are kept for the next
  // chunk.
  Bytes remainder;
};

// GoogleTest finds this overload by the argument's type and prints the case name in place of a
// dump of the struct's bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class DecodeBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DecodeBlock, TextKindAndRemainder) {
  const BlockCase& c = GetParam();
  const GStringUTF8 result = decode_text(c.bytes.data(), static_cast<int>(c.bytes.size()), c.kind);
  // Stops the test here on a null state, since the last check dereferences it.
  ASSERT_NE(decoding_state(result), nullptr);
  EXPECT_TRUE(result.holds_utf8());
  EXPECT_EQ(text_of(result), c.text);
  EXPECT_EQ(kind_of(result), c.kind_in_force);
  EXPECT_EQ(remainder_of(result), c.remainder);
  // The name stays empty because the block was decoded by kind, not by name.
  EXPECT_TRUE(decoding_state(result)->encoding_name().is_empty());
}

using K = EncodingKind;

// FF FE 00 00 must be read as the UCS-4 mark, although it also starts with the UTF-16 mark FF FE.
// A zero unit ends the text and drops what follows, but only on a unit boundary: 41 00 00 42 is
// the units 0041 and 4200, with no zero unit. Invalid UTF-8 bytes become "?", while a cut
// character goes to the remainder. A stray low surrogate stops decoding, and everything from it
// onwards stays in the remainder, including the B after it.
const BlockCase block_cases[] = {
    // Byte-order marks override the kind given.
    {"mark_utf16_le", {0xFF, 0xFE, 0x41, 0x00}, K::utf8, "A", K::utf16_little_endian, {}},
    {"mark_utf16_be", {0xFE, 0xFF, 0x00, 0x41}, K::utf8, "A", K::utf16_big_endian, {}},
    {"mark_utf8", {0xEF, 0xBB, 0xBF, 0x41}, K::single_bytes, "A", K::utf8, {}},
    {"mark_ucs4_be", {0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}, K::utf8, "A", K::ucs4_big_endian, {}},
    {"mark_ucs4_2143", {0, 0, 0xFF, 0xFE, 0, 0, 0x41, 0}, K::utf8, "A", K::ucs4_order_2143, {}},
    {"mark_ucs4_3412", {0xFE, 0xFF, 0, 0, 0, 0x41, 0, 0}, K::utf8, "A", K::ucs4_order_3412, {}},
    {"mark_ucs4_le", {0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}, K::utf8, "A", K::ucs4_little_endian, {}},
    {"mark_alone", {0xFE, 0xFF}, K::utf8, "", K::utf16_big_endian, {}},
    {"short_input_keeps_kind", {0xFE}, K::utf16_little_endian, "", K::utf16_little_endian, {0xFE}},
    {"empty_input", {}, K::utf16_big_endian, "", K::utf16_big_endian, {}},
    // The zero unit stop.
    {"leading_zero_unit", {0, 0, 0x41, 0}, K::utf16_little_endian, "", K::utf16_little_endian, {}},
    {"zero_unit_ends_text",
     {0x41, 0, 0, 0, 0x42, 0},
     K::utf16_little_endian,
     "A",
     K::utf16_little_endian,
     {}},
    {"zero_byte_ends_utf8", {0x41, 0, 0x42}, K::utf8, "A", K::utf8, {}},
    {"zero_unit_must_be_aligned",
     {0x41, 0, 0, 0x42},
     K::utf16_little_endian,
     "A\xE4\x88\x80",
     K::utf16_little_endian,
     {}},
    // UTF-16.
    {"utf16_be_text",
     {0x00, 0xE9, 0x20, 0xAC},
     K::utf16_big_endian,
     "\xC3\xA9\xE2\x82\xAC",
     K::utf16_big_endian,
     {}},
    {"utf16_pair",
     {0x3D, 0xD8, 0x00, 0xDE},
     K::utf16_little_endian,
     "\xF0\x9F\x98\x80",
     K::utf16_little_endian,
     {}},
    {"utf16_pair_cut",
     {0x41, 0, 0x3D, 0xD8},
     K::utf16_little_endian,
     "A",
     K::utf16_little_endian,
     {0x3D, 0xD8}},
    {"utf16_odd_byte",
     {0x41, 0, 0x42},
     K::utf16_little_endian,
     "A",
     K::utf16_little_endian,
     {0x42}},
    {"utf16_stray_low_surrogate",
     {0x41, 0, 0x00, 0xDC, 0x42, 0},
     K::utf16_little_endian,
     "A",
     K::utf16_little_endian,
     {0x00, 0xDC, 0x42, 0x00}},
    // UCS-4.
    {"ucs4_be_text",
     {0, 0x01, 0xF6, 0x00},
     K::ucs4_big_endian,
     "\xF0\x9F\x98\x80",
     K::ucs4_big_endian,
     {}},
    {"ucs4_le_cut",
     {0x41, 0, 0, 0, 0x42, 0},
     K::ucs4_little_endian,
     "A",
     K::ucs4_little_endian,
     {0x42, 0}},
    {"ucs4_beyond_31_bits", {0x80, 0, 0, 0x41}, K::ucs4_big_endian, "?", K::ucs4_big_endian, {}},
    // UTF-8, single bytes, other.
    {"utf8_invalid_bytes", {0x41, 0x80, 0x42, 0xFF}, K::utf8, "A?B?", K::utf8, {}},
    {"utf8_cut_after_lead", {0x41, 0xC3}, K::utf8, "A", K::utf8, {0xC3}},
    {"utf8_lead_alone", {0xE9}, K::utf8, "", K::utf8, {0xE9}},
    {"single_bytes",
     {0xE9, 0x41},
     K::single_bytes,
     "\xC3\xA9"
     "A",
     K::single_bytes,
     {}},
    {"other_decodes_nothing", {0x41, 0x42}, K::other, "", K::other, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, DecodeBlock, ::testing::ValuesIn(block_cases), CaseName());

TEST(DecodeBlockValue, MachineOrderIsTheHostOrder) {
  const uint16_t units[] = {0x41, 0x20AC};
  // The length counts bytes, not units: two 16-bit units make 4. Since the arrays hold host
  // integers, the expected text is the same on either byte order.
  EXPECT_EQ(text_of(decode_text(units, 4, EncodingKind::utf16_machine)), "A\xE2\x82\xAC");
  const uint32_t values[] = {0x1F600, 0x42};
  EXPECT_EQ(text_of(decode_text(values, 8, EncodingKind::ucs4_machine)),
            "\xF0\x9F\x98\x80"
            "B");
}

TEST(DecodeBlockValue, NullBytesWithZeroLength) {
  const GStringUTF8 result = decode_text(nullptr, 0, EncodingKind::utf8);
  EXPECT_TRUE(result.is_empty());
  // Even an empty result carries state, so it can serve as the start of a chunked decode.
  EXPECT_NE(decoding_state(result), nullptr);
}

TEST(DecodeBlockValue, ResultActsAsPlainUtf8) {
  const GStringUTF8 result = decode_text("abc", 3, EncodingKind::utf8);
  EXPECT_EQ(result + "d", "abcd");
  EXPECT_EQ(result.substr(1), "bc");
  // State belongs to the direct result of decode_text. A substring loses it, so a following chunk
  // has to be given the rep of the original result.
  EXPECT_EQ(decoding_state(result.substr(1)), nullptr);
  EXPECT_EQ(decoding_state(GStringUTF8("abc")), nullptr);
}

// ---------------------------------------------------------------------------------------
// Encoding names

struct NameCase {
  const char* name;
  const char* encoding;
  EncodingKind kind;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class EncodingNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(EncodingNames, SelectKind) {
  EXPECT_EQ(encoding_kind_named(GStringUTF8(GetParam().encoding)), GetParam().kind);
}

// Letter case does not matter, but a name must otherwise match one of the listed spellings. UTF-16
// and UCS-4 names without a byte order select the host's order, and an unlisted name gives other.
const NameCase name_cases[] = {
    {"utf8", "UTF8", K::utf8},
    {"utf_8_lower", "utf-8", K::utf8},
    {"utf16", "UTF16", K::utf16_machine},
    {"utf_16", "Utf-16", K::utf16_machine},
    {"ucs2", "ucs2", K::utf16_machine},
    {"ucs4", "UCS4", K::ucs4_machine},
    {"ucs_4", "ucs-4", K::ucs4_machine},
    {"latin1", "ISO-8859-1", K::other},
    {"utf16le_is_not_listed", "UTF-16LE", K::other},
    {"empty", "", K::other},
};
INSTANTIATE_TEST_SUITE_P(Table, EncodingNames, ::testing::ValuesIn(name_cases), CaseName());

TEST(DecodeNamed, KeepsNameAndKindOther) {
  const GStringUTF8 result = decode_text("ab\xC3", 3, GStringUTF8("utf-8"));
  EXPECT_EQ(text_of(result), "ab");
  EXPECT_EQ(text_of(decoding_state(result)->encoding_name()), "utf-8");
  // The bytes were decoded as UTF-8, yet the state reports other: when a name was given, the name
  // is what carries the encoding to the next chunk.
  EXPECT_EQ(kind_of(result), EncodingKind::other);
  EXPECT_EQ(remainder_of(result), Bytes{0xC3});
}

TEST(DecodeNamed, UnknownNameGivesEmptyUnlessMarked) {
  const GStringUTF8 unknown = decode_text("abc", 3, GStringUTF8("ISO-8859-1"));
  EXPECT_TRUE(unknown.is_empty());
  // Bytes in an unknown encoding are dropped, not kept as a remainder. The name survives in the
  // state.
  EXPECT_TRUE(remainder_of(unknown).empty());
  EXPECT_EQ(text_of(decoding_state(unknown)->encoding_name()), "ISO-8859-1");
  // A byte-order mark decides the encoding even when the name is unknown.
  const unsigned char marked[] = {0xFF, 0xFE, 0x41, 0x00};
  EXPECT_EQ(text_of(decode_text(marked, 4, GStringUTF8("ISO-8859-1"))), "A");
}

// ---------------------------------------------------------------------------------------
// Chunks

TEST(DecodeChunks, Utf8CharacterCutAfterLeadByteCompletes) {
  const GStringUTF8 first = decode_text("x\xC3", 2, EncodingKind::utf8);
  EXPECT_EQ(text_of(first), "x");
  EXPECT_EQ(remainder_of(first), Bytes{0xC3});
  // The kept C3 is put in front of the new bytes, so C3 A9 decodes as one character before the y.
  const GStringUTF8 second = decode_text("\xA9y", 2, first.rep());
  EXPECT_EQ(text_of(second), "\xC3\xA9y");
  EXPECT_TRUE(remainder_of(second).empty());
  EXPECT_EQ(kind_of(second), EncodingKind::utf8);
}

TEST(DecodeChunks, KindFromMarkCarriesOn) {
  // After the mark FE FF, the unit 00 41 gives A and the last 00 is kept. The next chunk, 42 00,
  // completes 00 42 as B and again leaves one 00. The kind found from the mark replaces the UTF-8
  // that the caller asked for.
  const unsigned char first_bytes[] = {0xFE, 0xFF, 0x00, 0x41, 0x00};
  const GStringUTF8 first = decode_text(first_bytes, 5, EncodingKind::utf8);
  EXPECT_EQ(text_of(first), "A");
  const unsigned char second_bytes[] = {0x42, 0x00};
  const GStringUTF8 second = decode_text(second_bytes, 2, first.rep());
  EXPECT_EQ(text_of(second), "B");
  EXPECT_EQ(kind_of(second), EncodingKind::utf16_big_endian);
  EXPECT_EQ(remainder_of(second), Bytes{0x00});
}

TEST(DecodeChunks, NameCarriesOn) {
  const GStringUTF8 start = decode_text(nullptr, 0, GStringUTF8("UCS-2"));
  EXPECT_TRUE(start.is_empty());
  const GStringUTF8 also_other = decode_text("ab", 2, start.rep());
  EXPECT_TRUE(also_other.is_empty());  // "UCS-2" is not a listed name
  // A call with no bytes only records the name, which the following chunks then take from its rep.
  const GStringUTF8 utf16 = decode_text(nullptr, 0, GStringUTF8("UCS2"));
  const uint16_t units[] = {0x41, 0x42};
  // Three of the four bytes are passed, which cuts the second unit in half. The last byte, at
  // offset 3, completes it in the call below, whichever byte order the host has.
  const GStringUTF8 next = decode_text(units, 3, utf16.rep());
  EXPECT_EQ(text_of(next), "A");
  EXPECT_EQ(text_of(decoding_state(next)->encoding_name()), "UCS2");
  EXPECT_EQ(text_of(decode_text(reinterpret_cast<const unsigned char*>(units) + 3, 1, next.rep())),
            "B");
}

TEST(DecodeChunks, WithoutPreviousStateDecodesUtf8) {
  // The cast selects the overload that takes the previous rep. A null rep and the rep of a plain
  // string both fall back to UTF-8.
  EXPECT_EQ(text_of(decode_text("\xC3\xA9", 2, static_cast<const GStringRep*>(nullptr))),
            "\xC3\xA9");
  const GStringUTF8 plain("not decoded");
  EXPECT_EQ(text_of(decode_text("ok", 2, plain.rep())), "ok");
}

TEST(DecodeChunks, MarkBytesInsideTheTextAreCharacters) {
  // U+FEFF at the start of a later chunk is text, not a mark to skip.
  const GStringUTF8 first = decode_text(
      "\xEF\xBB\xBF"
      "a",
      4, EncodingKind::utf8);
  EXPECT_EQ(text_of(first), "a");
  const GStringUTF8 second = decode_text(
      "\xEF\xBB\xBF"
      "b",
      4, first.rep());
  EXPECT_EQ(text_of(second),
            "\xEF\xBB\xBF"
            "b");
}

TEST(DecodingState, AdoptRemainderCopiesKindAndBytes) {
  const GStringUTF8 source = decode_text("\x41\x00\x42", 3, EncodingKind::utf16_little_endian);
  GSmartPointer<GStringRepDecoded> fresh = GStringRepDecoded::make("z", 1);
  fresh->adopt_remainder(source.rep());
  EXPECT_EQ(fresh->kind(), EncodingKind::utf16_little_endian);
  ASSERT_EQ(fresh->remainder_length(), 1);
  EXPECT_EQ(fresh->remainder()[0], 0x42);
  // Adopting from a plain string replaces what was adopted before: the kind goes back to UTF-8 and
  // the kept byte 42 is cleared.
  fresh->adopt_remainder(GStringUTF8("plain").rep());
  EXPECT_EQ(fresh->kind(), EncodingKind::utf8);
  EXPECT_EQ(fresh->remainder_length(), 0);
  EXPECT_EQ(fresh->pending_source(), fresh.get());
}

// Encodes code points in each kind and decodes them in random chunks: the joined pieces
// must equal the UTF-8 of the whole text.
struct RoundTripCase {
  const char* name;
  EncodingKind kind;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ChunkedRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Kinds without a branch of their own are written as UTF-8 by the default case. A kind added to
// round_trip_cases therefore needs a branch here unless its bytes are UTF-8.
Bytes encode(const std::vector<uint32_t>& code_points, EncodingKind kind) {
  Bytes out;
  auto unit16 = [&](uint32_t u) {
    if (kind == EncodingKind::utf16_big_endian) {
      out.push_back(static_cast<unsigned char>(u >> 8));
      out.push_back(static_cast<unsigned char>(u));
    } else {
      out.push_back(static_cast<unsigned char>(u));
      out.push_back(static_cast<unsigned char>(u >> 8));
    }
  };
  for (const uint32_t c : code_points) {
    // b1 is the most significant byte and b4 the least. The digits in the mixed UCS-4 orders give
    // the sequence of these bytes: for 0x41, order 2143 writes 00 00 41 00 and order 3412 writes
    // 00 41 00 00.
    const unsigned char b1 = static_cast<unsigned char>(c >> 24),
                        b2 = static_cast<unsigned char>(c >> 16),
                        b3 = static_cast<unsigned char>(c >> 8), b4 = static_cast<unsigned char>(c);
    switch (kind) {
      case EncodingKind::ucs4_big_endian:
        out.insert(out.end(), {b1, b2, b3, b4});
        break;
      case EncodingKind::ucs4_little_endian:
        out.insert(out.end(), {b4, b3, b2, b1});
        break;
      case EncodingKind::ucs4_order_2143:
        out.insert(out.end(), {b2, b1, b4, b3});
        break;
      case EncodingKind::ucs4_order_3412:
        out.insert(out.end(), {b3, b4, b1, b2});
        break;
      case EncodingKind::utf16_big_endian:
      case EncodingKind::utf16_little_endian:
        if (c < 0x10000) {
          unit16(c);
        } else {
          // Code points above 0xFFFF need a surrogate pair. For 0x1F600 the offset is 0xF600; its
          // upper bits are 0x3D and its lower ten bits 0x200, giving D83D and DE00.
          unit16(0xD800 + ((c - 0x10000) >> 10));
          unit16(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        break;
      case EncodingKind::single_bytes:
        // Only the low byte is kept, so code points must not exceed 255; the generator below keeps
        // to that for this kind.
        out.push_back(b4);
        break;
      default: {
        const std::string bytes = utf8_of(c);
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
    }
  }
  return out;
}

TEST_P(ChunkedRoundTrip, RandomTextInRandomChunks) {
  const EncodingKind kind = GetParam().kind;
  // A fixed seed for each kind makes a failing round repeatable.
  std::mt19937 random(77 + static_cast<unsigned>(kind));
  for (int round = 0; round < 50; round++) {
    // The text starts with "<" so that its first bytes cannot be taken for a byte-order mark,
    // which a random first character could produce.
    std::vector<uint32_t> code_points{'<'};
    std::string expected = "<";
    const int count = 1 + static_cast<int>(random() % 300);
    for (int i = 0; i < count; i++) {
      // Both ranges start at 1 because a zero unit would end the decoded text early. Surrogate
      // values are drawn again, as they are not characters on their own.
      uint32_t c;
      if (kind == EncodingKind::single_bytes)
        c = 1 + random() % 255;
      else
        do c = 1 + random() % 0x10FFFF;
        while (c >= 0xD800 && c <= 0xDFFF);
      code_points.push_back(c);
      expected += utf8_of(c);
    }
    const Bytes bytes = encode(code_points, kind);
    std::string decoded;
    GStringUTF8 previous;
    size_t at = 0;
    while (at < bytes.size()) {
      // Pieces are 0 to 8 bytes long, so characters are cut at arbitrary places and empty chunks
      // occur as well. An empty chunk must pass the remainder on unchanged.
      const size_t piece = std::min(bytes.size() - at, static_cast<size_t>(random() % 9));
      const int n = static_cast<int>(piece);
      // While no byte has been consumed, the call is given the kind; after that, the state comes
      // from the previous result. The old value of previous stays alive until the call returns,
      // since the assignment comes afterwards.
      previous = at == 0 ? decode_text(bytes.data(), n, kind)
                         : decode_text(bytes.data() + at, n, previous.rep());
      decoded += text_of(previous);
      at += piece;
    }
    ASSERT_EQ(decoded, expected) << "round " << round;
    // The input ends on a character boundary, so the last piece must leave nothing over.
    EXPECT_TRUE(remainder_of(previous).empty());
  }
}

const RoundTripCase round_trip_cases[] = {
    {"utf8", K::utf8},
    {"utf16_le", K::utf16_little_endian},
    {"utf16_be", K::utf16_big_endian},
    {"ucs4_be", K::ucs4_big_endian},
    {"ucs4_le", K::ucs4_little_endian},
    {"ucs4_2143", K::ucs4_order_2143},
    {"ucs4_3412", K::ucs4_order_3412},
    {"single_bytes", K::single_bytes},
};
INSTANTIATE_TEST_SUITE_P(Table, ChunkedRoundTrip, ::testing::ValuesIn(round_trip_cases),
                         CaseName());

}  // namespace
