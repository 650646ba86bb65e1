// IFFByteStream: chunk names, headers, alignment, size patching and release with open chunks.
#include "IFFByteStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GException.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

// Built from iterators, so zero bytes in sizes and padding are kept. The range is not checked
// here: offset + count must not exceed bytes.size(), which is why the tests assert the size first.
std::string text_at(const std::vector<unsigned char>& bytes, size_t offset, size_t count) {
  return std::string(bytes.begin() + static_cast<long>(offset),
                     bytes.begin() + static_cast<long>(offset + count));
}

class IFFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own pointer to the sink, so the bytes stay readable after the chunk
    // stream has been released.
    memory_ = new MemoryStream();
    iff_ = IFFByteStream::make(memory_);
  }
  // ASSERT_EQ returns from the enclosing function, which must therefore be void; a failure here
  // ends this helper, not the calling test.
  void write(const std::string& data) {
    ASSERT_EQ(iff_->as_stream()->write_fully(data.data(), data.size()), data.size());
  }
  const std::vector<unsigned char>& bytes() const { return memory_->bytes(); }

  GSmartPointer<MemoryStream> memory_;
  // Declared after memory_, so it is destroyed first: its release may still have sizes to fill in.
  GSmartPointer<IFFByteStream> iff_;
};

// ---------------------------------------------------------------------------------------------
// The document layout

TEST_F(IFFTest, WorkedExampleOfADjVuPage) {
  // The true argument puts "AT&T" before the header. With the id, the size field and the form type
  // that makes 4 + 4 + 4 + 4 = 16 bytes.
  iff_->begin_chunk("FORM:DJVU", true);
  EXPECT_EQ(iff_->position(), 16);
  iff_->begin_chunk("INFO");
  // A plain header is 8 bytes, an id and a size, so data starts at 16 + 8 = 24.
  EXPECT_EQ(iff_->position(), 24);
  write("0123456789");
  EXPECT_EQ(iff_->position(), 34);
  iff_->end_chunk();
  // INFO's ten bytes end at 34, which is even, so this header follows without a pad byte.
  iff_->begin_chunk("Sjbz");
  write("jb2");
  iff_->end_chunk();
  iff_->end_chunk();
  EXPECT_EQ(iff_->open_chunk_count(), 0);

  const std::vector<unsigned char>& out = bytes();
  ASSERT_EQ(out.size(), 45u) << "no pad byte after the last chunk";
  EXPECT_EQ(text_at(out, 0, 4), "AT&T");
  EXPECT_EQ(text_at(out, 4, 4), "FORM");
  // The size leaves out "AT&T", the FORM id and the size field itself: 45 - 12 = 33, made up of 4
  // for the type, 18 for INFO and 11 for Sjbz.
  EXPECT_EQ(big_endian_32(out, 8), out.size() - 12);
  EXPECT_EQ(text_at(out, 12, 8), std::string("DJVUINFO"));
  // The explicit length is needed because the literal begins with NUL and would otherwise give an
  // empty string.
  EXPECT_EQ(text_at(out, 20, 4), std::string("\0\0\0\x0A", 4));
  EXPECT_EQ(text_at(out, 24, 10), "0123456789");
  EXPECT_EQ(text_at(out, 34, 4), "Sjbz");
  EXPECT_EQ(big_endian_32(out, 38), 3u);
  EXPECT_EQ(text_at(out, 42, 3), "jb2");
}

TEST_F(IFFTest, AnOddChunkIsFollowedByAPadByteCountedOnlyInTheEnclosingChunk) {
  iff_->begin_chunk("FORM:DJVU");
  // Layout to follow: FORM header at 0 to 11, AAAA header at 12 to 19, its data at 20 to 24, the
  // pad at 25, BBBB from 26 to the end at 36.
  iff_->begin_chunk("AAAA");
  write("12345");
  iff_->end_chunk();
  iff_->begin_chunk("BBBB");
  write("xy");
  iff_->end_chunk();
  iff_->end_chunk();

  const std::vector<unsigned char>& out = bytes();
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(big_endian_32(out, 16), 5u) << "the chunk's own size leaves out the pad";
  EXPECT_EQ(out[25], 0) << "pad byte";
  EXPECT_EQ(text_at(out, 26, 4), "BBBB");
  EXPECT_EQ(big_endian_32(out, 30), 2u);
  // 4 for the type, 8 + 5 for AAAA, 1 for the pad and 8 + 2 for BBBB add up to 28.
  EXPECT_EQ(big_endian_32(out, 4), 28u) << "the FORM counts the pad";
}

// Padding is written when the next header begins, not when a chunk ends. With no chunk following,
// the total stays at 12 + 8 + 3 = 23 bytes.
TEST_F(IFFTest, NoPadIsWrittenAfterAnOddLastChunk) {
  iff_->begin_chunk("FORM:DJVU");
  iff_->begin_chunk("AAAA");
  write("123");
  iff_->end_chunk();
  iff_->end_chunk();
  ASSERT_EQ(bytes().size(), 23u);
  EXPECT_EQ(big_endian_32(bytes(), 4), 15u);
}

TEST_F(IFFTest, APlainChunkAtTopLevelIsAccepted) {
  iff_->begin_chunk("ANNO");
  write("a");
  iff_->end_chunk();
  iff_->begin_chunk("ANNO");
  // Beginning and ending a chunk without data is legal: it leaves a bare 8-byte header with size
  // 0. The pad at offset 9 comes from the odd first chunk.
  iff_->end_chunk();
  ASSERT_EQ(bytes().size(), 18u);
  EXPECT_EQ(big_endian_32(bytes(), 4), 1u);
  EXPECT_EQ(bytes()[9], 0) << "top-level chunks are aligned too";
  EXPECT_EQ(text_at(bytes(), 10, 4), "ANNO");
  EXPECT_EQ(big_endian_32(bytes(), 14), 0u);
}

TEST(IFFOffsets, OffsetsCountFromTheUnderlyingStreamsPosition) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  // Three bytes written beforehand make the starting offset odd, so alignment can be seen to
  // follow the position in the underlying stream and not the first byte of the chunk stream.
  memory->write_fully("abc", 3);
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
  EXPECT_EQ(iff->position(), 3);
  iff->begin_chunk("FORM:DJVU");
  iff->begin_chunk("INFO");
  iff->as_stream()->write_byte(7);
  // Ends both open chunks in one call. The FORM size is then 4 + 8 + 1 = 13; the pad in front of
  // its header is not counted.
  iff->close_chunks();
  const std::vector<unsigned char>& out = memory->bytes();
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[3], 0) << "pad before a header at an odd offset";
  EXPECT_EQ(text_at(out, 4, 4), "FORM");
  EXPECT_EQ(big_endian_32(out, 8), 13u);
  EXPECT_EQ(big_endian_32(out, 20), 1u);
}

// ---------------------------------------------------------------------------------------------
// Names

struct IdCase {
  const char* name;
  const char* id;
  // The value expected from classify_chunk_id: 1 for a composite chunk, 0 for a plain one, -1 for
  // an id that is refused.
  int kind;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class ClassifyChunkId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ClassifyChunkId, Classifies) {
  EXPECT_EQ(IFFByteStream::classify_chunk_id(GetParam().id), GetParam().kind);
}

// The rows probe the edges of each rule. Space (0x20) and tilde (0x7E) are accepted, their outer
// neighbours 0x1F and 0x7F are not. FOR, LIS and CAT followed by a digit from 1 up are refused,
// whereas FOR0 and PRO1 are plain. Ids are case-sensitive, so "form" is plain, and fewer than four
// characters are refused.
INSTANTIATE_TEST_SUITE_P(Cases, ClassifyChunkId,
                         ::testing::ValuesIn(std::vector<IdCase>{
                             {"form", "FORM", 1},
                             {"list", "LIST", 1},
                             {"prop", "PROP", 1},
                             {"cat_space", "CAT ", 1},
                             {"plain", "INFO", 0},
                             {"lower_case", "form", 0},
                             {"blanks", "    ", 0},
                             {"tilde", "~~~~", 0},
                             {"for1", "FOR1", -1},
                             {"lis9", "LIS9", -1},
                             {"cat5", "CAT5", -1},
                             {"for0_not_reserved", "FOR0", 0},
                             {"pro1_not_reserved", "PRO1", 0},
                             {"fora_not_reserved", "FORA", 0},
                             {"control_byte",
                              "IN\x1F"
                              "O",
                              -1},
                             {"delete_byte", "INF\x7F", -1},
                             {"high_byte", "\xC3\xBCNF", -1},
                             {"short", "abc", -1},
                             {"empty", "", -1},
                         }),
                         CaseName());

struct NameCase {
  const char* name;
  const char* chunk_name;
  // Whether begin_chunk takes the name; a refused name must raise bad_chunk.
  bool accepted;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class BeginChunkName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BeginChunkName, AcceptsOnlyWellFormedNames) {
  const NameCase& c = GetParam();
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
  // message_of gives an empty string when nothing is raised, which is how the accepted names are
  // recognised further down.
  const std::string message = message_of([&] { iff->begin_chunk(c.chunk_name); });
  if (!c.accepted) {
    EXPECT_EQ(message, key("IFFByteStream.bad_chunk"));
    // A refusal must leave the stream as it was, with no chunk opened and no byte written, so the
    // caller can go on with a valid name.
    EXPECT_EQ(iff->open_chunk_count(), 0);
    EXPECT_TRUE(memory->bytes().empty()) << "nothing written for a refused name";
    return;
  }
  EXPECT_EQ(message, "");
  const std::string name = c.chunk_name;
  // Nine characters mean a composite name such as "FORM:DJVU": the colon is dropped and the size
  // field sits between id and type, giving FORM, four zero bytes, DJVU. The size is still zero
  // because the chunk is open; it is filled in when the chunk ends.
  const std::string expected = name.size() == 9
                                   ? name.substr(0, 4) + std::string(4, '\0') + name.substr(5)
                                   : name + std::string(4, '\0');
  EXPECT_EQ(memory->text(), expected);
}

// A composite id needs a colon and a form type, a plain id must not have one. The form type has to
// be a plain id itself, so FORM:LIST and the reserved FORM:LIS3 are refused. The blank in "CAT "
// is part of the id and stays before the colon.
INSTANTIATE_TEST_SUITE_P(Cases, BeginChunkName,
                         ::testing::ValuesIn(std::vector<NameCase>{
                             {"form_alone", "FORM", false},
                             {"plain_with_form_type", "INFO:XXXX", false},
                             {"reserved_for1", "FOR1", false},
                             {"reserved_cat9", "CAT9", false},
                             {"three_characters", "abc", false},
                             {"five_characters", "INFOX", false},
                             {"control_character", "IN\x01O", false},
                             {"form_of_list", "FORM:LIST", false},
                             {"form_of_reserved", "FORM:LIS3", false},
                             {"form_type_too_short", "FORM:DJV", false},
                             {"form_type_too_long", "FORM:DJVUX", false},
                             {"no_colon", "FORM-DJVU", false},
                             {"form_type_control", "FORM:DJ\x02U", false},
                             {"empty", "", false},
                             {"list_of_plain", "LIST:ABCD", true},
                             {"cat_of_plain", "CAT :ABCD", true},
                             {"prop_of_plain", "PROP:ABCD", true},
                             {"form_djvu", "FORM:DJVU", true},
                             {"plain", "INFO", true},
                             {"plain_blanks", "a b ", true},
                         }),
                         CaseName());

TEST(BeginChunkNull, ANullNameIsRefused) {
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(new MemoryStream());
  // Null gets the same error as a malformed name instead of being dereferenced.
  EXPECT_EQ(message_of([&] { iff->begin_chunk(nullptr); }), key("IFFByteStream.bad_chunk"));
}

// ---------------------------------------------------------------------------------------------
// Nesting and misuse

TEST_F(IFFTest, NothingCanBeBegunInsideAPlainChunk) {
  // A plain chunk holds data alone, so while it is open a plain and a composite child must both be
  // refused.
  iff_->begin_chunk("INFO");
  EXPECT_EQ(message_of([&] { iff_->begin_chunk("DATA"); }), key("IFFByteStream.not_ready2"));
  EXPECT_EQ(message_of([&] { iff_->begin_chunk("FORM:DJVU"); }), key("IFFByteStream.not_ready2"));
  EXPECT_EQ(message_of([&] { iff_->begin_chunk("bad"); }), key("IFFByteStream.not_ready2"))
      << "nesting is checked before the name";
  EXPECT_EQ(iff_->open_chunk_count(), 1);
  // Just the INFO header is there: the three refused calls added neither padding nor a partial
  // header.
  EXPECT_EQ(bytes().size(), 8u);
}

TEST_F(IFFTest, CompositeChunksNest) {
  iff_->begin_chunk("FORM:DJVM");
  iff_->begin_chunk("LIST:PAGE");
  iff_->begin_chunk("FORM:DJVU");
  EXPECT_EQ(iff_->open_chunk_count(), 3);
  // Three nested headers of 12 bytes make 36. Each size counts what follows its own size field: 36
  // - 8 = 28, 36 - 20 = 16 and 36 - 32 = 4, the innermost holding nothing but its form type.
  iff_->close_chunks();
  EXPECT_EQ(iff_->open_chunk_count(), 0);
  ASSERT_EQ(bytes().size(), 36u);
  EXPECT_EQ(big_endian_32(bytes(), 4), 28u);
  EXPECT_EQ(big_endian_32(bytes(), 16), 16u);
  EXPECT_EQ(big_endian_32(bytes(), 28), 4u);
}

TEST_F(IFFTest, MisuseRaisesItsKey) {
  char byte = 0;
  EXPECT_EQ(message_of([&] { iff_->end_chunk(); }), key("IFFByteStream.cant_close"));
  // Data needs an open chunk; outside one there is no size to count it in.
  EXPECT_EQ(message_of([&] { static_cast<void>(iff_->write(&byte, 1)); }),
            key("IFFByteStream.not_ready4"));
  iff_->begin_chunk("INFO");
  // A chunk begun for writing cannot be read, and the error differs from the one for having no
  // chunk open.
  EXPECT_EQ(message_of([&] { static_cast<void>(iff_->read(&byte, 1)); }),
            key("IFFByteStream.not_ready3"));
  iff_->end_chunk();
  EXPECT_EQ(message_of([&] { static_cast<void>(iff_->write(&byte, 1)); }),
            key("IFFByteStream.not_ready4"))
      << "no data after the last chunk has ended";
  EXPECT_EQ(message_of([&] { iff_->end_chunk(); }), key("IFFByteStream.cant_close"));
}

TEST_F(IFFTest, AsStreamIsThisObject) {
  GSmartPointer<ByteStream> stream = iff_->as_stream();
  // The cast compares addresses as ByteStream pointers. Because both are one object, bytes written
  // through as_stream() count towards the innermost open chunk.
  EXPECT_EQ(stream.get(), static_cast<ByteStream*>(iff_.get()));
}

// ---------------------------------------------------------------------------------------------
// Release and failures

TEST_F(IFFTest, ReleasingWithOpenChunksFillsEverySize) {
  iff_->begin_chunk("FORM:DJVU", true);
  iff_->begin_chunk("INFO");
  write("abc");
  // Drops the test's pointer while two chunks are open; the destructor has to end them. FORM then
  // holds 4 + 8 + 3 = 15 bytes and INFO 3.
  iff_.reset();
  const std::vector<unsigned char>& out = bytes();
  ASSERT_EQ(out.size(), 27u);
  EXPECT_EQ(big_endian_32(out, 8), 15u);
  EXPECT_EQ(big_endian_32(out, 20), 3u);
}

// Fails every write once `limit` bytes have gone through; the sizes cannot be patched.
TEST(IFFRelease, AWriteFailureWhileReleasingNeverReplacesTheFirstFailure) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  // Twenty bytes are exactly the FORM header (12) plus the INFO header (8), so both chunks open
  // and the first data byte fails.
  memory->set_write_limit(20);
  // The chunk stream is released with its chunks open while the failure unwinds.
  EXPECT_EQ(message_of([&] {
              // Local to the lambda, so it is destroyed during unwinding. An exception leaving the
              // destructor at that point would terminate the program, hence the failed size
              // patches must be swallowed.
              GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
              iff->begin_chunk("FORM:DJVU");
              iff->begin_chunk("INFO");
              iff->as_stream()->write_fully("0123456789", 10);
            }),
            key("ByteStream.write_error"));
  EXPECT_EQ(memory->bytes().size(), 20u);
  // The field still holds the zero placeholder from begin_chunk.
  EXPECT_EQ(big_endian_32(memory->bytes(), 4), 0u) << "the size could not be written";
}

TEST(IFFRelease, ReleasingOverAStreamThatAcceptsNothingDoesNotRaise) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
  iff->begin_chunk("FORM:DJVU");
  iff->begin_chunk("INFO");
  // Set after the headers are out, so two sizes are waiting to be written and both attempts fail
  // on release.
  memory->set_write_limit(0);
  EXPECT_NO_THROW(iff.reset());
}

TEST(IFFRelease, CloseChunksReportsTheFailureToTheCaller) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
  iff->begin_chunk("FORM:DJVU");
  iff->begin_chunk("INFO");
  iff->as_stream()->write_byte('x');
  memory->set_write_limit(0);
  // An explicit close lets the exception through, unlike the destructor. Code that must know
  // whether the sizes were written has to call close_chunks() before releasing.
  EXPECT_EQ(message_of([&] { iff->close_chunks(); }), key("ByteStream.write_error"));
  // Releasing after the failed close must stay silent too, even though the sizes are still
  // unwritten.
  EXPECT_NO_THROW(iff.reset());
}

// Writes forward only: the ByteStream default seek refuses to go back.
class AppendOnlyStream : public ByteStream {
 public:
  // Discards the data and reports full success, so the one thing that can fail is going back.
  long write(const void*, size_t count) override {
    written += count;
    return static_cast<long>(count);
  }
  int64_t position() override { return static_cast<int64_t>(written); }
  size_t written = 0;
};

TEST(IFFRelease, AStreamThatCannotSeekBackMakesEndChunkFail) {
  GSmartPointer<AppendOnlyStream> stream = new AppendOnlyStream();
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(stream);
  iff->begin_chunk("INFO");
  // The size field lies before the data, so ending a chunk means seeking backwards; with the
  // default seek that raises.
  EXPECT_EQ(message_of([&] { iff->end_chunk(); }), key("ByteStream.backward"));
  EXPECT_NO_THROW(iff.reset());
}

TEST(IFFRelease, APipeMakesTheFirstEndChunkFailWithTheCErrorText) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    // The stream takes the write end; the test itself closes just the read end.
    GSmartPointer<IFFByteStream> iff = IFFByteStream::make(open_descriptor(ends[1], "wb", true));
    iff->begin_chunk("FORM:DJVU", true);
    iff->begin_chunk("INFO");
    // The headers can be written to a pipe, but seeking back to the size field fails with ESPIPE,
    // and the message is the C library's text and not a key.
    EXPECT_EQ(message_of([&] { iff->end_chunk(); }), std::strerror(ESPIPE));
  }
  // Kept open until the inner scope has released the stream, since writing to a pipe without a
  // reader raises SIGPIPE.
  close(ends[0]);
}

// ---------------------------------------------------------------------------------------------
// Seeded random documents, parsed back

struct Chunk {
  std::string id;
  std::string form_type;  // empty for a plain chunk
  // Used by plain chunks; composite ones carry children instead. The writer and the parser both
  // rely on a chunk not having the two together.
  std::string data;
  std::vector<Chunk> children;
};

// Recursive: comparing the children vectors applies this operator to their elements in order, and
// ends at chunks without children.
bool operator==(const Chunk& a, const Chunk& b) {
  return a.id == b.id && a.form_type == b.form_type && a.data == b.data && a.children == b.children;
}

Chunk random_chunk(std::mt19937& random, int depth) {
  // These ids double as form types below, which works because a form type must be a plain id.
  static const char* const plain_ids[] = {"INFO", "Sjbz", "ANTa", "TXTz", "a b "};
  static const char* const composite_ids[] = {"FORM", "LIST", "PROP", "CAT "};
  Chunk chunk;
  // Composite chunks can arise at depths 0 to 2, so the recursion ends at depth 3 at the latest.
  if (depth < 3 && random() % 3 == 0) {
    chunk.id = composite_ids[random() % 4];
    chunk.form_type = plain_ids[random() % 5];
    // Zero to four children; zero covers a composite chunk that consists of its form type alone.
    const int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; i++) chunk.children.push_back(random_chunk(random, depth + 1));
  } else {
    chunk.id = plain_ids[random() % 5];
    // Lengths from 0 to 11 mix empty, odd and even chunks, so padding appears in some places and
    // not in others.
    const size_t length = random() % 12;
    // The full byte range, zero included, so a parser cannot recognise a pad by its value and must
    // rely on offsets.
    for (size_t i = 0; i < length; i++) chunk.data.push_back(static_cast<char>(random() % 256));
  }
  return chunk;
}

void write_chunk(IFFByteStream& iff, const Chunk& chunk, std::mt19937& random, bool mark) {
  const std::string name = chunk.form_type.empty() ? chunk.id : chunk.id + ":" + chunk.form_type;
  iff.begin_chunk(name.c_str(), mark);
  GSmartPointer<ByteStream> data = iff.as_stream();
  size_t done = 0;
  while (done < chunk.data.size()) {
    // Data goes out in pieces of 1 to 4 bytes, capped at what is left, so the size must add up
    // over several writes.
    const size_t piece = std::min<size_t>(1 + random() % 4, chunk.data.size() - done);
    data->write_fully(chunk.data.data() + done, piece);
    done += piece;
  }
  // The children are written before end_chunk so that they fall inside this chunk. They pass false
  // because "AT&T" belongs in front of the outermost chunk alone.
  for (const Chunk& child : chunk.children) write_chunk(iff, child, random, false);
  iff.end_chunk();
}

// Parses the chunks in [offset, end), insisting on even headers and zero pad bytes.
std::vector<Chunk> parse_chunks(const std::vector<unsigned char>& bytes, size_t offset,
                                size_t end) {
  std::vector<Chunk> chunks;
  while (offset < end) {
    // Offsets count from the start of the file, not of the container, so an odd one means that a
    // pad byte precedes the next header.
    if (offset % 2 != 0) {
      EXPECT_EQ(bytes.at(offset), 0) << "pad byte at " << offset;
      offset++;
      EXPECT_LT(offset, end) << "pad byte at the end of a composite chunk";
      // EXPECT_LT does not stop the function, so this break keeps the header from being read past
      // the container.
      if (offset >= end) break;
    }
    Chunk chunk;
    chunk.id = text_at(bytes, offset, 4);
    const size_t size = big_endian_32(bytes, offset + 4);
    const size_t data_start = offset + 8;
    EXPECT_LE(data_start + size, end) << chunk.id << " overruns its container";
    // Also stops on a bad size before the data is copied or the recursion starts, because text_at
    // does not check its range.
    if (data_start + size > end) break;
    if (IFFByteStream::classify_chunk_id(chunk.id.c_str()) == 1) {
      chunk.form_type = text_at(bytes, data_start, 4);
      // The form type is counted in the size but is no child, so the children begin 4 bytes later
      // and share the same end.
      chunk.children = parse_chunks(bytes, data_start + 4, data_start + size);
    } else {
      chunk.data = text_at(bytes, data_start, size);
    }
    chunks.push_back(chunk);
    // Not rounded up: an odd end is dealt with at the top of the next turn, and a last chunk
    // without a pad ends the loop exactly.
    offset = data_start + size;
  }
  return chunks;
}

class RandomDocuments : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomDocuments, ParseBackToTheSameTree) {
  // One generator shapes the tree and then the write sizes, so the seed in the failure message is
  // enough to repeat a case.
  std::mt19937 random(GetParam());
  Chunk root = random_chunk(random, 0);
  // The random root may have come out plain. It is turned into FORM:DJVU, its data is cleared
  // because a composite chunk holds none in this model, and it gets at least one child.
  root.id = "FORM";
  root.form_type = "DJVU";
  if (root.children.empty()) root.children.push_back(random_chunk(random, 1));
  root.data.clear();

  GSmartPointer<MemoryStream> memory = new MemoryStream();
  {
    GSmartPointer<IFFByteStream> iff = IFFByteStream::make(memory);
    // The inner scope releases the chunk stream before the bytes are examined, so the checks see
    // the finished document.
    write_chunk(*iff, root, random, true);
  }
  const std::vector<unsigned char>& out = memory->bytes();
  ASSERT_GE(out.size(), 16u);
  EXPECT_EQ(text_at(out, 0, 4), "AT&T");
  EXPECT_EQ(big_endian_32(out, 8), out.size() - 12) << "no trailing pad, FORM size = length - 12";
  // Starts at 4 to skip "AT&T"; as that is an even number of bytes, the parity rule for headers is
  // unaffected.
  const std::vector<Chunk> parsed = parse_chunks(out, 4, out.size());
  // Must be fatal, because the next line indexes the first element.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_TRUE(parsed[0] == root) << "seed " << GetParam();
}

// The end of Range is excluded, so the seeds are 1 to 40. The u suffix matches the unsigned
// parameter type.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomDocuments, ::testing::Range(1u, 41u));

}  // namespace
