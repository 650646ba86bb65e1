// End to end, lossy coding: on a page of many near-identical letters the lossy page differs
// from the clean page only inside the letters that were replaced, and the -verbose counts are
// those of the document that was written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "DecodedDocument.h"
#include "PageImage.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// A letter-like shape, w × h: a stem on the left with bars to the right of it, one of them
// across the whole width, so that the letter is one piece and fills its box.
PageImage base_letter(std::mt19937& random, int w, int h) {
  PageImage letter(w, h);
  letter.fill_rect(0, 0, 3, h);
  letter.fill_rect(0, static_cast<int>(random() % static_cast<unsigned>(h - 3)), w, 3);
  for (int k = 0; k < 2; k++) {
    const int y = static_cast<int>(random() % static_cast<unsigned>(h - 3));
    letter.fill_rect(0, y, w / 2 + static_cast<int>(random() % static_cast<unsigned>(w / 2)), 3);
  }
  return letter;
}

// The letter with `flips` pixels of its outline changed, away from its edges so that its box
// stays the same: black ones next to white turn white, white ones next to black turn black.
PageImage variant(const PageImage& letter, std::mt19937& random, int flips) {
  PageImage copy = letter;
  for (int done = 0; done < flips;) {
    const int x = 1 + static_cast<int>(random() % static_cast<unsigned>(letter.width - 2));
    const int y = 1 + static_cast<int>(random() % static_cast<unsigned>(letter.height - 2));
    if (letter.at(x, y) == letter.at(x + 1, y) && letter.at(x, y) == letter.at(x, y + 1)) continue;
    copy.at(x, y) ^= 1;
    done++;
  }
  return copy;
}

// One letter printed on the page: which of the base letters it copies, and where.
struct Letter {
  size_t family;
  int left, top;  // rows from the top
  PageImage pixels;
};

struct TestPage {
  PageImage page;
  std::vector<Letter> letters;  // in reading order
};

// Lines of text set from four distinct letters, each printed with its own small flaws.
TestPage page_of_near_copies(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<PageImage> bases;
  for (int k = 0; k < 4; k++) bases.push_back(base_letter(random, 8 + 4 * k, 18));
  TestPage test{PageImage(440, 200), {}};
  for (int top = 10; top + 20 < test.page.height; top += 30)
    for (int left = 8; left + 24 < test.page.width; left += 26) {
      const size_t family = random() % bases.size();
      Letter letter{family, left, top, variant(bases[family], random, 1 + random() % 2)};
      for (int y = 0; y < letter.pixels.height; y++)
        for (int x = 0; x < letter.pixels.width; x++)
          if (letter.pixels.at(x, y)) test.page.at(left + x, top + y) = 1;
      test.letters.push_back(letter);
    }
  return test;
}

// A letter as the decoder keeps shapes: rows from the bottom.
TestBitmap shape_of(const PageImage& pixels) {
  TestBitmap shape(pixels.width, pixels.height);
  for (int y = 0; y < pixels.height; y++)
    for (int x = 0; x < pixels.width; x++) shape.set(x, pixels.height - 1 - y, pixels.at(x, y));
  return shape;
}

long run_count(const PageImage& page) {
  long runs = 0;
  for (int y = 0; y < page.height; y++)
    for (int x = 0; x < page.width; x++)
      if (page.at(x, y) && (x == 0 || !page.at(x - 1, y))) runs++;
  return runs;
}

// One shape on the page as the document places it: where, and which cropped library shape.
struct Placed {
  int32_t left, bottom;
  const TestBitmap* shape;
};

std::vector<Placed> placements_of(const JB2TestPage& page) {
  std::vector<Placed> placed;
  size_t library = 0;  // shapes defined so far; a new shape gets the next index
  for (const JB2TestRecord& r : page.records) {
    if (r.type == 1 || r.type == 4) placed.push_back({r.left, r.bottom, &page.library[library]});
    if (r.type == 7) placed.push_back({r.left, r.bottom, &page.library[size_t(r.match)]});
    if (r.type == 1 || r.type == 2 || r.type == 4 || r.type == 5) library++;
  }
  return placed;
}

// The box a placement covers on the page, rows from the bottom.
struct Box {
  int32_t left, bottom, right, top;  // right and top exclusive
  bool holds(int32_t x, int32_t y) const {
    return x >= left && x < right && y >= bottom && y < top;
  }
};

Box box_of(const Placed& p) {
  return {p.left, p.bottom, p.left + p.shape->width, p.bottom + p.shape->height};
}

struct Statistics {
  long runs = -1, shapes = -1, parents = -1;
};

// Reads the statistics lines printed with the fixture's message file.
Statistics statistics_of(const std::string& err) {
  Statistics s;
  std::smatch m;
  if (std::regex_search(err, m, std::regex("runs ([0-9]+)\n"))) s.runs = std::stol(m[1]);
  if (std::regex_search(err, m, std::regex("shapes ([0-9]+), parents ([0-9]+)\n"))) {
    s.shapes = std::stol(m[1]);
    s.parents = std::stol(m[2]);
  }
  return s;
}

class LossyCoding : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.file("config").c_str(), 0700);
    write_whole_file(dir_.file("config/messages.xml"),
                     "<DjVuXML><BODY>"
                     "<MESSAGE name=\"quillo.runs\" value=\"runs %1!d!\"/>"
                     "<MESSAGE name=\"quillo.shapes\" value=\"shapes %1!d!, parents %2!d!\"/>"
                     "</BODY></DjVuXML>");
    write_whole_file(dir_.file("page.pbm"), pbm_raw(test_.page));
  }
  // Encodes the page with `options` and -verbose; returns the document and the statistics.
  std::string encode(std::vector<std::string> options, Statistics& statistics) {
    options.insert(options.begin(), "-verbose");
    options.push_back(dir_.file("page.pbm"));
    options.push_back(dir_.file("out.djvu"));
    const ProgramResult result = run_program(
        QUILLO_BINARY, options, "", {"DJVU_CONFIG_DIR=" + dir_.file("config"), "LANGUAGE=C"});
    EXPECT_EQ(result.status, 0) << result.err;
    statistics = statistics_of(result.err);
    return read_whole_file(dir_.file("out.djvu"));
  }
  const TestPage test_ = page_of_near_copies(29);
  TempDirectory dir_;
};

class LossyLevel : public LossyCoding, public ::testing::WithParamInterface<const char*> {};

TEST_P(LossyLevel, DiffersFromTheCleanPageOnlyInsideReplacedLetters) {
  Statistics statistics;
  const JB2TestPage clean = decode_document(encode({"-clean"}, statistics));
  const JB2TestPage lossy = decode_document(encode({"-losslevel", GetParam()}, statistics));
  ASSERT_TRUE(page_image_of(clean.page) == test_.page) << "the page has no specks to clean";
  ASSERT_EQ(lossy.width, clean.width);
  ASSERT_EQ(lossy.height, clean.height);

  // One placement per letter in both documents, in the same order.
  const std::vector<Placed> before = placements_of(clean);
  const std::vector<Placed> after = placements_of(lossy);
  const std::vector<Letter>& letters = test_.letters;
  ASSERT_EQ(before.size(), letters.size());
  ASSERT_EQ(after.size(), letters.size());
  std::vector<Box> replaced;
  for (size_t k = 0; k < letters.size(); k++) {
    const Letter& letter = letters[k];
    const Box box = box_of(before[k]);
    ASSERT_EQ(box.left, letter.left) << "letter " << k;
    ASSERT_EQ(box.top, clean.height - letter.top) << "letter " << k;
    const Box is = box_of(after[k]);
    if (is.left == box.left && is.bottom == box.bottom && *after[k].shape == *before[k].shape)
      continue;
    // Replaced by a printing of the same letter, centred where the old one was.
    EXPECT_TRUE(std::any_of(letters.begin(), letters.end(),
                            [&](const Letter& other) {
                              return other.family == letter.family &&
                                     shape_of(other.pixels) == *after[k].shape;
                            }))
        << "letter " << k << " replaced by a shape of another letter";
    EXPECT_LE(std::abs(is.left - box.left), 1) << "letter " << k;
    EXPECT_LE(std::abs(is.bottom - box.bottom), 1) << "letter " << k;
    replaced.push_back(box);
    replaced.push_back(is);
  }
  EXPECT_GT(replaced.size() / 2 * 4, letters.size()) << "a quarter of the near-copies at least";
  EXPECT_LT(lossy.library.size(), clean.library.size());

  long differing = 0;
  for (int32_t y = 0; y < clean.height; y++)
    for (int32_t x = 0; x < clean.width; x++) {
      if (clean.page.at(x, y) == lossy.page.at(x, y)) continue;
      differing++;
      EXPECT_TRUE(std::any_of(replaced.begin(), replaced.end(),
                              [&](const Box& box) { return box.holds(x, y); }))
          << "pixel (" << x << ", " << y << ") changed outside every replaced letter";
    }
  EXPECT_GT(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, LossyLevel, ::testing::Values("2", "100", "200"),
                         [](const auto& param_info) {
                           return std::string("Level") + param_info.param;
                         });

struct ModeCase {
  const char* name;
  std::vector<std::string> options;
  bool refines;  // near-copies are left as refinements (lossy levels replace them instead)
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class VerboseCounts : public LossyCoding, public ::testing::WithParamInterface<ModeCase> {};

// Every shape coded with a bitmap is one record of the document: a new shape (direct) or a
// refinement of an earlier one (with a parent).
TEST_P(VerboseCounts, MatchTheDecodedDocument) {
  Statistics statistics;
  const JB2TestPage document = decode_document(encode(GetParam().options, statistics));
  long shapes = 0, refinements = 0;
  for (const JB2TestRecord& r : document.records) {
    if (r.type == 1 || r.type == 2 || r.type == 4 || r.type == 5) shapes++;
    if (r.type == 4 || r.type == 5) refinements++;
  }
  EXPECT_EQ(statistics.runs, run_count(test_.page));
  EXPECT_EQ(statistics.shapes, shapes);
  EXPECT_EQ(statistics.parents, refinements);
  if (GetParam().refines) {
    EXPECT_GT(refinements, 0) << "near-copies refine one another";
  }
}

const ModeCase mode_cases[] = {
    {"Lossless", {}, true},
    {"Clean", {"-clean"}, true},
    {"Lossy", {"-lossy"}, false},
    {"Level200", {"-losslevel", "200"}, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, VerboseCounts, ::testing::ValuesIn(mode_cases), CaseName());

}  // namespace
