// Tests of GBitmap: run-length forms, the file readers, margins, blank rows, packing, limits.
#include "GBitmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BitmapFileReader.h"
#include "ByteStream.h"
#include "GException.h"
#include "MemoryStream.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;
// Pixels from the top row down, as the files store them.
using Picture = std::vector<std::vector<int>>;

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The message of the GException that `action` raises, or "(none)".
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const GException& e) {
    return e.message();
  }
  return "(none)";
}

std::string key(const char* reason) { return std::string(G_KEY_MARKER) + "GBitmap." + reason; }

// Rows given as strings from the top, '1' black; anything else white.
GSmartPointer<GBitmap> bitmap_of(const std::vector<std::string>& top_first, int margin = 0) {
  const int rows = static_cast<int>(top_first.size());
  const int columns = rows == 0 ? 0 : static_cast<int>(top_first[0].size());
  GSmartPointer<GBitmap> bitmap = GBitmap::make(rows, columns, margin);
  for (int k = 0; k < rows; k++) {
    unsigned char* row = bitmap->row(rows - 1 - k);
    for (int x = 0; x < columns; x++) row[x] = top_first[k][x] == '1' ? 1 : 0;
  }
  return bitmap;
}

Picture picture_of(GBitmap& bitmap) {
  Picture picture;
  for (int r = bitmap.row_count() - 1; r >= 0; r--) {
    const unsigned char* row = bitmap.row(r);
    picture.emplace_back(row, row + bitmap.column_count());
  }
  return picture;
}

Picture picture_of(const std::vector<std::string>& top_first) {
  Picture picture;
  for (const std::string& line : top_first) {
    std::vector<int> row;
    for (char c : line) row.push_back(c == '1' ? 1 : 0);
    picture.push_back(row);
  }
  return picture;
}

Bytes runs_of(GBitmap& bitmap) {
  unsigned char* data = nullptr;
  const int32_t length = bitmap.write_runs(data);
  Bytes bytes(data, data + length);
  std::free(data);
  return bytes;
}

GSmartPointer<GBitmap> load_bytes(const std::string& file, int margin = 0) {
  MemoryStream stream(file);
  return read_bitmap_file(stream, margin);
}

// A stream that can only move forward (the default seek) and so cannot tell its size.
class ForwardOnlyStream : public ByteStream {
 public:
  explicit ForwardOnlyStream(const std::string& bytes) : bytes_(bytes) {}
  long read(void* buffer, size_t count) override {
    read_calls++;
    const size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }
  int32_t position() override { return static_cast<int32_t>(position_); }
  int read_calls = 0;

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// Like standard input on a pipe: every seek fails, quietly when asked to.
class PipeLikeStream : public ForwardOnlyStream {
 public:
  using ForwardOnlyStream::ForwardOnlyStream;
  int32_t seek(int32_t, int, bool quiet) override {
    if (quiet) return -1;
    G_THROW("Illegal seek");
  }
};

class CountingMemoryStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  long read(void* buffer, size_t count) override {
    read_calls++;
    return MemoryStream::read(buffer, count);
  }
  int read_calls = 0;
};

// Run-length encoding written straight from the rules, one pixel at a time.
void append_reference_run(Bytes& out, long n) {
  while (n > 16383) {
    out.insert(out.end(), {0xFF, 0xFF, 0x00});
    n -= 16383;
  }
  if (n < 192) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(static_cast<unsigned char>(0xC0 + (n >> 8)));
    out.push_back(static_cast<unsigned char>(n & 0xFF));
  }
}

Bytes reference_runs(const Picture& picture) {
  Bytes out;
  for (const std::vector<int>& row : picture) {
    size_t x = 0;
    bool black = false;
    while (x < row.size()) {
      long n = 0;
      while (x < row.size() && (row[x] != 0) == black) {
        n++;
        x++;
      }
      append_reference_run(out, n);
      black = !black;
    }
  }
  return out;
}

// Runs of mixed lengths, some of them longer than one run-length chunk; black pixels get
// arbitrary non-zero values.
Picture random_picture(int rows, int columns, unsigned seed) {
  std::mt19937 random(seed);
  Picture picture(rows, std::vector<int>(columns, 0));
  for (std::vector<int>& row : picture) {
    int x = 0;
    bool black = random() % 2 == 0;
    while (x < columns) {
      const unsigned kind = random() % 10;
      int n = kind < 6   ? 1 + random() % 12
              : kind < 9 ? 150 + random() % 300
                         : 10000 + random() % 30000;
      n = std::min(n, columns - x);
      for (int k = 0; k < n; k++) row[x + k] = black ? 1 + static_cast<int>(random() % 255) : 0;
      x += n;
      black = !black;
    }
  }
  return picture;
}

GSmartPointer<GBitmap> bitmap_of(const Picture& picture, int margin = 0) {
  const int rows = static_cast<int>(picture.size());
  const int columns = rows == 0 ? 0 : static_cast<int>(picture[0].size());
  GSmartPointer<GBitmap> bitmap = GBitmap::make(rows, columns, margin);
  for (int k = 0; k < rows; k++) {
    unsigned char* row = bitmap->row(rows - 1 - k);
    for (int x = 0; x < columns; x++) row[x] = static_cast<unsigned char>(picture[k][x]);
  }
  return bitmap;
}

Picture as_bitonal(Picture picture) {
  for (std::vector<int>& row : picture)
    for (int& p : row) p = p != 0 ? 1 : 0;
  return picture;
}

std::string header(const char* magic, int width, int height) {
  return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
}

std::string raw_pbm(const Picture& picture) {
  const int columns = static_cast<int>(picture[0].size());
  std::string file = header("P4", columns, static_cast<int>(picture.size()));
  for (const std::vector<int>& row : picture) {
    std::string bits(static_cast<size_t>((columns + 7) / 8), '\0');
    for (int x = 0; x < columns; x++)
      if (row[x] != 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    file += bits;
  }
  return file;
}

std::string plain_pbm(const Picture& picture) {
  std::string file =
      header("P1", static_cast<int>(picture[0].size()), static_cast<int>(picture.size()));
  for (const std::vector<int>& row : picture) {
    for (int p : row) file += p != 0 ? "1" : "0 ";
    file += "\n";
  }
  return file;
}

std::string raw_runs(const Picture& picture) {
  const Bytes body = reference_runs(picture);
  return header("R4", static_cast<int>(picture[0].size()), static_cast<int>(picture.size())) +
         std::string(body.begin(), body.end());
}

// Table rows carry their own readable names.
template <class Case>
std::string name_of_case(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- Run-length byte forms ---------------------------------------------------------------

struct RunCase {
  const char* name;
  std::vector<std::string> rows;  // top first
  Bytes runs;
};

std::string white(int n) { return std::string(static_cast<size_t>(n), '0'); }
std::string black(int n) { return std::string(static_cast<size_t>(n), '1'); }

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

class RunLengthForm : public testing::TestWithParam<RunCase> {};

TEST_P(RunLengthForm, WriteRunsGivesTheBytes) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(GetParam().rows);
  EXPECT_EQ(hex(runs_of(*bitmap)), hex(GetParam().runs));
}

TEST_P(RunLengthForm, ReadRunsGivesThePixels) {
  const RunCase& c = GetParam();
  GSmartPointer<GBitmap> bitmap =
      GBitmap::make(static_cast<int>(c.rows.size()), static_cast<int>(c.rows[0].size()), 1);
  bitmap->read_runs(c.runs.data(), c.runs.size());
  EXPECT_EQ(picture_of(*bitmap), picture_of(c.rows));
}

TEST_P(RunLengthForm, R4FileGivesThePixels) {
  const RunCase& c = GetParam();
  const std::string file =
      header("R4", static_cast<int>(c.rows[0].size()), static_cast<int>(c.rows.size())) +
      std::string(c.runs.begin(), c.runs.end());
  EXPECT_EQ(picture_of(*load_bytes(file)), picture_of(c.rows));
}

INSTANTIATE_TEST_SUITE_P(Table, RunLengthForm, testing::ValuesIn(kRunCases), name_of_case<RunCase>);

TEST(GBitmapRuns, EveryNonZeroPixelCountsAsBlack) {
  GSmartPointer<GBitmap> bitmap = GBitmap::make(1, 4, 0);
  unsigned char* row = bitmap->row(0);
  row[1] = 7;
  row[2] = 255;
  EXPECT_EQ(hex(runs_of(*bitmap)), "01 02 01");
}

TEST(GBitmapRuns, WriteRunsReplacesTheBlockItWasGiven) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"0110"});
  unsigned char* data = static_cast<unsigned char*>(std::malloc(16));
  EXPECT_EQ(bitmap->write_runs(data), 3);
  EXPECT_EQ(hex(Bytes(data, data + 3)), "01 02 01");
  std::free(data);
}

TEST(GBitmapRuns, EmptyBitmapWritesNothing) {
  for (const auto& size : {std::pair<int, int>{0, 5}, {3, 0}, {0, 0}}) {
    GSmartPointer<GBitmap> bitmap = GBitmap::make(size.first, size.second, 2);
    unsigned char* data = nullptr;
    EXPECT_EQ(bitmap->write_runs(data), 0);
    EXPECT_EQ(data, nullptr);
  }
}

TEST(GBitmapRuns, ReadRunsFailures) {
  const Bytes overshoot = {0x03, 0x02};
  const Bytes two_rows = {0x04};
  const Bytes cut_length = {0xC0};
  GBitmap empty;
  EXPECT_EQ(failure_of([&] { empty.read_runs(overshoot.data(), overshoot.size()); }),
            key("not_init"));
  GSmartPointer<GBitmap> no_columns = GBitmap::make(2, 0, 0);
  EXPECT_EQ(failure_of([&] { no_columns->read_runs(overshoot.data(), 2); }), key("not_init"));
  GSmartPointer<GBitmap> bitmap = GBitmap::make(2, 4, 0);
  EXPECT_EQ(failure_of([&] { bitmap->read_runs(nullptr, 0); }), key("null_arg"));
  EXPECT_EQ(failure_of([&] { bitmap->read_runs(overshoot.data(), overshoot.size()); }),
            key("lost_sync2"));
  EXPECT_EQ(failure_of([&] { bitmap->read_runs(two_rows.data(), two_rows.size()); }),
            key("short_data"));
  GSmartPointer<GBitmap> wide = GBitmap::make(1, 400, 0);
  EXPECT_EQ(failure_of([&] { wide->read_runs(cut_length.data(), cut_length.size()); }),
            key("short_data"));
}

TEST(GBitmapRuns, ReadRunsOverwritesEarlierPixels) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"1111", "1111"}, 2);
  const Bytes runs = {0x04, 0x01, 0x02, 0x01};
  bitmap->read_runs(runs.data(), runs.size());
  EXPECT_EQ(picture_of(*bitmap), picture_of({"0000", "0110"}));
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
    const Picture picture = random_picture(c.rows, c.columns, seed * 7919 + c.columns);
    GSmartPointer<GBitmap> bitmap = bitmap_of(picture, c.margin);
    const Bytes expected_runs = reference_runs(picture);
    EXPECT_EQ(runs_of(*bitmap), expected_runs);
    bitmap->pack();
    ASSERT_TRUE(bitmap->is_packed());
    EXPECT_EQ(runs_of(*bitmap), expected_runs);
    EXPECT_EQ(picture_of(*bitmap), as_bitonal(picture));
    EXPECT_FALSE(bitmap->is_packed());
    EXPECT_EQ(bitmap->margin(), c.margin);
    EXPECT_EQ(bitmap->row_stride(), c.columns + c.margin);
    for (int r = 0; r < c.rows; r++)
      for (int d = 1; d <= c.margin; d++) {
        ASSERT_EQ(bitmap->row(r)[-d], 0);
        ASSERT_EQ(bitmap->row(r)[c.columns - 1 + d], 0);
      }
  }
}

TEST_P(PackRoundTrip, R4FileLoadsThePicture) {
  const PackCase& c = GetParam();
  const Picture picture = as_bitonal(random_picture(c.rows, c.columns, 31 + c.columns));
  EXPECT_EQ(picture_of(*load_bytes(raw_runs(picture), c.margin)), picture);
}

const PackCase kPackCases[] = {{1, 1, 0},     {3, 7, 0},     {4, 8, 1},     {4, 9, 2},
                               {5, 191, 0},   {5, 192, 3},   {5, 193, 0},   {6, 1000, 2},
                               {3, 16383, 0}, {3, 16384, 1}, {2, 20000, 0}, {2, 40000, 3}};

std::string name_of_pack_case(const testing::TestParamInfo<PackCase>& info) {
  return std::to_string(info.param.rows) + "x" + std::to_string(info.param.columns) + "m" +
         std::to_string(info.param.margin);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackRoundTrip, testing::ValuesIn(kPackCases), name_of_pack_case);

TEST(GBitmapPack, BitmapWithoutPixelsStaysUnpacked) {
  for (const auto& size : {std::pair<int, int>{3, 0}, {0, 5}}) {
    GSmartPointer<GBitmap> bitmap = GBitmap::make(size.first, size.second, 1);
    bitmap->pack();
    EXPECT_FALSE(bitmap->is_packed());
  }
}

TEST(GBitmapPack, GreyBitmapCannotBePacked) {
  GSmartPointer<GBitmap> grey = load_bytes("P2 2 1 15 0 15");
  EXPECT_EQ(failure_of([&] { grey->pack(); }), key("cant_compress"));
  EXPECT_FALSE(grey->is_packed());
}

TEST(GBitmapPack, PackedBitmapTakesANewMarginWhenUnpacked) {
  const Picture picture = as_bitonal(random_picture(5, 30, 5));
  GSmartPointer<GBitmap> bitmap = bitmap_of(picture, 0);
  bitmap->pack();
  bitmap->ensure_margin(3);
  EXPECT_TRUE(bitmap->is_packed());
  EXPECT_EQ(bitmap->margin(), 3);
  EXPECT_EQ(picture_of(*bitmap), picture);
  EXPECT_EQ(bitmap->row(1) - bitmap->row(0), 33);
  for (int r = -1; r <= 5; r++) {
    EXPECT_EQ(bitmap->row(r)[-3], 0);
    EXPECT_EQ(bitmap->row(r)[32], 0);
  }
}

// ---- Packing from runs ----------------------------------------------------------------------

// The black runs of each row cut into pieces that touch or overlap, top row first.
std::vector<std::tuple<int, int, int>> pieces_of(const Picture& picture, std::mt19937& random) {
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
        const int to = std::min(end - 1, from + static_cast<int>(random() % 40));
        pieces.emplace_back(rows - 1 - k, from, to);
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
      GBitmapPacker packer(rows, columns, 2);
      for (const auto& [r, first, last] : pieces_of(picture, random))
        packer.add_run(r, first, last);
      GSmartPointer<GBitmap> packed = packer.finish();
      ASSERT_TRUE(packed->is_packed()) << columns;
      EXPECT_EQ(packed->margin(), 2);
      EXPECT_EQ(runs_of(*packed), runs_of(*expected)) << rows << " × " << columns;
      EXPECT_EQ(picture_of(*packed), as_bitonal(picture));
    }
  }
}

TEST(GBitmapPacker, BitmapsWithoutRunsOrPixels) {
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
  EXPECT_EQ(failure_of([] { GBitmapPacker(70000, 10, 0); }), key("too_large"));
}

TEST(GBitmapPacker, RunsOutOfOrderOrOutsideAreRefused) {
  const std::string refused = "Internal error (run order)";
  const auto after = [](std::vector<std::tuple<int, int, int>> runs) {
    return failure_of([&] {
      GBitmapPacker packer(3, 10, 0);
      for (const auto& [r, first, last] : runs) packer.add_run(r, first, last);
    });
  };
  EXPECT_EQ(after({{2, 0, 3}, {2, 2, 5}, {1, 9, 9}, {0, 0, 0}}), "(none)");
  EXPECT_EQ(after({{1, 0, 3}, {2, 5, 6}}), refused);  // a higher row after a lower one
  EXPECT_EQ(after({{2, 5, 6}, {2, 1, 2}}), refused);  // leftwards within a row
  EXPECT_EQ(after({{2, 5, 6}, {2, 4, 8}}), refused);  // overlapping from the left
  EXPECT_EQ(after({{2, 3, 10}}), refused);
  EXPECT_EQ(after({{3, 0, 0}}), refused);
  EXPECT_EQ(after({{2, 4, 3}}), refused);
}

// ---- Margins, copies and blank rows ------------------------------------------------------

TEST(GBitmapMargin, EnsureMarginNotAboveTheMarginChangesNothing) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"101", "011"}, 2);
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
  EXPECT_EQ(copy.gray_levels(), 16);
  EXPECT_EQ(copy.margin(), 2);
  EXPECT_EQ(picture_of(copy), picture_of(*grey));

  const Picture picture = as_bitonal(random_picture(4, 50, 9));
  GSmartPointer<GBitmap> packed = bitmap_of(picture);
  packed->pack();
  GBitmap from_packed(*packed, 1);
  EXPECT_EQ(picture_of(from_packed), picture);
}

TEST(GBitmapMargin, MarginBeyondTheStrideLimitIsRefused) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"01"});
  EXPECT_EQ(failure_of([&] { bitmap->ensure_margin(65534); }), key("too_large"));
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
  for (int r : {-2, -1, c.rows, c.rows + 1}) {
    const unsigned char* row = bitmap->row(r);
    for (int x = -c.margin; x < c.columns + c.margin; x++) ASSERT_EQ(row[x], 0) << r << " " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlankRows,
                         testing::Values(BlankCase{0, 0, 0}, BlankCase{3, 10, 0},
                                         BlankCase{3, 10, 3}, BlankCase{2, 4090, 3},
                                         BlankCase{2, 5000, 2}, BlankCase{1, 65000, 535},
                                         BlankCase{0, 100, 7}));

TEST(GBitmapBlank, ReplacedBlankBufferLivesWhileABitmapHoldsIt) {
  GSmartPointer<BlankBuffer> current = GBitmap::shared_blank(0);
  const size_t size = current != nullptr ? current->size() : 4096;
  GSmartPointer<GBitmap> held =
      GBitmap::make(2, static_cast<int>(std::min<size_t>(size - 6, 60000)), 3);
  GSmartPointer<BlankBuffer> after_held = GBitmap::shared_blank(0);
  const size_t held_size = after_held != nullptr ? after_held->size() : 4096;
  EXPECT_GE(held_size, size);
  after_held.reset();
  current.reset();

  // Needing one byte more doubles the area, and it never shrinks again.
  GSmartPointer<BlankBuffer> bigger = GBitmap::shared_blank(held_size + 1);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->size(), 2 * held_size);
  EXPECT_EQ(GBitmap::shared_blank(10), bigger);
  GSmartPointer<GBitmap> small = GBitmap::make(1, 10, 0);
  EXPECT_EQ(GBitmap::shared_blank(0)->size(), 2 * held_size);

  // The earlier bitmap still reads zeros from the buffer it holds (ASan sees any stale use).
  const unsigned char* row = held->row(-1);
  for (int x = -3; x < held->column_count() + 3; x++) ASSERT_EQ(row[x], 0);
}

bool fresh_process_blank_area_grows_as_documented() {
  if (GBitmap::shared_blank(0) != nullptr) return false;  // the built-in block serves
  GSmartPointer<GBitmap> wide = GBitmap::make(2, 5000, 0);
  GSmartPointer<BlankBuffer> area = GBitmap::shared_blank(0);
  if (area == nullptr || area->size() != 8192) return false;
  GSmartPointer<GBitmap> wider = GBitmap::make(1, 20000, 0);
  if (GBitmap::shared_blank(0)->size() != 32768) return false;
  if (GBitmap::shared_blank(40000)->size() != 65536) return false;
  return area->ref_count() == 2;  // `area` and `wide` still hold the replaced buffer
}

// Runs in a freshly started copy of this program, so earlier tests cannot have grown the area.
TEST(GBitmapBlankDeathTest, FiveThousandColumnsMakeTheAreaEightKilobytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
  EXPECT_EQ(failure_of([&] { GBitmap::make(c.rows, c.columns, c.margin); }), key("too_large"));
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"10", "01"}, 1);
  EXPECT_EQ(failure_of([&] { bitmap->set_size(c.rows, c.columns, c.margin); }), key("too_large"));
  EXPECT_EQ(picture_of(*bitmap), picture_of({"10", "01"}));
  EXPECT_EQ(bitmap->margin(), 1);
}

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
  EXPECT_EQ(margin_only->row(0)[-65535], 0);
  EXPECT_EQ(margin_only->row(0)[65534], 0);
}

// ---- Loading -----------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::string file;
  int gray_levels;
  Picture pixels;  // top row first
};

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

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, Pixels) {
  const LoadCase& c = GetParam();
  GSmartPointer<GBitmap> bitmap = load_bytes(c.file, 1);
  EXPECT_EQ(bitmap->gray_levels(), c.gray_levels);
  EXPECT_EQ(bitmap->margin(), 1);
  EXPECT_EQ(picture_of(*bitmap), c.pixels);
}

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
  std::string message;
};

const std::string kDepthText = "Cannot read PGM with depth greater than 8 bits.";

const FailureCase kFailureCases[] = {
    {"EmptyInput", "", key("not_int")},
    {"MagicOnly", "P", key("not_int")},
    {"MissingHeight", "P4 12", key("not_int")},
    {"LetterForWidth", "P3 x 1\n", key("not_int")},
    {"P3WithValidHeader", "P3 2 2\n", key("bad_format")},
    {"UnknownMagic", "XY 1 1\n", key("bad_format")},
    {"PlainPgmMaxval256", "P2 2 1 256\n0 0", kDepthText},
    {"PlainPgmHugeMaxval", "P2 2 1 99999999999999999999\n0 0", kDepthText},
    {"PlainPgmMissingMaxval", "P2 2 1\n", key("not_int")},
    {"PlainPgmMissingSample", "P2 2 1 255\n0 ", key("not_int")},
    {"PlainPgmLetterSample", "P2 2 1 255\n0 x", key("not_int")},
    {"PlainPbmHashAmongPixels", "P1 2 1\n0#1", key("bad_PBM")},
    {"PlainPbmEndsEarly", "P1 2 1\n0", key("bad_PBM")},
    {"PlainPbmOtherDigit", "P1 2 1\n02", key("bad_PBM")},
    {"HugeWidthDoesNotWrap", "P4 99999999999999999999 1\n", key("too_large")},
    {"WidthAboveStride", "P4 65536 1\n", key("too_large")},
    {"AreaAboveLimit", "P4 40000 60000\n", key("too_large")},
    {"RawPgmMaxvalAbove16Bits", "P5 1 1 65536\n\x00\x00\x00"s, key("too_large")},
    {"RawPgmHugeMaxval", "P5 1 1 99999999999999999999\n\x00\x00"s, key("too_large")},
    {"RawRunPassesRowEnd", "R4 4 1\n\x05", key("lost_sync")},
    {"RawRunPassesRowEndInLaterRun", "R4 4 1\n\x02\x01\x02"s, key("lost_sync")},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, Message) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(failure_of([&] { load_bytes(c.file); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadFailure, testing::ValuesIn(kFailureCases),
                         name_of_case<FailureCase>);

// Bodies that end early, read from a stream that knows its size and from ones that do not.
const FailureCase kShortBodies[] = {
    {"RawPbm", std::string("P4 16 3\n") + std::string(5, '\x55'), key("short_data")},
    {"RawPbmNoBody", "P4 16 3\n", key("short_data")},
    {"RawPgm", std::string("P5 4 2 255\n") + std::string(7, '\x10'), key("short_data")},
    {"RawPgmTwoByteSampleCut", "P5 2 1 65535\n\x01\x02\x03", key("short_data")},
    {"RawRuns", "R4 4 2\n\x04", key("short_data")},
    {"RawRunsTwoByteLengthCut", "R4 400 1\n\xC1", key("short_data")},
    {"RawRunsOnlyEmptyRuns", "R4 4 1\n\0\0\0\0\0"s, key("short_data")},
};

enum class StreamKind { sized, forward_only, pipe_like };

void PrintTo(const std::tuple<FailureCase, StreamKind>& c, std::ostream* os) {
  static const char* const kinds[] = {"sized", "forward_only", "pipe_like"};
  *os << std::get<0>(c).name << ", " << kinds[static_cast<int>(std::get<1>(c))];
}

class ShortBody : public testing::TestWithParam<std::tuple<FailureCase, StreamKind>> {};

TEST_P(ShortBody, RaisesInsteadOfLosingRows) {
  const FailureCase& c = std::get<0>(GetParam());
  MemoryStream sized(c.file);
  ForwardOnlyStream forward(c.file);
  PipeLikeStream pipe(c.file);
  ByteStream* streams[] = {&sized, &forward, &pipe};
  ByteStream& stream = *streams[static_cast<int>(std::get<1>(GetParam()))];
  EXPECT_EQ(failure_of([&] { read_bitmap_file(stream, 0); }), c.message);
}

std::string name_of_short_body(
    const testing::TestParamInfo<std::tuple<FailureCase, StreamKind>>& info) {
  static const char* const kinds[] = {"Sized", "ForwardOnly", "PipeLike"};
  return std::string(std::get<0>(info.param).name) +
         kinds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, ShortBody,
                         testing::Combine(testing::ValuesIn(kShortBodies),
                                          testing::Values(StreamKind::sized,
                                                          StreamKind::forward_only,
                                                          StreamKind::pipe_like)),
                         name_of_short_body);

// A sized stream shows that the claimed body cannot be there, so these fail at once, with the
// message that reading would give, and without sizing a 2-gigabyte bitmap.
const FailureCase kImpossibleBodies[] = {
    {"RawPbm", "P4 65535 32767\n0123456789", key("short_data")},
    {"RawPgm", "P5 65535 32767 255\n0123456789", key("short_data")},
    {"RawPgmTwoByte", "P5 32767 32767 65535\n0123456789", key("short_data")},
    {"RawRuns", "R4 65535 32767\n\x00\x01"s, key("short_data")},
    {"PlainPbm", "P1 65535 32767\n0 1", key("bad_PBM")},
    {"PlainPgm", "P2 65535 32767 1\n0 1", key("not_int")},
};

class ImpossibleBody : public testing::TestWithParam<FailureCase> {};

TEST_P(ImpossibleBody, RefusedFromTheStreamSize) {
  EXPECT_EQ(failure_of([&] { load_bytes(GetParam().file); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, ImpossibleBody, testing::ValuesIn(kImpossibleBodies),
                         name_of_case<FailureCase>);

TEST(GBitmapLoad, FailedLoadLeavesAnEmptyBitmap) {
  GSmartPointer<GBitmap> bitmap = bitmap_of(std::vector<std::string>{"11"});
  MemoryStream stream(std::string("P3 2 2\n"));
  EXPECT_EQ(failure_of([&] { load_bitmap_file(*bitmap, stream, 0); }), key("bad_format"));
  EXPECT_EQ(bitmap->row_count(), 0);
  EXPECT_EQ(bitmap->column_count(), 0);
}

TEST(GBitmapLoad, LoadReplacesEarlierContent) {
  GSmartPointer<GBitmap> bitmap = load_bytes("P5 2 2 255\n\x00\x00\x00\x00"s);
  MemoryStream stream(std::string("P1 3 1 101"));
  load_bitmap_file(*bitmap, stream, 2);
  EXPECT_EQ(bitmap->gray_levels(), 2);
  EXPECT_EQ(bitmap->margin(), 2);
  EXPECT_EQ(picture_of(*bitmap), picture_of({"101"}));
}

TEST(GBitmapLoad, EveryFormatGivesTheSamePicture) {
  for (int columns : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
    SCOPED_TRACE(columns);
    const Picture picture = as_bitonal(random_picture(9, columns, 100 + columns));
    EXPECT_EQ(picture_of(*load_bytes(raw_pbm(picture), 2)), picture);
    EXPECT_EQ(picture_of(*load_bytes(plain_pbm(picture))), picture);
    EXPECT_EQ(picture_of(*load_bytes(raw_runs(picture), 1)), picture);
    GSmartPointer<GBitmap> loaded = load_bytes(raw_pbm(picture), 2);
    for (int r = 0; r < 9; r++) {
      EXPECT_EQ(loaded->row(r)[-1], 0);
      EXPECT_EQ(loaded->row(r)[columns + 1], 0);
    }
  }
}

// A grey picture as P5 with maxval 255, as P5 with maxval 65535 (each sample × 257) and as P2.
TEST(GBitmapLoad, TwoByteGreyEqualsTheOneBytePicture) {
  std::mt19937 random(2024);
  const int width = 37;
  const int height = 11;
  std::string narrow = "P5\n37 11\n255\n";
  std::string wide = "P5\n37 11\n65535\n";
  std::string plain = "P2\n37 11\n255\n";
  for (int k = 0; k < width * height; k++) {
    const unsigned sample = random() % 3 == 0 ? 255 : random() % 256;
    narrow += static_cast<char>(sample);
    const unsigned long wide_sample = sample * 257UL;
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
  const unsigned maxval = 40000;
  std::string file = "P5 64 8 40000\n";
  std::vector<unsigned> samples;
  for (int k = 0; k < 64 * 8; k++) {
    const unsigned choice = random() % 4;
    const unsigned sample = choice == 0   ? maxval
                            : choice == 1 ? maxval - 1 - random() % 3
                                          : random() % 65536;
    samples.push_back(sample);
    file += static_cast<char>(sample >> 8);
    file += static_cast<char>(sample & 0xFF);
  }
  const Picture picture = picture_of(*load_bytes(file));
  for (int k = 0; k < 64 * 8; k++)
    ASSERT_EQ(picture[k / 64][k % 64] == 0, samples[k] == maxval) << samples[k];
}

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
    if (pipe(ends) != 0) return nullptr;
    // Test inputs stay far below the pipe's buffer, so writing cannot block.
    const bool written =
        write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(ends[1]);
    if (!written) {
      close(ends[0]);
      return nullptr;
    }
    descriptor = ends[0];
  } else {
    char name[] = "/tmp/gbitmap_test_XXXXXX";
    descriptor = mkstemp(name);
    if (descriptor < 0) return nullptr;
    unlink(name);
    const bool written =
        write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (!written || lseek(descriptor, 0, SEEK_SET) != 0) {
      close(descriptor);
      return nullptr;
    }
  }
  return open_descriptor(descriptor, "rb", true);
}

class FileInput : public testing::TestWithParam<bool> {};

TEST_P(FileInput, LoadsAPictureAndReportsAShortBody) {
  const Picture picture = as_bitonal(random_picture(40, 100, 12));
  GSmartPointer<ByteStream> good = file_stream_of(raw_pbm(picture), GetParam());
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(picture_of(*read_bitmap_file(*good, 0)), picture);

  const std::string full = raw_pbm(picture);
  GSmartPointer<ByteStream> cut = file_stream_of(full.substr(0, full.size() - 1), GetParam());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(failure_of([&] { read_bitmap_file(*cut, 0); }), key("short_data"));
}

TEST(GBitmapFileInput, RegularFileTooShortForItsHeaderIsRefusedAtOnce) {
  GSmartPointer<ByteStream> stream = file_stream_of("P5 65535 32767 255\n0123456789", false);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(failure_of([&] { read_bitmap_file(*stream, 0); }), key("short_data"));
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
  CollectingSink(int rows, int columns, bool takes_every_form)
      : PageSink(columns), columns_(columns), next_row_(rows - 1), every_form_(takes_every_form) {}
  void take_pixel_row(int32_t r, const unsigned char* pixels) override {
    EXPECT_EQ(r, next_row_--);
    picture.emplace_back(pixels, pixels + columns_);
  }
  void take_bit_row(int32_t r, const unsigned char* bits) override {
    if (!every_form_) return PageSink::take_bit_row(r, bits);
    EXPECT_EQ(r, next_row_--);
    std::vector<int> row(columns_);
    for (int c = 0; c < columns_; c++) row[c] = (bits[c / 8] >> (7 - c % 8)) & 1;
    picture.push_back(row);
    bit_rows++;
  }
  void take_run_row(int32_t r, const BlackRun* runs, size_t count) override {
    if (!every_form_) return PageSink::take_run_row(r, runs, count);
    EXPECT_EQ(r, next_row_--);
    std::vector<int> row(columns_);
    for (size_t i = 0; i < count; i++) {
      EXPECT_LE(runs[i].first, runs[i].last);
      if (i > 0) {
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
      BitmapFileReader reader(stream);
      EXPECT_EQ(reader.facts().height, 13);
      EXPECT_EQ(reader.facts().width, columns);
      CollectingSink sink(13, columns, false);
      reader.read(sink);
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
  reader.read(sink);
  EXPECT_EQ(sink.picture, picture);
  EXPECT_EQ(sink.run_rows, 2);
}

TEST(BitmapFileReader, FailsAsLoadFails) {
  const auto check = [](const auto& table) {
    for (const FailureCase& c : table) {
      MemoryStream stream(c.file);
      EXPECT_EQ(failure_of([&] {
                  BitmapFileReader reader(stream);
                  CollectingSink sink(reader.facts().height, reader.facts().width, true);
                  reader.read(sink);
                }),
                failure_of([&] { load_bytes(c.file); }))
          << c.name;
    }
  };
  check(kFailureCases);
  check(kShortBodies);
  check(kImpossibleBodies);
}

}  // namespace
