// ByteStream: shared operations, the forward-only seek, FileStream, the factories and error output.
#include "ByteStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GException.h"
#include "GString.h"
#include "GURL.h"
#include "MemoryStream.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included.
// Only the difference between two calls means anything. It returns -1 when the directory can't be
// opened.
int open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// F_GETFD changes nothing and fails on a closed descriptor, so the check is free of side effects.
bool descriptor_is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

GURL url_of(const std::string& path) { return GURL::from_utf8_path(path.c_str()); }

// Relies on read_fully returning a short count at the end of the stream. Content longer than
// `limit` (65536 by default) is cut there without notice.
std::string read_all(ByteStream& stream, size_t limit = 1 << 16) {
  std::string bytes(limit, '\0');
  bytes.resize(stream.read_fully(&bytes[0], limit));
  return bytes;
}

// Hands out at most `piece` bytes per read and remembers the largest request.
class TrickleStream : public MemoryStream {
 public:
  TrickleStream(const std::string& bytes, size_t piece) : MemoryStream(bytes), piece_(piece) {}
  long read(void* buffer, size_t count) override {
    largest_request = std::max(largest_request, count);
    // The cap applies after the request is recorded, so callers see short reads long before the
    // end. A correct caller has to loop until it gets 0.
    return MemoryStream::read(buffer, std::min(count, piece_));
  }
  size_t largest_request = 0;

 private:
  size_t piece_;
};

// Reads forward only: the ByteStream default seek is in charge. `position_skew` makes the
// reported position disagree with the bytes delivered.
class ForwardOnlyStream : public ByteStream {
 public:
  explicit ForwardOnlyStream(std::string bytes) : bytes_(std::move(bytes)) {}
  long read(void* buffer, size_t count) override {
    largest_request = std::max(largest_request, count);
    // offset_ never passes the size, because it grows by at most what is left. The subtraction
    // therefore can't wrap, and a read at the end returns 0.
    const size_t n = std::min(count, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }
  // Only the reported position is skewed; offset_ still tracks the bytes really delivered.
  int64_t position() override { return static_cast<int64_t>(offset_) + position_skew; }
  int32_t position_skew = 0;
  size_t largest_request = 0;

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

// Reports failures the way a C-library stream would: a result and errno.
class FailingStream : public ByteStream {
 public:
  FailingStream(long result, int error_number) : result_(result), error_number_(error_number) {}
  long read(void*, size_t) override {
    // errno is set on each call, even for a result of 0, so the code under test can turn it into
    // text straight afterwards.
    errno = error_number_;
    return result_;
  }
  long write(const void*, size_t) override {
    errno = error_number_;
    return result_;
  }
  int64_t position() override { return 0; }

 private:
  long result_;
  int error_number_;
};

// Only a position: reading and writing fall to the ByteStream defaults.
class PositionOnlyStream : public ByteStream {
 public:
  int64_t position() override { return 0; }
};

// ---------------------------------------------------------------------------------------------
// read_fully, write_fully, write_byte, write_u16

struct ReadFullyCase {
  const char* name;
  size_t available;
  size_t asked;
  size_t piece;  // bytes per read call
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the struct's bytes.
void PrintTo(const ReadFullyCase& c, std::ostream* os) { *os << c.name; }

class ReadFully : public ::testing::TestWithParam<ReadFullyCase> {};

TEST_P(ReadFully, GathersPiecesAndStopsOnlyAtTheEnd) {
  const ReadFullyCase& c = GetParam();
  std::string source(c.available, '\0');
  // The factor 7 is odd, so the pattern repeats only after 256 bytes (1, 8, 15 and so on). A lost,
  // repeated or swapped piece changes the comparison.
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<char>(i * 7 + 1);
  TrickleStream stream(source, c.piece);
  // The 'x' filler makes an untouched tail visible. With 3 bytes available and 10 asked, the first
  // 3 must match the source and the last 7 must still be 'x'.
  std::string buffer(c.asked, 'x');
  const size_t got = stream.read_fully(&buffer[0], c.asked);
  const size_t expected = std::min(c.available, c.asked);
  ASSERT_EQ(got, expected);
  EXPECT_EQ(buffer.substr(0, got), source.substr(0, got));
  EXPECT_EQ(buffer.substr(got), std::string(c.asked - got, 'x')) << "wrote past the count";
}

// "large_uneven_pieces" arrives as 1000, 1000, 1000 and 79 bytes, and only the following empty
// read may end the loop. "less_than_available" takes 16, 16 and then 5 bytes to reach 37.
INSTANTIATE_TEST_SUITE_P(Cases, ReadFully,
                         ::testing::ValuesIn(std::vector<ReadFullyCase>{
                             {"exact_in_one_read", 8, 8, 100},
                             {"exact_in_many_reads", 10, 10, 3},
                             {"short_count_at_end", 3, 10, 1},
                             {"empty_stream", 0, 5, 4},
                             {"nothing_asked", 5, 0, 4},
                             {"less_than_available", 100, 37, 16},
                             {"large_uneven_pieces", 3079, 4000, 1000},
                         }),
                         CaseName());

TEST(ReadFullyErrors, NegativeReadRaisesTheCErrorText) {
  FailingStream stream(-1, EIO);
  char buffer[4];
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.read_fully(buffer, sizeof buffer)); }),
            std::strerror(EIO));
}

TEST(WriteFully, ContinuesAfterPartialWrites) {
  MemoryStream stream;
  const std::string data = "partial writes are resumed";
  EXPECT_EQ(stream.write_fully(data.data(), data.size()), data.size());
  EXPECT_EQ(stream.text(), data);
}

TEST(WriteFully, AStreamThatAcceptsNothingRaisesWriteError) {
  MemoryStream stream;
  // The stream takes three of the six bytes and then nothing more. write_fully must raise instead
  // of looping forever, and the bytes already accepted stay in the stream.
  stream.set_write_limit(3);
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.write_fully("abcdef", 6)); }),
            key("ByteStream.write_error"));
  EXPECT_EQ(stream.text(), "abc");
}

TEST(WriteByte, WritesTheLowEightBits) {
  MemoryStream stream;
  // Higher bits are dropped without an error: 0x1FF becomes 0xFF and 0x100 becomes 0x00.
  stream.write_byte(0x1FF);
  stream.write_byte(0x100);
  stream.write_byte(0x41);
  // The literal is split because "A" is a hex digit and would be absorbed into the escape before
  // it. The explicit length 3 keeps the embedded NUL.
  EXPECT_EQ(stream.text(), std::string("\xFF\x00"
                                       "A",
                                       3));
}

TEST(WriteByte, AnyResultOtherThanOneRaisesTheCErrorText) {
  // A result of 0 is a failure for write_byte as well, and its message comes from errno.
  // write_fully raises its own key when a stream accepts nothing.
  FailingStream nothing_written(0, ENOSPC);
  EXPECT_EQ(message_of([&] { nothing_written.write_byte(1); }), std::strerror(ENOSPC));
  FailingStream error(-1, EPIPE);
  EXPECT_EQ(message_of([&] { error.write_byte(1); }), std::strerror(EPIPE));
}

TEST(WriteU16, WritesTheLowSixteenBitsMostSignificantFirst) {
  MemoryStream stream;
  // 0x12345 loses its top digit and leaves 0x2345, written as 0x23 and then 0x45. The second value
  // shows that a zero high byte is still written.
  stream.write_u16(0x12345);
  stream.write_u16(0x00FF);
  EXPECT_EQ(stream.text(), std::string("\x23\x45\x00\xFF", 4));
}

TEST(ByteStreamDefaults, ReadAndWriteRaiseTheirKeys) {
  // PositionOnlyStream overrides neither read nor write, so both calls reach the base class and
  // raise. The default flush has to stay harmless, since a stream with nothing buffered need not
  // override it.
  PositionOnlyStream stream;
  char buffer[1] = {0};
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.read(buffer, 1)); }),
            key("ByteStream.cant_read"));
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.write(buffer, 1)); }),
            key("ByteStream.cant_write"));
  EXPECT_NO_THROW(stream.flush());
}

// ---------------------------------------------------------------------------------------------
// write_text

TEST(WriteText, NewStreamWritesUtf8UnchangedAndDecidesOnUtf8) {
  MemoryStream stream;
  ASSERT_EQ(stream.text_encoding, ByteStream::text_undecided);
  // The literal is split before "e", a hex digit that would otherwise extend the \x9F escape. The
  // text is 8 bytes long although it shows only 6 characters, and write_text returns the byte
  // count.
  const char* const text =
      "Gr\xC3\xBC\xC3\x9F"
      "e\n";  // "Grüße", no NUL follows
  EXPECT_EQ(stream.write_text(text), std::strlen(text));
  EXPECT_EQ(stream.text(), text);
  EXPECT_EQ(stream.text_encoding, ByteStream::text_utf8);
}

TEST(WriteText, NativeEncodingIsKept) {
  MemoryStream stream;
  // The encoding is set before the first write, so write_text finds it already decided and must
  // not replace it with UTF-8.
  stream.text_encoding = ByteStream::text_native;
  EXPECT_EQ(stream.write_text("plain ascii"), 11u);
  EXPECT_EQ(stream.text(), "plain ascii");
  EXPECT_EQ(stream.text_encoding, ByteStream::text_native);
}

TEST(WriteText, EmptyTextWritesNothing) {
  MemoryStream stream;
  EXPECT_EQ(stream.write_text(""), 0u);
  EXPECT_TRUE(stream.bytes().empty());
}

// ---------------------------------------------------------------------------------------------
// The forward-only default seek

struct ForwardSeekCase {
  const char* name;
  int32_t skip_first;  // bytes consumed before the seek
  int32_t offset;
  int origin;
  bool quiet;
  // Compared only when `message` is empty. In the rows that raise, the value is a filler.
  int32_t result;
  // Checked in the raising rows too, so the table also fixes where a failed seek leaves the
  // stream.
  int32_t position_after;
  const char* message;  // "" when the seek succeeds
};

void PrintTo(const ForwardSeekCase& c, std::ostream* os) { *os << c.name; }

class ForwardSeek : public ::testing::TestWithParam<ForwardSeekCase> {};

TEST_P(ForwardSeek, MovesOnlyForwardByReading) {
  const ForwardSeekCase& c = GetParam();
  std::string source(3000, '\0');
  // 251 is prime and doesn't divide the block size of 1024, so a skip that is wrong by a whole
  // block lands on a different byte value.
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<char>(i % 251);
  ForwardOnlyStream stream(source);
  std::string skipped(static_cast<size_t>(c.skip_first), '\0');
  ASSERT_EQ(stream.read_fully(&skipped[0], skipped.size()), skipped.size());
  // Clears what the preparatory read recorded, so that the later limit of 1024 measures the seek
  // alone.
  stream.largest_request = 0;

  // A value no row expects, which shows that seek really returned a result.
  int32_t result = 12345;
  const std::string message =
      message_of([&] { result = stream.seek(c.offset, c.origin, c.quiet); });
  EXPECT_EQ(message, c.message);
  if (*c.message == '\0') {
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(stream.position(), c.position_after);
  EXPECT_LE(stream.largest_request, 1024u) << "skips in blocks of at most 1024 bytes";
  // At position 3000 there is no next byte to compare, so the rows that reach the end stop here.
  if (c.position_after < static_cast<int32_t>(source.size()) && *c.message == '\0') {
    char next = 0;
    ASSERT_EQ(stream.read(&next, 1), 1);
    EXPECT_EQ(next, source[static_cast<size_t>(c.position_after)]);
  }
}

// A successful forward-only seek returns 0, not the new position. `quiet` turns a refused backward
// move into -1 but doesn't silence a bad origin. From the end only offset 0 is accepted; other
// offsets are refused before anything is read, so the position stays at 4. Seeking to 3001
// consumes all 3000 bytes before it raises "EOF", and the position isn't restored. The long skip
// from 10 to 2610 has to be split into several reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardSeek,
    ::testing::ValuesIn(std::vector<ForwardSeekCase>{
        {"absolute_forward", 0, 5, 0, false, 0, 5, ""},
        {"absolute_to_current", 7, 7, 0, false, 0, 7, ""},
        {"relative_forward", 5, 3, 1, false, 0, 8, ""},
        {"long_skip_in_blocks", 10, 2600, 1, false, 0, 2610, ""},
        {"absolute_backward_raises", 5, 2, 0, false, 0, 5, "\003ByteStream.backward"},
        {"absolute_backward_quiet", 5, 2, 0, true, -1, 5, ""},
        {"relative_backward_raises", 5, -1, 1, false, 0, 5, "\003ByteStream.backward"},
        {"end_reads_everything", 4, 0, 2, false, 0, 3000, ""},
        {"end_with_offset_raises", 4, -1, 2, false, 0, 4, "\003ByteStream.backward"},
        {"end_with_offset_quiet", 4, 10, 2, true, -1, 4, ""},
        {"bad_origin", 0, 0, 3, false, 0, 0, "\003ByteStream.bad_arg"},
        {"bad_origin_even_quiet", 0, 0, -1, true, 0, 0, "\003ByteStream.bad_arg"},
        {"past_the_end_is_eof", 0, 3001, 0, false, 0, 3000, "EOF"},
    }),
    CaseName());

// Claims one byte more than it delivered once it has been read from.
class SkewingStream : public ForwardOnlyStream {
 public:
  using ForwardOnlyStream::ForwardOnlyStream;
  long read(void* buffer, size_t count) override {
    const long n = ForwardOnlyStream::read(buffer, count);
    // Set after the read, so the position is still honest when seek starts. Seeking to 4 then
    // delivers 4 bytes while position() reports 5, and that mismatch must raise.
    position_skew = 1;
    return n;
  }
};

TEST(ForwardSeekErrors, APositionThatDisagreesWithTheCountRaisesSeek) {
  SkewingStream stream("0123456789");
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.seek(4, 0)); }), key("ByteStream.seek"));
}

TEST(StreamSize, ForwardOnlyStreamsHaveNoSize) {
  ForwardOnlyStream stream("0123456789");
  // The missing size is reported as -1 and not as an exception, so callers have to test the
  // result.
  EXPECT_EQ(stream.stream_size(), -1);
}

// Positions past 2 GiB: a stream of zeros with one marked byte, which starts (or seeks)
// anywhere in a 3 GiB range without holding it. `seekable` false leaves seeking to the
// forward-only default.
class FarStream : public ByteStream {
 public:
  static constexpr int64_t kSize = int64_t{3} << 30;
  // 2147483653, just above the largest 32-bit signed value of 2147483647. A position squeezed into
  // 32 bits can't reach it.
  static constexpr int64_t kMark = (int64_t{1} << 31) + 5;
  FarStream(int64_t start, bool seekable) : offset_(start), seekable_(seekable) {}
  long read(void* buffer, size_t count) override {
    // seek doesn't clamp, so offset_ may lie past kSize. Without the max, the negative difference
    // would become a huge size_t.
    const auto left = static_cast<size_t>(std::max<int64_t>(0, kSize - offset_));
    const size_t n = std::min(count, left);
    std::memset(buffer, 0, n);
    // The mark is stored only if it falls inside the half-open range just read. A block that ends
    // exactly at kMark doesn't contain it.
    if (offset_ <= kMark && kMark < offset_ + static_cast<int64_t>(n))
      static_cast<char*>(buffer)[kMark - offset_] = 'M';
    offset_ += static_cast<int64_t>(n);
    return static_cast<long>(n);
  }
  int64_t position() override { return offset_; }
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override {
    if (!seekable_) return ByteStream::seek(offset, origin, quiet);
    // Origin 1 counts from the current position, 2 from the end and anything else from the start.
    // This override returns the new position, while the default seek used above returns 0 on
    // success.
    offset_ = offset + (origin == 1 ? offset_ : origin == 2 ? kSize : 0);
    return offset_;
  }

 private:
  int64_t offset_;
  bool seekable_;
};

TEST(FarPositions, TheForwardSeekCountsPast2GiB) {
  // Starting 1000 bytes below 2 GiB means that only 1005 bytes have to be read to cross the
  // boundary and reach kMark.
  FarStream stream((int64_t{1} << 31) - 1000, false);
  EXPECT_EQ(stream.seek(FarStream::kMark, 0), 0);
  EXPECT_EQ(stream.position(), FarStream::kMark);
  char byte = 0;
  ASSERT_EQ(stream.read(&byte, 1), 1);
  EXPECT_EQ(byte, 'M');
  // The read moved the position to kMark + 1, so skipping 1000 more ends at kMark + 1001.
  EXPECT_EQ(stream.seek(1000, 1), 0);
  EXPECT_EQ(stream.position(), FarStream::kMark + 1001);
}

TEST(FarPositions, SizeAndReadAtReachPast2GiB) {
  FarStream stream(7, true);
  // Finding the size may move the stream, so the next check makes sure that the start position of
  // 7 is back.
  EXPECT_EQ(stream.stream_size(), FarStream::kSize);
  EXPECT_EQ(stream.position(), 7);
  char bytes[3] = {};
  // Reading from one byte before the mark gives zero, 'M', zero, which catches an offset that is
  // wrong by one in either direction. read_at must also return to position 7.
  EXPECT_EQ(stream.read_at(bytes, 3, FarStream::kMark - 1), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\0M\0", 3));
  EXPECT_EQ(stream.position(), 7);
}

// ---------------------------------------------------------------------------------------------
// FileStream over real files

class FileStreamTest : public ::testing::Test {
 protected:
  // Writes the bytes and returns the full path, so a test can create its input and open it in one
  // expression.
  std::string make_file(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_.file(name);
    write_whole_file(path, bytes);
    return path;
  }
  TempDirectory dir_;
};

TEST_F(FileStreamTest, StreamSizeOfATenByteFileKeepsThePosition) {
  GSmartPointer<ByteStream> stream = open_url(url_of(make_file("ten", "0123456789")));
  char head[3];
  ASSERT_EQ(stream->read_fully(head, 3), 3u);
  EXPECT_EQ(stream->stream_size(), 10);
  EXPECT_EQ(stream->position(), 3);
  char next = 0;
  ASSERT_EQ(stream->read(&next, 1), 1);
  EXPECT_EQ(next, '3');
}

TEST_F(FileStreamTest, StreamSizeOfAnEmptyFileIsMinusOne) {
  GSmartPointer<ByteStream> stream = open_url(url_of(make_file("empty", "")));
  // An empty file gives the same -1 as a stream of unknown size. Callers can't tell the two apart
  // from this result.
  EXPECT_EQ(stream->stream_size(), -1);
}

// A sparse file: its size is past 2 GiB but it occupies almost no room.
TEST_F(FileStreamTest, PositionsAndSizesOfAFileLargerThan2GiB) {
  const std::string path = make_file("large", "");
  const int64_t size = (int64_t{1} << 31) + 100;
  // Extending with truncate leaves a hole instead of writing 2 GiB of data.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  GSmartPointer<ByteStream> stream = open_url(url_of(path), "r+b");
  EXPECT_EQ(stream->stream_size(), size);
  const int64_t far = size - 10;
  EXPECT_EQ(stream->seek(far, 0), far);
  stream->write_byte('F');
  EXPECT_EQ(stream->position(), far + 1);
  // On a C stream open for both reading and writing, a flush or a reposition must come between a
  // write and the next read.
  stream->flush();
  char byte = 0;
  EXPECT_EQ(stream->read_at(&byte, 1, far), 1);
  EXPECT_EQ(byte, 'F');
  // The byte overwrote existing space, so the size is unchanged and -10 from the end is `far`
  // again.
  EXPECT_EQ(stream->seek(-10, 2), far);
  EXPECT_EQ(stream->read_fully(&byte, 1), 1u);
  EXPECT_EQ(byte, 'F');
  EXPECT_EQ(stream->position(), far + 1);
}

TEST_F(FileStreamTest, ReadAtReadsElsewhereAndComesBack) {
  GSmartPointer<ByteStream> stream = open_url(url_of(make_file("digits", "0123456789")));
  ASSERT_EQ(stream->seek(2, 0), 2);
  char buffer[8] = {0};
  EXPECT_EQ(stream->read_at(buffer, 3, 5), 3);
  EXPECT_EQ(std::string(buffer, 3), "567");
  EXPECT_EQ(stream->position(), 2);
  // Only '7', '8' and '9' remain from offset 7, so 3 of the 8 requested bytes come back. The
  // original position must be restored after a short read too.
  EXPECT_EQ(stream->read_at(buffer, 8, 7), 3) << "short count at the end";
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(stream->position(), 2);
}

TEST_F(FileStreamTest, SeekReturnsTheNewPositionAndHonoursQuiet) {
  GSmartPointer<ByteStream> stream = open_url(url_of(make_file("digits", "0123456789")));
  // Unlike the forward-only default, these seeks return the position reached: 4, then 4 + 2 = 6,
  // then 10 - 1 = 9.
  EXPECT_EQ(stream->seek(4, 0), 4);
  EXPECT_EQ(stream->seek(2, 1), 6);
  EXPECT_EQ(stream->seek(-1, 2), 9);
  // A target before the start is refused both ways, as -1 when quiet and as the C error text
  // otherwise. Neither attempt may move the stream from 9.
  EXPECT_EQ(stream->seek(-5, 0, true), -1);
  EXPECT_EQ(message_of([&] { static_cast<void>(stream->seek(-5, 0)); }), std::strerror(EINVAL));
  EXPECT_EQ(stream->position(), 9);
}

TEST_F(FileStreamTest, ReadingAWriteOnlyStreamRaisesNoReadAndViceVersa) {
  GSmartPointer<ByteStream> writer = open_url(url_of(dir_.file("out")), "wb");
  char byte = 0;
  // The mode check answers first, so the message is the stream's own key and not an error text
  // from the C library.
  EXPECT_EQ(message_of([&] { static_cast<void>(writer->read(&byte, 1)); }),
            key("ByteStream.no_read"));
  GSmartPointer<ByteStream> reader = open_url(url_of(make_file("in", "x")), "rb");
  EXPECT_EQ(message_of([&] { static_cast<void>(reader->write(&byte, 1)); }),
            key("ByteStream.no_write"));
}

TEST_F(FileStreamTest, ACLibraryReadErrorRaisesItsText) {
  // Readable by mode, but the C stream underneath was opened for writing only.
  FILE* file = std::fopen(dir_.file("write_only").c_str(), "w");
  ASSERT_NE(file, nullptr);
  GSmartPointer<FileStream> stream = new FileStream();
  stream->attach(file, true);
  // An empty result means that the mode was accepted. It governs only the checks in FileStream and
  // leaves the C stream write-only, so the read gets through and fails in the library with EBADF.
  ASSERT_TRUE(stream->apply_mode("r").is_empty());
  char buffer[4];
  EXPECT_EQ(message_of([&] { static_cast<void>(stream->read(buffer, sizeof buffer)); }),
            std::strerror(EBADF));
}

TEST_F(FileStreamTest, AFailedFlushRaisesTheCErrorText) {
  // Writes to /dev/full fail with ENOSPC. A single byte fits in the buffer, so write_byte succeeds
  // and the error appears only at flush.
  GSmartPointer<ByteStream> stream = open_url(GURL::from_utf8_path("/dev/full"), "wb");
  stream->write_byte('x');  // buffered by the C library
  EXPECT_EQ(message_of([&] { stream->flush(); }), std::strerror(ENOSPC));
}

TEST_F(FileStreamTest, WritesReachTheFile) {
  const std::string path = dir_.file("written");
  {
    // The inner scope destroys the stream before the file is read back, because buffered bytes may
    // reach the file only when it is closed. 0x4142 supplies "AB".
    GSmartPointer<ByteStream> stream = open_url(url_of(path), "wb");
    stream->write_u16(0x4142);
    stream->write_byte('C');
    EXPECT_EQ(stream->position(), 3);
  }
  EXPECT_EQ(read_whole_file(path), "ABC");
}

TEST_F(FileStreamTest, NamesWithSpacesNonAsciiLettersAndBackslashesOpen) {
  // A backslash is an ordinary character in POSIX file names. Together with the space and the
  // two-byte letter, it must survive the trip through GURL unchanged.
  const std::string name = "a b \xC3\xBC\\x.pbm";
  const std::string path = make_file(name, "content");
  GSmartPointer<ByteStream> stream = open_url(url_of(path));
  EXPECT_EQ(read_all(*stream), "content");
}

// A C stream whose absolute seeks always fail: ftell (a relative seek by 0) keeps working,
// so any fseek the FileStream issues shows up as a counted, failed call.
class NoAbsoluteSeekCookie {
 public:
  // No close callback is installed, so closing the FILE doesn't destroy the cookie. The caller
  // owns it and has to keep it alive longer than the FILE.
  static FILE* open(NoAbsoluteSeekCookie* cookie) {
    cookie_io_functions_t functions{};
    functions.read = &NoAbsoluteSeekCookie::read;
    functions.seek = &NoAbsoluteSeekCookie::seek;
    return fopencookie(cookie, "r", functions);
  }
  int absolute_seeks = 0;

 private:
  static ssize_t read(void* self, char* buffer, size_t size) {
    auto* cookie = static_cast<NoAbsoluteSeekCookie*>(self);
    const size_t n = std::min(size, cookie->data_.size() - cookie->offset_);
    std::memcpy(buffer, cookie->data_.data() + cookie->offset_, n);
    cookie->offset_ += n;
    return static_cast<ssize_t>(n);
  }
  // The callback gets the offset by pointer and has to store the resulting position there. That
  // position may be ahead of what the reader has consumed, since the C library reads whole buffers
  // and subtracts the unread part itself.
  static int seek(void* self, off64_t* offset, int whence) {
    auto* cookie = static_cast<NoAbsoluteSeekCookie*>(self);
    if (whence == SEEK_CUR && *offset == 0) {
      *offset = static_cast<off64_t>(cookie->offset_);
      return 0;
    }
    cookie->absolute_seeks++;
    errno = ESPIPE;
    return -1;
  }
  std::string data_ = "0123456789";
  size_t offset_ = 0;
};

TEST(FileStreamSeek, SeekingToTheCurrentPositionLeavesTheCStreamAlone) {
  // Declared before the stream so that it is destroyed after it; closing the C stream may still
  // call the cookie.
  NoAbsoluteSeekCookie cookie;
  GSmartPointer<FileStream> stream = new FileStream();
  stream->attach(NoAbsoluteSeekCookie::open(&cookie), true);
  ASSERT_TRUE(stream->apply_mode("rb").is_empty());
  char head[4];
  ASSERT_EQ(stream->read_fully(head, 4), 4u);

  // The shortcut for the current position returns 0, not 4. Callers therefore can't take the
  // result of seek as the position in every case.
  EXPECT_EQ(stream->seek(4, 0), 0);
  EXPECT_EQ(cookie.absolute_seeks, 0);

  // Any other target does reach the library (and fails on this stream).
  EXPECT_EQ(stream->seek(2, 0, true), -1);
  EXPECT_EQ(message_of([&] { static_cast<void>(stream->seek(4, 1)); }), std::strerror(ESPIPE));
  EXPECT_EQ(cookie.absolute_seeks, 2);
  // Two failed seeks must not lose the place or the buffered data, so the next byte is still the
  // fifth.
  char next = 0;
  ASSERT_EQ(stream->read(&next, 1), 1);
  EXPECT_EQ(next, '4');
}

TEST(FileStreamSeek, AStreamWithoutAFileRefusesEverything) {
  FileStream stream;
  char byte = 0;
  EXPECT_EQ(stream.position(), 0);
  EXPECT_EQ(stream.seek(0, 0, true), -1);
  EXPECT_NO_THROW(stream.flush());
  // "rq" begins with a valid letter, but the returned message is not empty. Reading and writing
  // stay refused afterwards.
  ASSERT_FALSE(stream.apply_mode("rq").is_empty());
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.read(&byte, 1)); }),
            key("ByteStream.no_read"));
  EXPECT_EQ(message_of([&] { static_cast<void>(stream.write(&byte, 1)); }),
            key("ByteStream.no_write"));
}

// ---------------------------------------------------------------------------------------------
// open_url

struct ModeCase {
  const char* name;
  const char* mode;
  bool accepted;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// FileStreamTest already derives from ::testing::Test. WithParamInterface adds only the parameter,
// while TestWithParam would bring in a second Test base.
class OpenUrlMode : public FileStreamTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenUrlMode, BadModesRaiseAndLeaveNoFileOpen) {
  const ModeCase& c = GetParam();
  const std::string path = make_file("page.pbm", "P4\n1 1\n\x80");
  // Taken after the file has been written, so that only descriptors opened by open_url affect the
  // difference.
  const int before = open_descriptor_count();
  const std::string message = message_of([&] {
    GSmartPointer<ByteStream> stream = open_url(url_of(path), c.mode);
    // Reached only when open_url returns, so it checks the accepted modes while the stream is
    // alive. The count after the lambda covers both outcomes.
    EXPECT_EQ(open_descriptor_count(), before + 1);
  });
  EXPECT_EQ(message, c.accepted ? "" : key("ByteStream.bad_mode"));
  EXPECT_EQ(open_descriptor_count(), before);
}

// Any "t" is refused, as is an unknown trailing letter, even when the rest of the mode is valid.
INSTANTIATE_TEST_SUITE_P(Cases, OpenUrlMode,
                         ::testing::ValuesIn(std::vector<ModeCase>{
                             {"rb", "rb", true},
                             {"r", "r", true},
                             {"r_plus_b", "r+b", true},
                             {"ab", "ab", true},
                             {"wb", "wb", true},
                             {"rt", "rt", false},
                             {"r_plus_t", "r+t", false},
                             {"rx", "rbx", false},
                             {"wt", "wt", false},
                         }),
                         CaseName());

TEST_F(FileStreamTest, AMissingFileRaisesOpenFailWithTheEncodedLeafAndTheSystemText) {
  const std::string message =
      message_of([&] { static_cast<void>(open_url(url_of(dir_.file("missing page.pbm")))); });
  // The message has three tab-separated parts: the key, the last path component in URL encoding
  // (the space becomes %20) and the system's error text. The directory isn't included.
  EXPECT_EQ(message,
            key("ByteStream.open_fail") + "\tmissing%20page.pbm\t" + std::strerror(ENOENT));
}

TEST_F(FileStreamTest, AMissingDirectoryForOutputRaisesOpenFail) {
  const int before = open_descriptor_count();
  const std::string message =
      message_of([&] { static_cast<void>(open_url(url_of(dir_.file("no_dir/out.djvu")), "wb")); });
  EXPECT_EQ(message, key("ByteStream.open_fail") + "\tout.djvu\t" + std::strerror(ENOENT));
  EXPECT_FALSE(file_exists(dir_.file("no_dir/out.djvu")));
  EXPECT_EQ(open_descriptor_count(), before);
}

// Puts a pipe end in place of a standard descriptor for the lifetime of the object.
class RedirectedDescriptor {
 public:
  // target_ is declared first, and the dup in the initializer runs before dup2 replaces the
  // target, so saved_ holds the original. The object takes over `replacement` and closes it;
  // callers must not close it again.
  RedirectedDescriptor(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target_);
    close(replacement);
  }
  ~RedirectedDescriptor() {
    dup2(saved_, target_);
    close(saved_);
  }
  // A copy would restore the target twice and close saved_ twice, possibly hitting a descriptor
  // that had been reused by then.
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;

 private:
  int target_;
  int saved_;
};

// Reads until end of file or an error. On a pipe it blocks as long as some write end is open, so
// those must be closed first.
std::string drain(int descriptor) {
  std::string bytes;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(descriptor, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

TEST(OpenUrlDash, ReadsStandardInputAndLeavesItOpen) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "from stdin", 10), 10);
  // Without this the pipe would never report its end, and read_all would wait forever.
  close(ends[1]);
  {
    const RedirectedDescriptor redirect(0, ends[0]);
    // A flag left by earlier reads of stdin could make the C library report the end without
    // looking at the new pipe.
    std::clearerr(stdin);
    {
      GSmartPointer<ByteStream> stream = open_url(GURL::from_utf8_path("-"), "rb");
      EXPECT_EQ(read_all(*stream), "from stdin");
      EXPECT_EQ(message_of([&] { stream->write_byte('x'); }), key("ByteStream.no_write"));
    }
    // The stream is already gone here while the redirection is still in place, so this shows that
    // destroying the stream left descriptor 0 open.
    EXPECT_TRUE(descriptor_is_open(0));
    EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1) << "stdin was closed";
  }
  std::clearerr(stdin);
}

TEST(OpenUrlDash, WritesStandardOutputAndLeavesItOpen) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Pushes out earlier test output first; otherwise it would end up in the pipe and spoil the
  // comparison.
  std::fflush(stdout);
  {
    const RedirectedDescriptor redirect(1, ends[1]);
    {
      GSmartPointer<ByteStream> stream = open_url(GURL::from_utf8_path("-"), "wb");
      stream->write_fully("to stdout", 9);
      stream->flush();
    }
    EXPECT_TRUE(descriptor_is_open(1));
    // Anything still buffered must leave while descriptor 1 points at the pipe, before the
    // destructor restores the real output.
    std::fflush(stdout);
  }
  // The redirection closed both copies of the write end, so drain reaches the end of the pipe.
  EXPECT_EQ(drain(ends[0]), "to stdout");
  close(ends[0]);
}

TEST(OpenUrlDash, ABadModeKeepsStandardInputOpen) {
  EXPECT_EQ(message_of([] { static_cast<void>(open_url(GURL::from_utf8_path("-"), "rt")); }),
            key("ByteStream.bad_mode"));
  EXPECT_TRUE(descriptor_is_open(0));
}

// ---------------------------------------------------------------------------------------------
// open_descriptor

TEST_F(FileStreamTest, DescriptorNotOwnedIsDuplicatedAndTheCopyClosed) {
  const int descriptor = open(make_file("data", "abc").c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  const int before = open_descriptor_count();
  {
    GSmartPointer<ByteStream> stream = open_descriptor(descriptor, "rb", false);
    // One extra descriptor shows that the stream works on a duplicate. Duplicates share one file
    // offset, so reading the stream also advances the caller's descriptor.
    EXPECT_EQ(open_descriptor_count(), before + 1);
    EXPECT_EQ(read_all(*stream), "abc");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_TRUE(descriptor_is_open(descriptor));
  close(descriptor);
}

TEST_F(FileStreamTest, DescriptorOwnedIsUsedAndClosedWithTheStream) {
  const int descriptor = open(make_file("data", "abc").c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  const int before = open_descriptor_count();
  {
    // With ownership passed on, no duplicate appears, and the count drops by one when the stream
    // goes. A null mode is accepted here and allows reading.
    GSmartPointer<ByteStream> stream = open_descriptor(descriptor, nullptr, true);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(read_all(*stream), "abc");
  }
  EXPECT_EQ(open_descriptor_count(), before - 1);
  EXPECT_FALSE(descriptor_is_open(descriptor));
}

TEST(OpenDescriptor, NoCStreamRaisesOpenFail2AndClosesTheDuplicate) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int before = open_descriptor_count();
  // A read mode on the writing end of a pipe: the C library refuses the stream.
  EXPECT_EQ(message_of([&] { static_cast<void>(open_descriptor(ends[1], "rb", false)); }),
            key("ByteStream.open_fail2"));
  EXPECT_EQ(open_descriptor_count(), before);
  // Here there is no valid descriptor to duplicate, and the error key is the same as for a refused
  // C stream.
  EXPECT_EQ(message_of([&] { static_cast<void>(open_descriptor(-1, "rb", false)); }),
            key("ByteStream.open_fail2"));
  close(ends[0]);
  close(ends[1]);
}

TEST(OpenDescriptor, ABadModeClosesTheDuplicate) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int before = open_descriptor_count();
  // The mode is rejected although the descriptor is valid. The duplicate must be released on this
  // path while ends[0] stays with the caller.
  EXPECT_EQ(message_of([&] { static_cast<void>(open_descriptor(ends[0], "rq", false)); }),
            key("ByteStream.bad_mode"));
  EXPECT_EQ(open_descriptor_count(), before);
  close(ends[0]);
  close(ends[1]);
}

TEST(OpenDescriptor, StandardDescriptorsAreAttachedNotOwned) {
  const int before = open_descriptor_count();
  {
    // With a null mode, descriptor 0 gives a stream that refuses writing. Passing false must not
    // create a duplicate for standard descriptors, and destroying the streams must leave them
    // open.
    GSmartPointer<ByteStream> input = open_descriptor(0, nullptr, false);
    GSmartPointer<ByteStream> error = open_descriptor(2, "a", false);
    EXPECT_EQ(open_descriptor_count(), before) << "no duplicate for standard streams";
    char byte = 0;
    EXPECT_EQ(message_of([&] { static_cast<void>(input->write(&byte, 1)); }),
              key("ByteStream.no_write"));
    EXPECT_EQ(message_of([&] { static_cast<void>(error->read(&byte, 1)); }),
              key("ByteStream.no_read"));
  }
  EXPECT_TRUE(descriptor_is_open(0));
  EXPECT_TRUE(descriptor_is_open(2));
  EXPECT_EQ(open_descriptor_count(), before);
}

// ---------------------------------------------------------------------------------------------
// error_stream and error_printf

// Captures what reaches descriptor 2 while it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    std::fflush(stderr);
    // mkstemp writes the chosen name into this buffer, so it has to be a modifiable array.
    char name[] = "/tmp/quillo-stderr-XXXXXX";
    file_ = mkstemp(name);
    // The file lives on through its open descriptor after its name is removed, so nothing is left
    // behind even if the test aborts.
    unlink(name);
    // RedirectedDescriptor closes the descriptor it is given, so it gets a duplicate and file_
    // stays available for reading back.
    redirect_ = std::make_unique<RedirectedDescriptor>(2, dup(file_));
  }
  // The body runs before redirect_ is destroyed. Descriptor 2 still refers to the file at that
  // point and is restored right afterwards.
  ~CapturedStandardError() { close(file_); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  std::string text() {
    std::fflush(stderr);
    // file_ and descriptor 2 share one offset, so the rewind moves the writer as well. Draining to
    // the end puts it back, and later output is appended.
    lseek(file_, 0, SEEK_SET);
    return drain(file_);
  }

 private:
  int file_ = -1;
  std::unique_ptr<RedirectedDescriptor> redirect_;
};

TEST(ErrorStream, IsCreatedOnceAndWritesOnly) {
  GSmartPointer<ByteStream> first = error_stream();
  ASSERT_NE(first, nullptr);
  // Repeated calls must hand out the same object, so state such as text_encoding is shared by all
  // users of the error stream.
  EXPECT_EQ(error_stream().get(), first.get());
  char byte = 0;
  EXPECT_EQ(message_of([&] { static_cast<void>(first->read(&byte, 1)); }),
            key("ByteStream.no_read"));
}

TEST(ErrorPrintf, PrintsPlainTextUnchangedAndFormatsArguments) {
  CapturedStandardError captured;
  error_printf("Usage: tool [options] <in> <out>\n");
  error_printf("%s has %d %s\n", "page", 3, "glyphs");
  EXPECT_EQ(captured.text(), "Usage: tool [options] <in> <out>\npage has 3 glyphs\n");
}

TEST(ErrorPrintf, SwitchesTheErrorStreamToNativeText) {
  GSmartPointer<ByteStream> stream = error_stream();
  ASSERT_NE(stream, nullptr);
  CapturedStandardError captured;
  // Formats to nothing, so only the change of encoding remains. The captured text must therefore
  // hold just the line that write_text adds later.
  error_printf("%s", "");
  EXPECT_EQ(stream->text_encoding, ByteStream::text_native);
  stream->write_text("after printf\n");
  EXPECT_EQ(stream->text_encoding, ByteStream::text_native);
  EXPECT_EQ(captured.text(), "after printf\n");
}

TEST(ErrorPrintf, AFailingErrorStreamNeverReachesTheCaller) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Earlier output has to leave before descriptor 2 is pointed at /dev/full, where it would be
  // lost.
  std::fflush(stderr);
  const RedirectedDescriptor redirect(2, full);
  GSmartPointer<ByteStream> stream = error_stream();
  ASSERT_NE(stream, nullptr);
  // Shows that the redirected stream really fails, so the two calls below pass because
  // error_printf swallows the exception and not because the write worked.
  EXPECT_THROW(stream->write_text("direct writes do fail\n"), GException);
  EXPECT_NO_THROW(error_printf("%s %d\n", "swallowed", 1));
  EXPECT_NO_THROW(error_printf("plain text\n"));
  // The failed writes can leave the error flag set on stderr, which would otherwise carry over
  // into later tests.
  std::clearerr(stderr);
}

}  // namespace
