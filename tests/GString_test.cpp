// GString: representations, UTF-8 coding, native conversions and the text utilities.
#include "GString.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GContainer.h"
#include "GException.h"
#include "TestSupport.h"

namespace {

// Checks string values against expected bytes, error messages and representation identity. Most
// tests are table-driven: a case struct holds inputs and expected results, and one parameterized
// body runs once for each row. Representations are compared as pointers where a call has to return
// the same one or null. The conversion and format tests also depend on the process locale and
// environment, so they change both only under scope guards that put the old values back. This
// helper builds its result from the stored length rather than up to the first NUL, so embedded NUL
// bytes take part in comparisons.
std::string bytes_of(const GString& s) {
  return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Puts the locale back when the test ends, whatever the test set. The first representation
// of a process may switch the locale once; that happens here, before the test sets its own.
class LocaleGuard {
 public:
  LocaleGuard() {
    (void)GStringUTF8("first");
    const char* current = std::setlocale(LC_ALL, nullptr);
    // The name is copied because setlocale returns a pointer into storage that later setlocale
    // calls may overwrite; keeping the pointer would lose the name to restore.
    saved_ = current != nullptr ? current : "C";
  }
  ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }
  // Copying is disabled because a second object would restore the same locale again at its own,
  // possibly later, scope end.
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;

 private:
  std::string saved_;
};

// Sets an environment variable for the scope (the locale retry reads the user's default).
class EnvironmentGuard {
 public:
  EnvironmentGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // A variable that was set to an empty string differs from one that was not set, so presence is
    // kept apart from the value. The value is copied before setenv runs, since that call may
    // invalidate the pointer getenv gave.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvironmentGuard() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// ---------------------------------------------------------------------------------------
// UTF-8 decoder and encoder

struct DecodeCase {
  const char* name;
  // A std::string with an explicit length, so a row can hold a NUL byte inside the text or as its
  // only byte.
  std::string bytes;  // the buffer the decoder sees, end included
  uint32_t code_point;
  // Bytes consumed. It is 0 together with code point 0 at the end of the text, and also when a
  // sequence is cut off by the end of the buffer, so a loop has to stop on 0 rather than wait for
  // the position to reach the end.
  int advance;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type. Without it a failing row would be shown as a dump of the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, GivesCodePointAndAdvance) {
  const DecodeCase& c = GetParam();
  const char* position = c.bytes.data();
  // The decoder moves the position itself; the second argument points one past the last readable
  // byte.
  const uint32_t value = utf8_next_char(position, c.bytes.data() + c.bytes.size());
  EXPECT_EQ(value, c.code_point);
  EXPECT_EQ(position - c.bytes.data(), c.advance);
}

// Valid values need at most 31 bits. A byte that starts no valid sequence yields its complement
// and an advance of 1, so E9 before a NUL gives 0xFFFFFF16, whose top bit marks it as invalid
// while the byte stays recoverable. For a valid row, E2 82 AC contributes 0x2, 0x02 and 0x2C,
// which join to 0x20AC. Overlong forms and surrogates are decoded, not refused, but an overlong
// zero still counts as the end of the text.
const DecodeCase decode_cases[] = {
    {"ascii", "A", 0x41, 1},
    {"two_bytes", "\xC3\xA9", 0xE9, 2},
    {"three_bytes", "\xE2\x82\xAC", 0x20AC, 3},
    {"four_bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
    {"six_bytes", "\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF, 6},
    {"empty_buffer", "", 0, 0},
    {"nul_byte", std::string(1, '\0'), 0, 0},
    {"lead_before_terminator", std::string("\xE9\0", 2), ~0xE9u, 1},
    {"lead_cut_by_end", "\xE9", 0, 0},
    {"lead_cut_after_continuation", "\xE2\x82", 0, 0},
    {"stray_continuation",
     "\x80"
     "A",
     ~0x80u, 1},
    {"lead_then_ascii",
     "\xC3"
     "A",
     ~0xC3u, 1},
    {"lead_fe", "\xFE\x80", ~0xFEu, 1},
    {"lead_ff", "\xFF", ~0xFFu, 1},
    {"overlong_nul_ends_text",
     "\xC0\x80"
     "A",
     0, 0},
    {"overlong_slash_accepted", "\xC0\xAF", 0x2F, 2},
    {"surrogate_accepted", "\xED\xA0\x80", 0xD800, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, Utf8Decoding, ::testing::ValuesIn(decode_cases), CaseName());

struct EncodeCase {
  const char* name;
  uint32_t code_point;
  std::string bytes;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8Encoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8Encoding, WritesBytes) {
  // Six bytes is the longest sequence in the table, so eight are enough. No terminator is relied
  // on; the returned end pointer gives the length.
  char buffer[8];
  const char* end = utf8_put_char(GetParam().code_point, buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), GetParam().bytes);
}

// The rows sit on the edges where the sequence grows: 7, 11, 16, 21, 26 and 31 payload bits. For
// example 0x200000 has only bit 21 set, one more than four bytes can carry, so it becomes F8 88 80
// 80 80. Any value with the top bit set, including the decoder's complemented bytes, is written as
// a single question mark.
const EncodeCase encode_cases[] = {
    {"one_byte_limit", 0x7F, "\x7F"},
    {"two_bytes_first", 0x80, "\xC2\x80"},
    {"two_bytes_limit", 0x7FF, "\xDF\xBF"},
    {"three_bytes_limit", 0xFFFF, "\xEF\xBF\xBF"},
    {"four_bytes_limit", 0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    {"five_bytes_first", 0x200000, "\xF8\x88\x80\x80\x80"},
    {"five_bytes_limit", 0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
    {"six_bytes_limit", 0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    {"invalid_as_question_mark", 0x80000000u, "?"},
    {"complemented_byte", ~0xE9u, "?"},
};
INSTANTIATE_TEST_SUITE_P(Table, Utf8Encoding, ::testing::ValuesIn(encode_cases), CaseName());

TEST(Utf8RoundTrip, RandomCodePointsSurviveEncodeDecode) {
  // The seed is fixed and the generator's raw output is used without a distribution, so a failing
  // value comes up again on every run.
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; i++) {
    // The width is drawn first, from 1 to 31 bits, so that every sequence length is reached often.
    // Plain 31-bit values would need six bytes in about 31 of 32 draws. With a width of 7 the mask
    // is 0x7F and the result is a one-byte character.
    const int bits = 1 + static_cast<int>(random() % 31);
    uint32_t c = static_cast<uint32_t>(random()) & ((1u << bits) - 1);
    // Zero is left out because it decodes as the end of the text with no advance, which would fail
    // the position check below.
    if (c == 0) c = 1;
    char buffer[8];
    const char* end = utf8_put_char(c, buffer);
    const char* position = buffer;
    ASSERT_EQ(utf8_next_char(position, end), c) << std::hex << c;
    ASSERT_EQ(position, end);
  }
}

TEST(Utf8Value, LoneLeadByteReencodesAsQuestionMark) {
  const GStringUTF8 text("\xE9");
  const char* position = text.c_str();
  // Through the representation a lone lead byte at the end gives an invalid value, as in the
  // decode row where a NUL follows the lead. The bare decoder gives 0 when its buffer stops right
  // after the lead.
  const uint32_t value = text.rep()->next_char(position);
  EXPECT_GE(value, 0x80000000u);
  char buffer[8];
  const char* end = text.rep()->put_char(value, buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), "?");
}

struct WellFormedCase {
  const char* name;
  const char* text;
  bool well_formed;
};

void PrintTo(const WellFormedCase& c, std::ostream* os) { *os << c.name; }

class Utf8WellFormed : public ::testing::TestWithParam<WellFormedCase> {};

// The check concerns only a sequence cut short at the end of the text, as happens when input
// arrives in pieces. An invalid byte further in does not make the result false.
TEST_P(Utf8WellFormed, DetectsCutLastSequence) {
  EXPECT_EQ(GStringUTF8(GetParam().text).is_well_formed(), GetParam().well_formed);
}

// The literal with the stray byte is split because a hex escape takes in every following hex
// digit, and b is one. The same split appears in other tables here.
const WellFormedCase well_formed_cases[] = {
    {"empty", "", true},
    {"ascii", "abc", true},
    {"complete", "a\xC3\xA9\xE2\x82\xAC", true},
    {"cut_after_lead", "ab\xE9", false},
    {"cut_after_continuation", "ab\xE2\x82", false},
    {"stray_byte_in_middle",
     "a\x80"
     "b",
     true},
};
INSTANTIATE_TEST_SUITE_P(Table, Utf8WellFormed, ::testing::ValuesIn(well_formed_cases), CaseName());

TEST(Utf16Copy, WritesUnitsPairsAndTerminator) {
  const GStringUTF8 text("A\xE2\x82\xAC\xF0\x9F\x98\x80");
  uint16_t units[8];
  // The result counts units without the terminator, while the size passed in has to include room
  // for it. The text gives 1 + 1 + 2 = 4 units: 0x1F600 - 0x10000 is 0xF600, whose upper ten bits
  // give D83D and lower ten bits DE00. Five slots are therefore needed, and a size of 4 is refused
  // with -1.
  ASSERT_EQ(text.copy_to_utf16(units, 8), 4);
  EXPECT_EQ(std::vector<uint16_t>(units, units + 5),
            (std::vector<uint16_t>{0x41, 0x20AC, 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(text.copy_to_utf16(units, 4), -1);  // no room for the terminator
  EXPECT_EQ(GStringUTF8().copy_to_utf16(units, 1), 0);
  EXPECT_EQ(units[0], 0);
}

// ---------------------------------------------------------------------------------------
// Construction, kinds and joining

TEST(GStringValue, EmptyInputsGiveNullRepresentation) {
  // An empty value has a null representation however it was made, so code that goes through rep()
  // must allow for null. The accessors on the value itself cover that case: c_str() gives an empty
  // string, not a null pointer.
  EXPECT_EQ(GStringUTF8("").rep(), nullptr);
  EXPECT_EQ(GStringUTF8("abc", 0).rep(), nullptr);
  EXPECT_EQ(GStringUTF8('\0').rep(), nullptr);
  EXPECT_EQ(GStringNative(static_cast<const char*>(nullptr)).rep(), nullptr);
  EXPECT_STREQ(GStringUTF8().c_str(), "");
  EXPECT_TRUE(GStringUTF8().is_empty());
}

TEST(GStringValue, NumberAndByteConstructors) {
  EXPECT_EQ(GStringUTF8(-1234), "-1234");
  EXPECT_EQ(GStringUTF8('x'), "x");
  // With an explicit length an embedded NUL is kept and counted; it does not end the text.
  EXPECT_EQ(GStringUTF8("a\0b", 3).length(), 3);
  EXPECT_EQ(GStringUTF8("abc").hash(), string_hash("abc"));
}

TEST(GStringValue, KindsAreKeptAndJoinedThroughConversion) {
  const GStringUTF8 utf8("ab");
  const GStringNative native("cd");
  EXPECT_TRUE(utf8.holds_utf8());
  EXPECT_TRUE(native.holds_native());
  // The left operand decides the kind of the result, and the right one is converted to it before
  // joining.
  const GStringUTF8 joined = utf8 + native;
  EXPECT_TRUE(joined.holds_utf8());
  EXPECT_EQ(joined, "abcd");
  const GStringNative joined_native = native + utf8 + "!";
  EXPECT_TRUE(joined_native.holds_native());
  EXPECT_EQ(joined_native, "cdab!");
  GStringUTF8 grown;
  grown += "x";
  grown += GStringUTF8("y");
  EXPECT_EQ(grown, "xy");
}

TEST(GStringRepTable, RefusesUnconvertedJoinsAndSelfConversions) {
  const GStringUTF8 utf8("ab");
  const GStringNative native("cd");
  // Representations do not convert on their own: joining two kinds raises a message that names the
  // direction. The plus operator of the values converts first and so never meets this error in the
  // test above.
  EXPECT_EQ(message_of([&] { (void)utf8.rep()->joined_with(native.rep()); }),
            key("GStringRep.appendNativeToUTF8"));
  EXPECT_EQ(message_of([&] { (void)native.rep()->joined_with(utf8.rep()); }),
            key("GStringRep.appendUTF8toNative"));
  EXPECT_EQ(message_of([&] { (void)native.rep()->as_native(0); }),
            key("GStringRep.NativeToNative"));
  EXPECT_EQ(message_of([&] { (void)utf8.rep()->as_utf8(0); }), key("GStringRep.UTF8ToUTF8"));
  // For a representation that already has the wanted kind, mode 1 hands back the same object,
  // whereas mode 0 above raises.
  EXPECT_EQ(native.rep()->as_native(1), native.rep());
  EXPECT_EQ(utf8.rep()->as_utf8(1), utf8.rep());
  EXPECT_EQ(utf8.rep()->pending_source(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Substrings, bytes and searches

struct SubstrCase {
  const char* name;
  int from;
  int count;
  const char* expected;
};

void PrintTo(const SubstrCase& c, std::ostream* os) { *os << c.name; }

class Substring : public ::testing::TestWithParam<SubstrCase> {};

TEST_P(Substring, OfAbcdef) {
  const SubstrCase& c = GetParam();
  EXPECT_EQ(bytes_of(GStringUTF8("abcdef").substr(c.from, c.count)), c.expected);
  EXPECT_EQ(bytes_of(GStringNative("abcdef").substr(c.from, c.count)), c.expected);
}

// A negative start counts from the end and is clamped to 0 before the count applies, so -10 with
// count 2 gives the first two bytes. A negative count sets the end at length + count + 1: -1
// reaches the end, and -3 on six bytes ends at 4 and gives "abcd". Start 4 with count -5 would end
// at 2, before the start, which gives an empty string and no error.
const SubstrCase substr_cases[] = {
    {"whole", 0, -1, "abcdef"},
    {"last_three", -3, -1, "def"},
    {"middle", 1, 3, "bcd"},
    {"count_past_end", 4, 100, "ef"},
    {"from_past_end", 9, 2, ""},
    {"from_before_start_clamped", -10, 2, "ab"},
    {"negative_count_drops_tail", 0, -3, "abcd"},
    {"empty_range", 3, 0, ""},
    {"inverted_range", 4, -5, ""},
};
INSTANTIATE_TEST_SUITE_P(Table, Substring, ::testing::ValuesIn(substr_cases), CaseName());

struct SetAtCase {
  const char* name;
  int pos;
  char byte;
  const char* expected;  // null: "GString.bad_subscript"
};

void PrintTo(const SetAtCase& c, std::ostream* os) { *os << c.name; }

class SetByte : public ::testing::TestWithParam<SetAtCase> {};

TEST_P(SetByte, OfAbc) {
  const SetAtCase& c = GetParam();
  const GStringUTF8 text("abc");
  if (c.expected == nullptr) {
    EXPECT_EQ(message_of([&] { (void)text.set_at(c.pos, c.byte); }), key("GString.bad_subscript"));
    return;
  }
  // The call returns a new value; the check after it shows that the receiver keeps its text.
  EXPECT_EQ(bytes_of(text.set_at(c.pos, c.byte)), c.expected);
  EXPECT_EQ(text, "abc");
}

// For three bytes the accepted positions run from -3 to 3. Position 3 is the length: a byte
// written there is appended. A NUL cuts the text at its position instead of being stored, so at
// the length it changes nothing. Position -4 resolves to -1 and raises, as does 4.
const SetAtCase set_at_cases[] = {
    {"replace", 1, 'X', "aXc"},
    {"from_end", -1, 'Z', "abZ"},
    {"append_at_length", 3, 'd', "abcd"},
    {"truncate", 1, '\0', "a"},
    {"truncate_at_length", 3, '\0', "abc"},
    {"past_length", 4, 'x', nullptr},
    {"before_start", -4, 'x', nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, SetByte, ::testing::ValuesIn(set_at_cases), CaseName());

TEST(SetByteValue, SameByteReturnsSameRepresentation) {
  const GStringUTF8 text("abc");
  // Writing the byte that is already there is no change, so the existing representation is shared
  // and the pointers are equal.
  EXPECT_EQ(text.set_at(1, 'b').rep(), text.rep());
}

TEST(ByteAccess, CountsFromEndAndChecksRange) {
  const GStringUTF8 text("abc");
  EXPECT_EQ(text.at(0), 'a');
  EXPECT_EQ(text.at(-1), 'c');
  // Reading has no append position, so the length itself is out of range here although set_at
  // accepts it.
  EXPECT_EQ(message_of([&] { (void)text.at(3); }), key("GString.bad_subscript"));
  EXPECT_EQ(message_of([&] { (void)text.at(-4); }), key("GString.bad_subscript"));
}

TEST(Search, BytesSubstringsAndSets) {
  const GStringUTF8 text("abcabc");
  EXPECT_EQ(text.search('b'), 1);
  EXPECT_EQ(text.search('b', 2), 4);
  EXPECT_EQ(text.search('b', -2), 4);
  EXPECT_EQ(text.search('b', 6), -1);
  // Six bytes cannot take a start of -7. The byte search answers -1, but the substring and set
  // searches below raise for the same start. A start beyond the end, such as 7, is simply not
  // found.
  EXPECT_EQ(text.search('b', -7), -1);
  EXPECT_EQ(text.search('z'), -1);
  EXPECT_EQ(text.search("ca"), 2);
  EXPECT_EQ(text.search("bc", 3), 4);
  EXPECT_EQ(text.search("bc", 7), -1);
  EXPECT_EQ(message_of([&] { (void)text.search("bc", -7); }), key("GString.bad_subscript"));
  EXPECT_EQ(text.search_any("xc"), 2);
  // The result is the first position holding any byte of the set, not a match of the set as a
  // string: from index 1, the next x or a is at 3.
  EXPECT_EQ(text.search_any("xa", 1), 3);
  EXPECT_EQ(text.search_any("xy"), -1);
  EXPECT_EQ(message_of([&] { (void)text.search_any("a", -7); }), key("GString.bad_subscript"));
  EXPECT_EQ(text.search_last_any("ab"), 4);
  EXPECT_EQ(text.search_last_any("z"), -1);
  EXPECT_EQ(GStringUTF8().search('a'), -1);
}

// ---------------------------------------------------------------------------------------
// Comparison

struct CompareCase {
  const char* name;
  const char* a;
  const char* b;
  // Greatest number of bytes to compare; -1 sets no limit, and 0 makes any two strings equal.
  int n;
  int expected;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, StringCompare) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(string_compare(c.a, c.b, c.n), c.expected);
}

// Runs the same rows through string values, null pointers included, so the free function and the
// method cannot drift apart.
TEST_P(Compare, ValuesAgreeWithStringCompare) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(GStringUTF8(c.a).compare(GStringUTF8(c.b), c.n), c.expected);
}

// Null and empty count as equal, and a proper prefix sorts first. Bytes compare as unsigned: E9 is
// 233 and sorts after a, which is 97, while as a signed char it would be -23 and sort before it.
const CompareCase compare_cases[] = {
    {"less", "abc", "abd", -1, -1},
    {"greater", "abd", "abc", -1, 1},
    {"equal", "abc", "abc", -1, 0},
    {"prefix_first", "ab", "abc", -1, -1},
    {"empty_against_null", "", nullptr, -1, 0},
    {"null_against_text", nullptr, "a", -1, -1},
    {"text_against_empty", "a", "", -1, 1},
    {"zero_length", "abc", "xyz", 0, 0},
    {"zero_length_empty", "", "a", 0, 0},
    {"bounded_equal_prefix", "abcx", "abcy", 3, 0},
    {"bounded_difference", "abcx", "abdy", 3, -1},
    {"unsigned_bytes", "\xE9", "a", -1, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, Compare, ::testing::ValuesIn(compare_cases), CaseName());

TEST(CompareValues, OperatorsAndAcrossKinds) {
  EXPECT_TRUE(GStringUTF8("a") < GStringUTF8("b"));
  EXPECT_TRUE(GStringUTF8("a") == "a");
  EXPECT_TRUE(GStringUTF8() == static_cast<const char*>(nullptr));
  EXPECT_EQ(GStringUTF8("abc").compare(GStringNative("abd")), -1);
  EXPECT_EQ(GStringNative("abd").compare(GStringUTF8("abc")), 1);
  EXPECT_EQ(GStringNative("abc").compare(GStringUTF8("abc")), 0);
}

// ---------------------------------------------------------------------------------------
// Case mapping

struct CaseMappingCase {
  const char* name;
  const char* text;
  const char* upper;
  const char* lower;
};

void PrintTo(const CaseMappingCase& c, std::ostream* os) { *os << c.name; }

class CaseMapping : public ::testing::TestWithParam<CaseMappingCase> {};

TEST_P(CaseMapping, UpperAndLower) {
  const CaseMappingCase& c = GetParam();
  const GStringUTF8 text(c.text);
  const GStringUTF8 upper = text.upcase();
  const GStringUTF8 lower = text.downcase();
  EXPECT_EQ(bytes_of(upper), c.upper);
  EXPECT_EQ(bytes_of(lower), c.lower);
  // Nothing to change gives the receiver's own representation back.
  if (bytes_of(text) == c.upper) {
    EXPECT_EQ(upper.rep(), text.rep());
  }
  if (bytes_of(text) == c.lower) {
    EXPECT_EQ(lower.rep(), text.rep());
  }
}

// C4 83 is U+0103, or 259, a letter that does have a capital, yet it stays as it is because
// mapping stops below 256. Invalid bytes are copied through while their neighbours are still
// mapped.
const CaseMappingCase case_mapping_cases[] = {
    {"lower_text", "abc", "ABC", "abc"},
    {"upper_text", "ABC", "ABC", "abc"},
    {"mixed", "aB1-c", "AB1-C", "ab1-c"},
    {"code_points_from_256_unchanged",
     "\xC4\x83"
     "a",
     "\xC4\x83"
     "A",
     "\xC4\x83"
     "a"},
    {"invalid_bytes_kept",
     "a\x80"
     "b",
     "A\x80"
     "B",
     "a\x80"
     "b"},
    {"empty", "", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, CaseMapping, ::testing::ValuesIn(case_mapping_cases), CaseName());

// ---------------------------------------------------------------------------------------
// Number parsing

TEST(ParseNumbers, SkipsSpacesAndReportsEnd) {
  int end = -1;
  EXPECT_EQ(GStringUTF8("  42x").parse_long(0, &end), 42);
  // The reported end is an offset from the start of the string, not from the start position: two
  // spaces and two digits give 4. Parsing "a -7" from index 1 below likewise reports 4.
  EXPECT_EQ(end, 4);
  EXPECT_EQ(GStringUTF8("a -7").parse_long(1, &end), -7);
  EXPECT_EQ(end, 4);
  EXPECT_EQ(GStringUTF8("ff").parse_ulong(0, &end, 16), 255u);
  EXPECT_EQ(end, 2);
  EXPECT_DOUBLE_EQ(GStringUTF8(" 2.5e1!").parse_double(0, &end), 25.0);
  EXPECT_EQ(end, 6);
  EXPECT_EQ(GStringUTF8("17 apples").parse_int(), 17);
  EXPECT_EQ(GStringNative("-3").parse_int(), -3);
  EXPECT_EQ(GStringNative("x12").parse_long(1, &end, 10), 12);
  EXPECT_EQ(end, 3);
  EXPECT_EQ(GStringUTF8().parse_int(), 0);
}

// ---------------------------------------------------------------------------------------
// Blank scanning

TEST(BlankPredicate, SpacesLineEndsAndWideRange) {
  EXPECT_TRUE(blank_predicate(' '));
  EXPECT_TRUE(blank_predicate('\t'));
  EXPECT_TRUE(blank_predicate('\r'));
  EXPECT_TRUE(blank_predicate('\n'));
  EXPECT_FALSE(blank_predicate('a'));
  // Code points from 256 to 65535 all count as blank, ideographs included; from 65536 on they do
  // not. The scanning tests below depend on this range.
  EXPECT_TRUE(blank_predicate(256));
  EXPECT_TRUE(blank_predicate(0x4E2D));
  EXPECT_TRUE(blank_predicate(65535));
  EXPECT_FALSE(blank_predicate(65536));
}

struct BlankCase {
  const char* name;
  const char* text;
  int from;
  int count;
  // The three expected results are byte offsets from the start of the text. When the forward scans
  // find nothing, they give the end of the range, not -1.
  int first_non_blank;
  int first_blank;
  int trailing_blank_start;
};

void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }

class BlankScanning : public ::testing::TestWithParam<BlankCase> {};

TEST_P(BlankScanning, Indices) {
  const BlankCase& c = GetParam();
  const GStringUTF8 text(c.text);
  EXPECT_EQ(text.first_non_blank(c.from, c.count), c.first_non_blank);
  EXPECT_EQ(text.first_blank(c.from, c.count), c.first_blank);
  EXPECT_EQ(text.trailing_blank_start(c.from, c.count), c.trailing_blank_start);
}

// In "words" the last letter is at 6, so the trailing blanks start at 7. The range limits what is
// seen: "ab  cd  " cut to 5 bytes ends in c and has no trailing blanks, giving 5, while cut to 4
// it ends in two blanks and gives 2. Scans step by whole characters, so the four-byte character
// before a space puts the first blank at 4.
const BlankCase blank_cases[] = {
    {"words", " \tab cd \r\n", 0, -1, 2, 0, 7},
    {"from_word", " \tab cd \r\n", 2, -1, 2, 4, 7},
    {"counted_range", "ab  cd  ", 0, 5, 0, 2, 5},
    {"counted_range_ending_in_blanks", "ab  cd  ", 0, 4, 0, 2, 2},
    {"all_blank_gives_range_end", "   ", 0, -1, 3, 0, 3},
    {"no_blank", "abc", 0, -1, 0, 3, 3},
    {"wide_character_is_blank",
     "a\xE4\xB8\xAD"
     "b",
     1, -1, 4, 1, 5},
    {"astral_character_stepped_over", "\xF0\x9F\x98\x80 a", 0, -1, 5, 4, 6},
};
INSTANTIATE_TEST_SUITE_P(Table, BlankScanning, ::testing::ValuesIn(blank_cases), CaseName());

TEST(BlankScanningValue, EmbeddedNulEndsTheScan) {
  const GStringUTF8 text("a \0 b", 5);
  EXPECT_EQ(text.first_blank(0, -1), 1);
  // The NUL at index 2 is not blank and also ends the scan, so 2 is the answer. The blank and the
  // letter after it are never looked at, which is why the trailing blanks start at 1.
  EXPECT_EQ(text.first_non_blank(1, -1), 2);
  EXPECT_EQ(text.trailing_blank_start(0, -1), 1);
}

// ---------------------------------------------------------------------------------------
// Entity unescaping

struct UnescapeCase {
  const char* name;
  const char* text;
  const char* expected;
};

void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }

class Unescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(Unescape, BuiltInEntitiesAndReferences) {
  const GStringUTF8 text(GetParam().text);
  const GStringUTF8 result = text.unescape_entities();
  EXPECT_EQ(bytes_of(result), GetParam().expected);
  if (bytes_of(text) == GetParam().expected) {
    // When nothing was replaced, the receiver's representation is returned, so callers can detect
    // an unchanged text by pointer.
    EXPECT_EQ(result.rep(), text.rep());
  }
}

// An entity runs from an ampersand to the next semicolon, even across another ampersand: in
// "&a&lt;" the name is "a&lt", which is unknown, so the whole run is copied. Output is not scanned
// again, so "&amp;lt;" gives "&lt;". A numeric reference stops at the first character that is not
// a digit, so "&#65z;" is A. No digits count as zero, and zero writes nothing.
const UnescapeCase unescape_cases[] = {
    {"mixed", "a&lt;b&#x41;&#66;&foo;&;", "a<bAB&foo;&;"},
    {"all_builtins", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
    {"not_recursive", "&amp;lt;", "&lt;"},
    {"no_semicolon_copies_rest", "x &lt y", "x &lt y"},
    {"later_semicolon_pairs_first_amp", "&a&lt;", "&a&lt;"},
    {"hex_upper_x", "&#X263A;", "\xE2\x98\xBA"},
    {"astral_reference", "&#128512;", "\xF0\x9F\x98\x80"},
    {"code_point_zero_writes_nothing", "a&#0;b", "ab"},
    {"no_digits_count_as_zero", "a&#;b&#x;c", "abc"},
    {"digits_then_junk", "&#65z;", "A"},
    {"names_are_case_sensitive", "&LT;", "&LT;"},
    {"unchanged", "plain text", "plain text"},
    {"huge_reference_as_question_mark", "&#99999999999;", "?"},
};
INSTANTIATE_TEST_SUITE_P(Table, Unescape, ::testing::ValuesIn(unescape_cases), CaseName());

TEST(UnescapeWithMap, CallerEntitiesComeFirst) {
  GHashMap<GStringUTF8, GStringUTF8> extra;
  extra.lookup_or_add(GStringUTF8("me")) = GStringUTF8("quillo");
  // The caller's table is consulted before the built-in names, so this entry replaces the usual
  // less-than sign, while gt, which is not in the table, still resolves.
  extra.lookup_or_add(GStringUTF8("lt")) = GStringUTF8("[less]");
  extra.lookup_or_add(GStringUTF8("nest")) = GStringUTF8("&amp;");
  EXPECT_EQ(GStringUTF8("&me; &lt; &gt; &nest; &you;").unescape_entities(extra),
            "quillo [less] > &amp; &you;");
  const GStringUTF8 plain("no entities");
  EXPECT_EQ(plain.unescape_entities(extra).rep(), plain.rep());
}

// ---------------------------------------------------------------------------------------
// Formatting

GStringUTF8 format_utf8(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The result is held in a variable so that va_end runs before the function returns.
  GStringUTF8 result = GStringUTF8::vformat(format, arguments);
  va_end(arguments);
  return result;
}

TEST(Format, PositionalPath) {
  EXPECT_EQ(GStringUTF8::format("%1!s!", "x"), "x");
  // Arguments are numbered by their place in the call, so they may be used in another order or, as
  // below, more than once. The conversion between the exclamation marks tells how to read each
  // one.
  EXPECT_EQ(GStringUTF8::format("%2!d! then %1!s!", "one", 2), "2 then one");
  EXPECT_EQ(GStringUTF8::format("%1!s! %1!s!", "a"), "a a");
  EXPECT_EQ(GStringUTF8::format("%1!s!:%2", "a", "b"), "a:b");  // bare %N is a string
  EXPECT_EQ(GStringUTF8::format("%1!5.2f!|%2!-3d!|%3!x!", 3.14159, 7, 255u), " 3.14|7  |ff");
  EXPECT_EQ(GStringUTF8::format("%1!lld!", 1234567890123LL), "1234567890123");
  EXPECT_EQ(GStringUTF8::format("%1!I64d!", 1234567890123LL), "1234567890123");
  EXPECT_EQ(GStringUTF8::format("%%%1!s!%%", "p"), "%p%");
  // A percent sign before an exclamation mark or a full stop writes that character, t writes a
  // tab, and 0 ends the output, dropping the rest of the format.
  EXPECT_EQ(GStringUTF8::format("%1!s!%!%.%t%0ignored", "a"), "a!.\t");
  // The argument number may have two digits: this is argument 12, not argument 1 followed by a 2.
  // The eleven arguments before it do not appear in the format and still have to be stepped over.
  EXPECT_EQ(GStringUTF8::format("%12!s!", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                "twelve"),
            "twelve");
}

TEST(Format, PositionalFailureRaisesOutOfMemoryText) {
  // All four failures give the same message: a conversion without its closing mark, an unknown
  // conversion, one argument read as two different types, and an empty result. Callers therefore
  // cannot tell an empty positional output from a broken format.
  EXPECT_EQ(message_of([] { (void)GStringUTF8::format("%1!s", "x"); }), out_of_memory_text);
  EXPECT_EQ(message_of([] { (void)GStringUTF8::format("%1!q!", "x"); }), out_of_memory_text);
  EXPECT_EQ(message_of([] { (void)GStringUTF8::format("%1!s!%1!d!", "x"); }), out_of_memory_text);
  EXPECT_EQ(message_of([] { (void)GStringUTF8::format("%1!s!", ""); }), out_of_memory_text);
}

TEST(Format, PrintfPath) {
  EXPECT_EQ(GStringUTF8::format("%d", 42), "42");
  EXPECT_EQ(GStringUTF8::format("%%"), "%");
  EXPECT_EQ(GStringUTF8::format("100%% %s", "sure"), "100% sure");
  // An exclamation mark after an ordinary conversion does not select the positional form; it is
  // plain text here. An empty format is also fine on this path, unlike an empty positional result.
  EXPECT_EQ(GStringUTF8::format("%d!", 5), "5!");
  EXPECT_EQ(GStringUTF8::format(""), "");
  EXPECT_TRUE(GStringUTF8::format("%s", "x").holds_utf8());
  EXPECT_TRUE(GStringNative::format("%s", "x").holds_native());
  EXPECT_EQ(format_utf8("%s-%d", "v", 3), "v-3");
}

TEST(Format, PrintfBufferGrowsUntilTheOutputFits) {
  // The angle brackets add two bytes, so the outputs run from 32769 to 200002 bytes. The length is
  // asserted first, so a truncated result stops the test before the long strings are compared and
  // printed.
  for (const size_t size : {size_t{32767}, size_t{32768}, size_t{70000}, size_t{200000}}) {
    const std::string long_text(size, 'q');
    const GStringUTF8 result = GStringUTF8::format("<%s>", long_text.c_str());
    ASSERT_EQ(static_cast<size_t>(result.length()), size + 2);
    EXPECT_EQ(bytes_of(result), "<" + long_text + ">");
  }
}

// ---------------------------------------------------------------------------------------
// Native conversions

TEST(NativeConversion, ModeOneWritesReferenceForCharacterTheCodePageLacks) {
  const LocaleGuard guard;
  std::setlocale(LC_ALL, "C");
  const GStringUTF8 text("a\xC3\xA9z");
  // The accented letter is U+00E9, which is 233 in decimal, and the C locale has no character for
  // it. Mode 1 writes a decimal reference in its place and leaves the rest alone.
  EXPECT_EQ(bytes_of(text.to_native(1)), "a&#233;z");
  EXPECT_TRUE(text.to_native(1).holds_native());
}

TEST(NativeConversion, ModeTwoFallsBackToRawBytes) {
  const LocaleGuard guard;
  // The retry under the user's default locale must not find a better code page.
  const EnvironmentGuard all("LC_ALL", "C");
  std::setlocale(LC_ALL, "C");
  const GStringUTF8 text("a\xC3\xA9z");
  // The representation reports a failed conversion as null; it is the value's to_native that then
  // keeps the UTF-8 bytes and only labels them native.
  EXPECT_EQ(text.rep()->as_native(2), nullptr);
  const GStringNative native = text.to_native(2);
  EXPECT_TRUE(native.holds_native());
  EXPECT_EQ(bytes_of(native), "a\xC3\xA9z");
  EXPECT_EQ(bytes_of(GStringNative(text)), "a\xC3\xA9z");
  // The other way, invalid native bytes come over unchanged as well.
  const GStringUTF8 back(GStringNative("b\xE9"));
  EXPECT_TRUE(back.holds_utf8());
  EXPECT_EQ(bytes_of(back), "b\xE9");
}

TEST(NativeConversion, Utf8LocaleConvertsBothWays) {
  const LocaleGuard guard;
  const EnvironmentGuard all("LC_ALL", "C.UTF-8");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "no C.UTF-8 locale";
  const GStringUTF8 text("\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(bytes_of(text.to_native()), bytes_of(text));
  // In a UTF-8 locale a real conversion and the raw fallback give identical bytes, so the check
  // above cannot tell them apart. A non-null result here shows that the conversion itself
  // succeeded.
  EXPECT_NE(text.rep()->as_native(2), nullptr);
  EXPECT_EQ(bytes_of(GStringNative("\xC3\xA9").to_utf8()), "\xC3\xA9");
  EXPECT_EQ(GStringNative("\xC3\xA9").rep()->as_utf8(1)->length(), 2);
  EXPECT_EQ(GStringNative("\xE9").rep()->as_utf8(1), nullptr);  // stays on the raw fallback
}

// A Latin-1 locale with "," as decimal separator, built once into a temporary directory
// with localedef; the tests that need it fail where that is not possible (the locale sources
// come with Debian's "locales" package, which scripts/install-deps --test installs).
class LatinLocale : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. If any step fails, available_
  // stays false and each test then fails in SetUp with a clear message.
  static void SetUpTestSuite() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/gstring_locale_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    const std::string command =
        "localedef -i de_DE -f ISO-8859-1 " + directory_ + "/" + name_ + " >/dev/null 2>&1";
    available_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // An empty name means that no directory was made. The error_code overload reports a failed
    // removal through its argument rather than by throwing out of the teardown.
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  void SetUp() override {
    ASSERT_TRUE(available_) << "localedef could not build " << name_;
    // LOCPATH has to be set before setlocale, since glibc looks there for the locale that was just
    // built. The guard comes between the two so that it saves the locale in force before the
    // test's own.
    locale_path_ = std::make_unique<EnvironmentGuard>("LOCPATH", directory_.c_str());
    guard_ = std::make_unique<LocaleGuard>();
    ASSERT_NE(std::setlocale(LC_ALL, name_), nullptr) << "cannot load " << name_;
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the old locale is restored while LOCPATH is still set as it was
    // when that locale was saved.
    guard_.reset();
    locale_path_.reset();
  }

  static constexpr const char* name_ = "de_DE.ISO-8859-1";
  // Static, because the suite-level setup fills it once and all tests of the fixture, each a
  // separate object, share it.
  static inline std::string directory_;
  static inline bool available_ = false;
  std::unique_ptr<EnvironmentGuard> locale_path_;
  std::unique_ptr<LocaleGuard> guard_;
};

TEST_F(LatinLocale, ConvertsLatinOneBothWays) {
  EXPECT_EQ(bytes_of(GStringUTF8("\xC3\xA9t\xC3\xA9").to_native()), "\xE9t\xE9");
  EXPECT_EQ(bytes_of(GStringNative("\xE9t\xE9").to_utf8()), "\xC3\xA9t\xC3\xA9");
  // Equality across kinds is judged after conversion: the two bytes C3 A9 and the single byte E9
  // stand for the same letter in this locale.
  EXPECT_EQ(GStringUTF8("\xC3\xA9").compare(GStringNative("\xE9")), 0);
  EXPECT_EQ(GStringNative("\xE9").compare(GStringUTF8("\xC3\xA9")), 0);
  EXPECT_EQ(GStringUTF8("a") + GStringNative("\xE9"), "a\xC3\xA9");
}

TEST_F(LatinLocale, CharacterOutsideLatinOne) {
  const GStringUTF8 euro("1\xE2\x82\xAC");
  // The euro sign is U+20AC, 8364 in decimal, and Latin-1 has no place for it, so it becomes a
  // reference while the digit stays.
  EXPECT_EQ(bytes_of(euro.to_native(1)), "1&#8364;");
  const EnvironmentGuard all("LC_ALL", name_);  // the retry finds the same locale
  EXPECT_EQ(euro.rep()->as_native(2), nullptr);
  EXPECT_EQ(bytes_of(euro.to_native(2)), "1\xE2\x82\xAC");
}

TEST_F(LatinLocale, RetryUnderUserLocaleAndRestore) {
  const EnvironmentGuard all("LC_ALL", name_);
  std::setlocale(LC_CTYPE, "C");
  // "C" cannot read the byte E9; the user's Latin-1 default can.
  EXPECT_EQ(bytes_of(GStringNative("\xE9").to_utf8()), "\xC3\xA9");
  // The retry switches the locale only for the conversion; the caller's C setting for character
  // types has to be back in place afterwards.
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
}

TEST_F(LatinLocale, Utf8NumbersAndFormatsUseThePoint) {
  int end = 0;
  // UTF-8 strings parse and print numbers with a point whatever the locale, while native strings
  // follow it and use the comma. A wrong separator would stop the parse after the 1 and give an
  // end of 1, so the end offset is checked as well.
  EXPECT_DOUBLE_EQ(GStringUTF8("1.5").parse_double(0, &end), 1.5);
  EXPECT_EQ(end, 3);
  EXPECT_DOUBLE_EQ(GStringNative("1,5").parse_double(0, &end), 1.5);
  EXPECT_EQ(end, 3);
  EXPECT_EQ(GStringUTF8::format("%.1f", 2.5), "2.5");
  EXPECT_EQ(GStringUTF8::format("%1!.1f!", 2.5), "2.5");
  EXPECT_EQ(GStringNative::format("%.1f", 2.5), "2,5");
  // Formatting with the point must not leave the process in another numeric locale.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), name_);
}

TEST_F(LatinLocale, CaseMappingUsesTheLocaleBelow256) {
  // In Latin-1, U+00E9 is a lower-case letter with U+00C9 as its capital.
  EXPECT_EQ(bytes_of(GStringUTF8("\xC3\xA9t\xC3\xA9").upcase()), "\xC3\x89T\xC3\x89");
}

// The first representation a process builds moves an unset "C" locale to the user's one;
// checked in a fresh process, since this test binary has long built representations.
TEST(ProcessLocale, FirstRepresentationAdoptsUserDefault) {
  // Loads the locale as a separate object to see whether it exists, without touching the
  // process-wide locale as setlocale would.
  const locale_t probe = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ASSERT_NE(probe, static_cast<locale_t>(0)) << "no C.UTF-8 locale";
  freelocale(probe);
  // Set before the child process starts, which inherits it and reads it as the user's default.
  const EnvironmentGuard all("LC_ALL", "C.UTF-8");
  // The threadsafe style runs the test binary again for the child instead of only forking. A plain
  // fork would inherit the state of a process that has already built its first representation, and
  // the one-time switch would not happen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets C, builds one string and then reads the locale for character types. It reports
  // through its exit status, 0 only if the name is now C.UTF-8, because its locale cannot be seen
  // from the parent.
  EXPECT_EXIT(
      {
        std::setlocale(LC_ALL, "C");
        const GStringUTF8 first("x");
        const char* now = std::setlocale(LC_CTYPE, nullptr);
        std::exit(now != nullptr && std::strcmp(now, "C.UTF-8") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
