// Malformed input and unusable output: each row states the exit status, the whole message of
// the report, and whether an output file may exist. None may crash or hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "PageImage.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

using namespace std::string_literals;

// Runs a private copy of the program once for each row of a table and checks its exit status,
// error text, standard output and output file. A row's input is either the literal bytes of the
// file or a request that the fixture turns into a small TIFF, and its output kind becomes a path.
// The test writes the input and prepares the output path before it starts the program. Rows that
// involve libtiff are judged more loosely on standard error.
enum class Output { fresh, in_missing_directory, is_directory, device_full };

struct MalformedCase {
  const char* name;
  std::string input;  // bytes of the input file; "TIFF:<kind>" asks for a generated TIFF
  Output output;
  int status;
  std::string message;  // the report's message as printed without message files; "" on success
  bool output_may_exist;
};

std::string repeated(size_t count, char byte) { return std::string(count, byte); }

// Looks at the row's input field, not at the bytes on disk, so a requested TIFF counts as well as
// literal bytes that begin with a byte-order mark, II or MM.
bool is_tiff(const std::string& input) {
  return input.rfind("TIFF:", 0) == 0 || input.rfind("II", 0) == 0 || input.rfind("MM", 0) == 0;
}

// A little-endian TIFF written byte by byte: 16 × 8 pixels, uncompressed, one strip whose
// offset is `strip_offset`.
std::string handmade_tiff(uint32_t strip_offset) {
  std::string bytes = "II*"s + '\0';
  auto u16 = [&](unsigned v) {
    bytes += static_cast<char>(v & 0xFF), bytes += static_cast<char>(v >> 8);
  };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // Writes one 12-byte directory entry: tag, type, a count of 1 and a 4-byte value field. A 16-bit
  // value (type 3) takes the first two bytes, with zeros after it; a 32-bit value takes all four.
  auto entry = [&](unsigned tag, unsigned type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) {
      u16(value), u16(0);
    } else {
      u32(value);
    }
  };
  // The directory follows the 8-byte header at once, so its offset is 8. Its entries must stay in
  // ascending tag order, as TIFF requires, and their number must match the count written first.
  u32(8);
  u16(8);
  entry(256, 3, 16);            // ImageWidth
  entry(257, 3, 8);             // ImageLength
  entry(258, 3, 1);             // BitsPerSample
  entry(259, 3, 1);             // Compression: none
  entry(262, 3, 0);             // Photometric: white is zero
  entry(273, 4, strip_offset);  // StripOffsets
  entry(278, 3, 8);             // RowsPerStrip
  entry(279, 4, 16);            // StripByteCounts
  u32(0);
  // 16 pixels of one bit are 2 bytes a row, and 8 rows make 16, the value in StripByteCounts. The
  // data starts at byte 110 whatever strip_offset claims.
  bytes += std::string(16, '\x5A');
  return bytes;
}

std::string tiff_with_two_bits(const std::string& work_path) {
  TIFF* tiff = TIFFOpen(work_path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 8u);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 2);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2u);
  unsigned char row[2] = {0x1B, 0xE4};
  TIFFWriteScanline(tiff, row, 0, 0);
  TIFFWriteScanline(tiff, row, 1, 0);
  TIFFClose(tiff);
  // Read back only after TIFFClose, which writes out the directory; before that the file is
  // incomplete.
  return read_whole_file(work_path);
}

class MalformedInput : public ::testing::TestWithParam<MalformedCase> {
 protected:
  // A copy of the binary away from the source tree finds no message file, so reports show
  // the message keys as they stand.
  void SetUp() override {
    binary_ = dir_.file("quillo");
    write_whole_file(binary_, read_whole_file(QUILLO_BINARY));
    chmod(binary_.c_str(), 0755);
  }
  std::string make_input(const std::string& spec) {
    const std::string path = dir_.file("input");
    // 1 << 30 lies far beyond the 126 bytes of the file, so the directory can be read and the
    // failure comes with the strip.
    if (spec == "TIFF:bad-strip") return handmade_tiff(1u << 30);
    // Offset of the pixel data: 8 bytes of header, 2 of entry count, 8 entries of 12 and 4 for the
    // next-directory offset, 110 in all. Adding an entry to handmade_tiff changes this sum.
    if (spec == "TIFF:valid") return handmade_tiff(8 + 2 + 8 * 12 + 4);
    if (spec == "TIFF:two-bits") return tiff_with_two_bits(dir_.file("work.tif"));
    if (spec == "TIFF:zero-width") {
      std::string bytes = handmade_tiff(8 + 2 + 8 * 12 + 4);
      // Byte 18 is the low byte of the width, after the entry's tag, type and count. A width of 16
      // has no other nonzero byte, so clearing this one makes it 0.
      bytes[8 + 2 + 8] = '\0';  // the value of ImageWidth, the first entry
      return bytes;
    }
    (void)path;
    return spec;
  }
  std::string output_path(Output output) {
    switch (output) {
      case Output::fresh:
        return dir_.file("out.djvu");
      case Output::in_missing_directory:
        return dir_.file("no/such/dir/out.djvu");
      case Output::is_directory:
        // The directory has to exist before the program starts, so asking for this path also
        // creates it.
        mkdir(dir_.file("a-directory").c_str(), 0755);
        return dir_.file("a-directory");
      case Output::device_full:
        return "/dev/full";
    }
    return "";
  }
  TempDirectory dir_;
  std::string binary_;
};

TEST_P(MalformedInput, FailsCleanly) {
  const MalformedCase& c = GetParam();
  write_whole_file(dir_.file("input"), make_input(c.input));
  const std::string out = output_path(c.output);
  const ProgramResult result = run_program(binary_, {dir_.file("input"), out}, "",
                                           {"DJVU_CONFIG_DIR=" + dir_.path(), "LANGUAGE=C"});
  ASSERT_NE(result.status, -1) << "crashed: " << result.err;
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.status == 1) {
    // The report ends the output: "*** " and the message, the raising place, an empty line.
    // Only libtiff's own diagnostics may come before it.
    const std::regex report(
        R"re(([\s\S]*?)\*\*\* ([\s\S]*)\n\*\*\* \([a-z]+/\w+\.cpp:[0-9]+\)\n\n)re");
    std::smatch parts;
    // ASSERT, because the groups compared below mean something only after a match.
    ASSERT_TRUE(std::regex_match(result.err, parts, report)) << result.err;
    EXPECT_EQ(parts[2], c.message);
    if (!is_tiff(c.input)) {
      EXPECT_EQ(parts[1], "") << "before the report";
    }
  } else if (!is_tiff(c.input)) {
    EXPECT_EQ(result.err, "");
  }
  // Only a fresh path can show a leftover file: the directory and the device exist before the run,
  // and the missing directory has no place for one.
  if (!c.output_may_exist && c.output == Output::fresh) {
    EXPECT_FALSE(file_exists(out));
  }
  EXPECT_EQ(result.out, "");
}

// Numbers behind some rows: P4 at 16 × 4 needs 2 × 4 = 8 bytes and gets 5; P5 at 10 × 10 needs 100
// and gets 50. Width40000 brings all 5000 bytes of its row, so the width alone is at fault. In
// R4RunOvershootsRow the runs 3 and 2 add up to 5 in a row of 4. 60000 × 60000 is 3,600,000,000,
// above 2^31 = 2,147,483,648.
const MalformedCase malformed_cases[] = {
    {"EmptyFile", "", Output::fresh, 1, unrecognized("GBitmap.not_int"), false},
    {"OneByte", "P", Output::fresh, 1, unrecognized("GBitmap.not_int"), false},
    {"UnknownMagic", "P3\n2 2\n255\n", Output::fresh, 1, unrecognized("GBitmap.bad_format"), false},
    {"P4WithoutBody", "P4\n16 4\n", Output::fresh, 1, unrecognized("GBitmap.short_data"), false},
    {"P4BodyTooShort", "P4\n16 4\n" + repeated(5, '\xFF'), Output::fresh, 1,
     unrecognized("GBitmap.short_data"), false},
    {"P5BodyTooShort", "P5\n10 10\n255\n" + repeated(50, '\0'), Output::fresh, 1,
     unrecognized("GBitmap.short_data"), false},
    {"R4EndsEarly", "R4\n4 3\n\x04\x04", Output::fresh, 1, unrecognized("GBitmap.short_data"),
     false},
    {"R4RunOvershootsRow", "R4\n4 2\n\x03\x02", Output::fresh, 1, unrecognized("GBitmap.lost_sync"),
     false},
    {"P1BadPixel", "P1\n2 1\n1 x\n", Output::fresh, 1, unrecognized("GBitmap.bad_PBM"), false},
    {"P1CommentAmongPixels", "P1\n2 1\n1 # no\n0\n", Output::fresh, 1,
     unrecognized("GBitmap.bad_PBM"), false},
    {"MissingHeight", "P4\n16", Output::fresh, 1, unrecognized("GBitmap.not_int"), false},
    {"Width40000", "P4\n40000 1\n" + repeated(5000, '\0'), Output::fresh, 1,
     "Page is wider than 32767 pixels", false},
    {"AreaOver2To31", "P5\n60000 60000\n255\n", Output::fresh, 1, unrecognized("GBitmap.too_large"),
     false},
    {"HugeHeaderNumber", "P4\n99999999999999999999 1\n", Output::fresh, 1,
     unrecognized("GBitmap.too_large"), false},
    {"SampleAboveMaxvalIsInk", "P2\n2 1\n10\n200 10\n", Output::fresh, 0, "", true},
    {"P2MaxvalAbove255", "P2\n1 1\n256\n0\n", Output::fresh, 1,
     "Cannot read PGM with depth greater than 8 bits.", false},
    {"TiffGarbage", "II*\0garbage that is no directory"s, Output::fresh, 1,
     "Tiff file is corrupted (TIFFClientOpen)", false},
    {"TiffMarkOnly", "MM", Output::fresh, 1, "Tiff file is corrupted (TIFFClientOpen)", false},
    {"TiffValidHandmade", "TIFF:valid", Output::fresh, 0, "", true},
    {"TiffTwoBitsPerSample", "TIFF:two-bits", Output::fresh, 1, "Tiff image is not bitonal", false},
    {"TiffStripPastTheEnd", "TIFF:bad-strip", Output::fresh, 1,
     "Tiff file is corrupted (TIFFReadScanline)", false},
    // Pages without pixels: no decoder opens the document such a page would give. libtiff
    // itself already refuses an image of width 0.
    {"P4ZeroWidth", "P4\n0 10\n", Output::fresh, 1, "Page is empty (its width or height is 0)",
     false},
    {"P1ZeroHeight", "P1\n10 0\n", Output::fresh, 1, "Page is empty (its width or height is 0)",
     false},
    {"R4ZeroSize", "R4\n0 0\n", Output::fresh, 1, "Page is empty (its width or height is 0)",
     false},
    {"TiffZeroWidth", "TIFF:zero-width", Output::fresh, 1,
     "Tiff file is corrupted (TIFFClientOpen)", false},
    {"OutputInMissingDirectory", "P1\n1 1\n1\n", Output::in_missing_directory, 1,
     unrecognized("ByteStream.open_fail", {"out.djvu", std::strerror(ENOENT)}), false},
    {"OutputIsADirectory", "P1\n1 1\n1\n", Output::is_directory, 1,
     unrecognized("ByteStream.open_fail", {"a-directory", std::strerror(EISDIR)}), false},
    {"OutputDeviceFull", "P1\n1 1\n1\n", Output::device_full, 1, "No space left on device", true},
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

// The row's name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Files, MalformedInput, ::testing::ValuesIn(malformed_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
