// Tests of DecodingStream and XMLDecodingStream: the first-bytes table, chunked reading with a
// character cut by the chunk end, line counting, set_encoding and inner-stream errors.
#include "DecodingStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "GException.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

using Bytes = std::string;

GSmartPointer<ByteStream> memory(const Bytes& bytes) { return new MemoryStream(bytes); }

// Everything the stream still has (no text holds the byte 0x01).
std::string rest_of(DecodingStream& stream) {
  const GStringUTF8 text = stream.read_until(0, '\001', false);
  return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

// ASCII text in the byte orders of the encoding table.
Bytes utf16(const std::string& ascii, bool big_endian) {
  Bytes out;
  for (const char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// `order` lists which byte of the big-endian value (0 = most significant) goes first.
Bytes ucs4(const std::string& ascii, const int order[4]) {
  Bytes out;
  for (const char c : ascii) {
    const unsigned char value[4] = {0, 0, 0, static_cast<unsigned char>(c)};
    for (int i = 0; i < 4; i++) out += static_cast<char>(value[order[i]]);
  }
  return out;
}

const int kBigEndian[4] = {0, 1, 2, 3};
const int kLittleEndian[4] = {3, 2, 1, 0};
const int kOrder2143[4] = {1, 0, 3, 2};
const int kOrder3412[4] = {2, 3, 0, 1};

struct FirstBytesCase {
  const char* name;
  Bytes document;
  std::string text;  // what the stream hands out, as UTF-8
  int32_t start_offset;
  const char* family = nullptr;  // an encoding name that restarts the same text, if any
};

void PrintTo(const FirstBytesCase& c, std::ostream* os) { *os << c.name; }

std::vector<FirstBytesCase> first_bytes_cases() {
  const std::string doc = "<?xml?><a>b</a>";
  return {
      {"Ucs4BigEndianMark", Bytes("\x00\x00\xFE\xFF", 4) + ucs4(doc, kBigEndian), doc, 4, "UCS-4"},
      {"Ucs4Order2143Mark", Bytes("\x00\x00\xFF\xFE", 4) + ucs4(doc, kOrder2143), doc, 4, "UCS4"},
      {"Ucs4BigEndianShape", ucs4(doc, kBigEndian), doc, 0, "ucs-4"},
      {"Ucs4Order2143Shape", ucs4(doc, kOrder2143), doc, 0, "UCS-4"},
      {"Ucs4Order3412Shape", ucs4(doc, kOrder3412), doc, 0, "UCS-4"},
      {"Ucs4LittleEndianShape", ucs4(doc, kLittleEndian), doc, 0, "UCS-4"},
      {"Utf16BigEndianShape", utf16(doc, true), doc, 0, "UTF-16"},
      {"Utf16LittleEndianShape", utf16(doc, false), doc, 0, "utf16"},
      {"Utf16BigEndianMark", Bytes("\xFE\xFF", 2) + utf16(doc, true), doc, 2, "UCS2"},
      {"Utf16LittleEndianMark", Bytes("\xFF\xFE", 2) + utf16(doc, false), doc, 2, "UTF-16"},
      {"Utf8Mark", "\xEF\xBB\xBF" + doc, doc, 3, "UTF-8"},
      {"Utf8MarkAndMultibyte", "\xEF\xBB\xBF\xC3\xA9<a/>", "\xC3\xA9<a/>", 3, "utf8"},
      {"SingleBytes", Bytes("\x4C\x6F\xA7\x94\xE9", 5), "Lo\xC2\xA7\xC2\x94\xC3\xA9", 0},
      {"PlainUtf8", doc, doc, 0, "UTF-8"},
      {"EfBbWithoutBf", "\xEF\xBBx<a/>", "??x<a/>", 0, "UTF-8"},
      {"EmptyDocument", "", "", 0, "UTF-8"},
      {"MarkOnly", "\xFE\xFF", "", 2, "UTF-16"},
      {"ShortDocument", "<a", "<a", 0, "UTF-8"},
  };
}

class FirstBytesTable : public testing::TestWithParam<FirstBytesCase> {};

TEST_P(FirstBytesTable, ChoosesEncodingAndStartOffset) {
  const FirstBytesCase& c = GetParam();
  XMLDecodingStream stream(memory(c.document));
  EXPECT_EQ(stream.start_offset(), c.start_offset);
  EXPECT_EQ(rest_of(stream), c.text);
  if (c.family == nullptr) return;
  // A name of the family in force restarts the same text at start_offset, in the same order.
  stream.set_encoding(c.family);
  EXPECT_EQ(rest_of(stream), c.text) << "after set_encoding(" << c.family << ")";
}

INSTANTIATE_TEST_SUITE_P(Documents, FirstBytesTable, testing::ValuesIn(first_bytes_cases()),
                         [](const testing::TestParamInfo<FirstBytesCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A document of `size` bytes of ASCII with `inserted` placed so that it starts at `at`.
Bytes document_with(size_t size, const Bytes& inserted, size_t at, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes text;
  for (size_t i = 0; i < size; i++) text += static_cast<char>('a' + random() % 26);
  text.replace(at, inserted.size(), inserted);
  return text;
}

TEST(DecodingStreamChunks, CarriesUtf8CharacterCutByChunkEnd) {
  // After the four first bytes, chunks start at offset 4; a two- and a three-byte character
  // start on the last byte of the first and the second chunk.
  const size_t first_end = 4 + DecodingStream::chunk_size;
  Bytes text = document_with(3 * DecodingStream::chunk_size, "\xC3\xA9", first_end - 1, 1);
  text.replace(first_end + DecodingStream::chunk_size - 1, 3, "\xE2\x82\xAC");
  XMLDecodingStream stream(memory(text));
  EXPECT_EQ(rest_of(stream), text);
}

TEST(DecodingStreamChunks, CarriesSurrogatePairCutByChunkEnd) {
  // UTF-16 LE with mark: the high surrogate is the last unit of the first chunk.
  const std::string ascii(DecodingStream::chunk_size, 'x');
  Bytes bytes = "\xFF\xFE" + utf16(ascii, false) + utf16("tail", false);
  const size_t pair_at = 4 + DecodingStream::chunk_size - 2;
  bytes.replace(pair_at, 4, Bytes("\x3D\xD8\x00\xDE", 4));  // U+1F600
  XMLDecodingStream stream(memory(bytes));
  const std::string text = rest_of(stream);
  const size_t emoji_at = (pair_at - 2) / 2;
  EXPECT_EQ(text.substr(emoji_at, 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text.substr(text.size() - 4), "tail");
  EXPECT_EQ(text.size(), ascii.size() - 2 + 4 + 4);
}

TEST(DecodingStreamChunks, StopCharacterFarAwaySpansChunks) {
  const Bytes text = document_with(2 * DecodingStream::chunk_size + 100, ">",
                                   2 * DecodingStream::chunk_size + 10, 7);
  XMLDecodingStream stream(memory(text));
  const GStringUTF8 piece = stream.read_until(0, '>', true);
  EXPECT_EQ(std::string(piece.c_str(), piece.length()),
            text.substr(0, 2 * DecodingStream::chunk_size + 11));
  EXPECT_EQ(rest_of(stream), text.substr(2 * DecodingStream::chunk_size + 11));
}

TEST(DecodingStreamChunks, TextEndsAtUnitThatCannotBeDecoded) {
  // A stray low surrogate: decoding never passes it, however much follows.
  const Bytes bytes = "\xFF\xFE" + utf16("<a>", false) + Bytes("\x00\xDC", 2) +
                      utf16(std::string(2 * DecodingStream::chunk_size, 'x'), false);
  XMLDecodingStream stream(memory(bytes));
  EXPECT_EQ(rest_of(stream), "<a>");
  EXPECT_EQ(rest_of(stream), "");
}

TEST(DecodingStreamReading, StopIncludedOrLeftForTheNextRead) {
  XMLDecodingStream stream(memory("ab>cd>e"));
  EXPECT_EQ(stream.read_until(0, '>', false), "ab");
  EXPECT_EQ(stream.read_until(0, '>', true), ">");
  EXPECT_EQ(stream.read_until(0, '>', true), "cd>");
  EXPECT_EQ(stream.read_until(0, '>', true), "e");
  EXPECT_EQ(stream.read_until(0, '>', true), "");
}

TEST(DecodingStreamReading, LimitShortensThePieceWithTheStop) {
  // A plain DecodingStream reads its whole input as its first chunk.
  const GSmartPointer<DecodingStream> stream =
      DecodingStream::make(memory("abcdef>g"), EncodingKind::utf8);
  EXPECT_EQ(stream->read_until(3, '>', true), "abc");
  EXPECT_EQ(stream->read_until(10, '>', true), "def>");
  EXPECT_EQ(stream->read_until(10, '>', true), "g");
}

TEST(DecodingStreamReading, CountsLineFeedsHandedOut) {
  XMLDecodingStream stream(memory("a\nb\n<c>\n\nd"));
  EXPECT_EQ(stream.lines_read(), 0);
  EXPECT_EQ(stream.read_until(0, '<', false), "a\nb\n");
  EXPECT_EQ(stream.lines_read(), 2);
  EXPECT_EQ(stream.read_until(0, '\n', false), "<c>");
  EXPECT_EQ(stream.lines_read(), 2);  // the LF itself is still unread
  EXPECT_EQ(rest_of(stream), "\n\nd");
  EXPECT_EQ(stream.lines_read(), 4);
}

TEST(DecodingStreamEncoding, RestartKeepsLineCountAndUnknownNameEndsText) {
  XMLDecodingStream stream(memory("x\ny"));
  EXPECT_EQ(rest_of(stream), "x\ny");
  stream.set_encoding("utf-8");
  EXPECT_EQ(rest_of(stream), "x\ny");
  EXPECT_EQ(stream.lines_read(), 2);
  stream.set_encoding("ISO-8859-1");
  EXPECT_EQ(rest_of(stream), "");
}

TEST(DecodingStreamStream, PositionSeekAndReadActOnTheInnerStream) {
  const GSmartPointer<ByteStream> inner = memory("<abc>def");
  XMLDecodingStream stream(inner);
  EXPECT_EQ(stream.position(), 4);  // the first four bytes are read up front
  EXPECT_EQ(stream.read_until(0, '>', true), "<abc>");
  EXPECT_EQ(stream.position(), 8);
  stream.seek(5, 0, false);
  EXPECT_EQ(rest_of(stream), "def");  // the buffer was discarded, its encoding kept
  char raw[2];
  stream.seek(1, 0, false);
  EXPECT_EQ(stream.read(raw, 2), 2);
  EXPECT_EQ(std::string(raw, 2), "ab");
  EXPECT_EQ(rest_of(stream), "abc>def");  // read() makes its bytes the new text buffer
}

class FailingStream : public ByteStream {
 public:
  long read(void*, size_t) override { G_THROW("read failed"); }
  int64_t position() override { return 0; }
};

TEST(DecodingStreamStream, InnerStreamErrorsPassThrough) {
  EXPECT_EQ(message_of([&] { XMLDecodingStream stream(new FailingStream()); }), "read failed");
}

TEST(DecodingStreamStream, WritesGoToTheInnerStream) {
  const GSmartPointer<MemoryStream> inner = new MemoryStream();
  const GSmartPointer<DecodingStream> stream =
      DecodingStream::make(inner.get(), EncodingKind::utf8);
  EXPECT_EQ(stream->write("xyz", 3), 3);
  EXPECT_EQ(inner->text(), "xyz");
}

}  // namespace
