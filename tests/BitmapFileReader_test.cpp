// Tests of BitmapFileReader: the PBM, PGM and R4 files, their messages, streams of every
// kind, and the rows handed to a sink.
#include "BitmapFileReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "BitmapPictures.h"
#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "MemoryStream.h"
#include "PageReader.h"

namespace {

using namespace std::string_literals;
using namespace bitmap_pictures;

// ---- Loading -----------------------------------------------------------------------------

struct LoadCase {
  // The test name shown by gtest, so it has to be unique in its table and made of letters, digits
  // and underscores.
  const char* name;
  std::string file;
  // One more than the file's maxval, up to 256: maxval 15 gives 16, maxval 0 gives 1, and two-byte
  // samples still give 256. Bitonal files give 2.
  int gray_levels;
  // Pixels count darkness, so 0 is white and a grey sample s becomes maxval - s. With maxval 255,
  // the sample 255 becomes 0 and the sample 0 becomes 255.
  Picture pixels;  // top row first
};

// Expected pixels follow from the bytes. A sample above maxval wraps in a byte: 15 - 20 = -5 gives
// 251. A raw body starts one byte after the header, so in "P4\n8 1\n\n" the second newline, 0x0A,
// is the row 00001010. In "R4" each row starts with a white run: 2, 2 gives 0 0 1 1, and 0, 4
// gives four black pixels. Strings holding a zero byte need the s suffix, since a plain literal
// would end at that byte.
const LoadCase kLoadCases[] = {
    {"PlainPbmSkipsBlanks", "P1\n3 2\n1 0 1\n\t0\r\n11", 2, {{1, 0, 1}, {0, 1, 1}}},
    {"PlainPbmCommentsInHeader", "P1 # made by hand\n#x\n3 # width\n 1\n010", 2, {{0, 1, 0}}},
    {"MagicDirectlyFollowedByWidth", "P13 1 010", 2, {{0, 1, 0}}},
    {"RawPbm10WideReads2BytesPerRowIgnoringLowBits",
     "P4\n10 2\n\xFF\xFF\x80\x3F",
     2,
     {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {"RawPbmBodyStartsAfterOneByte", "P4\n8 1\n\n", 2, {{0, 0, 0, 0, 1, 0, 1, 0}}},
    {"RawPbmBodyMayStartWithHash", "P4 8 1\n#", 2, {{0, 0, 1, 0, 0, 0, 1, 1}}},
    {"RawPbmWithoutColumnsHasNoBody", "P4 0 3\n", 2, {{}, {}, {}}},
    {"PlainPgmCommentsBetweenSamples", "P2\n# a\n3 1\n# m\n15\n0 # s\n#x\n15 7", 16, {{15, 0, 8}}},
    {"PlainPgmSampleAboveMaxvalWraps", "P2 2 1 15 20 16", 16, {{251, 255}}},
    {"PlainPgmHugeSampleKeepsItsLowByte", "P2 1 1 255 100000000000000000005", 256, {{250}}},
    {"PlainPgmMaxval255", "P2 3 1 255 0 255 128", 256, {{255, 0, 127}}},
    {"RawPgmMaxval255", "P5 3 1 255\n\x00\xFF\x80"s, 256, {{255, 0, 127}}},
    {"RawPgmSampleAboveMaxvalWraps", "P5 2 1 100\n\x65\xC8", 101, {{255, 156}}},
    {"RawPgmMaxvalZero", "P5 2 1 0\n\x00\x03"s, 1, {{0, 253}}},
    {"RawPgmTwoByteSamples",
     "P5 4 1 1000\n\x03\xE8\x00\x00\x01\xF4\x03\xE9"s,
     256,
     {{0, 255, 128, 255}}},
    {"RawPgmTwoByteNearWhiteIsNotWhite", "P5 1 1 65535\n\xFF\xFE", 256, {{1}}},
    {"RawRunsExactRowEnd", "R4 4 2\n\x02\x02\x00\x04"s, 2, {{0, 0, 1, 1}, {1, 1, 1, 1}}},
    {"RawRunsWithoutColumnsHasNoBody", "R4 0 2\n", 2, {{}, {}}},
    {"NoRows", "P1 5 0\n", 2, {}},
};

// gtest finds this overload through the argument's namespace and prints the case by name instead
// of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public testing::TestWithParam<LoadCase> {};

// Loads with a margin of 1, while the next test uses 0; the same expected picture serves both, so
// margin pixels must not show up in it.
TEST_P(LoadTable, Pixels) {
  const LoadCase& c = GetParam();
  GSmartPointer<GBitmap> bitmap = load_bytes(c.file, 1);
  EXPECT_EQ(bitmap->gray_levels(), c.gray_levels);
  EXPECT_EQ(bitmap->margin(), 1);
  EXPECT_EQ(picture_of(*bitmap), c.pixels);
}

// Each kind of stream is built anew from the bytes, because reading one uses it up. Without a
// known size the reader cannot judge the body beforehand, and the pixels must still be the same.
TEST_P(LoadTable, SameFromAStreamOfUnknownSize) {
  const LoadCase& c = GetParam();
  ForwardOnlyStream forward(c.file);
  EXPECT_EQ(picture_of(*read_bitmap_file(forward, 0)), c.pixels);
  PipeLikeStream pipe(c.file);
  EXPECT_EQ(picture_of(*read_bitmap_file(pipe, 0)), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadTable, testing::ValuesIn(kLoadCases), name_of_case<LoadCase>);

struct FailureCase {
  const char* name;
  std::string file;
  // The complete text expected from the exception, either a message key or, for one failure, plain
  // words.
  std::string message;
};

// Must be defined before the table below, which copies it during initialization; within one source
// file such objects are initialized in the order of their definitions.
const std::string kDepthText = "Cannot read PGM with depth greater than 8 bits.";

// The cases also fix which check comes first: "P3 x 1" fails on the number and only "P3 2 2" on
// the format, so the size is read before the magic is judged. A width of 65536 is refused, while
// 65535 passes in the tables further down. The area 40000 × 60000 = 2,400,000,000 is too large,
// but 65535 × 32767 = 2,147,385,345 is not. In the last case the runs 2 + 1 + 2 = 5 pass the end
// of a row of 4.
const FailureCase kFailureCases[] = {
    {"EmptyInput", "", bitmap_key("not_int")},
    {"MagicOnly", "P", bitmap_key("not_int")},
    {"MissingHeight", "P4 12", bitmap_key("not_int")},
    {"LetterForWidth", "P3 x 1\n", bitmap_key("not_int")},
    {"P3WithValidHeader", "P3 2 2\n", bitmap_key("bad_format")},
    {"UnknownMagic", "XY 1 1\n", bitmap_key("bad_format")},
    {"PlainPgmMaxval256", "P2 2 1 256\n0 0", kDepthText},
    {"PlainPgmHugeMaxval", "P2 2 1 99999999999999999999\n0 0", kDepthText},
    {"PlainPgmMissingMaxval", "P2 2 1\n", bitmap_key("not_int")},
    {"PlainPgmMissingSample", "P2 2 1 255\n0 ", bitmap_key("not_int")},
    {"PlainPgmLetterSample", "P2 2 1 255\n0 x", bitmap_key("not_int")},
    {"PlainPbmHashAmongPixels", "P1 2 1\n0#1", bitmap_key("bad_PBM")},
    {"PlainPbmEndsEarly", "P1 2 1\n0", bitmap_key("bad_PBM")},
    {"PlainPbmOtherDigit", "P1 2 1\n02", bitmap_key("bad_PBM")},
    {"HugeWidthDoesNotWrap", "P4 99999999999999999999 1\n", bitmap_key("too_large")},
    {"WidthAboveStride", "P4 65536 1\n", bitmap_key("too_large")},
    {"AreaAboveLimit", "P4 40000 60000\n", bitmap_key("too_large")},
    {"RawPgmMaxvalAbove16Bits", "P5 1 1 65536\n\x00\x00\x00"s, bitmap_key("too_large")},
    {"RawPgmHugeMaxval", "P5 1 1 99999999999999999999\n\x00\x00"s, bitmap_key("too_large")},
    {"RawRunPassesRowEnd", "R4 4 1\n\x05", bitmap_key("lost_sync")},
    {"RawRunPassesRowEndInLaterRun", "R4 4 1\n\x02\x01\x02"s, bitmap_key("lost_sync")},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public testing::TestWithParam<FailureCase> {};

// message_of runs the load and hands back the text of what it raised, so the comparison covers the
// whole message and not just the fact of failing.
TEST_P(LoadFailure, Message) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(message_of([&] { load_bytes(c.file); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadFailure, testing::ValuesIn(kFailureCases),
                         name_of_case<FailureCase>);

// Bodies that end early, read from a stream that knows its size and from ones that do not.
const FailureCase kShortBodies[] = {
    {"RawPbm", std::string("P4 16 3\n") + std::string(5, '\x55'), bitmap_key("short_data")},
    {"RawPbmNoBody", "P4 16 3\n", bitmap_key("short_data")},
    {"RawPgm", std::string("P5 4 2 255\n") + std::string(7, '\x10'), bitmap_key("short_data")},
    {"RawPgmTwoByteSampleCut", "P5 2 1 65535\n\x01\x02\x03", bitmap_key("short_data")},
    {"RawRuns", "R4 4 2\n\x04", bitmap_key("short_data")},
    {"RawRunsTwoByteLengthCut", "R4 400 1\n\xC1", bitmap_key("short_data")},
    {"RawRunsOnlyEmptyRuns", "R4 4 1\n\0\0\0\0\0"s, bitmap_key("short_data")},
};

// The values serve as indexes into the name tables and into the array of streams in ShortBody, so
// a new kind must take the same position in all of them.
enum class StreamKind { sized, forward_only, pipe_like };

// The argument is a std::tuple, yet gtest finds this overload because the tuple's template
// arguments belong to this namespace.
void PrintTo(const std::tuple<FailureCase, StreamKind>& c, std::ostream* os) {
  static const char* const kinds[] = {"sized", "forward_only", "pipe_like"};
  *os << std::get<0>(c).name << ", " << kinds[static_cast<int>(std::get<1>(c))];
}

class ShortBody : public testing::TestWithParam<std::tuple<FailureCase, StreamKind>> {};

// A body one byte short must raise and not yield a picture with rows left out. "P4 16 3" needs 2 ×
// 3 = 6 bytes and gets 5; "P5 4 2" needs 8 and gets 7; two samples of two bytes need 4 and get 3.
// Runs of length zero cover no pixels, so five of them still leave the row unfinished.
TEST_P(ShortBody, RaisesInsteadOfLosingRows) {
  const FailureCase& c = std::get<0>(GetParam());
  MemoryStream sized(c.file);
  ForwardOnlyStream forward(c.file);
  PipeLikeStream pipe(c.file);
  ByteStream* streams[] = {&sized, &forward, &pipe};
  // All three streams are built for every case, but only the one picked by the parameter is read.
  ByteStream& stream = *streams[static_cast<int>(std::get<1>(GetParam()))];
  EXPECT_EQ(message_of([&] { read_bitmap_file(stream, 0); }), c.message);
}

// Every table row occurs once per stream kind, so its name alone would not be unique; the kind is
// appended, as in "RawPbmPipeLike".
std::string name_of_short_body(
    const testing::TestParamInfo<std::tuple<FailureCase, StreamKind>>& info) {
  static const char* const kinds[] = {"Sized", "ForwardOnly", "PipeLike"};
  return std::string(std::get<0>(info.param).name) +
         kinds[static_cast<int>(std::get<1>(info.param))];
}

// Seven bodies times three stream kinds make 21 tests.
INSTANTIATE_TEST_SUITE_P(Table, ShortBody,
                         testing::Combine(testing::ValuesIn(kShortBodies),
                                          testing::Values(StreamKind::sized,
                                                          StreamKind::forward_only,
                                                          StreamKind::pipe_like)),
                         name_of_short_body);

// A sized stream shows that the claimed body cannot be there, so these fail at once, with the
// message that reading would give, and without sizing a 2-gigabyte bitmap.
const FailureCase kImpossibleBodies[] = {
    {"RawPbm", "P4 65535 32767\n0123456789", bitmap_key("short_data")},
    {"RawPgm", "P5 65535 32767 255\n0123456789", bitmap_key("short_data")},
    {"RawPgmTwoByte", "P5 32767 32767 65535\n0123456789", bitmap_key("short_data")},
    {"RawRuns", "R4 65535 32767\n\x00\x01"s, bitmap_key("short_data")},
    {"PlainPbm", "P1 65535 32767\n0 1", bitmap_key("bad_PBM")},
    {"PlainPgm", "P2 65535 32767 1\n0 1", bitmap_key("not_int")},
};

class ImpossibleBody : public testing::TestWithParam<FailureCase> {};

// "P4 65535 32767" claims 8192 bytes a row, 268,427,264 in all, where the stream has 10 left. The
// plain formats need at least one character for each pixel, so they can be refused on size too,
// but with the message their own parser gives at the end of the data.
TEST_P(ImpossibleBody, RefusedFromTheStreamSize) {
  EXPECT_EQ(message_of([&] { load_bytes(GetParam().file); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, ImpossibleBody, testing::ValuesIn(kImpossibleBodies),
                         name_of_case<FailureCase>);

TEST(GBitmapLoad, FailedLoadLeavesAnEmptyBitmap) {
  // Starts from a bitmap that has pixels, so the zero counts below can only come from the failed
  // load.
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"11"});
  MemoryStream stream(std::string("P3 2 2\n"));
  EXPECT_EQ(message_of([&] { load_bitmap_file(*bitmap, stream, 0); }), bitmap_key("bad_format"));
  EXPECT_EQ(bitmap->row_count(), 0);
  EXPECT_EQ(bitmap->column_count(), 0);
}

// The second file differs from the first in size, grey levels and margin, so anything kept from
// the earlier load would show.
TEST(GBitmapLoad, LoadReplacesEarlierContent) {
  GSmartPointer<GBitmap> bitmap = load_bytes("P5 2 2 255\n\x00\x00\x00\x00"s);
  MemoryStream stream(std::string("P1 3 1 101"));
  load_bitmap_file(*bitmap, stream, 2);
  EXPECT_EQ(bitmap->gray_levels(), 2);
  EXPECT_EQ(bitmap->margin(), 2);
  EXPECT_EQ(picture_of(*bitmap), picture_of({"101"}));
}

TEST(GBitmapLoad, EveryFormatGivesTheSamePicture) {
  // Widths on both sides of 8, 16 and 64 exercise rows whose last byte is full, nearly empty or
  // nearly full; the seed depends on the width, so a failure can be repeated.
  for (int columns : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
    SCOPED_TRACE(columns);
    const Picture picture = as_bitonal(random_picture(9, columns, 100 + columns));
    EXPECT_EQ(picture_of(*load_bytes(raw_pbm(picture), 2)), picture);
    EXPECT_EQ(picture_of(*load_bytes(plain_pbm(picture))), picture);
    EXPECT_EQ(picture_of(*load_bytes(raw_runs(picture), 1)), picture);
    GSmartPointer<GBitmap> loaded = load_bytes(raw_pbm(picture), 2);
    // With a margin of 2, the indexes -1 and columns + 1 are valid and lie outside the picture.
    // They must stay white although the last byte of a packed row can hold more bits than there
    // are pixels left.
    for (int r = 0; r < 9; r++) {
      EXPECT_EQ(loaded->row(r)[-1], 0);
      EXPECT_EQ(loaded->row(r)[columns + 1], 0);
    }
  }
}

// A grey picture as P5 with maxval 255, as P5 with maxval 65535 (each sample × 257) and as P2.
TEST(GBitmapLoad, TwoByteGreyEqualsTheOneBytePicture) {
  // The standard fixes the output of mt19937 for a given seed, so every run tests the same
  // samples.
  std::mt19937 random(2024);
  // Width and height are repeated as text in the three headers below and must be changed together
  // with them.
  const int width = 37;
  const int height = 11;
  std::string narrow = "P5\n37 11\n255\n";
  std::string wide = "P5\n37 11\n65535\n";
  std::string plain = "P2\n37 11\n255\n";
  for (int k = 0; k < width * height; k++) {
    // About a third of the samples are forced to white, which random bytes alone would rarely hit.
    const unsigned sample = random() % 3 == 0 ? 255 : random() % 256;
    narrow += static_cast<char>(sample);
    // Multiplying by 257 repeats the byte in both halves: 128 becomes 32896, or 0x8080, and 255
    // becomes 65535. Scaling back to 8 bits is then exact, and rounding cannot make the pictures
    // differ.
    const unsigned long wide_sample = sample * 257UL;
    // Two-byte PGM samples are stored with the high byte first.
    wide += static_cast<char>(wide_sample >> 8);
    wide += static_cast<char>(wide_sample & 0xFF);
    plain += std::to_string(sample) + " ";
  }
  GSmartPointer<GBitmap> from_narrow = load_bytes(narrow);
  GSmartPointer<GBitmap> from_wide = load_bytes(wide);
  GSmartPointer<GBitmap> from_plain = load_bytes(plain);
  EXPECT_EQ(from_wide->gray_levels(), 256);
  EXPECT_EQ(from_narrow->gray_levels(), 256);
  EXPECT_EQ(picture_of(*from_wide), picture_of(*from_narrow));
  EXPECT_EQ(picture_of(*from_plain), picture_of(*from_narrow));
}

TEST(GBitmapLoad, TwoByteGreyIsWhiteExactlyAtMaxval) {
  std::mt19937 random(77);
  // Must equal the maxval written in the header on the next line.
  const unsigned maxval = 40000;
  std::string file = "P5 64 8 40000\n";
  std::vector<unsigned> samples;
  for (int k = 0; k < 64 * 8; k++) {
    // A quarter of the samples are exactly maxval, a quarter lie one to three below it, and the
    // rest range over all 16 bits, above maxval too. The near ones matter most: 39999 of 40000
    // scales to 254.99 of 255, and plain rounding would turn it white.
    const unsigned choice = random() % 4;
    const unsigned sample = choice == 0   ? maxval
                            : choice == 1 ? maxval - 1 - random() % 3
                                          : random() % 65536;
    samples.push_back(sample);
    file += static_cast<char>(sample >> 8);
    file += static_cast<char>(sample & 0xFF);
  }
  const Picture picture = picture_of(*load_bytes(file));
  // Sample k lies in row k / 64 and column k % 64, so 130 is row 2, column 2. The first mismatch
  // ends the test and prints its sample.
  for (int k = 0; k < 64 * 8; k++)
    ASSERT_EQ(picture[k / 64][k % 64] == 0, samples[k] == maxval) << samples[k];
}

// The PBM body is 2000 rows of 10 bytes. Reading row by row would take at least 2000 calls, so the
// small limits hold only if many rows are fetched at once.
TEST(GBitmapLoad, RawBodiesAreReadInBlocks) {
  const Picture picture = as_bitonal(random_picture(2000, 80, 4));
  CountingMemoryStream sized(raw_pbm(picture));
  EXPECT_EQ(picture_of(*read_bitmap_file(sized, 0)), picture);
  EXPECT_LT(sized.read_calls, 10);
  ForwardOnlyStream forward(raw_runs(picture));
  EXPECT_EQ(picture_of(*read_bitmap_file(forward, 0)), picture);
  EXPECT_LT(forward.read_calls, 40);
}

// ---- Real file streams -------------------------------------------------------------------

// A FileStream over a temporary regular file, or over the read end of a pipe (which cannot
// seek, so asking it for its size would fail).
GSmartPointer<ByteStream> file_stream_of(const std::string& bytes, bool pipe_like) {
  int descriptor = -1;
  if (pipe_like) {
    int ends[2];
    // A null result means that the set-up failed; callers check for it with ASSERT_NE before they
    // use the stream.
    if (pipe(ends) != 0) return nullptr;
    // Test inputs stay far below the pipe's buffer, so writing cannot block.
    const bool written =
        write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // The write end has to be closed here. While this process still held it, a read past the last
    // byte would wait for more data instead of reporting the end, and the short-body test would
    // hang.
    close(ends[1]);
    if (!written) {
      close(ends[0]);
      return nullptr;
    }
    descriptor = ends[0];
  } else {
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/gbitmap_test_XXXXXX";
    descriptor = mkstemp(name);
    if (descriptor < 0) return nullptr;
    // The file loses its name at once but lives on until its descriptor is closed, so no path
    // below has to remove it.
    unlink(name);
    const bool written =
        write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Writing left the position at the end of the file; without going back to the start, the first
    // read would find nothing.
    if (!written || lseek(descriptor, 0, SEEK_SET) != 0) {
      close(descriptor);
      return nullptr;
    }
  }
  return open_descriptor(descriptor, "rb", true);
}

// The parameter is true for a pipe and false for a regular file.
class FileInput : public testing::TestWithParam<bool> {};

TEST_P(FileInput, LoadsAPictureAndReportsAShortBody) {
  const Picture picture = as_bitonal(random_picture(40, 100, 12));
  GSmartPointer<ByteStream> good = file_stream_of(raw_pbm(picture), GetParam());
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(picture_of(*read_bitmap_file(*good, 0)), picture);

  const std::string full = raw_pbm(picture);
  // One byte less leaves the last of the 40 rows incomplete: each row takes 13 bytes for its 100
  // pixels.
  GSmartPointer<ByteStream> cut = file_stream_of(full.substr(0, full.size() - 1), GetParam());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(message_of([&] { read_bitmap_file(*cut, 0); }), bitmap_key("short_data"));
}

// Only a regular file is used here, since refusing early depends on a stream that can tell its
// size.
TEST(GBitmapFileInput, RegularFileTooShortForItsHeaderIsRefusedAtOnce) {
  GSmartPointer<ByteStream> stream = file_stream_of("P5 65535 32767 255\n0123456789", false);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(message_of([&] { read_bitmap_file(*stream, 0); }), bitmap_key("short_data"));
}

std::string name_of_file_kind(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Pipe" : "RegularFile";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileInput, testing::Values(false, true), name_of_file_kind);

// ---- Reading row by row ---------------------------------------------------------------

// Collects the rows that a reader hands over, checking the order, as a picture; a sink
// that takes every form counts the bit and run rows it was given.
class CollectingSink : public PageSink {
 public:
  // Rows are expected from number rows - 1 down to 0. Row 0 is the bottom one, so appending them
  // as they come gives a picture with the top row first.
  CollectingSink(int rows, int columns, bool takes_every_form)
      : PageSink(columns), columns_(columns), next_row_(rows - 1), every_form_(takes_every_form) {}
  void take_pixel_row(int32_t r, const unsigned char* pixels) override {
    // gtest evaluates the argument once, so the decrement moves the expectation on by one row per
    // call, and a skipped or repeated row is reported.
    EXPECT_EQ(r, next_row_--);
    picture.emplace_back(pixels, pixels + columns_);
  }
  void take_bit_row(int32_t r, const unsigned char* bits) override {
    // The base class takes over before the row number is checked. With every_form_ false, only
    // take_pixel_row adds to the picture, so the row must come back there, and checking here as
    // well would count it twice.
    if (!every_form_) return PageSink::take_bit_row(r, bits);
    EXPECT_EQ(r, next_row_--);
    std::vector<int> row(columns_);
    // The leftmost pixel is the highest bit: column 0 is bit 7 of byte 0, column 9 is bit 6 of
    // byte 1.
    for (int c = 0; c < columns_; c++) row[c] = (bits[c / 8] >> (7 - c % 8)) & 1;
    picture.push_back(row);
    bit_rows++;
  }
  // Runs list only black pixels, with both ends included. The row starts all white, so a count of
  // 0 leaves a white row.
  void take_run_row(int32_t r, const BlackRun* runs, size_t count) override {
    if (!every_form_) return PageSink::take_run_row(r, runs, count);
    EXPECT_EQ(r, next_row_--);
    std::vector<int> row(columns_);
    for (size_t i = 0; i < count; i++) {
      EXPECT_LE(runs[i].first, runs[i].last);
      if (i > 0) {
        // Neighbouring runs need a white pixel between them: after a run ending at 3, the next may
        // start at 5 but not at 4, which should have been part of the same run.
        EXPECT_GT(runs[i].first, runs[i - 1].last + 1) << "runs touch";
      }
      for (int c = runs[i].first; c <= runs[i].last; c++) row[c] = 1;
    }
    picture.push_back(row);
    run_rows++;
  }
  Picture picture;
  int bit_rows = 0;
  int run_rows = 0;

 private:
  int columns_;
  int next_row_;
  bool every_form_;
};

// Turns darkness back into samples, 0 into 255. The width comes from the first row, so the picture
// must have at least one.
std::string raw_pgm(const Picture& picture) {
  std::string file =
      header("P5", static_cast<int>(picture[0].size()), static_cast<int>(picture.size())) + "255\n";
  for (const std::vector<int>& row : picture)
    for (int p : row) file += static_cast<char>(255 - p);
  return file;
}

TEST(BitmapFileReader, HandsOverTheRowsThatLoadReads) {
  for (int columns : {1, 9, 64, 333}) {
    const Picture picture = random_picture(13, columns, static_cast<unsigned>(columns));
    for (const std::string& file :
         {raw_pbm(picture), plain_pbm(picture), raw_runs(picture), raw_pgm(picture)}) {
      MemoryStream stream(file);
      // The size is known as soon as the reader exists, before any row is read, which lets a
      // caller prepare its sink first.
      BitmapFileReader reader(stream);
      EXPECT_EQ(reader.facts().height, 13);
      EXPECT_EQ(reader.facts().width, columns);
      CollectingSink sink(13, columns, false);
      reader.read(sink);
      // The reference is the loaded file and not the generated picture, because a bitonal format
      // cannot carry grey levels.
      EXPECT_EQ(sink.picture, picture_of(*load_bytes(file))) << file.substr(0, 2) << " " << columns;

      // A raw PBM body arrives as bits and an "R4" body as runs; the others come as pixels.
      MemoryStream again(file);
      BitmapFileReader second(again);
      CollectingSink every_form(13, columns, true);
      second.read(every_form);
      EXPECT_EQ(every_form.picture, sink.picture) << file.substr(0, 2) << " " << columns;
      EXPECT_EQ(every_form.bit_rows, file.compare(0, 2, "P4") == 0 ? 13 : 0);
      EXPECT_EQ(every_form.run_rows, file.compare(0, 2, "R4") == 0 ? 13 : 0);
    }
  }
}

TEST(BitmapFileReader, RunsLongerThanTheLongestLengthArriveWhole) {
  // 40000 black pixels are written as 16383, 0, 16383, 0, 7234: one run.
  const Picture picture(2, std::vector<int>(40000, 1));
  MemoryStream stream(raw_runs(picture));
  BitmapFileReader reader(stream);
  CollectingSink sink(2, 40000, true);
  // Split pieces would arrive as 0 to 16382 and 16383 to 32765, and the sink would report touching
  // runs, since 16383 is not greater than 16382 + 1. The zero-length white runs therefore have to
  // be merged away.
  reader.read(sink);
  EXPECT_EQ(sink.picture, picture);
  EXPECT_EQ(sink.run_rows, 2);
}

TEST(BitmapFileReader, FailsAsLoadFails) {
  // A generic lambda, because the tables are arrays of different lengths and each must keep its
  // array type for the loop.
  const auto check = [](const auto& table) {
    for (const FailureCase& c : table) {
      MemoryStream stream(c.file);
      EXPECT_EQ(message_of([&] {
                  // The reader is built inside the lambda so that an error in the header is caught
                  // just like one in the body.
                  BitmapFileReader reader(stream);
                  CollectingSink sink(reader.facts().height, reader.facts().width, true);
                  reader.read(sink);
                }),
                message_of([&] { load_bytes(c.file); }))
          << c.name;
    }
  };
  check(kFailureCases);
  check(kShortBodies);
  check(kImpossibleBodies);
}

}  // namespace
