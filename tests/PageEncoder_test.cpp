// The page encoder: the document it writes, the resolution it chooses, what each loss level
// does to the page, the statistics lines, and that a failed read leaves no output file.
#include "PageEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ByteStream.h"
#include "DecodedDocument.h"
#include "GURL.h"
#include "JB2Image.h"
#include "MemoryStream.h"
#include "PageImage.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// A page with a few letter-sized blobs and three specks of at most 3 pixels.
PageImage blobs_and_specks() {
  PageImage page(120, 60);
  page.fill_rect(10, 10, 12, 16);
  page.fill_rect(30, 10, 12, 16);
  page.fill_rect(60, 30, 20, 8);
  page.at(100, 5) = 1;
  page.at(105, 50) = 1, page.at(106, 51) = 1;
  page.at(90, 20) = 1, page.at(91, 20) = 1, page.at(92, 20) = 1;
  return page;
}

// Works on its own copy of the page. The pixels cleared here must match those set in
// blobs_and_specks(): a single pixel, a diagonal pair and a row of three. Change both together.
PageImage without_specks(PageImage page) {
  page.at(100, 5) = 0;
  page.at(105, 50) = 0, page.at(106, 51) = 0;
  page.at(90, 20) = 0, page.at(91, 20) = 0, page.at(92, 20) = 0;
  return page;
}

class PageEncoding : public ::testing::Test {
 protected:
  // Encodes `input` (the bytes of an image file) and returns the document ("" when none).
  std::string encode(const std::string& input, EncoderOptions options = EncoderOptions()) {
    // The file names are fixed, so a second call within one test replaces both the input and the
    // document of the first. The returned string is a separate copy and stays valid for
    // comparison.
    write_whole_file(dir_.file("in"), input);
    encode_page(url("in"), url("out.djvu"), options);
    return read_whole_file(dir_.file("out.djvu"));
  }
  GURL url(const std::string& name) const { return GURL::from_utf8_path(dir_.file(name).c_str()); }
  TempDirectory dir_;
};

TEST_F(PageEncoding, TheDocumentHoldsInfoAndSjbzAndDecodesToTheInput) {
  const PageImage page = blobs_and_specks();
  const std::string document = encode(pbm_raw(page));
  // The fixed part takes 42 bytes: 12 up to the end of the outer length, 4 for DJVU, 8 for the
  // INFO header, 10 for its data and 8 for the Sjbz header. The check is fatal because the reads
  // below rely on those offsets.
  ASSERT_GE(document.size(), 42u);
  EXPECT_EQ(document.substr(0, 4), "AT&T");
  EXPECT_EQ(big_endian_32(document, 8), document.size() - 12);
  EXPECT_EQ(document.substr(12, 8), "DJVUINFO");
  EXPECT_EQ(big_endian_32(document, 20), 10u);
  // The explicit length 10 is needed because the literal contains zero bytes. Width 0x0078 is 120
  // and height 0x003C is 60, high byte first; then come version 24, resolution 0x012C = 300 with
  // the low byte first, gamma 22 tenths and flags 1.
  EXPECT_EQ(document.substr(24, 10), std::string("\x00\x78\x00\x3C\x18\x00\x2C\x01\x16\x01", 10));
  EXPECT_EQ(document.substr(34, 4), "Sjbz");
  EXPECT_EQ(big_endian_32(document, 38), document.size() - 42) << "nothing after the JB2 stream";

  const JB2TestPage decoded = decode_document(document);
  EXPECT_EQ(decoded.width, page.width);
  EXPECT_EQ(decoded.height, page.height);
  EXPECT_TRUE(page_image_of(decoded.page) == page);
}

TEST_F(PageEncoding, SameInputAndOptionsGiveTheSameBytes) {
  const std::string input = pbm_raw(random_text_page(300, 200, 17));
  EncoderOptions lossy;
  lossy.loss_level = 100;
  // Both the lossy path and the default one are encoded twice, so a result that depended on thread
  // timing or on addresses in memory could show up as a difference.
  EXPECT_EQ(encode(input, lossy), encode(input, lossy));
  EXPECT_EQ(encode(input), encode(input));
}

// ---- The resolution in INFO ----

struct ResolutionCase {
  const char* name;
  bool tiff;
  float x_resolution, y_resolution;  // 0: the TIFF has no resolution tags
  int32_t given_dpi;                 // 0: no resolution on the command line
  int32_t stored_dpi;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

const ResolutionCase resolution_cases[] = {
    {"BitmapDefault", false, 0, 0, 0, 300},
    {"BitmapGiven", false, 0, 0, 600, 600},
    {"TiffWithoutTags", true, 0, 0, 0, 300},
    {"TiffWithoutTagsGiven", true, 0, 0, 150, 150},
    {"TiffOwnResolution", true, 200, 200, 0, 200},
    {"TiffMeanTruncated", true, 300, 301, 0, 300},
    {"TiffGivenWins", true, 200, 200, 600, 600},
    {"TiffOddSumTruncated", true, 72.9f, 72.9f, 0, 72},
};

class Resolution : public PageEncoding, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(Resolution, StoredLeastSignificantByteFirst) {
  const ResolutionCase& c = GetParam();
  const PageImage page = blobs_and_specks();
  std::string input = pbm_raw(page);
  if (c.tiff) {
    write_tiff(dir_.file("page.tif"), page, false, COMPRESSION_NONE, c.x_resolution,
               c.y_resolution);
    input = read_whole_file(dir_.file("page.tif"));
  }
  EncoderOptions options;
  // The chain assigns from right to left, so dpi receives what dpi_given holds after its own
  // assignment. That field must therefore keep the full number: as a bool it would turn 600 into
  // 1.
  if (c.given_dpi != 0) options.dpi = options.dpi_given = c.given_dpi;
  const std::string document = encode(input, options);
  ASSERT_GE(document.size(), 42u);
  // Offsets 30 and 31 are bytes 6 and 7 of the INFO data. The casts keep bytes of 0x80 and above
  // from turning negative where char is signed. For 300 the bytes are 0x2C and 0x01, so 44 + 256.
  EXPECT_EQ(static_cast<unsigned char>(document[30]) | static_cast<unsigned char>(document[31])
                                                           << 8,
            c.stored_dpi);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Resolution, ::testing::ValuesIn(resolution_cases), CaseName());

// ---- Loss levels ----

TEST_F(PageEncoding, LevelZeroKeepsSpecksAndLevelOneRemovesThem) {
  const PageImage page = blobs_and_specks();
  EncoderOptions clean;
  clean.loss_level = 1;
  // Default options stand for level zero here: the page must come back pixel for pixel, specks
  // included.
  EXPECT_TRUE(page_image_of(decode_document(encode(pbm_raw(page))).page) == page);
  EXPECT_TRUE(page_image_of(decode_document(encode(pbm_raw(page), clean)).page) ==
              without_specks(page));
}

// Lossy levels replace similar shapes; level 1 only removes specks, so a page of near-copies
// codes fewer shapes from level 2 on.
TEST_F(PageEncoding, LossyLevelsCodeFewerShapesThanClean) {
  PageImage page(200, 40);
  for (int k = 0; k < 8; k++) {
    // Copies start 24 columns apart and are 14 wide, which leaves 10 white columns between them,
    // so they stay separate components. The last one ends at column 186, inside the width of 200.
    page.fill_rect(5 + 24 * k, 10, 14, 20);
    // With k from 0 to 7 the white pixel moves along the row y = 10 of the shape, so no two copies
    // are identical. Identical copies could be shared without loss, and the levels would then not
    // differ.
    page.at(5 + 24 * k + k % 14, 10) = 0;  // each copy misses another corner pixel
  }
  auto shapes_coded = [&](int32_t level) {
    EncoderOptions options;
    options.loss_level = level;
    return decode_document(encode(pbm_raw(page), options)).library.size();
  };
  const size_t clean = shapes_coded(1);
  // The page has no specks, so removing them at level 1 must not change the number of shapes
  // against level 0.
  EXPECT_EQ(shapes_coded(0), clean);
  EXPECT_LT(shapes_coded(2), clean);
  EXPECT_LT(shapes_coded(100), clean);
}

// ---- Statistics ----

TEST(PageAnalysis, VerbosePrintsTheFourCountsInOrder) {
  // Three runs, one component (the rows touch diagonally), one shape without parent.
  const GSmartPointer<ByteStream> input = new MemoryStream(std::string("P1\n3 2\n1 0 1\n0 1 0\n"));
  EncoderOptions options;
  options.verbose = true;
  // Capture has to start before the analysis and ends with GetCapturedStderr(), which also hands
  // back the text. The dimensions are checked after that, so failure messages are not swallowed.
  testing::internal::CaptureStderr();
  const AnalysedPage page = analyse_page(input, options);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(page.width, 3);
  EXPECT_EQ(page.height, 2);
  // Without message files the keys show with their numbers as parameters.
  const std::string block = "** Unrecognized DjVu Message:\n\t** Message name:  \003quillo.";
  // The whole text is compared, so order and count matter as much as the numbers. The shapes line
  // carries two parameters, 1 and 0, while the other three carry one each.
  EXPECT_EQ(printed, block + "runs\n\t   Parameter: 3\n" + block +
                         "ccs_before\n\t   Parameter: 1\n" + block +
                         "ccs_after\n\t   Parameter: 1\n" + block +
                         "shapes\n\t   Parameter: 1\n\t   Parameter: 0\n");
}

TEST(PageAnalysis, QuietPrintsNothing) {
  const GSmartPointer<ByteStream> input = new MemoryStream(pbm_raw(blobs_and_specks()));
  EncoderOptions options;
  testing::internal::CaptureStderr();
  const AnalysedPage page = analyse_page(input, options);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(page.width, 120);
}

// ---- Failures ----

TEST_F(PageEncoding, AnUnreadableInputLeavesNoOutputFile) {
  // The header is complete, but 16 × 4 pixels in raw form need 2 bytes for each of 4 rows, and
  // none of these 8 bytes follow. The failure thus comes while the pixel data is read.
  write_whole_file(dir_.file("in"), "P4\n16 4\n");
  EncoderOptions options;
  EXPECT_EQ(message_of([&] { encode_page(url("in"), url("out.djvu"), options); }),
            key("GBitmap.short_data"));
  EXPECT_FALSE(file_exists(dir_.file("out.djvu")));
}

TEST_F(PageEncoding, AnOutputInAMissingDirectoryFailsToOpen) {
  write_whole_file(dir_.file("in"), pbm_raw(blobs_and_specks()));
  EncoderOptions options;
  const std::string message =
      message_of([&] { encode_page(url("in"), url("no/such/out.djvu"), options); });
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // message names just out.djvu, not the directories, and the system's text after the second tab
  // is left open.
  EXPECT_EQ(message.rfind(key("ByteStream.open_fail") + "\tout.djvu\t", 0), 0u) << message;
}

TEST(DocumentWriting, TheGivenResolutionGoesIntoInfo) {
  const GSmartPointer<MemoryStream> output = new MemoryStream();
  AnalysedPage page;
  page.image = JB2Image::make();
  // The size is set on the image and again on the page record below. The page has no shapes, so
  // this also covers writing and decoding a blank document.
  page.image->set_dimensions(7, 5);
  page.width = 7;
  page.height = 5;
  write_document(output, page, 1200);
  const std::string document = output->text();
  ASSERT_GE(document.size(), 42u);
  // 1200 is 0x04B0 and is stored as B0 04. The number comes from the last argument of
  // write_document.
  EXPECT_EQ(document.substr(24, 10), std::string("\x00\x07\x00\x05\x18\x00\xB0\x04\x16\x01", 10));
  EXPECT_EQ(decode_document(document).width, 7);
}

}  // namespace
