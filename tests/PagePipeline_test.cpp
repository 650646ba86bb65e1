// PagePipeline: rows in any of the sink's three forms give the same runs, empty pages are
// refused before a row is read, and the resolution in force follows the file and settings.
#include "PagePipeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ComponentImage.h"
#include "JB2Image.h"
#include "PageReader.h"
#include "TestSupport.h"

namespace {

// Each value selects one call of the sink in PictureReader::read(): a byte per pixel, packed bits,
// or a list of black runs.
enum class RowForm { pixels, bits, runs };

// Rows top first, true = black.
using Picture = std::vector<std::vector<bool>>;

// A reader that hands a picture over in one of the three forms, as a new format would.
class PictureReader : public PageReader {
 public:
  // The body reads picture_ and not the parameter, which has been moved from by then. The width is
  // taken from the first row, so all rows must have the same length. A picture without rows gets
  // width 0 instead of reading a missing row.
  PictureReader(Picture picture, RowForm form) : picture_(std::move(picture)), form_(form) {
    facts_.height = static_cast<int32_t>(picture_.size());
    facts_.width = picture_.empty() ? 0 : static_cast<int32_t>(picture_[0].size());
  }
  void read(PageSink& sink) override {
    const int32_t width = facts_.width;
    for (int32_t top = 0; top < facts_.height; top++) {
      const std::vector<bool>& row = picture_[static_cast<size_t>(top)];
      // The sink counts rows from the bottom while the picture is stored top first. With 23 rows,
      // top 0 is handed over as row 22 and the last one as row 0.
      const int32_t r = facts_.height - 1 - top;
      if (form_ == RowForm::pixels) {
        // vector<bool> packs its elements and has no data(), so the row is widened to one byte per
        // pixel, 1 for black and 0 for white.
        std::vector<unsigned char> pixels(row.begin(), row.end());
        sink.take_pixel_row(r, pixels.data());
      } else if (form_ == RowForm::bits) {
        // The bits beyond the width are set: they must not count.
        std::vector<unsigned char> bits(static_cast<size_t>(width + 7) / 8, 0xFF);
        // Starting from all ones, only white pixels are cleared, with the leftmost pixel in the
        // highest bit. Pixel 10 is bit 0x20 of byte 1. At width 9 the row takes 2 bytes and the 7
        // spare bits stay set.
        for (int32_t x = 0; x < width; x++)
          if (!row[static_cast<size_t>(x)])
            bits[static_cast<size_t>(x / 8)] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
        sink.take_bit_row(r, bits.data());
      } else {
        std::vector<BlackRun> runs;
        for (int32_t x = 0; x < width; x++) {
          if (!row[static_cast<size_t>(x)]) continue;
          // Both ends of a run are inclusive, so a pixel right after the last one extends it and
          // any gap opens a new run. Black columns 2, 3 and 5 give {2, 3} and {5, 5}.
          if (!runs.empty() && runs.back().last == x - 1)
            runs.back().last = x;
          else
            runs.push_back(BlackRun{x, x});
        }
        // A white row is still handed over, with a count of 0. The pointer may then be null, since
        // data() of an empty vector need not point anywhere.
        sink.take_run_row(r, runs.data(), runs.size());
      }
    }
  }

 private:
  Picture picture_;
  RowForm form_;
};

// The fixed seed makes the picture repeatable with the same standard library, so a failure can be
// reproduced. About 35 of 100 pixels are black, which gives many short runs.
Picture random_picture(int32_t width, int32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution ink(0.35);
  Picture picture(static_cast<size_t>(height), std::vector<bool>(static_cast<size_t>(width)));
  for (auto& row : picture)
    for (size_t x = 0; x < row.size(); x++) row[x] = ink(random);
  return picture;
}

struct Run {
  int32_t y, first, last;
  bool operator==(const Run& o) const { return y == o.y && first == o.first && last == o.last; }
};

std::vector<Run> runs_of(const ComponentImage& image) {
  std::vector<Run> runs;
  for (int32_t n = 0; n < image.run_count(); n++)
    runs.push_back({image.run(n).y, image.run(n).x_first, image.run(n).x_last});
  return runs;
}

TEST(PagePipeline, EveryRowFormGivesTheSameRuns) {
  // The widths lie on and around the borders of bytes and 64-bit words, where packing errors and
  // stray padding bits would show. The width is also the seed, so each size gets its own picture.
  for (const int32_t width : {1, 7, 8, 9, 64, 65, 130}) {
    const Picture picture = random_picture(width, 23, static_cast<unsigned>(width));
    ComponentImage reference;
    PictureReader pixels(picture, RowForm::pixels);
    read_page_runs(pixels, reference, 300);
    EXPECT_EQ(reference.width(), width);
    EXPECT_EQ(reference.height(), 23);
    for (const RowForm form : {RowForm::bits, RowForm::runs}) {
      ComponentImage image;
      PictureReader reader(picture, form);
      read_page_runs(reader, image, 300);
      EXPECT_EQ(runs_of(image), runs_of(reference)) << "width " << width;
    }
  }
}

TEST(PagePipeline, EveryRowFormGivesTheSamePage) {
  const Picture picture = random_picture(200, 90, 4);
  std::vector<int32_t> glyphs;
  for (const RowForm form : {RowForm::pixels, RowForm::bits, RowForm::runs}) {
    const AnalysedPage page =
        analyse_page(std::make_unique<PictureReader>(picture, form), PageSettings{});
    EXPECT_EQ(page.width, 200);
    EXPECT_EQ(page.height, 90);
    EXPECT_EQ(page.dpi, 300);
    glyphs.push_back(page.image->glyph_count());
  }
  EXPECT_EQ(glyphs[1], glyphs[0]);
  EXPECT_EQ(glyphs[2], glyphs[0]);
}

// A header of any size whose rows must never be asked for.
class HeaderOnlyReader : public PageReader {
 public:
  // The counter lives in the test because the reader is given away to analyse_page and cannot be
  // asked afterwards. The pointer is not owned, and the counter must outlive the reader.
  HeaderOnlyReader(int32_t width, int32_t height, int* reads) : reads_(reads) {
    facts_.width = width;
    facts_.height = height;
  }
  void read(PageSink&) override { (*reads_)++; }

 private:
  int* reads_;
};

TEST(PagePipeline, AnEmptyPageIsRefusedBeforeItsRowsAreRead) {
  // Width and height are each zero alone and then together, so a check of just one of them would
  // not pass.
  for (const auto& size : {std::pair<int32_t, int32_t>{0, 10}, {10, 0}, {0, 0}}) {
    int reads = 0;
    auto reader = std::make_unique<HeaderOnlyReader>(size.first, size.second, &reads);
    EXPECT_EQ(message_of([&] { (void)analyse_page(std::move(reader), PageSettings{}); }),
              "Page is empty (its width or height is 0)");
    EXPECT_EQ(reads, 0);
  }
}

// Values a file can state, also those libtiff's writer refuses to store.
struct StatedResolutionCase {
  const char* name;
  std::optional<float> x, y;
  int32_t expected_dpi;
  const char* warning;
};

void PrintTo(const StatedResolutionCase& c, std::ostream* os) { *os << c.name; }

class StatedResolution : public testing::TestWithParam<StatedResolutionCase> {};

TEST_P(StatedResolution, UnusableValuesAreIgnored) {
  const StatedResolutionCase& c = GetParam();
  PageFacts facts;
  facts.x_resolution = c.x;
  facts.y_resolution = c.y;
  testing::internal::CaptureStderr();
  // Each axis is judged by itself: with x infinite and y 200, the result is 200. Two unusable
  // values, such as 0 and 0, still give a single warning line and fall back to 300.
  EXPECT_EQ(effective_dpi(facts, PageSettings{}), c.expected_dpi);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
}

const float kInfinity = std::numeric_limits<float>::infinity();
const float kNotANumber = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Values, StatedResolution,
    testing::Values(
        StatedResolutionCase{"BothZero", 0.0f, 0.0f, 300,
                             "quillo: resolution 0 in the file is not usable and is ignored\n"},
        StatedResolutionCase{"Negative", -300.0f, -300.0f, 300,
                             "quillo: resolution -300 in the file is not usable and is ignored\n"},
        StatedResolutionCase{"Infinite", kInfinity, 200.0f, 200,
                             "quillo: resolution inf in the file is not usable and is ignored\n"},
        StatedResolutionCase{"NotANumber", kNotANumber, kNotANumber, 300,
                             "quillo: resolution nan in the file is not usable and is ignored\n"},
        StatedResolutionCase{"XOnlyField", 250.0f, std::nullopt, 250, ""},
        StatedResolutionCase{"NoField", std::nullopt, std::nullopt, 300, ""}),
    CaseName());

TEST(StatedResolution, SettingsDecide) {
  PageFacts facts;
  facts.x_resolution = 600.0f;
  facts.y_resolution = 600.0f;
  PageSettings settings;
  settings.dpi = 150;
  // Without dpi_given, the 150 in the settings is only a fallback, so the file's 600 wins. Once
  // dpi_given is set, 150 overrides the file, and it also applies when the file states nothing.
  EXPECT_EQ(effective_dpi(facts, settings), 600);
  settings.dpi_given = true;
  EXPECT_EQ(effective_dpi(facts, settings), 150);
  EXPECT_EQ(effective_dpi(PageFacts{}, settings), 150);
}

}  // namespace
