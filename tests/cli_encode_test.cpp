// End to end: the real binary encodes files, and an independent decoder reads them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndependentDecoder.h"
#include "PageImage.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// Encodes pages with the quillo program and checks the result by decoding it again or by reading
// fixed offsets of the file. The round-trip suite crosses every input format listed here with
// every picture: write_input stores the picture, the program encodes it, and decode_djvu must give
// back the same pixels. The Encoding fixture works from raw PBM input and covers options, header
// bytes, cleaning, standard streams, file names and a missing input. The last suite repeats the
// lossless round trip on page images stored with the tests.
enum class Format { p4, p1, p2, p5, p5_wide, r4, tiff_g4, tiff_plain_min_black, tiff_lzw };

// The result becomes the first part of a test name, so it may hold only letters and digits, and no
// two formats may share one.
const char* format_name(Format format) {
  switch (format) {
    case Format::p4:
      return "P4";
    case Format::p1:
      return "P1";
    case Format::p2:
      return "P2";
    case Format::p5:
      return "P5";
    case Format::p5_wide:
      return "P5maxval65535";
    case Format::r4:
      return "R4";
    case Format::tiff_g4:
      return "TiffG4MinIsWhite";
    case Format::tiff_plain_min_black:
      return "TiffPlainMinIsBlack";
    case Format::tiff_lzw:
      return "TiffLzw";
  }
  // Reached only by a value outside the enumeration. With no default in the switch, a compiler can
  // warn when a new format is left out.
  return "?";
}

void write_input(const std::string& path, const PageImage& page, Format format) {
  switch (format) {
    case Format::p4:
      write_whole_file(path, pbm_raw(page));
      break;
    case Format::p1:
      write_whole_file(path, pbm_plain(page));
      break;
    case Format::p2:
      // The flag chooses between plain and raw samples: false goes with P2, true with P5.
      write_whole_file(path, pgm(page, false, 255, 7));
      break;
    case Format::p5:
      write_whole_file(path, pgm(page, true, 255, 7));
      break;
    case Format::p5_wide:
      // A maximum above 255 makes raw PGM store two bytes per sample, so this takes a different
      // reading path from P5 with 255.
      write_whole_file(path, pgm(page, true, 65535, 7));
      break;
    case Format::r4:
      write_whole_file(path, r4(page));
      break;
    case Format::tiff_g4:
      write_tiff(path, page, false, COMPRESSION_CCITTFAX4);
      break;
    case Format::tiff_plain_min_black:
      // The flag sets the photometric meaning: true stores black as the minimum, the reverse of
      // the other two TIFF cases.
      write_tiff(path, page, true, COMPRESSION_NONE);
      break;
    case Format::tiff_lzw:
      write_tiff(path, page, false, COMPRESSION_LZW);
      break;
  }
}

struct Picture {
  const char* name;
  PageImage page;
};

// Test cases refer to these pictures by index, and the list is rebuilt on every call, so it has to
// come out the same each time.
std::vector<Picture> pictures() {
  PageImage one_pixel(1, 1);
  one_pixel.at(0, 0) = 1;
  PageImage thin(1, 300);
  // Ink on rows 0, 3, up to 297 gives 100 separate single pixels, which lossless coding must keep
  // although cleaning would count them as specks.
  for (int y = 0; y < 300; y += 3) thin.at(0, y) = 1;
  PageImage wide = random_text_page(5000, 40, 11);
  PageImage edges(64, 48);
  // The top row and the right column are filled, and the bottom row for 10 pixels. The left edge
  // has ink only in its two corners.
  edges.fill_rect(0, 0, 64, 1);
  edges.fill_rect(63, 0, 1, 48);
  edges.fill_rect(0, 47, 10, 1);
  return {{"Text", random_text_page(320, 200, 3)},
          {"AllWhite", PageImage(100, 50)},
          {"OnePixel", one_pixel},
          {"OnePixelWide", thin},
          {"Over4096Columns", wide},
          {"InkOnEveryEdge", edges}};
}

struct RoundTripCase {
  Format format;
  size_t picture;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << "format " << static_cast<int>(c.format) << ", picture " << c.picture;
}

class LosslessRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LosslessRoundTrip, DecodesToTheInputPixels) {
  const RoundTripCase c = GetParam();
  const Picture picture = pictures()[c.picture];
  TempDirectory dir;
  // The file name has no extension, so the program has to recognise the format from the content.
  write_input(dir.file("in"), picture.page, c.format);

  const ProgramResult result = run_program(QUILLO_BINARY, {dir.file("in"), dir.file("out.djvu")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string document = read_whole_file(dir.file("out.djvu"));
  // 42 bytes are 12 up to the end of the FORM length, 4 for DJVU, 8 + 10 for the INFO chunk and 8
  // for the header of the next chunk. The check also keeps the substr calls in range.
  ASSERT_GE(document.size(), 42u);
  // The four length bytes are copied from the document itself, so this line tests only the fixed
  // text around them; the next one tests the length.
  EXPECT_EQ(document.substr(0, 16), std::string("AT&TFORM") + document.substr(8, 4) + "DJVU");
  // The FORM length counts what follows it, which is everything but the first 12 bytes.
  EXPECT_EQ(big_endian_32(document, 8), document.size() - 12);

  PageImage decoded;
  ASSERT_TRUE(decode_djvu(dir.file("out.djvu"), dir.file("decoded.pbm"), decoded));
  EXPECT_TRUE(decoded == picture.page);
}

// Nine formats times six pictures make 54 cases.
std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> cases;
  const Format formats[] = {
      Format::p4,      Format::p1, Format::p2,      Format::p5,
      Format::p5_wide, Format::r4, Format::tiff_g4, Format::tiff_plain_min_black,
      Format::tiff_lzw};
  for (Format format : formats)
    for (size_t picture = 0; picture < pictures().size(); picture++)
      cases.push_back({format, picture});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, LosslessRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& test_info) {
                           // This gives names such as P4_Text; GoogleTest requires them to be
                           // unique within the suite.
                           return std::string(format_name(test_info.param.format)) + "_" +
                                  pictures()[test_info.param.picture].name;
                         });

class Encoding : public ::testing::Test {
 protected:
  // The input and output names are appended after the options, so an option that needs a value
  // must bring it along. Each call overwrites in.pbm and out.djvu, which is why callers compare
  // the returned strings and not the files.
  std::string encode(const PageImage& page, std::vector<std::string> options,
                     int expected_status = 0) {
    write_whole_file(dir_.file("in.pbm"), pbm_raw(page));
    options.push_back(dir_.file("in.pbm"));
    options.push_back(dir_.file("out.djvu"));
    const ProgramResult result = run_program(QUILLO_BINARY, options);
    EXPECT_EQ(result.status, expected_status) << result.err;
    return read_whole_file(dir_.file("out.djvu"));
  }
  TempDirectory dir_;
};

TEST_F(Encoding, InfoChunkOfAnAllWhitePage) {
  const std::string document = encode(PageImage(100, 50), {});
  ASSERT_GE(document.size(), 42u);
  // The explicit length is needed because the literal contains null bytes, at which a plain C
  // string would end. The chunk length 0x0A is the 10 bytes checked next.
  EXPECT_EQ(document.substr(16, 8), std::string("INFO\0\0\0\x0A", 8));
  // Width and height come first with the high byte leading: 00 64 is 100 and 00 32 is 50. The
  // resolution at offset 30 has the low byte first: 2C 01 is 0x012C, or 300.
  EXPECT_EQ(document.substr(24, 10), std::string("\x00\x64\x00\x32\x18\x00\x2C\x01\x16\x01", 10));
  EXPECT_EQ(document.substr(34, 4), "Sjbz");
  // The chunk's length field is at offset 38 and its data starts at 42, so the chunk must reach
  // exactly to the end of the file.
  EXPECT_EQ(big_endian_32(document, 38), document.size() - 42);
}

TEST_F(Encoding, DpiOptionIsStoredLeastSignificantByteFirst) {
  const std::string document = encode(PageImage(100, 50), {"-dpi", "600"});
  ASSERT_GE(document.size(), 42u);
  // 600 is 0x0258, stored as 58 02.
  EXPECT_EQ(document.substr(30, 2), "\x58\x02");
}

TEST_F(Encoding, IsDeterministicAndIndependentOfOptionPosition) {
  const PageImage page = random_text_page(400, 300, 5);
  write_whole_file(dir_.file("in.pbm"), pbm_raw(page));
  const std::string in = dir_.file("in.pbm");
  // The first three lists move -lossy before, between and after the file names. The fourth spells
  // the same mode as loss level 100.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"-lossy", in, dir_.file("a.djvu")},
      {in, "-lossy", dir_.file("b.djvu")},
      {in, dir_.file("c.djvu"), "-lossy"},
      {"-losslevel", "100", in, dir_.file("d.djvu")}};
  for (const auto& arguments : argument_lists) {
    const ProgramResult result = run_program(QUILLO_BINARY, arguments);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  const std::string first = read_whole_file(dir_.file("a.djvu"));
  // Without this, four empty documents would count as equal.
  EXPECT_FALSE(first.empty());
  for (const char* name : {"b.djvu", "c.djvu", "d.djvu"})
    EXPECT_EQ(read_whole_file(dir_.file(name)), first) << name;
}

TEST_F(Encoding, LossLevelsZeroAndOneEqualLosslessAndClean) {
  const PageImage page = random_text_page(400, 300, 9);
  const std::string lossless = encode(page, {});
  EXPECT_EQ(encode(page, {"-losslevel", "0"}), lossless);
  const std::string clean = encode(page, {"-clean"});
  EXPECT_EQ(encode(page, {"-losslevel", "1"}), clean);
  // The page must contain something to clean; if both documents were the same, the two equalities
  // above could not tell the levels apart.
  EXPECT_NE(clean, lossless);
}

// At 300 dpi a speck has at most 3 pixels; cleaning removes those and nothing else.
TEST_F(Encoding, CleanRemovesExactlyTheSpecks) {
  PageImage page(200, 100);
  PageImage expected(200, 100);
  // Draws one pixel on the input page, and on the expected page as well if it should survive. The
  // groups lie far enough apart not to touch one another.
  auto put = [&](int x, int y, bool stays) {
    page.at(x, y) = 1;
    if (stays) expected.at(x, y) = 1;
  };
  put(10, 10, false);                                             // 1 pixel
  put(20, 10, false), put(21, 11, false);                         // 2 pixels touching at a corner
  put(30, 10, false), put(31, 10, false), put(32, 10, false);     // 3 in a row
  put(40, 10, false), put(40, 11, false), put(41, 11, false);     // L of 3
  // k from 0 to 3 gives (50,10), (51,10), (50,11) and (51,11): four pixels, one more than a speck
  // may have.
  for (int k = 0; k < 4; k++) put(50 + k % 2, 10 + k / 2, true);  // 2 × 2 square of 4
  for (int k = 0; k < 4; k++) put(60 + k, 10, true);              // 4 in a row
  // White diagonals cross this block where x + y is a multiple of 7, yet it stays one piece
  // because pixels that touch at a corner are connected. Its first three pixels, (80,30), (81,30)
  // and (80,31), would be a speck by themselves; they reach (82,31) and (81,32) across the
  // diagonal x + y = 112.
  for (int y = 30; y < 60; y++)
    for (int x = 80; x < 120; x++)
      if ((x + y) % 7 != 0) put(x, y, true);
  write_whole_file(dir_.file("in.pbm"), pbm_raw(page));
  const ProgramResult result =
      run_program(QUILLO_BINARY, {"-clean", dir_.file("in.pbm"), dir_.file("out.djvu")});
  ASSERT_EQ(result.status, 0) << result.err;
  PageImage decoded;
  ASSERT_TRUE(decode_djvu(dir_.file("out.djvu"), dir_.file("decoded.pbm"), decoded));
  EXPECT_TRUE(decoded == expected);
}

TEST_F(Encoding, LossyLevelsDecodeToAPageOfTheSameSize) {
  const PageImage page = random_text_page(500, 400, 21);
  // Levels 0 and 1 are missing because they equal lossless and clean. From 2 up pixels may change,
  // so only the size is compared.
  for (const char* level : {"2", "50", "100", "150", "200"}) {
    const std::string document = encode(page, {"-losslevel", level});
    write_whole_file(dir_.file("lossy.djvu"), document);
    PageImage decoded;
    ASSERT_TRUE(decode_djvu(dir_.file("lossy.djvu"), dir_.file("decoded.pbm"), decoded)) << level;
    EXPECT_EQ(decoded.width, page.width);
    EXPECT_EQ(decoded.height, page.height);
  }
}

TEST_F(Encoding, StandardStreamsStandForDash) {
  const PageImage page = random_text_page(120, 80, 2);
  const std::string input = pbm_raw(page);
  write_whole_file(dir_.file("in.pbm"), input);
  const ProgramResult by_name =
      run_program(QUILLO_BINARY, {dir_.file("in.pbm"), dir_.file("out.djvu")});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  // The third argument of run_program is what the program reads from standard input.
  const ProgramResult piped = run_program(QUILLO_BINARY, {"-", dir_.file("piped.djvu")}, input);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_whole_file(dir_.file("piped.djvu")), read_whole_file(dir_.file("out.djvu")));
  // Standard output is a regular file here, so the chunk sizes can be patched in place.
  const ProgramResult to_stdout = run_program(QUILLO_BINARY, {dir_.file("in.pbm"), "-"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, read_whole_file(dir_.file("out.djvu")));
}

TEST_F(Encoding, FileNamesWithSpacesLettersAndBackslashes) {
  const std::string input = pbm_raw(random_text_page(60, 40, 4));
  // The second name holds UTF-8 bytes outside ASCII. A percent sign, a space or a backslash would
  // show up here if names were treated as URLs or format strings on the way. The output name keeps
  // the same characters, so both ends are tested.
  for (const std::string name :
       {"with space.pbm", "\xC3\xA9t\xC3\xA9.pbm", "back\\slash.pbm", "100%.pbm"}) {
    write_whole_file(dir_.file(name), input);
    const std::string out = dir_.file(name + ".djvu");
    const ProgramResult result = run_program(QUILLO_BINARY, {dir_.file(name), out});
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    EXPECT_TRUE(file_exists(out)) << name;
  }
}

TEST_F(Encoding, MissingInputReportsTheFileAndCreatesNoOutput) {
  const ProgramResult result =
      run_program(QUILLO_BINARY, {dir_.file("missing.pbm"), dir_.file("out.djvu")});
  EXPECT_EQ(result.status, 1);
  // A search limited to position 0: the message has to begin with the stars.
  EXPECT_EQ(result.err.rfind("*** ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("missing.pbm"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
  EXPECT_FALSE(file_exists(dir_.file("out.djvu")));
}

// Real pages (crops of scanned and rendered pages kept in tests/data/pages): lossless
// documents decode to the input.
class RealPage : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPage, LosslessDecodesToTheInputPixels) {
  const std::string path = std::string(QUILLO_TEST_DATA) + "/pages/" + GetParam();
  ASSERT_TRUE(file_exists(path)) << "test page missing: " << path;
  PageImage original;
  // The ending selects the reader for the reference image. The size is tested first because size()
  // - 4 would wrap around for a shorter path.
  const bool is_tiff = path.size() > 4 && path.substr(path.size() - 4) == ".tif";
  ASSERT_TRUE(is_tiff ? read_tiff(path, original) : read_pbm(path, original));
  TempDirectory dir;
  const ProgramResult result = run_program(QUILLO_BINARY, {path, dir.file("out.djvu")});
  ASSERT_EQ(result.status, 0) << result.err;
  PageImage decoded;
  ASSERT_TRUE(decode_djvu(dir.file("out.djvu"), dir.file("decoded.pbm"), decoded));
  EXPECT_TRUE(decoded == original);
}

INSTANTIATE_TEST_SUITE_P(Pages, RealPage,
                         ::testing::Values("feyn-crop.tif", "harmoniam-11-crop.tif",
                                           "pageseg1-crop.tif", "text-300dpi-crop.pbm",
                                           "text-600dpi-crop.tif"),
                         [](const auto& test_info) {
                           std::string name = test_info.param;
                           // GoogleTest allows no dashes or dots in test names, so feyn-crop.tif
                           // becomes feyn_crop_tif. The cast is needed because isalnum is
                           // undefined for negative values other than EOF.
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
