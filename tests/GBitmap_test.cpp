// Tests of GBitmap: run-length forms, margins, blank rows, packing, limits.
#include "GBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BitmapFileReader.h"
#include "BitmapPictures.h"
#include "ByteStream.h"
#include "GException.h"
#include "MemoryStream.h"

namespace {

using namespace std::string_literals;
using namespace bitmap_pictures;

// ---- Run-length byte forms ---------------------------------------------------------------

struct RunCase {
  const char* name;
  std::vector<std::string> rows;  // top first
  // Rows follow each other top first, and each row begins with a white run, then black and white
  // take turns. The row "10" is therefore 00 01 01: no white, one black, one white.
  Bytes runs;
};

std::string white(int n) { return std::string(static_cast<size_t>(n), '0'); }
std::string black(int n) { return std::string(static_cast<size_t>(n), '1'); }

// A run of up to 191 takes one byte. A longer one takes two: C0 plus the high six bits, then the
// low eight. 200 is C0 C8, and FF FF gives 63 * 256 + 255 = 16383, the longest length. A longer
// run is cut by an empty run of the other colour, so 16384 white pixels become 16383 white, 0
// black, 1 white.
const RunCase kRunCases[] = {
    {"White191IsOneByte", {white(191)}, {0xBF}},
    {"White192IsTwoBytes", {white(192)}, {0xC0, 0xC0}},
    {"White16383IsTheLongestTwoByteRun", {white(16383)}, {0xFF, 0xFF}},
    {"White16384SplitsWithAnEmptyBlackRun", {white(16384)}, {0xFF, 0xFF, 0x00, 0x01}},
    {"White32766LeavesAFullChunk", {white(32766)}, {0xFF, 0xFF, 0x00, 0xFF, 0xFF}},
    {"White32767TakesTwoSplits", {white(32767)}, {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x01}},
    {"BlackStartBeginsWithEmptyWhiteRun", {"1000"}, {0x00, 0x01, 0x03}},
    {"AllWhiteRowIsOneRun", {white(5)}, {0x05}},
    {"RowEndingBlackHasNoTrailingRun", {"0011"}, {0x02, 0x02}},
    {"EveryRowStartsWhiteTopRowFirst", {"10", "01"}, {0x00, 0x01, 0x01, 0x01, 0x01}},
    {"Black200", {black(200)}, {0x00, 0xC0, 0xC8}},
    {"AlternatingPixels", {"01010"}, {0x01, 0x01, 0x01, 0x01, 0x01}},
    {"RunEndingAtRowEndContinuesWhite", {"0011", "1100"}, {0x02, 0x02, 0x00, 0x02, 0x02}},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Each row of the table is used in three directions: pixels to bytes, bytes to pixels, and bytes
// as the body of an R4 file. A new case must therefore hold in all three.
class RunLengthForm : public testing::TestWithParam<RunCase> {};

TEST_P(RunLengthForm, WriteRunsGivesTheBytes) {
  // Both sides are compared as hex text, so a failure prints the bytes themselves.
  GSmartPointer<GBitmap> bitmap = bitmap_of(GetParam().rows);
  EXPECT_EQ(hex(runs_of(*bitmap)), hex(GetParam().runs));
}

TEST_P(RunLengthForm, ReadRunsGivesThePixels) {
  const RunCase& c = GetParam();
  // The width is taken from the first row alone, so the rows of a case must have equal length. The
  // margin of 1 puts bytes around the pixels that the reader has to step over.
  GSmartPointer<GBitmap> bitmap =
      GBitmap::make(static_cast<int>(c.rows.size()), static_cast<int>(c.rows[0].size()), 1);
  bitmap->read_runs(c.runs.data(), c.runs.size());
  EXPECT_EQ(picture_of(*bitmap), picture_of(c.rows));
}

TEST_P(RunLengthForm, R4FileGivesThePixels) {
  const RunCase& c = GetParam();
  // The file header takes the columns before the rows, the reverse of GBitmap::make. The run bytes
  // then follow it unchanged.
  const std::string file =
      header("R4", static_cast<int>(c.rows[0].size()), static_cast<int>(c.rows.size())) +
      std::string(c.runs.begin(), c.runs.end());
  EXPECT_EQ(picture_of(*load_bytes(file)), picture_of(c.rows));
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, RunLengthForm, testing::ValuesIn(kRunCases), name_of_case<RunCase>);

TEST(GBitmapRuns, EveryNonZeroPixelCountsAsBlack) {
  GSmartPointer<GBitmap> bitmap = GBitmap::make(1, 4, 0);
  unsigned char* row = bitmap->row(0);
  // The values 7 and 255 differ but have to join into one black run of 2; a writer that compared
  // neighbouring values would give two runs here.
  row[1] = 7;
  row[2] = 255;
  EXPECT_EQ(hex(runs_of(*bitmap)), "01 02 01");
}

TEST(GBitmapRuns, WriteRunsReplacesTheBlockItWasGiven) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"0110"});
  // The block comes from malloc because write_runs takes the pointer over and may put another
  // block in its place. After the call only the pointer now in data may be used.
  unsigned char* data = static_cast<unsigned char*>(std::malloc(16));
  EXPECT_EQ(bitmap->write_runs(data), 3);
  EXPECT_EQ(hex(Bytes(data, data + 3)), "01 02 01");
  // The result belongs to the caller and is released with free, not delete.
  std::free(data);
}

// With 3 rows of no columns there is not even an empty run per row: the length is 0 and the null
// pointer stays null. The margin of 2 makes sure that margin bytes are not taken for pixels.
TEST(GBitmapRuns, EmptyBitmapWritesNothing) {
  for (const auto& size : {std::pair<int, int>{0, 5}, {3, 0}, {0, 0}}) {
    GSmartPointer<GBitmap> bitmap = GBitmap::make(size.first, size.second, 2);
    unsigned char* data = nullptr;
    EXPECT_EQ(bitmap->write_runs(data), 0);
    EXPECT_EQ(data, nullptr);
  }
}

TEST(GBitmapRuns, ReadRunsFailures) {
  // In a row of 4 columns the runs 3 + 2 reach 5, one pixel past the row end. A run may not carry
  // over into the next row, so this is lost_sync2 and not a wrap.
  const Bytes overshoot = {0x03, 0x02};
  // One run of 4 fills the first of the two rows, and the data ends before the second.
  const Bytes two_rows = {0x04};
  // C0 announces a two-byte length whose second byte is absent.
  const Bytes cut_length = {0xC0};
  GBitmap empty;
  EXPECT_EQ(message_of([&] { empty.read_runs(overshoot.data(), overshoot.size()); }),
            bitmap_key("not_init"));
  // Two rows without columns count as not initialised, just like a default-constructed bitmap.
  GSmartPointer<GBitmap> no_columns = GBitmap::make(2, 0, 0);
  EXPECT_EQ(message_of([&] { no_columns->read_runs(overshoot.data(), 2); }),
            bitmap_key("not_init"));
  GSmartPointer<GBitmap> bitmap = GBitmap::make(2, 4, 0);
  EXPECT_EQ(message_of([&] { bitmap->read_runs(nullptr, 0); }), bitmap_key("null_arg"));
  EXPECT_EQ(message_of([&] { bitmap->read_runs(overshoot.data(), overshoot.size()); }),
            bitmap_key("lost_sync2"));
  EXPECT_EQ(message_of([&] { bitmap->read_runs(two_rows.data(), two_rows.size()); }),
            bitmap_key("short_data"));
  // 400 columns leave room for a length of 192 or more, so the cut length is the only thing wrong
  // with the data.
  GSmartPointer<GBitmap> wide = GBitmap::make(1, 400, 0);
  EXPECT_EQ(message_of([&] { wide->read_runs(cut_length.data(), cut_length.size()); }),
            bitmap_key("short_data"));
}

TEST(GBitmapRuns, RowReaderFailuresAreThoseOfReadRuns) {
  const Bytes overshoot = {0x03, 0x02};
  const Bytes one_row = {0x04};
  std::vector<unsigned char> row(4);
  for (const Bytes* case_bytes : {&overshoot, &one_row}) {
    const Bytes& bytes = *case_bytes;
    // adopt_packed takes the block over, which is why the test never frees it, and why the bytes
    // are copied from the vector into a malloc block first.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    GSmartPointer<GBitmap> bitmap =
        GBitmap::adopt_packed(2, 4, 0, block, static_cast<int32_t>(bytes.size()));
    // Adopting the bytes and making the reader stand outside message_of, so neither may raise on
    // bad runs; the error has to come from reading a row.
    GBitmapRowReader reader(*bitmap);
    // Two reads are needed for the second case: the run of 4 satisfies the first row, and only the
    // second finds no data. The overshooting runs 3 + 2 already fail in the first row.
    const auto read_both = [&] {
      reader.read_row(row.data());
      reader.read_row(row.data());
    };
    EXPECT_EQ(message_of(read_both),
              bitmap_key(case_bytes == &overshoot ? "lost_sync2" : "short_data"));
  }
}

TEST(GBitmapRuns, ReadRunsOverwritesEarlierPixels) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"1111", "1111"}, 2);
  // The first run, 4, is the whole white top row; 1, 2, 1 is the bottom row "0110". All pixels
  // were black before, so white runs must be written too and not merely skipped.
  const Bytes runs = {0x04, 0x01, 0x02, 0x01};
  bitmap->read_runs(runs.data(), runs.size());
  EXPECT_EQ(picture_of(*bitmap), picture_of({"0000", "0110"}));
  // Row 0 is the bottom row. Columns -1 and 4 are the margin bytes next to its 4 pixels, and they
  // must still be zero after the rewrite.
  EXPECT_EQ(bitmap->row(0)[-1], 0);
  EXPECT_EQ(bitmap->row(0)[4], 0);
}

// ---- Packing -----------------------------------------------------------------------------

struct PackCase {
  int rows;
  int columns;
  int margin;
};

void PrintTo(const PackCase& c, std::ostream* os) {
  *os << c.rows << " × " << c.columns << ", margin " << c.margin;
}

class PackRoundTrip : public testing::TestWithParam<PackCase> {};

TEST_P(PackRoundTrip, RowsComeBackAfterPacking) {
  const PackCase& c = GetParam();
  for (unsigned seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE(seed);
    // The picture may hold pixel values other than 0 and 1. Packing keeps only black or white, so
    // the pixels are compared with the bitonal form afterwards, while the runs must be the same
    // before and after.
    const Picture picture = random_picture(c.rows, c.columns, seed * 7919 + c.columns);
    GSmartPointer<GBitmap> bitmap = bitmap_of(picture, c.margin);
    const Bytes expected_runs = reference_runs(picture);
    EXPECT_EQ(runs_of(*bitmap), expected_runs);
    bitmap->pack();
    ASSERT_TRUE(bitmap->is_packed());
    EXPECT_EQ(runs_of(*bitmap), expected_runs);
    // Reading the pixels unpacks the bitmap, as the next check shows, so the runs of the packed
    // form have to be taken before this line.
    EXPECT_EQ(picture_of(*bitmap), as_bitonal(picture));
    EXPECT_FALSE(bitmap->is_packed());
    EXPECT_EQ(bitmap->margin(), c.margin);
    // The stride counts the margin once: the right margin of one row is also the left margin of
    // the next. With 9 columns and margin 2, rows lie 11 bytes apart.
    EXPECT_EQ(bitmap->row_stride(), c.columns + c.margin);
    for (int r = 0; r < c.rows; r++)
      for (int d = 1; d <= c.margin; d++) {
        // Unpacking has to leave zeros in the margins on both sides; d runs outwards from the
        // first and the last pixel.
        ASSERT_EQ(bitmap->row(r)[-d], 0);
        ASSERT_EQ(bitmap->row(r)[c.columns - 1 + d], 0);
      }
  }
}

// The row reader gives the rows top row first, from a packed bitmap without unpacking it.
TEST_P(PackRoundTrip, RowReaderGivesTheRowsOfBothForms) {
  const PackCase& c = GetParam();
  const Picture picture = random_picture(c.rows, c.columns, 53 + c.columns);
  GSmartPointer<GBitmap> unpacked = bitmap_of(picture, c.margin);
  GSmartPointer<GBitmap> packed = bitmap_of(as_bitonal(picture), c.margin);
  packed->pack();
  // One guard byte stands on each side of the row, and the reader gets the address after the
  // first. A write of even one byte too many changes 0xEE and is caught.
  std::vector<unsigned char> row(size_t(c.columns) + 2, 0xEE);
  for (GBitmap* bitmap : {unpacked.get(), packed.get()}) {
    GBitmapRowReader reader(*bitmap);
    // From unpacked pixels the reader hands out the values as they are, without reducing them to 0
    // and 1; only the packed form has lost them.
    const Picture expected = bitmap == packed.get() ? as_bitonal(picture) : picture;
    // The picture lists the top row first, as the reader gives them.
    for (size_t k = 0; k < expected.size(); k++) {
      // Used only in the messages: it turns the place from the top into the row number of the
      // bitmap, which counts from the bottom.
      const size_t r = expected.size() - 1 - k;
      // The buffer is filled again for each row, so pixels left over from the row before cannot
      // pass for new ones.
      std::fill(row.begin(), row.end(), 0xEE);
      reader.read_row(row.data() + 1);
      ASSERT_EQ(row.front(), 0xEE) << "row " << r << " written before its start";
      ASSERT_EQ(row.back(), 0xEE) << "row " << r << " written past its end";
      for (int x = 0; x < c.columns; x++)
        ASSERT_EQ(row[size_t(x) + 1], expected[k][size_t(x)]) << "row " << r << ", x " << x;
    }
    // One read more than there are rows raises short_data for both forms, so a caller has to count
    // the rows itself.
    EXPECT_EQ(message_of([&] { reader.read_row(row.data() + 1); }), bitmap_key("short_data"));
  }
  EXPECT_TRUE(packed->is_packed());
}

TEST_P(PackRoundTrip, R4FileLoadsThePicture) {
  const PackCase& c = GetParam();
  const Picture picture = as_bitonal(random_picture(c.rows, c.columns, 31 + c.columns));
  EXPECT_EQ(picture_of(*load_bytes(raw_runs(picture), c.margin)), picture);
}

// A run is never longer than its row, so the widths stand around the points where the byte form
// can change: 191 and 192 for the second length byte, 16383 and 16384 for the split. 40000 columns
// of one colour would need two splits.
const PackCase kPackCases[] = {{1, 1, 0},     {3, 7, 0},     {4, 8, 1},     {4, 9, 2},
                               {5, 191, 0},   {5, 192, 3},   {5, 193, 0},   {6, 1000, 2},
                               {3, 16383, 0}, {3, 16384, 1}, {2, 20000, 0}, {2, 40000, 3}};

// These cases have no name of their own, so it is made from the figures, as in "4x9m2". Two cases
// with the same three figures would clash.
std::string name_of_pack_case(const testing::TestParamInfo<PackCase>& info) {
  return std::to_string(info.param.rows) + "x" + std::to_string(info.param.columns) + "m" +
         std::to_string(info.param.margin);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackRoundTrip, testing::ValuesIn(kPackCases), name_of_pack_case);

// Packing a bitmap without pixels does nothing and raises nothing, so a caller must not take
// is_packed for granted after pack.
TEST(GBitmapPack, BitmapWithoutPixelsStaysUnpacked) {
  for (const auto& size : {std::pair<int, int>{3, 0}, {0, 5}}) {
    GSmartPointer<GBitmap> bitmap = GBitmap::make(size.first, size.second, 1);
    bitmap->pack();
    EXPECT_FALSE(bitmap->is_packed());
  }
}

TEST(GBitmapPack, GreyBitmapCannotBePacked) {
  // Two columns, one row and a maximum of 15, which means 16 grey levels. Runs hold only two
  // colours, so pack refuses and leaves the pixels in place.
  GSmartPointer<GBitmap> grey = load_bytes("P2 2 1 15 0 15");
  EXPECT_EQ(message_of([&] { grey->pack(); }), bitmap_key("cant_compress"));
  EXPECT_FALSE(grey->is_packed());
}

TEST(GBitmapPack, PackedBitmapTakesANewMarginWhenUnpacked) {
  const Picture picture = as_bitonal(random_picture(5, 30, 5));
  GSmartPointer<GBitmap> bitmap = bitmap_of(picture, 0);
  bitmap->pack();
  // On a packed bitmap a larger margin is only noted; the runs stay as they are, and the margin
  // takes effect when the pixels are laid out.
  bitmap->ensure_margin(3);
  EXPECT_TRUE(bitmap->is_packed());
  EXPECT_EQ(bitmap->margin(), 3);
  EXPECT_EQ(picture_of(*bitmap), picture);
  EXPECT_EQ(bitmap->row(1) - bitmap->row(0), 33);
  // Rows -1 and 5 lie outside the five rows and must read as zeros too. Column 32 is the last byte
  // of the right margin: 30 pixels, then 30, 31 and 32.
  for (int r = -1; r <= 5; r++) {
    EXPECT_EQ(bitmap->row(r)[-3], 0);
    EXPECT_EQ(bitmap->row(r)[32], 0);
  }
}

// ---- Packing from runs ----------------------------------------------------------------------

// The black runs of each row cut into pieces that touch or overlap, top row first.
std::vector<std::tuple<int, int, int>> pieces_of(const Picture& picture, std::mt19937& random) {
  // Each piece is a row number counted from the bottom, then the first and the last black column,
  // both included.
  std::vector<std::tuple<int, int, int>> pieces;
  const int rows = static_cast<int>(picture.size());
  for (int k = 0; k < rows; k++) {
    const std::vector<int>& row = picture[k];
    const int columns = static_cast<int>(row.size());
    for (int x = 0; x < columns;) {
      if (row[x] == 0) {
        x++;
        continue;
      }
      int end = x;
      while (end < columns && row[end] != 0) end++;
      for (int from = x; from < end;) {
        // A piece is 1 to 40 pixels long and is clipped to the last pixel of its run.
        const int to = std::min(end - 1, from + static_cast<int>(random() % 40));
        pieces.emplace_back(rows - 1 - k, from, to);
        // Starting again at `to` overlaps by one pixel. The test `to > from` is needed for
        // progress: after a piece of one pixel, `from` would stay where it is and the loop would
        // not end.
        from = random() % 3 == 0 && to > from ? to : to + 1;  // now and then an overlap
      }
      x = end;
    }
  }
  return pieces;
}

TEST(GBitmapPacker, GivesTheBytesOfPackingThePixels) {
  std::mt19937 random(5);
  for (const int columns : {1, 7, 191, 192, 193, 300, 16383, 16384, 40000}) {
    for (const int rows : {1, 2, 5}) {
      const Picture picture =
          random_picture(rows, columns, static_cast<unsigned>(columns * 10 + rows));
      GSmartPointer<GBitmap> expected = bitmap_of(picture, 0);
      expected->pack();
      // The margin is 2 here but 0 in the expected bitmap, which shows that the run bytes do not
      // depend on it.
      GBitmapPacker packer(rows, columns, 2);
      for (const auto& [r, first, last] : pieces_of(picture, random))
        packer.add_run(r, first, last);
      GSmartPointer<GBitmap> packed = packer.finish();
      ASSERT_TRUE(packed->is_packed()) << columns;
      EXPECT_EQ(packed->margin(), 2);
      // Equal bytes mean that the packer joined touching and overlapping pieces into one run.
      // Pieces left apart would put empty white runs between them, though the pixels would look
      // the same.
      EXPECT_EQ(runs_of(*packed), runs_of(*expected)) << rows << " × " << columns;
      EXPECT_EQ(picture_of(*packed), as_bitonal(picture));
    }
  }
}

TEST(GBitmapPacker, BitmapsWithoutRunsOrPixels) {
  // No run is added at all, so finish itself has to supply the three white rows.
  GBitmapPacker white(3, 4, 0);
  EXPECT_EQ(picture_of(*white.finish()),
            picture_of(std::vector<std::string>{"0000", "0000", "0000"}));
  for (const auto& size : {std::pair<int, int>{3, 0}, {0, 5}}) {
    GBitmapPacker empty(size.first, size.second, 1);
    GSmartPointer<GBitmap> bitmap = empty.finish();
    EXPECT_FALSE(bitmap->is_packed());
    EXPECT_EQ(bitmap->row_count(), size.first);
    EXPECT_EQ(bitmap->column_count(), size.second);
  }
  // 70000 rows are past the limit of 65535, and the constructor already raises, before a run is
  // added.
  EXPECT_EQ(message_of([] { GBitmapPacker(70000, 10, 0); }), bitmap_key("too_large"));
}

TEST(GBitmapPacker, RunsOutOfOrderOrOutsideAreRefused) {
  const std::string refused = "Internal error (run order)";
  // Gives the message of the error, or an empty string when the packer accepts the runs. The
  // packer has rows 0 to 2 and columns 0 to 9.
  const auto after = [](std::vector<std::tuple<int, int, int>> runs) {
    return message_of([&] {
      GBitmapPacker packer(3, 10, 0);
      for (const auto& [r, first, last] : runs) packer.add_run(r, first, last);
    });
  };
  // Accepted: rows go downwards, and within a row the starts go to the right, even where 2 to 5
  // overlaps the earlier 0 to 3.
  EXPECT_EQ(after({{2, 0, 3}, {2, 2, 5}, {1, 9, 9}, {0, 0, 0}}), "");
  EXPECT_EQ(after({{1, 0, 3}, {2, 5, 6}}), refused);  // a higher row after a lower one
  EXPECT_EQ(after({{2, 5, 6}, {2, 1, 2}}), refused);  // leftwards within a row
  EXPECT_EQ(after({{2, 5, 6}, {2, 4, 8}}), refused);  // overlapping from the left
  // The last column is included, so 10 is one past the end of 10 columns.
  EXPECT_EQ(after({{2, 3, 10}}), refused);
  EXPECT_EQ(after({{3, 0, 0}}), refused);
  EXPECT_EQ(after({{2, 4, 3}}), refused);
}

// ---- Margins, copies and blank rows ------------------------------------------------------

TEST(GBitmapMargin, EnsureMarginNotAboveTheMarginChangesNothing) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"101", "011"}, 2);
  // The address shows whether the pixels were moved. Margins only grow: asking for 2, 1 or 0 when
  // there are 2 must keep the same storage, so row pointers stay valid.
  const unsigned char* before = bitmap->row(0);
  bitmap->ensure_margin(2);
  bitmap->ensure_margin(1);
  bitmap->copy_from(*bitmap, 0);
  EXPECT_EQ(bitmap->row(0), before);
  EXPECT_EQ(bitmap->margin(), 2);
}

TEST(GBitmapMargin, EnsureMarginAndSelfCopyKeepThePixels) {
  const Picture picture = as_bitonal(random_picture(6, 11, 3));
  for (bool self_copy : {false, true}) {
    GSmartPointer<GBitmap> bitmap = bitmap_of(picture, 1);
    if (self_copy)
      bitmap->copy_from(*bitmap, 3);
    else
      bitmap->ensure_margin(3);
    EXPECT_EQ(bitmap->margin(), 3);
    // 11 columns and one shared margin of 3 make 14. The self-copy must read the old pixels before
    // it gives up their storage.
    EXPECT_EQ(bitmap->row_stride(), 14);
    EXPECT_EQ(picture_of(*bitmap), picture);
    for (int r = 0; r < 6; r++)
      for (int d = 1; d <= 3; d++) {
        EXPECT_EQ(bitmap->row(r)[-d], 0);
        EXPECT_EQ(bitmap->row(r)[10 + d], 0);
      }
  }
}

TEST(GBitmapMargin, CopyFromAnotherBitmapTakesPixelsAndLevels) {
  GSmartPointer<GBitmap> grey = load_bytes("P2 3 2 15 0 1 2 15 14 13");
  GBitmap copy(*grey, 2);
  // The file states the highest value, 15, and the levels count from 0, so there are 16.
  EXPECT_EQ(copy.gray_levels(), 16);
  EXPECT_EQ(copy.margin(), 2);
  EXPECT_EQ(picture_of(copy), picture_of(*grey));

  const Picture picture = as_bitonal(random_picture(4, 50, 9));
  GSmartPointer<GBitmap> packed = bitmap_of(picture);
  packed->pack();
  // A packed source can be copied directly, with another margin, and the pixels come out the same.
  GBitmap from_packed(*packed, 1);
  EXPECT_EQ(picture_of(from_packed), picture);
}

TEST(GBitmapMargin, MarginBeyondTheStrideLimitIsRefused) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"01"});
  // Two columns and a margin of 65534 make a stride of 65536, one over the limit; 65533 below just
  // fits. The refusal must come before anything is changed, as margin and pixels are checked after
  // it.
  EXPECT_EQ(message_of([&] { bitmap->ensure_margin(65534); }), bitmap_key("too_large"));
  EXPECT_EQ(bitmap->margin(), 0);
  EXPECT_EQ(picture_of(*bitmap), picture_of({"01"}));
  bitmap->ensure_margin(65533);
  EXPECT_EQ(bitmap->row_stride(), 65535);
}

struct BlankCase {
  int rows;
  int columns;
  int margin;
};

void PrintTo(const BlankCase& c, std::ostream* os) {
  *os << c.rows << " × " << c.columns << ", margin " << c.margin;
}

class BlankRows : public testing::TestWithParam<BlankCase> {};

// Fills the pixels black so that a blank row that aliased them would show.
TEST_P(BlankRows, RowsOutsideAreZeroWithMarginOnBothSides) {
  const BlankCase& c = GetParam();
  GSmartPointer<GBitmap> bitmap = GBitmap::make(c.rows, c.columns, c.margin);
  for (int r = 0; r < c.rows; r++) std::memset(bitmap->row(r), 1, static_cast<size_t>(c.columns));
  // Two rows below and two above the bitmap. With no rows at all these are -2, -1, 0 and 1, so
  // even row 0 is a blank row.
  for (int r : {-2, -1, c.rows, c.rows + 1}) {
    const unsigned char* row = bitmap->row(r);
    for (int x = -c.margin; x < c.columns + c.margin; x++) ASSERT_EQ(row[x], 0) << r << " " << x;
  }
}

// A blank row needs the columns and a margin on both sides. 4090 + 2 * 3 is exactly 4096, the size
// of the built-in block; 5000 + 4 goes beyond it. 65000 + 535 is the largest stride, yet the blank
// row needs 66070 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, BlankRows,
                         testing::Values(BlankCase{0, 0, 0}, BlankCase{3, 10, 0},
                                         BlankCase{3, 10, 3}, BlankCase{2, 4090, 3},
                                         BlankCase{2, 5000, 2}, BlankCase{1, 65000, 535},
                                         BlankCase{0, 100, 7}));

TEST(GBitmapBlank, ReplacedBlankBufferLivesWhileABitmapHoldsIt) {
  GSmartPointer<BlankBuffer> current = GBitmap::shared_blank(0);
  // A null result means that the built-in block of 4096 bytes still serves. Earlier tests may have
  // enlarged the area, so the sizes here are worked out from the present one.
  const size_t size = current != nullptr ? current->size() : 4096;
  // Columns of size - 6 and a margin of 3 on both sides use up the present area exactly. The cap
  // of 60000 keeps the stride below its limit when the area is already large.
  GSmartPointer<GBitmap> held =
      GBitmap::make(2, static_cast<int>(std::min<size_t>(size - 6, 60000)), 3);
  GSmartPointer<BlankBuffer> after_held = GBitmap::shared_blank(0);
  const size_t held_size = after_held != nullptr ? after_held->size() : 4096;
  EXPECT_GE(held_size, size);
  // The test lets go of its own handles, so the reads at the end rely on what the bitmap itself
  // holds.
  after_held.reset();
  current.reset();

  // Needing one byte more doubles the area, and it never shrinks again.
  GSmartPointer<BlankBuffer> bigger = GBitmap::shared_blank(held_size + 1);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->size(), 2 * held_size);
  EXPECT_EQ(GBitmap::shared_blank(10), bigger);
  GSmartPointer<GBitmap> small = GBitmap::make(1, 10, 0);
  EXPECT_EQ(GBitmap::shared_blank(0)->size(), 2 * held_size);
  // A bitmap that the built-in block serves reads zeros around it all the same.
  for (int x = 0; x < small->column_count(); x++) ASSERT_EQ(small->row(-1)[x], 0);

  // The earlier bitmap still reads zeros from the buffer it holds (ASan sees any stale use).
  const unsigned char* row = held->row(-1);
  for (int x = -3; x < held->column_count() + 3; x++) ASSERT_EQ(row[x], 0);
}

bool fresh_process_blank_area_grows_as_documented() {
  if (GBitmap::shared_blank(0) != nullptr) return false;  // the built-in block serves
  GSmartPointer<GBitmap> wide = GBitmap::make(2, 5000, 0);
  GSmartPointer<BlankBuffer> area = GBitmap::shared_blank(0);
  // 5000 is more than 4096, so one doubling gives 8192. For 20000 the size doubles twice, to
  // 32768, and for 40000 once more, to 65536.
  if (area == nullptr || area->size() != 8192) return false;
  GSmartPointer<GBitmap> wider = GBitmap::make(1, 20000, 0);
  if (GBitmap::shared_blank(0)->size() != 32768) return false;
  if (GBitmap::shared_blank(40000)->size() != 65536) return false;
  return area->ref_count() == 2;  // `area` and `wide` still hold the replaced buffer
}

// Runs in a freshly started copy of this program, so earlier tests cannot have grown the area.
TEST(GBitmapBlankDeathTest, FiveThousandColumnsMakeTheAreaEightKilobytes) {
  // The threadsafe style starts the program again for the death test. The fast style only forks,
  // and the child would inherit an area that earlier tests had enlarged.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer comes back as the exit code, 0 for true, because a check failing in the child
  // process would not be seen by the parent.
  EXPECT_EXIT(std::exit(fresh_process_blank_area_grows_as_documented() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

// ---- Limits ------------------------------------------------------------------------------

struct LimitCase {
  int rows;
  int columns;
  int margin;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.rows << " × " << c.columns << ", margin " << c.margin;
}

class RefusedSize : public testing::TestWithParam<LimitCase> {};

TEST_P(RefusedSize, SetSizeRaisesAndKeepsTheOldContent) {
  const LimitCase& c = GetParam();
  EXPECT_EQ(message_of([&] { GBitmap::make(c.rows, c.columns, c.margin); }),
            bitmap_key("too_large"));
  // The limits have to be checked before the old storage is touched: after the refusal the 2 by 2
  // picture and its margin must be intact.
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"10", "01"}, 1);
  EXPECT_EQ(message_of([&] { bitmap->set_size(c.rows, c.columns, c.margin); }),
            bitmap_key("too_large"));
  EXPECT_EQ(picture_of(*bitmap), picture_of({"10", "01"}));
  EXPECT_EQ(bitmap->margin(), 1);
}

// Besides negative figures, columns + margin may not pass 65535, and 32769 * 65535 = 2147516415 is
// too large for a signed 32-bit size. In the last case the sum itself overflows an int, so the
// check must not rely on int arithmetic.
INSTANTIATE_TEST_SUITE_P(Table, RefusedSize,
                         testing::Values(LimitCase{-1, 1, 0}, LimitCase{1, -1, 0},
                                         LimitCase{1, 1, -1}, LimitCase{65536, 1, 0},
                                         LimitCase{1, 65536, 0}, LimitCase{1, 65535, 1},
                                         LimitCase{1, 1, 65535}, LimitCase{32769, 65535, 0},
                                         LimitCase{32768, 65535, 1}, LimitCase{65535, 32769, 0},
                                         LimitCase{65535, 65535, 0},
                                         LimitCase{2147483647, 2147483647, 2147483647}));

TEST(GBitmapLimits, SizesAtTheStrideLimitAreAccepted) {
  GSmartPointer<GBitmap> widest = GBitmap::make(2, 65535, 0);
  EXPECT_EQ(widest->row_stride(), 65535);
  GSmartPointer<GBitmap> margin_only = GBitmap::make(1, 0, 65535);
  // Without columns the row is margin alone: -65535 is the first byte on the left and 65534 the
  // last on the right.
  EXPECT_EQ(margin_only->row(0)[-65535], 0);
  EXPECT_EQ(margin_only->row(0)[65534], 0);
}

}  // namespace
