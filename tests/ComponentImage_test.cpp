// ComponentImage: labelling, component records, speck removal, grid regrouping, reading order
// and the JB2 image, on hand-drawn pictures and seeded random pages checked against a plain
// pixel flood fill.
#include "ComponentImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "GBitmap.h"
#include "GException.h"
#include "JB2Image.h"
#include "TestSupport.h"

namespace {

// A page as drawn: the first string is the top row, '#' is black.
using Picture = std::vector<std::string>;

// Pixels indexed [y][x] with y = 0 the bottom row, as the component image counts them.
struct Page {
  int32_t width = 0;
  int32_t height = 0;
  // Drawn, random and rendered pages store just 0 and 1 here. operator== compares the raw values,
  // so a 2 for black would make two pages that look alike differ.
  std::vector<std::vector<unsigned char>> pixels;

  static Page blank(int32_t width, int32_t height) {
    Page page;
    page.width = width;
    page.height = height;
    page.pixels.assign(static_cast<size_t>(height), std::vector<unsigned char>(width, 0));
    return page;
  }
  // The width comes from the top string, and `at(0)` throws on a picture without rows. The other
  // strings must be at least as long as the first, because they are indexed without a check.
  static Page from_picture(const Picture& picture) {
    Page page =
        blank(static_cast<int32_t>(picture.at(0).size()), static_cast<int32_t>(picture.size()));
    // Turns the picture upside down: in a picture of three strings, string 0 (the top) lands in
    // pixel row 2 and string 2 in pixel row 0.
    for (int32_t i = 0; i < page.height; i++)
      for (int32_t x = 0; x < page.width; x++)
        page.pixels[page.height - 1 - i][x] = picture[i][x] == '#' ? 1 : 0;
    return page;
  }
  bool operator==(const Page& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }
};

// Appends the page's runs top row first, as the TIFF reader does.
void add_page_runs(ComponentImage& image, const Page& page) {
  // The runs therefore arrive with y falling, the opposite of the order that labelling leaves
  // behind, so pages loaded this way also exercise its sorting.
  for (int32_t y = page.height - 1; y >= 0; y--) {
    const auto& row = page.pixels[y];
    // There is no step in the loop header: the body moves x on by one white pixel or past a whole
    // black stretch.
    for (int32_t x = 0; x < page.width;) {
      if (row[x] == 0) {
        x++;
        continue;
      }
      // `end` stops one past the last black pixel, while add_run takes the last column itself. For
      // ".##." the stretch starts at 1, `end` stops at 3 and the run is columns 1 to 2.
      int32_t end = x;
      while (end < page.width && row[end] != 0) end++;
      image.add_run(y, x, end - 1, 0);
      x = end;
    }
  }
}

// reset must come first because it drops the runs already held and sets the page size. The default
// of 300 dpi means a split size of 300, a merge size of 2 and a speck size of 3, as the ResetSizes
// table lists.
void load(ComponentImage& image, const Page& page, int32_t dpi = 300) {
  image.reset(page.width, page.height, dpi);
  add_page_runs(image, page);
}

// Adds a filled box covering columns [x0, x1] and rows [y0, y1].
void add_box(ComponentImage& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  // Both corners are inclusive, so equal corners give a single pixel. A box adds one run per row,
  // from the bottom up.
  for (int32_t y = y0; y <= y1; y++) image.add_run(y, x0, x1, 0);
}

// Every step up to reading order, as page assembly calls them.
void analyse(ComponentImage& image, bool clean) {
  // Labels must exist before the component records can be built from them, and the three later
  // steps work on those records.
  image.label_runs();
  image.build_components();
  // Specks go before regrouping, while a component is still one connected shape. Afterwards a
  // piece cut from a large component, or a group of several small ones, would no longer show the
  // pixel count of the original shape.
  if (clean) image.erase_specks();
  image.regroup_components();
  image.order_for_reading();
}

// 8-connected pixel components by flood fill: the reference the run labelling must match.
struct FloodLabels {
  std::vector<std::vector<int32_t>> label;  // −1 for white
  std::vector<int32_t> sizes;
};

// Scans from the bottom left and floods from each black pixel that has no label yet. Ids count up
// in scan order, and `sizes[id]` ends as the pixel count of that component.
FloodLabels flood_fill(const Page& page) {
  FloodLabels result;
  // Until the scan is done, −1 stands for white and also for black not yet reached. The pixel
  // value tells the two apart.
  result.label.assign(static_cast<size_t>(page.height), std::vector<int32_t>(page.width, -1));
  std::vector<std::pair<int32_t, int32_t>> stack;
  for (int32_t y = 0; y < page.height; y++) {
    for (int32_t x = 0; x < page.width; x++) {
      if (page.pixels[y][x] == 0 || result.label[y][x] >= 0) continue;
      const int32_t id = static_cast<int32_t>(result.sizes.size());
      result.sizes.push_back(0);
      stack.assign(1, {y, x});
      // A pixel is labelled when it is pushed, not when it is popped. Otherwise several neighbours
      // could push the same pixel and its component would be counted too large.
      result.label[y][x] = id;
      while (!stack.empty()) {
        // The pair is copied out before pop_back, which destroys the element on the stack.
        const auto [cy, cx] = stack.back();
        stack.pop_back();
        result.sizes[id]++;
        // The 3 × 3 window takes in the diagonals, which makes the fill 8-connected. Its centre
        // already has a label and is skipped.
        for (int32_t ny = cy - 1; ny <= cy + 1; ny++) {
          for (int32_t nx = cx - 1; nx <= cx + 1; nx++) {
            // The bounds test has to stand before the pixel test, which would otherwise index
            // outside the page.
            if (ny < 0 || ny >= page.height || nx < 0 || nx >= page.width) continue;
            if (page.pixels[ny][nx] == 0 || result.label[ny][nx] >= 0) continue;
            result.label[ny][nx] = id;
            stack.push_back({ny, nx});
          }
        }
      }
    }
  }
  return result;
}

// The component index of every black pixel, read from the runs' labels.
std::vector<std::vector<int32_t>> run_labels(const ComponentImage& image, const Page& page) {
  // Pixels that no run covers keep −1. A run missing over black, or lying over white, therefore
  // shows up in same_partition as a mismatch between white and labelled.
  std::vector<std::vector<int32_t>> label(static_cast<size_t>(page.height),
                                          std::vector<int32_t>(page.width, -1));
  for (int32_t n = 0; n < image.run_count(); n++) {
    const RunSegment& run = image.run(n);
    for (int32_t x = run.x_first; x <= run.x_last; x++) label[run.y][x] = run.label;
  }
  return label;
}

// True when both labellings split the black pixels into the same sets.
bool same_partition(const std::vector<std::vector<int32_t>>& a,
                    const std::vector<std::vector<int32_t>>& b) {
  // Both directions are needed. If `a` has labels 0 and 1 where `b` has 5 throughout, a_to_b
  // accepts 0→5 and 1→5, and the wrong merge is caught just by b_to_a, where 5 already belongs to
  // 0.
  std::map<int32_t, int32_t> a_to_b;
  std::map<int32_t, int32_t> b_to_a;
  for (size_t y = 0; y < a.size(); y++) {
    for (size_t x = 0; x < a[y].size(); x++) {
      if ((a[y][x] < 0) != (b[y][x] < 0)) return false;
      if (a[y][x] < 0) continue;
      // emplace leaves an existing entry alone and returns it, so the iterators give the first
      // partner seen for each label. The comparison below then fails if this pixel pairs the
      // labels differently.
      const auto [ia, new_a] = a_to_b.emplace(a[y][x], b[y][x]);
      const auto [ib, new_b] = b_to_a.emplace(b[y][x], a[y][x]);
      if (ia->second != b[y][x] || ib->second != a[y][x]) return false;
    }
  }
  return true;
}

// Stamps every placement's glyph onto a white page of the image's size.
Page render(JB2Image& jb2) {
  Page page = Page::blank(jb2.width(), jb2.height());
  for (int p = 0; p < jb2.placement_count(); p++) {
    const JB2Placement& placement = jb2.placement(p);
    GBitmap& bitmap = *jb2.glyph(static_cast<int>(placement.glyph)).bitmap;
    for (int r = 0; r < bitmap.row_count(); r++) {
      const unsigned char* row = bitmap.row(r);
      for (int c = 0; c < bitmap.column_count(); c++)
        if (row[c] != 0) page.pixels.at(placement.bottom + r).at(placement.left + c) = 1;
    }
  }
  return page;
}

// The draw is 0 to 99, so a density of 0 gives a white page and 100 a black one. A fixed seed
// repeats the page on one standard library, but libraries may map the same engine output
// differently; the tests should not count on a particular pixel.
Page random_page(std::mt19937& random, int32_t width, int32_t height, int density_percent) {
  Page page = Page::blank(width, height);
  std::uniform_int_distribution<int> percent(0, 99);
  for (auto& row : page.pixels)
    for (auto& pixel : row) pixel = percent(random) < density_percent ? 1 : 0;
  return page;
}

// Adds filled rectangles, so that pages also hold components large enough to be cut.
void add_blocks(std::mt19937& random, Page& page, int count, int32_t max_side) {
  // With a count of 0 the loop body does not run. That matters for the round-trip case with a side
  // of 0, because a distribution from 1 to 0 is not allowed.
  for (int i = 0; i < count; i++) {
    const int32_t w = std::uniform_int_distribution<int32_t>(1, max_side)(random);
    const int32_t h = std::uniform_int_distribution<int32_t>(1, max_side)(random);
    const int32_t x0 = std::uniform_int_distribution<int32_t>(0, page.width - 1)(random);
    const int32_t y0 = std::uniform_int_distribution<int32_t>(0, page.height - 1)(random);
    // The corner may lie anywhere on the page, so the part of a block beyond the top or right edge
    // is clipped here.
    for (int32_t y = y0; y < std::min(page.height, y0 + h); y++)
      for (int32_t x = x0; x < std::min(page.width, x0 + w); x++) page.pixels[y][x] = 1;
  }
}

// Checks that each component owns one unbroken, sorted stretch of the run array and that its
// record agrees with those runs. It holds after build_components and must still hold after
// regrouping and reordering.
void expect_component_invariants(const ComponentImage& image) {
  int32_t covered = 0;
  for (int32_t k = 0; k < image.component_count(); k++) {
    const Component& c = image.component(k);
    // A failed ASSERT leaves this helper, not the calling test, which carries on with its own
    // checks.
    ASSERT_GT(c.run_count, 0);
    int32_t pixels = 0;
    // The extremes start reversed so that the first run replaces them all. The ends are exclusive:
    // a lone run in row 4 over columns 250 to 299 gives x_min 250, x_end 300, y_min 4, y_end 5 and
    // 50 pixels.
    int32_t x_min = INT32_MAX, x_end = INT32_MIN, y_min = INT32_MAX, y_end = INT32_MIN;
    for (int32_t i = c.first_run; i < c.first_run + c.run_count; i++) {
      const RunSegment& run = image.run(i);
      EXPECT_EQ(run.label, k);
      // The first run has no predecessor within the component. Runs on the same row must not
      // overlap, though they may adjoin.
      if (i > c.first_run) {
        const RunSegment& before = image.run(i - 1);
        EXPECT_TRUE(before.y < run.y || (before.y == run.y && before.x_last < run.x_first));
      }
      pixels += run.x_last - run.x_first + 1;
      // The x fields are narrower than int32_t, so the type is spelled out; min and max could not
      // deduce one from mixed arguments. The y field is already int32_t.
      x_min = std::min<int32_t>(x_min, run.x_first);
      x_end = std::max<int32_t>(x_end, run.x_last + 1);
      y_min = std::min(y_min, run.y);
      y_end = std::max(y_end, run.y + 1);
    }
    EXPECT_EQ(c.pixel_count, pixels);
    EXPECT_EQ(c.x_min, x_min);
    EXPECT_EQ(c.x_end, x_end);
    EXPECT_EQ(c.y_min, y_min);
    EXPECT_EQ(c.y_end, y_end);
    covered += c.run_count;
  }
  // A run inside component k must carry label k, so two components cannot share one. If the counts
  // then add up to the whole array, no run is left without a component.
  EXPECT_EQ(covered, image.run_count());
}

// ---------------------------------------------------------------------------------------
// Sizes derived from the resolution.

struct SizeCase {
  int32_t dpi;
  int32_t split, merge, speck;
};

// GoogleTest finds this function by its name and prints the case through it in failure messages,
// instead of dumping the bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.dpi << " dpi"; }

class ResetSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ResetSizes, ScaleWithTheLimitedResolution) {
  const SizeCase& c = GetParam();
  ComponentImage image;
  image.reset(100, 50, c.dpi);
  EXPECT_EQ(image.split_size(), c.split);
  EXPECT_EQ(image.merge_size(), c.merge);
  EXPECT_EQ(image.speck_size(), c.speck);
}

// The outer rows pin the limits: 25 dpi gives the sizes of 200, and 1200 those of 900. Between
// them the split size follows the resolution but stays within 200 and 500, and the speck size
// grows much faster than the resolution, from 3 at 300 dpi to 17 at 600.
INSTANTIATE_TEST_SUITE_P(Table, ResetSizes,
                         testing::Values(SizeCase{25, 200, 2, 1}, SizeCase{200, 200, 2, 1},
                                         SizeCase{250, 250, 2, 2}, SizeCase{300, 300, 2, 3},
                                         SizeCase{400, 400, 2, 7}, SizeCase{600, 500, 4, 17},
                                         SizeCase{900, 500, 6, 39}, SizeCase{1200, 500, 6, 39}),
                         [](const testing::TestParamInfo<SizeCase>& param_info) {
                           // Test names may hold just letters, digits and underscores and must be
                           // unique, so a resolution can stand in the table once.
                           return "dpi" + std::to_string(param_info.param.dpi);
                         });

TEST(Reset, EmptiesTheArraysAndRefusesPagesTheRunsCannotHold) {
  ComponentImage image;
  // A small page is analysed first so that the next reset has runs and a component to throw away.
  image.reset(10, 10, 300);
  image.add_run(0, 0, 3, 0);
  image.label_runs();
  image.build_components();
  // The largest page accepted. 32767 is also the largest value of a signed 16-bit column, the type
  // the runs use for x.
  image.reset(32767, 65535, 300);
  EXPECT_EQ(image.run_count(), 0);
  EXPECT_EQ(image.component_count(), 0);
  EXPECT_EQ(image.regular_count(), 0);
  EXPECT_EQ(image.width(), 32767);
  EXPECT_EQ(image.height(), 65535);

  const auto reset_message = [&](int32_t w, int32_t h) {
    return message_of([&] { image.reset(w, h, 300); });
  };
  EXPECT_EQ(reset_message(32768, 10), "Page is wider than 32767 pixels");
  // A negative width is expected to be refused with the same message as one that is too large.
  EXPECT_EQ(reset_message(-1, 10), "Page is wider than 32767 pixels");
  EXPECT_EQ(reset_message(10, 65536), "Page is taller than 65535 pixels");
}

// ---------------------------------------------------------------------------------------
// Labelling on hand-drawn pictures. Letters of `expected` name the components; labelling
// must split the black pixels exactly like that.

struct LabelCase {
  // Becomes part of the test name, so it must be unique and free of spaces and punctuation.
  const char* name;
  Picture picture;   // '#' black
  Picture expected;  // same shape, one letter per component
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class Labelling : public testing::TestWithParam<LabelCase> {};

// The character code itself serves as the label, 97 for 'a'. That is enough because same_partition
// looks at which pixels share a value, and a letter's code cannot be mistaken for the −1 of white.
std::vector<std::vector<int32_t>> letter_labels(const Picture& expected) {
  const Page shape = Page::blank(static_cast<int32_t>(expected.at(0).size()),
                                 static_cast<int32_t>(expected.size()));
  std::vector<std::vector<int32_t>> label(static_cast<size_t>(shape.height),
                                          std::vector<int32_t>(shape.width, -1));
  // Flips the rows exactly as Page::from_picture does; otherwise the letters would not lie over
  // the pixels they name.
  for (int32_t i = 0; i < shape.height; i++)
    for (int32_t x = 0; x < shape.width; x++)
      if (expected[i][x] != '.') label[shape.height - 1 - i][x] = expected[i][x];
  return label;
}

TEST_P(Labelling, GroupsEightConnectedRuns) {
  const LabelCase& c = GetParam();
  const Page page = Page::from_picture(c.picture);
  ComponentImage image;
  load(image, page);
  image.label_runs();
  // The grouping must be right as soon as label_runs returns. It is checked again after
  // build_components, which makes labels into component indices and could spoil it.
  EXPECT_TRUE(same_partition(run_labels(image, page), letter_labels(c.expected)));
  image.build_components();
  EXPECT_TRUE(same_partition(run_labels(image, page), letter_labels(c.expected)));
  expect_component_invariants(image);
  // The number of different letters is the number of components the picture should give.
  std::set<char> letters;
  for (const auto& row : c.expected)
    for (char ch : row)
      if (ch != '.') letters.insert(ch);
  EXPECT_EQ(image.component_count(), static_cast<int32_t>(letters.size()));
}

// The first two pictures fix the limit of contact. The lower run ends at column 9: an upper run
// from column 10 touches it diagonally and joins, while one at column 11 leaves column 10 free and
// stays apart.
INSTANTIATE_TEST_SUITE_P(
    Pictures, Labelling,
    testing::Values(
        LabelCase{
            "CornerContact", {"..........##", "##########.."}, {"..........aa", "aaaaaaaaaa.."}},
        LabelCase{
            "OneColumnGap", {"...........#", "##########.."}, {"...........b", "aaaaaaaaaa.."}},
        // The arms start apart and meet only in the top row.
        LabelCase{"ArmsJoinedAtTheTop", {"#####", "#...#", "#...#"}, {"aaaaa", "a...a", "a...a"}},
        LabelCase{"OpenAtTheTop", {"#...#", "#...#", "#####"}, {"a...a", "a...a", "aaaaa"}},
        // Four arms joined from right to left on successive rows: the roots chain.
        LabelCase{"CombJoinedStepwise",
                  {"#######", "#.#.###", "#.#.#.#", "#.#.#.#"},
                  {"aaaaaaa", "a.a.aaa", "a.a.a.a", "a.a.a.a"}},
        LabelCase{"LongRunTouchingManyBelow",
                  {".########.", "#.#.#.#.#.", "..........", "#.#.#.#.#."},
                  {".aaaaaaaa.", "a.a.a.a.a.", "..........", "b.c.d.e.f."}},
        LabelCase{"DiagonalStaircase",
                  {"...#", "..#.", ".#..", "#..."},
                  {"...a", "..a.", ".a..", "a..."}},
        LabelCase{"NestedRings",
                  {"#######", "#.....#", "#.###.#", "#.#.#.#", "#.###.#", "#.....#", "#######"},
                  {"aaaaaaa", "a.....a", "a.bbb.a", "a.b.b.a", "a.bbb.a", "a.....a", "aaaaaaa"}}),
    [](const testing::TestParamInfo<LabelCase>& param_info) {
      // GoogleTest takes the name as a string of its own, built here from the literal.
      return std::string(param_info.param.name);
    });

TEST(Labelling, EveryComponentEndsWithTheLabelOfItsFirstRun) {
  // The arms of an upside-down U get labels 0 and 1 first; the top run joins them.
  const Page page = Page::from_picture({"#####", "#...#", "#...#"});
  ComponentImage image;
  load(image, page);
  image.label_runs();
  // All five runs must show the final label itself, not one that still leads to it through
  // another. The top run was added first but stands last, at index 4, once the runs are sorted.
  for (int32_t n = 0; n < image.run_count(); n++) EXPECT_EQ(image.run(n).label, 0);
  EXPECT_EQ(image.run(0).y, 0);  // sorted bottom row first
  EXPECT_EQ(image.run(0).x_first, 0);
  EXPECT_EQ(image.run(1).x_first, 4);
}

TEST(Labelling, RandomPagesMatchAFloodFillInAnyRunOrder) {
  std::mt19937 random(20240501);
  for (int trial = 0; trial < 60; trial++) {
    // Sizes start at 1, so pages of one column or one row turn up too.
    const int32_t width = std::uniform_int_distribution<int32_t>(1, 90)(random);
    const int32_t height = std::uniform_int_distribution<int32_t>(1, 60)(random);
    const int density = std::uniform_int_distribution<int>(5, 70)(random);
    const Page page = random_page(random, width, height, density);
    const FloodLabels reference = flood_fill(page);

    // Top row first (as from TIFF), sorted, fully reversed, shuffled.
    for (int order = 0; order < 4; order++) {
      ComponentImage image;
      image.reset(width, height, 300);
      if (order == 0) {
        add_page_runs(image, page);
      } else {
        // label_runs on a second image sorts the runs, which yields the order for case 1 and the
        // starting point for the reversed and shuffled ones.
        ComponentImage source;
        load(source, page);
        source.label_runs();
        std::vector<RunSegment> runs;
        for (int32_t n = 0; n < source.run_count(); n++) runs.push_back(source.run(n));
        if (order == 2) std::reverse(runs.begin(), runs.end());
        if (order == 3) std::shuffle(runs.begin(), runs.end(), random);
        // The same made-up label goes in with each run. The result has to match the flood fill all
        // the same, so labelling must not build on labels passed in.
        for (const RunSegment& run : runs) image.add_run(run.y, run.x_first, run.x_last, 7);
      }
      image.label_runs();
      image.build_components();
      // The loops below would compare unrelated components if the counts differed, so the test
      // stops here.
      ASSERT_EQ(image.component_count(), static_cast<int32_t>(reference.sizes.size()))
          << "trial " << trial << " order " << order;
      EXPECT_TRUE(same_partition(run_labels(image, page), reference.label));
      expect_component_invariants(image);
      // Components stand in the order of their first run: lowest row, then leftmost.
      for (int32_t k = 1; k < image.component_count(); k++) {
        // The runs of a component are sorted, so its first run is its lowest and then leftmost
        // one, and comparing first runs compares the components.
        const RunSegment& a = image.run(image.component(k - 1).first_run);
        const RunSegment& b = image.run(image.component(k).first_run);
        EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x_first < b.x_first));
      }
    }
  }
}

TEST(AddRunsFromBitmap, EveryNonZeroStretchIsARunShiftedByTheOffset) {
  std::mt19937 random(77);
  for (int trial = 0; trial < 40; trial++) {
    // The bitmap stays clear of the page edge and of the run in row 39: at offset (3, 20) it
    // reaches at most column 142 and row 31.
    const int rows = std::uniform_int_distribution<int>(1, 12)(random);
    const int columns = std::uniform_int_distribution<int>(1, 140)(random);
    GSmartPointer<GBitmap> bitmap = GBitmap::make(rows, columns, 0);
    // Long stretches of both colours and grey levels: every non-zero byte is black.
    std::vector<std::vector<unsigned char>> pixels(rows, std::vector<unsigned char>(columns));
    for (int r = 0; r < rows; r++) {
      unsigned char value = 0;
      for (int c = 0; c < columns; c++) {
        // One pixel in ten, on average, switches between white and a random grey level, which
        // gives stretches of about ten pixels.
        if (std::uniform_int_distribution<int>(0, 9)(random) == 0)
          value =
              value != 0
                  ? 0
                  : static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random));
        pixels[r][c] = value;
        bitmap->row(r)[c] = value;
      }
    }
    ComponentImage image;
    image.reset(200, 40, 300);
    image.add_run(39, 0, 0, 5);  // runs already present are kept
    image.add_runs_from_bitmap(*bitmap, 3, 20, 9);

    // label_runs is not called in this test, so the runs must stand in the order added: the old
    // one first, then the bitmap from row 0 up.
    std::vector<RunSegment> expected{{39, 0, 0, 5}};
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < columns;) {
        if (pixels[r][c] == 0) {
          c++;
          continue;
        }
        int end = c;
        while (end < columns && pixels[r][end] != 0) end++;
        // The last column is 3 + end − 1, written as 2 + end. A stretch with c = 4 and end = 6
        // becomes columns 7 to 8.
        expected.push_back({20 + r, static_cast<int16_t>(3 + c), static_cast<int16_t>(2 + end), 9});
        c = end;
      }
    ASSERT_EQ(image.run_count(), static_cast<int32_t>(expected.size()));
    for (int32_t n = 0; n < image.run_count(); n++) {
      EXPECT_EQ(image.run(n).y, expected[n].y);
      EXPECT_EQ(image.run(n).x_first, expected[n].x_first);
      EXPECT_EQ(image.run(n).x_last, expected[n].x_last);
      EXPECT_EQ(image.run(n).label, expected[n].label);
    }
  }
}

// Packed rows (as raw PBM and 1-bit TIFF store them) give the runs of the same row as bytes;
// the padding bits after the width are set and must not make runs.
TEST(AddRunsFromBits, GiveTheRunsOfTheSameRowAsBytes) {
  std::mt19937 random(78);
  for (int trial = 0; trial < 200; trial++) {
    const int columns = std::uniform_int_distribution<int>(1, 300)(random);
    std::vector<unsigned char> bytes(columns);
    // Room for the row rounded up to whole bytes, plus 8 more, every bit set. For 13 columns that
    // is 2 + 8 bytes, and the 3 spare bits of the second byte look black unless the width is
    // respected.
    std::vector<unsigned char> bits((columns + 7) / 8 + 8, 0xFF);
    // The draw below runs from 0 to this number, so the chance of a change is one in (number + 1):
    // from every second pixel to one in 81. The rare changes give stretches spanning many bytes.
    const int change_one_in = std::uniform_int_distribution<int>(1, 80)(random);
    unsigned char black = 0;
    for (int c = 0; c < columns; c++) {
      if (std::uniform_int_distribution<int>(0, change_one_in)(random) == 0) black ^= 1;
      bytes[c] = black;
      // The leftmost pixel is the highest bit of its byte: column 10 is bit 0x20 of byte 1. Black
      // bits are set from the start, so only white ones need clearing.
      if (!black) bits[c / 8] &= static_cast<unsigned char>(~(0x80 >> (c % 8)));
    }
    ComponentImage from_bits, from_bytes;
    // The page is exactly as wide as the row, so a run made from padding bits would lie outside
    // it.
    from_bits.reset(columns, 3, 300);
    from_bytes.reset(columns, 3, 300);
    from_bits.add_runs_from_bits(bits.data(), columns, 2, 4);
    from_bytes.add_runs_from_row(bytes.data(), columns, 2, 4);
    ASSERT_EQ(from_bits.run_count(), from_bytes.run_count()) << "columns " << columns;
    for (int32_t n = 0; n < from_bits.run_count(); n++) {
      EXPECT_EQ(from_bits.run(n).y, 2);
      EXPECT_EQ(from_bits.run(n).x_first, from_bytes.run(n).x_first);
      EXPECT_EQ(from_bits.run(n).x_last, from_bytes.run(n).x_last);
      EXPECT_EQ(from_bits.run(n).label, 4);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Speck removal and merging at 300 dpi (merge_size 2, speck_size 3): one small picture in
// the middle of a blank 40 × 20 page.

struct CleaningCase {
  const char* name;
  Picture shape;
  bool clean;
  int32_t regular;  // regular components left
  int32_t groups;   // grid groups left
};

void PrintTo(const CleaningCase& c, std::ostream* os) { *os << c.name; }

class Cleaning : public testing::TestWithParam<CleaningCase> {};

// The shape's lower left corner goes to column 15, row 8, which leaves room for 25 × 12 pixels at
// the default size. The whole page lies inside one grid cell of 300, so no shape here can be cut.
Page framed(const Picture& shape, int32_t width = 40, int32_t height = 20) {
  Page page = Page::blank(width, height);
  const Page piece = Page::from_picture(shape);
  for (int32_t y = 0; y < piece.height; y++)
    for (int32_t x = 0; x < piece.width; x++) page.pixels[8 + y][15 + x] = piece.pixels[y][x];
  return page;
}

TEST_P(Cleaning, ErasesSpecksAndMergesSmallComponents) {
  const CleaningCase& c = GetParam();
  const Page page = framed(c.shape);
  ComponentImage image;
  load(image, page);
  analyse(image, c.clean);
  EXPECT_EQ(image.regular_count(), c.regular);
  // Regular components and groups share one array, hence the sum.
  EXPECT_EQ(image.component_count(), c.regular + c.groups);
  GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
  // A case either loses everything or keeps everything. One that erases part of its shape would
  // need an expected picture of its own.
  const bool erased = c.regular + c.groups == 0;
  EXPECT_EQ(render(*jb2), erased ? Page::blank(40, 20) : page);
}

// Three pixels are a speck and four are not, whatever the shape. For what remains the box decides:
// up to 2 × 2 joins a group, and a third column or row makes it regular. So the square survives
// cleaning as a group, while the three-pixel line is regular until cleaning removes it.
INSTANTIATE_TEST_SUITE_P(
    At300Dpi, Cleaning,
    testing::Values(CleaningCase{"LSpeckCleaned", {"#.", "##"}, true, 0, 0},
                    CleaningCase{"LSpeckKept", {"#.", "##"}, false, 0, 1},
                    CleaningCase{"SquareCleaned", {"##", "##"}, true, 0, 1},
                    CleaningCase{"SquareKept", {"##", "##"}, false, 0, 1},
                    CleaningCase{"LineCleaned", {"###"}, true, 0, 0},
                    CleaningCase{"LineKept", {"###"}, false, 1, 0},
                    CleaningCase{"ExactlyMergeSize", {"#.", ".#"}, false, 0, 1},
                    CleaningCase{"OneColumnMore", {"#.#", ".#."}, false, 1, 0},
                    CleaningCase{"OneRowMore", {"#.", ".#", "#."}, false, 1, 0},
                    CleaningCase{"FourPixelsSurviveCleaning", {"#..", ".##", "#.."}, true, 1, 0}),
    [](const testing::TestParamInfo<CleaningCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Regroup, ARunAcrossCellsIsCutAtMultiplesOfTheSplitSize) {
  ComponentImage image;
  image.reset(1000, 10, 300);
  // The run is 701 pixels long, more than the split size, so it counts as large. The cuts fall at
  // 300, 600 and 900, not at steps of 300 from its own start at 250.
  image.add_run(4, 250, 950, 0);
  analyse(image, false);
  ASSERT_EQ(image.component_count(), 4);
  EXPECT_EQ(image.regular_count(), 0);
  const int32_t firsts[] = {250, 300, 600, 900};
  const int32_t lasts[] = {299, 599, 899, 950};
  for (int32_t k = 0; k < 4; k++) {
    const Component& c = image.component(k);
    ASSERT_EQ(c.run_count, 1);
    EXPECT_EQ(c.x_min, firsts[k]);
    EXPECT_EQ(c.x_end, lasts[k] + 1);
    EXPECT_EQ(c.y_min, 4);
    EXPECT_EQ(c.x_min / 300, k);  // cell column k
  }
  GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
  // Pieces of a large component are treated as groups, and their glyphs carry the same flag as
  // merged specks.
  for (int g = 0; g < jb2->glyph_count(); g++) EXPECT_EQ(jb2->glyph(g).user_data, 2);
}

TEST(Regroup, GroupsCollectSpecksAndPiecesOfTheirCellInCellOrder) {
  // 300 dpi: cells of 300. A tall bar (large: 320 rows) in cell column 0, specks in cells
  // (0, 0), (0, 1) and (1, 0) (two of them straddling a cell edge: the middle of the box
  // decides), and one medium component that stays regular.
  ComponentImage image;
  image.reset(700, 700, 300);
  // The cut at row 300 leaves 300 rows, or 600 pixels, in the lower cell and 20 rows, or 40
  // pixels, in the upper one.
  for (int32_t y = 0; y < 320; y++) image.add_run(y, 10, 11, 0);
  image.add_run(100, 50, 50, 0);       // cell (0, 0)
  image.add_run(100, 400, 401, 0);     // cell (0, 1)
  // With the exclusive end the box spans 299 to 301, so its middle is 300 and falls in the second
  // column.
  add_box(image, 299, 150, 300, 151);  // columns 299…300: middle in cell column 1
  image.add_run(450, 100, 100, 0);     // cell (1, 0)
  add_box(image, 200, 299, 200, 300);  // rows 299…300: middle in cell row 1
  for (int32_t y = 500; y < 510; y++) image.add_run(y, 500, 509, 0);  // medium 10 × 10
  analyse(image, false);

  ASSERT_EQ(image.regular_count(), 1);
  EXPECT_EQ(image.component(0).x_min, 500);
  // Groups follow by cell row, then cell column: (0,0) bar rows 0…299 + speck, (0,1) two
  // specks, (1,0) bar rows 300…319 + two specks.
  ASSERT_EQ(image.component_count(), 4);
  // Index 0 is the regular component, so the groups start at 1.
  const Component& cell00 = image.component(1);
  EXPECT_EQ(cell00.pixel_count, 300 * 2 + 1);
  EXPECT_EQ(cell00.y_min, 0);
  EXPECT_EQ(cell00.y_end, 300);
  // The bar ends before column 12; it is the speck in column 50 that pushes the group's edge out
  // to 51.
  EXPECT_EQ(cell00.x_end, 51);
  const Component& cell01 = image.component(2);
  EXPECT_EQ(cell01.pixel_count, 2 + 4);
  EXPECT_EQ(cell01.x_min, 299);
  const Component& cell10 = image.component(3);
  EXPECT_EQ(cell10.pixel_count, 20 * 2 + 1 + 2);
  // A group's box may reach outside its cell: the speck counted here by its middle begins one row
  // below the cell, at 299.
  EXPECT_EQ(cell10.y_min, 299);
  EXPECT_EQ(cell10.y_end, 451);
  expect_component_invariants(image);
}

TEST(Regroup, EmptyAndFullyErasedPagesLeaveNothing) {
  ComponentImage image;
  image.reset(50, 50, 300);
  analyse(image, true);
  EXPECT_EQ(image.component_count(), 0);

  // The same image takes a second page, now with two components of two and one pixels, both small
  // enough to be erased.
  image.reset(50, 50, 300);
  image.add_run(3, 3, 4, 0);
  image.add_run(30, 30, 30, 0);
  analyse(image, true);
  // Erasing must remove the runs as well as the component records.
  EXPECT_EQ(image.run_count(), 0);
  EXPECT_EQ(image.component_count(), 0);
  // A page without runs is accepted even though it has no components. The error tested in
  // RunsWithoutComponentsAreRefused needs runs that were not analysed.
  GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
  EXPECT_EQ(jb2->glyph_count(), 0);
}

// ---------------------------------------------------------------------------------------
// Reading order.

std::vector<int32_t> left_edges(const ComponentImage& image) {
  // A short signature of the component order. It works where the left edges differ; the tie-break
  // test has to look at the rows instead.
  std::vector<int32_t> edges;
  for (int32_t k = 0; k < image.component_count(); k++) edges.push_back(image.component(k).x_min);
  return edges;
}

TEST(ReadingOrder, FewerThanTwoRegularComponentsStayAsTheyAre) {
  ComponentImage image;
  image.reset(400, 200, 300);
  add_box(image, 100, 10, 110, 20);  // regular
  image.add_run(150, 300, 300, 0);   // a speck: its group follows
  // The steps are called one by one, without analyse, so that the order can be noted just before
  // order_for_reading.
  image.label_runs();
  image.build_components();
  image.regroup_components();
  const std::vector<int32_t> before = left_edges(image);
  image.order_for_reading();
  EXPECT_EQ(left_edges(image), before);
  EXPECT_EQ(image.regular_count(), 1);
}

TEST(ReadingOrder, WordsOfOneLineGoLeftToRightAndLinesTopDown) {
  ComponentImage image;
  image.reset(1000, 400, 300);
  // Line 1 (top): the right word's top is higher than the left word's.
  add_box(image, 600, 300, 700, 340);  // right, top 340
  add_box(image, 100, 295, 200, 330);  // left, top 330
  // Line 2, well below.
  add_box(image, 50, 100, 90, 140);
  add_box(image, 400, 100, 440, 140);
  image.add_run(20, 980, 980, 0);  // a speck group, which stays last
  analyse(image, false);
  ASSERT_EQ(image.regular_count(), 4);
  ASSERT_EQ(image.component_count(), 5);
  // Sorting by top alone would put 600 before 100, since the right word reaches ten rows higher.
  // The two tops are close enough to form one line, and within it the left edge decides.
  EXPECT_EQ(left_edges(image), (std::vector<int32_t>{100, 600, 50, 400, 980}));
  expect_component_invariants(image);
}

TEST(ReadingOrder, ALineEndsAtTheMedianBottomOfItsCandidates) {
  // Width 4000 gives a gap of 100. The tall box D still counts as a candidate of the first
  // line (its top reaches the lowest bottom so far), but its top lies below the median of
  // the candidates' bottoms (302), so it opens the next line.
  ComponentImage image;
  image.reset(4000, 400, 300);
  add_box(image, 100, 300, 150, 340);
  add_box(image, 300, 302, 350, 338);
  add_box(image, 500, 304, 550, 336);
  // The four bottoms sort to 250, 300, 302, 304, which makes 302 the median, and D's top is 301.
  // If D were kept in the first line, its left edge at 50 would put it in front of the other
  // three.
  add_box(image, 50, 250, 90, 301);  // D
  analyse(image, false);
  EXPECT_EQ(left_edges(image), (std::vector<int32_t>{100, 300, 500, 50}));
}

TEST(ReadingOrder, ATopBelowEveryBottomSoFarEndsTheCandidates) {
  // The flat box W lies above the tops of X and Y, though within the gap: it is a line of
  // its own, and X and Y form the next one.
  ComponentImage image;
  image.reset(4000, 400, 300);
  // The bottom of W is 330 and the top of X is 320. The tops are just 20 apart, within the gap of
  // 100, so without the bottom rule all three would be one line starting at X.
  add_box(image, 500, 330, 550, 340);  // W
  add_box(image, 100, 280, 150, 320);  // X
  add_box(image, 300, 250, 350, 319);  // Y
  analyse(image, false);
  EXPECT_EQ(left_edges(image), (std::vector<int32_t>{500, 100, 300}));
}

TEST(ReadingOrder, TheGapGrowsWithThePageWidth) {
  // The tops differ by 50: beyond the minimum gap of 32, within width / 40 = 100.
  for (const int32_t width : {1000, 4000}) {
    ComponentImage image;
    image.reset(width, 400, 300);
    // This box reaches down to row 250, below the top of the other at 290, so the bottom rules do
    // not part them and the gap alone decides.
    add_box(image, 500, 250, 550, 340);
    add_box(image, 100, 260, 150, 290);
    analyse(image, false);
    // At width 1000, a fortieth is 25, so the minimum of 32 applies: two lines, the higher box
    // first. At 4000 both share a line, and the left edge puts 100 first.
    const std::vector<int32_t> expected =
        width == 1000 ? std::vector<int32_t>{500, 100} : std::vector<int32_t>{100, 500};
    EXPECT_EQ(left_edges(image), expected) << "width " << width;
  }
}

TEST(ReadingOrder, EqualTopsAndLeftEdgesFallBackToTheFirstRun) {
  // Both components have top row 20 and left column 10: only first_run orders them, and the
  // hook (whose first run is lower) comes first in both sorts.
  ComponentImage image;
  image.reset(100, 40, 300);
  add_box(image, 10, 10, 10, 11);  // hook: left arm …
  add_box(image, 10, 12, 20, 12);  // … bottom bar …
  add_box(image, 20, 13, 20, 20);  // … right arm up to row 20
  add_box(image, 10, 20, 14, 20);  // bar at the top left, apart from the hook
  analyse(image, false);
  ASSERT_EQ(image.regular_count(), 2);
  // The left edges are equal, so the lowest row tells which component is which: 10 for the hook,
  // 20 for the bar.
  EXPECT_EQ(image.component(0).y_min, 10);
  EXPECT_EQ(image.component(1).y_min, 20);
  // These two checks confirm the setup: if a change to the boxes broke the tie, the order above
  // would no longer test the fallback.
  EXPECT_EQ(image.component(0).x_min, image.component(1).x_min);
  EXPECT_EQ(image.component(0).y_end, image.component(1).y_end);
}

// ---------------------------------------------------------------------------------------
// Component bitmaps and the JB2 image.

TEST(MakeJb2Image, AnEmptyPageHasOnlyItsDimensions) {
  ComponentImage image;
  image.reset(100, 50, 300);
  analyse(image, false);
  GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
  EXPECT_EQ(jb2->width(), 100);
  EXPECT_EQ(jb2->height(), 50);
  EXPECT_EQ(jb2->glyph_count(), 0);
  EXPECT_EQ(jb2->placement_count(), 0);
}

TEST(MakeJb2Image, RunsWithoutComponentsAreRefused) {
  ComponentImage image;
  image.reset(100, 50, 300);
  image.add_run(3, 4, 5, 0);
  EXPECT_EQ(message_of([&] { (void)image.make_jb2_image(); }), "Must first perform a cc analysis");
}

TEST(ComponentBitmap, ABadIndexIsASubscriptError) {
  ComponentImage image;
  // Two components, with indices 0 and 1, so 2 is the first index past the end.
  load(image, Page::from_picture({"#..#"}));
  image.label_runs();
  image.build_components();
  EXPECT_EQ(message_of([&] { (void)image.component_bitmap(2); }),
            "\003GContainer.illegal_subscript");
}

TEST(ComponentBitmap, HoldsTheComponentInItsBoundingBox) {
  ComponentImage image;
  load(image, Page::from_picture({"......", ".#..#.", ".####.", "......"}));
  image.label_runs();
  image.build_components();
  ASSERT_EQ(image.component_count(), 1);
  GSmartPointer<GBitmap> bitmap = image.component_bitmap(0);
  ASSERT_EQ(bitmap->row_count(), 2);
  ASSERT_EQ(bitmap->column_count(), 4);
  // Bitmap row 0 is the bottom row of the component, the full ".####." of the picture, and the
  // white margin is left out. The length is passed because the bytes are not text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitmap->row(0)), 4),
            std::string("\1\1\1\1", 4));
  // Without the explicit length, both strings would end at the first zero byte and the gap in the
  // middle would go unchecked.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitmap->row(1)), 4),
            std::string("\1\0\0\1", 4));
}

// The density is a percentage of single black pixels; `blocks` filled rectangles with sides up to
// `block_side` are drawn on top.
struct RoundTripCase {
  int32_t dpi;
  int32_t width, height;
  int density;
  int blocks;
  int32_t block_side;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.width << " × " << c.height << " at " << c.dpi << " dpi";
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, GlyphsAtTheirPlacementsRebuildThePage) {
  const RoundTripCase& c = GetParam();
  // The seed depends on the case alone, so a case draws the same pages whether it runs by itself
  // or with the others. The three trials go on drawing from one engine and get different pages.
  std::mt19937 random(static_cast<uint32_t>(c.dpi * 7919 + c.width));
  for (int trial = 0; trial < 3; trial++) {
    Page page = random_page(random, c.width, c.height, c.density);
    add_blocks(random, page, c.blocks, c.block_side);
    ComponentImage image;
    load(image, page, c.dpi);
    analyse(image, false);
    expect_component_invariants(image);
    GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
    // The run arrays are dropped before the JB2 image is used, so the page below must be rebuilt
    // from what that image holds itself. The page size survives the clearing.
    image.clear_arrays();
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.run_count(), 0);
    // Equal counts, with placement g using glyph g as checked below, mean that each glyph is
    // placed exactly once.
    ASSERT_EQ(jb2->glyph_count(), jb2->placement_count());
    for (int g = 0; g < jb2->glyph_count(); g++) {
      const JB2Glyph& glyph = jb2->glyph(g);
      // −1 means that the glyph has no parent glyph.
      EXPECT_EQ(glyph.parent, -1);
      EXPECT_TRUE(glyph.bitmap->is_packed() || glyph.bitmap->column_count() == 0);
      EXPECT_EQ(jb2->placement(g).glyph, static_cast<uint32_t>(g));
    }
    EXPECT_TRUE(render(*jb2) == page) << "trial " << trial;
  }
}

// The first page, 120 × 80, is smaller than a cell, so nothing on it is cut. On the others the
// longest block side (400, 250, 520) is above the split size for the resolution (300, 200, 500),
// so cuts are possible.
INSTANTIATE_TEST_SUITE_P(SeededPages, RoundTrip,
                         testing::Values(RoundTripCase{300, 120, 80, 8, 0, 0},
                                         RoundTripCase{300, 700, 650, 2, 6, 400},
                                         RoundTripCase{200, 450, 430, 30, 2, 250},
                                         RoundTripCase{600, 1100, 540, 1, 4, 520}),
                         [](const testing::TestParamInfo<RoundTripCase>& param_info) {
                           // Two cases share 300 dpi, so the page size is needed to keep the names
                           // unique.
                           return "dpi" + std::to_string(param_info.param.dpi) + "_" +
                                  std::to_string(param_info.param.width) + "x" +
                                  std::to_string(param_info.param.height);
                         });

TEST(RoundTrip, CleaningRemovesExactlyTheSpecks) {
  std::mt19937 random(4242);
  for (const int32_t dpi : {300, 600}) {
    Page page = random_page(random, 300, 200, 4);
    // Blocks of 1 to 25 pixels, together with the scattered ones, give components on both sides of
    // the speck size at either resolution.
    add_blocks(random, page, 30, 5);
    ComponentImage image;
    load(image, page, dpi);
    const int32_t speck_size = image.speck_size();
    analyse(image, true);
    GSmartPointer<JB2Image> jb2 = image.make_jb2_image();

    // The reference is taken from the untouched page, because the size of the whole component
    // decides whether its pixels go.
    const FloodLabels reference = flood_fill(page);
    Page expected = page;
    int32_t erased = 0;
    // The test for black has to come first: white pixels have the label −1, which must not index
    // `sizes`. A component of exactly the speck size is still erased.
    for (int32_t y = 0; y < page.height; y++)
      for (int32_t x = 0; x < page.width; x++)
        if (page.pixels[y][x] != 0 && reference.sizes[reference.label[y][x]] <= speck_size) {
          expected.pixels[y][x] = 0;
          erased++;
        }
    // Guards against a page without specks, on which the comparison would pass without testing any
    // removal.
    EXPECT_GT(erased, 0);
    EXPECT_TRUE(render(*jb2) == expected) << "dpi " << dpi;
  }
}

TEST(RoundTrip, GlyphFlagsMarkGroups) {
  ComponentImage image;
  image.reset(100, 100, 300);
  add_box(image, 10, 10, 30, 30);  // regular
  image.add_run(60, 60, 60, 0);    // speck: a group
  // Cleaning stays off because the single pixel would otherwise be erased and no group would be
  // left.
  analyse(image, false);
  GSmartPointer<JB2Image> jb2 = image.make_jb2_image();
  ASSERT_EQ(jb2->glyph_count(), 2);
  EXPECT_EQ(jb2->glyph(0).user_data, 0);
  EXPECT_EQ(jb2->glyph(1).user_data, 2);
  // A placement holds the lower left corner of the component's box, counted from the bottom of the
  // page, which is what render relies on.
  EXPECT_EQ(jb2->placement(0).left, 10);
  EXPECT_EQ(jb2->placement(0).bottom, 10);
  EXPECT_EQ(jb2->placement(1).left, 60);
  EXPECT_EQ(jb2->placement(1).bottom, 60);
}

}  // namespace
