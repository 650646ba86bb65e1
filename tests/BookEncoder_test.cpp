// Tests of the book encoder: books the tests make decode page by page to their pixels,
// whatever the grouping and the number of threads; groups that share nothing have no
// dictionary; a page that fails names itself.
#include "BookEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BookPages.h"
#include "BookTestDecoder.h"
#include "GString.h"
#include "GURL.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One page of a test book: its picture, its file format and the resolution it states.
struct BookPageFile {
  PageImage image;
  // Chooses the file BookFiles writes: true gives a G4 TIFF that can state a resolution, false a
  // raw PBM, for which dpi is ignored.
  bool tiff = false;
  float dpi = 0;  // TIFF only; 0 states none
};

// Pages of three sizes and three resolutions, most of them drawn from one set of letters,
// so that groups of two or more pages share shapes.
std::vector<BookPageFile> mixed_book() {
  // One set drawn once and passed to every page is what gives the pages shapes in common. A set
  // made per page would leave the groups without the dictionaries that the round trip test counts.
  const std::vector<ShapePicture> letters = book_letters(7);
  std::vector<BookPageFile> pages;
  // Width and height, taken in turn by p % 3: pages 1, 4 and 7 are 200 by 150, pages 2 and 5 are
  // 160 by 210, pages 3 and 6 are 240 by 120. Neighbours always differ in width, so swapped pages
  // are noticed.
  const int sizes[3][2] = {{200, 150}, {160, 210}, {240, 120}};
  for (unsigned p = 0; p < 7; p++) {
    BookPageFile page;
    page.image = book_page(sizes[p % 3][0], sizes[p % 3][1], letters, 100 + p);
    // Pages 2, 4 and 6 become TIFF files, the other four PBM files. Tests that overwrite a file by
    // index get the extension that follows from this.
    page.tiff = p % 2 == 1;
    // Only TIFF pages are given a resolution: page 4 states 600 and page 6 states 150. Page 2 is a
    // TIFF that states none, so the fallback of expected_dpi is covered for both formats.
    page.dpi = p == 3 ? 600.0f : p == 5 ? 150.0f : 0.0f;
    pages.push_back(page);
  }
  return pages;
}

// Puts the pages of a test book on disk and keeps their paths and URLs in page order, so index p
// means the same page in `pages`, paths() and urls(). Tests overwrite single files through paths()
// after construction to make chosen pages fail. The object has to stay in scope while its files
// are encoded or read again.
class BookFiles {
 public:
  explicit BookFiles(const std::vector<BookPageFile>& pages) {
    for (size_t p = 0; p < pages.size(); p++) {
      // File names count from 0 while errors and reports count pages from 1: page 3 of the mixed
      // book is page2.pbm.
      const std::string path =
          dir_.file("page" + std::to_string(p) + (pages[p].tiff ? ".tif" : ".pbm"));
      if (pages[p].tiff)
        write_tiff(path, pages[p].image, false, 4 /* CCITT G4 */, pages[p].dpi, pages[p].dpi);
      else
        write_whole_file(path, pbm_raw(pages[p].image));
      paths_.push_back(path);
      urls_.push_back(GURL::from_utf8_path(GStringUTF8(path.c_str())));
    }
  }
  [[nodiscard]] const std::vector<GURL>& urls() const { return urls_; }
  [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
  [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDirectory dir_;
  std::vector<std::string> paths_;
  std::vector<GURL> urls_;
};

// Encodes the files as one bundled book and returns its bytes. Errors of the encoder pass through,
// which the failure tests rely on when they wrap this call in message_of.
Bytes book_bytes(const BookFiles& files, const BookSettings& settings,
                 const BookListener& listener = BookListener()) {
  return coded_book(files.urls(), settings, listener);
}

// Gives the reference for lossy levels: the same file decoded as a page of its own, with no book
// or shared dictionary involved. The original pixels cannot serve there, because a level above 0
// may change them.
DecodedPage single_page_decoded(const std::string& path, int loss_level) {
  return decoded_alone(open_url(GURL::from_utf8_path(GStringUTF8(path.c_str())), "rb"), loss_level);
}

// The resolution a decoded page must report: the stated one for a TIFF that has it, otherwise 300.
// In the mixed book that is 600 for page 4, 150 for page 6 and 300 for the rest.
int expected_dpi(const BookPageFile& page) {
  return page.tiff && page.dpi > 0 ? static_cast<int>(page.dpi) : 300;
}

struct GroupingCase {
  const char* name;
  // 0 puts the whole book in one group; 1 makes every page a group of its own, which leaves
  // nothing to share.
  int32_t pages_per_dictionary;
  int32_t threads;
  int32_t loss_level;
};

// Carries only the parameter; each case builds its own book and files, so no state passes between
// cases.
class BookRoundTrip : public ::testing::TestWithParam<GroupingCase> {};

// Encodes the mixed book with the grouping, threads and loss level of the case, then checks each
// page's resolution and pixels and finally the number of dictionaries.
TEST_P(BookRoundTrip, EveryPageDecodesToItsPixels) {
  const GroupingCase& c = GetParam();
  const std::vector<BookPageFile> pages = mixed_book();
  const BookFiles files(pages);
  BookSettings settings;
  settings.pages_per_dictionary = c.pages_per_dictionary;
  settings.threads = c.threads;
  settings.page.loss_level = c.loss_level;
  const BookTestDocument document = inspect_bundled_document(book_bytes(files, settings));
  // Stops the test here on a wrong page count, since the loop below indexes both lists with the
  // same p.
  ASSERT_EQ(document.pages.size(), pages.size());
  for (size_t p = 0; p < pages.size(); p++) {
    const DecodedPage& decoded = document.pages[p];
    EXPECT_EQ(decoded.dpi, expected_dpi(pages[p])) << "page " << p + 1;
    // Level 0 must give back the source pixels exactly. The size is asserted first so that a wrong
    // size is reported as such and not as a pixel difference.
    if (c.loss_level == 0) {
      ASSERT_EQ(decoded.width, pages[p].image.width);
      ASSERT_EQ(decoded.height, pages[p].image.height);
      EXPECT_TRUE(decoded.pixels == pages[p].image.pixels) << "page " << p + 1;
    } else {
      // At the other levels the page must equal the one coded alone at the same level, so grouping
      // and dictionaries may not alter the result.
      EXPECT_TRUE(decoded == single_page_decoded(files.paths()[p], c.loss_level))
          << "page " << p + 1;
    }
  }
  // Groups of two or more of these pages always share letters.
  const size_t groups = c.pages_per_dictionary == 0
                            ? 1
                            : (pages.size() + c.pages_per_dictionary - 1) / c.pages_per_dictionary;
  // A last group of one page gets no dictionary and is subtracted. Seven pages in threes make (7 +
  // 2) / 3 = 3 groups, and 7 % 3 = 1 leaves a lone page, so 2 dictionaries are expected; pairs
  // give 4 - 1 = 3. The test for > 0 comes first because 0 would divide by zero.
  const size_t lone_last = c.pages_per_dictionary > 0 && pages.size() % c.pages_per_dictionary == 1;
  // Groups of one page need their own branch: 7 % 1 is 0, so lone_last would not remove any of the
  // 7 groups.
  EXPECT_EQ(document.dictionaries.size(), c.pages_per_dictionary == 1 ? 0 : groups - lone_last);
}

// Ten pages per dictionary exceeds the 7 of the book, so that case has a single incomplete group
// and expects one dictionary, like the cases with 0.
INSTANTIATE_TEST_SUITE_P(BookEncoder, BookRoundTrip,
                         ::testing::ValuesIn(std::vector<GroupingCase>{
                             {"lossless_groups_of_ten", 10, 1, 0},
                             {"lossless_groups_of_three", 3, 2, 0},
                             {"lossless_pairs", 2, 4, 0},
                             {"lossless_one_dictionary", 0, 3, 0},
                             {"lossless_single_pages", 1, 2, 0},
                             {"clean_groups_of_three", 3, 3, 1},
                             {"clean_one_dictionary", 0, 1, 1},
                         }),
                         CaseName());

// Settings that stay fixed while the number of threads varies; the test sets the threads itself.
struct ThreadsCase {
  const char* name;
  int32_t pages_per_dictionary;
  int32_t loss_level;
  bool refine_from_similar;
};

// Holds no state; the files are written once per case and encoded again for every thread count.
class BookThreads : public ::testing::TestWithParam<ThreadsCase> {};

// Pages are analysed, dictionaries chosen and pages coded by whichever thread is free, several
// groups at once: the book and the order of the page reports stay those of one thread.
TEST_P(BookThreads, SameBytesAndReportsForAnyNumberOfThreads) {
  const ThreadsCase& c = GetParam();
  const BookFiles files(mixed_book());
  BookSettings settings;
  settings.pages_per_dictionary = c.pages_per_dictionary;
  settings.page.loss_level = c.loss_level;
  settings.refine_from_similar = c.refine_from_similar;
  std::vector<int32_t> reported;
  BookListener listener;
  // The vector is filled without a lock, so the test counts on the reports arriving one at a time.
  listener.page_coded = [&](const PageReport& report) { reported.push_back(report.number); };
  // The run with one thread is the reference for both the bytes and the order of reports. Its own
  // order is asserted first, so the later runs are compared with a known good one.
  settings.threads = 1;
  const Bytes one = book_bytes(files, settings, listener);
  ASSERT_EQ(reported, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  // 8 is more than the 7 pages, so some threads may find no page to work on.
  for (const int32_t threads : {2, 3, 8}) {
    // The listener only appends; without clearing, the second run would show 14 numbers.
    reported.clear();
    settings.threads = threads;
    EXPECT_EQ(book_bytes(files, settings, listener), one) << threads << " threads";
    EXPECT_EQ(reported, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7})) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(BookEncoder, BookThreads,
                         ::testing::ValuesIn(std::vector<ThreadsCase>{
                             {"lossless_groups_of_three", 3, 0, false},
                             {"lossless_pairs", 2, 0, false},
                             {"lossless_single_pages", 1, 0, false},
                             {"lossless_one_dictionary", 0, 0, false},
                             {"clean_pairs", 2, 1, false},
                             {"lossy_groups_of_three", 3, 100, false},
                             {"refining_pairs", 2, 0, true},
                         }),
                         CaseName());

// With two pages per dictionary the book has one group that shares letters and one that does not,
// so exactly one dictionary must appear.
TEST(BookEncoder, GroupWhosePagesShareNothingHasNoDictionary) {
  // Pages 1–2 share letters; pages 3–4 are each drawn from letters of their own.
  const std::vector<ShapePicture> common = book_letters(1);
  std::vector<BookPageFile> pages(4);
  pages[0].image = book_page(120, 100, common, 1);
  pages[1].image = book_page(120, 100, common, 2);
  pages[2].image = book_page(120, 100, book_letters(3), 3);
  pages[3].image = book_page(120, 100, book_letters(4), 4);
  const BookFiles files(pages);
  BookSettings settings;
  settings.pages_per_dictionary = 2;
  const BookTestDocument document = inspect_bundled_document(book_bytes(files, settings));
  // One dictionary and four pages. The dictionary (type 0) stands before the pages (type 1) that
  // include it.
  ASSERT_EQ(document.components.size(), 5u);
  EXPECT_EQ(document.components[0].type, 0);
  EXPECT_EQ(document.components[0].id, "dict0001.iff");
  for (size_t k = 1; k < 5; k++) EXPECT_EQ(document.components[k].type, 1) << k;
  EXPECT_EQ(document.page_streams[0].included, "dict0001.iff");
  // Pages 3 and 4 were grouped together but have no letters in common, so neither may refer to a
  // dictionary, not even to that of the first group.
  EXPECT_EQ(document.page_streams[2].included, "");
  EXPECT_EQ(document.page_streams[3].included, "");
  for (size_t p = 0; p < 4; p++) EXPECT_TRUE(document.pages[p].pixels == pages[p].image.pixels);
}

// The first group yields no dictionary, so numbers must count dictionaries and not groups,
// whatever the number of threads.
TEST(BookEncoder, DictionariesAreNumberedInGroupOrderWhicheverIsChosenFirst) {
  // Pages 1–2 each have letters of their own; pages 3–4 share one set, pages 5–6 another.
  std::vector<BookPageFile> pages(6);
  pages[0].image = book_page(120, 100, book_letters(3), 1);
  pages[1].image = book_page(120, 100, book_letters(4), 2);
  const std::vector<ShapePicture> second = book_letters(1);
  pages[2].image = book_page(120, 100, second, 3);
  pages[3].image = book_page(120, 100, second, 4);
  const std::vector<ShapePicture> third = book_letters(2);
  pages[4].image = book_page(140, 100, third, 5);
  pages[5].image = book_page(140, 100, third, 6);
  const BookFiles files(pages);
  for (const int32_t threads : {1, 2, 4, 8}) {
    BookSettings settings;
    settings.pages_per_dictionary = 2;
    settings.threads = threads;
    const BookTestDocument document = inspect_bundled_document(book_bytes(files, settings));
    // Six pages and two dictionaries. The order is page 1, page 2, dict0001, pages 3 and 4,
    // dict0002, pages 5 and 6, which puts the dictionaries at indexes 2 and 5.
    ASSERT_EQ(document.components.size(), 8u) << threads;
    EXPECT_EQ(document.components[2].id, "dict0001.iff") << threads;
    EXPECT_EQ(document.components[5].id, "dict0002.iff") << threads;
    const std::vector<std::string> included = {
        "", "", "dict0001.iff", "dict0001.iff", "dict0002.iff", "dict0002.iff"};
    for (size_t p = 0; p < 6; p++) {
      EXPECT_EQ(document.page_streams[p].included, included[p]) << threads << " page " << p + 1;
      EXPECT_TRUE(document.pages[p].pixels == pages[p].image.pixels) << threads << " page " << p;
    }
  }
}

// Follows both callbacks through a run with four threads: the count of analysed pages must rise by
// one per call, and the coded pages must be reported in page order.
TEST(BookEncoder, PagesAreReportedInOrderWithTheirShapes) {
  const std::vector<BookPageFile> pages = mixed_book();
  const BookFiles files(pages);
  BookSettings settings;
  settings.threads = 4;
  std::vector<int32_t> coded;
  int32_t analysed = 0;
  BookListener listener;
  listener.page_analysed = [&](int32_t done, int32_t count) {
    EXPECT_EQ(count, 7);
    // `done` is a running count and not a page number, so it has to rise without gaps or repeats
    // even when pages finish out of order.
    EXPECT_EQ(done, analysed + 1);
    analysed = done;
  };
  listener.page_coded = [&](const PageReport& report) {
    coded.push_back(report.number);
    EXPECT_GT(report.components, 0);
    // Must hold for every page, so the default grouping used here may not leave a page without
    // dictionary shapes.
    EXPECT_GT(report.dictionary_shapes, 0);
    // Report numbers start at 1, hence the subtraction. The widths 200, 160 and 240 alternate, so
    // a report carrying a neighbour's data fails.
    EXPECT_EQ(report.width, pages[static_cast<size_t>(report.number - 1)].image.width);
  };
  (void)book_bytes(files, settings, listener);
  EXPECT_EQ(analysed, 7);
  EXPECT_EQ(coded, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Damages one page, then a second one before it, and checks the page number and file name in the
// error.
TEST(BookEncoder, APageThatFailsNamesItselfAndItsFile) {
  std::vector<BookPageFile> pages = mixed_book();
  pages.resize(4);
  const BookFiles files(pages);
  // The header gives the width 12 and then a letter where the height belongs, so reading it raises
  // the not_int error expected below.
  write_whole_file(files.paths()[2], "P4\n12 x\n");
  for (const int32_t threads : {1, 4}) {
    BookSettings settings;
    settings.threads = threads;
    const std::string raised = message_of([&] { (void)book_bytes(files, settings); });
    // The message names the file without its directory, which differs from run to run.
    const std::string leaf = files.paths()[2].substr(files.paths()[2].rfind('/') + 1);
    EXPECT_EQ(raised,
              key("quillo-book.page_failed") + "\t3\t" + leaf + "\v" + key("GBitmap.not_int"))
        << threads;
  }
  // The lowest failing page is named, whichever thread met it first.
  write_whole_file(files.paths()[1], "");
  // Pages 2 and 3 are both damaged now, so the result would depend on timing if the first error
  // met were reported.
  BookSettings settings;
  settings.threads = 4;
  const std::string raised = message_of([&] { (void)book_bytes(files, settings); });
  // Searching backwards from position 0 makes this a test of the beginning only; the cause after
  // the file name is left open. The closing tab keeps page 2 from matching 20.
  EXPECT_EQ(raised.rfind(key("quillo-book.page_failed") + "\t2\t", 0), 0u) << raised;
}

TEST(BookEncoder, TheLowestFailingPageIsNamedThoughLargerFilesAreReadFirst) {
  // Page 4 is the largest file and fails; page 5 is larger than page 2, which fails too.
  std::vector<BookPageFile> pages = mixed_book();
  pages.resize(5);
  const BookFiles files(pages);
  // The padding of 1 << 20 bytes, one mebibyte, makes this file far larger than the others, while
  // page 2 becomes the smallest with no bytes at all.
  write_whole_file(files.paths()[3], "P4\n12 x\n" + std::string(1 << 20, 'x'));
  write_whole_file(files.paths()[1], "");
  for (const int32_t threads : {1, 4}) {
    BookSettings settings;
    settings.threads = threads;
    const std::string raised = message_of([&] { (void)book_bytes(files, settings); });
    EXPECT_EQ(raised.rfind(key("quillo-book.page_failed") + "\t2\t", 0), 0u)
        << threads << " threads: " << raised;
  }
}

// Pages 4 and 6 fail in different groups. The error of page 4 must win although groups overlap in
// time and page 6 may be read before the second group is finished.
TEST(BookEncoder, AFailingPageOfALaterGroupIsNamedWhileTheGroupBeforeIsCoded) {
  // Groups of two: page 4 is read while pages 1 and 2 are coded, page 6 with pages 3 and 4.
  std::vector<BookPageFile> pages = mixed_book();
  pages.resize(6);
  const BookFiles files(pages);
  write_whole_file(files.paths()[5], "P4\n12 x\n");
  write_whole_file(files.paths()[3], "P4\n12 x\n");
  for (const int32_t threads : {1, 4}) {
    BookSettings settings;
    settings.pages_per_dictionary = 2;
    settings.threads = threads;
    const std::string raised = message_of([&] { (void)book_bytes(files, settings); });
    EXPECT_EQ(raised.rfind(key("quillo-book.page_failed") + "\t4\t", 0), 0u)
        << threads << " threads: " << raised;
  }
}

// A file may supply several pages: the three images of the TIFF become pages 1 to 3, and the PBM
// listed after it becomes page 4.
TEST(BookEncoder, EveryImageOfAMultiPageTiffIsAPage) {
  const std::vector<ShapePicture> letters = book_letters(5);
  const std::vector<PageImage> images = {book_page(140, 100, letters, 1),
                                         book_page(100, 140, letters, 2),
                                         book_page(120, 120, letters, 3)};
  TempDirectory dir;
  write_multipage_tiff(dir.file("three.tif"), images, 600);
  const PageImage last = book_page(130, 90, letters, 4);
  write_whole_file(dir.file("one.pbm"), pbm_raw(last));
  const std::vector<GURL> files = {GURL::from_utf8_path(GStringUTF8(dir.file("three.tif").c_str())),
                                   GURL::from_utf8_path(GStringUTF8(dir.file("one.pbm").c_str()))};
  const std::vector<DecodedPage> decoded =
      decode_bundled_document(coded_book(files, BookSettings()));
  ASSERT_EQ(decoded.size(), 4u);
  for (size_t p = 0; p < 3; p++) {
    EXPECT_TRUE(decoded[p].pixels == images[p].pixels) << "image " << p;
    EXPECT_EQ(decoded[p].dpi, 600);
  }
  EXPECT_TRUE(decoded[3].pixels == last.pixels);
  // The 600 dpi of the TIFF must not carry over to the next file, which states nothing and falls
  // back to 300.
  EXPECT_EQ(decoded[3].dpi, 300);
}

// The number of pages in a damaged file is unknown, so the error uses the number its first page
// would have had: 2, after the single page of one.pbm.
TEST(BookEncoder, AFileThatIsNoTiffAndNoBitmapFailsAsThePageItWouldStart) {
  TempDirectory dir;
  write_whole_file(dir.file("one.pbm"), pbm_raw(book_page(50, 50, book_letters(1), 1)));
  write_whole_file(dir.file("bad.tif"), "II*\0garbage");
  const std::vector<GURL> files = {GURL::from_utf8_path(GStringUTF8(dir.file("one.pbm").c_str())),
                                   GURL::from_utf8_path(GStringUTF8(dir.file("bad.tif").c_str()))};
  EXPECT_EQ(
      message_of([&] {
        BundledDocumentWriter document;
        encode_book(files, BookSettings(), BookListener(), document);
      }),
      key("quillo-book.page_failed") + "\t2\tbad.tif\vTiff file is corrupted (TIFFClientOpen)");
}

TEST(BookEncoder, FilesAreCountedSideBySideAndTheFirstThatCannotBeIsNamed) {
  TempDirectory dir;
  // The order decides the expected number: one.pbm is page 1, three.tif holds pages 2 to 4, so
  // bad-a.tif would start at page 5. bad-b.tif is damaged too but comes later and must not be the
  // one named.
  const std::vector<std::string> names = {"one.pbm", "three.tif", "bad-a.tif", "two.pbm",
                                          "bad-b.tif"};
  write_whole_file(dir.file("one.pbm"), pbm_raw(book_page(50, 50, book_letters(1), 1)));
  const std::vector<ShapePicture> letters = book_letters(2);
  write_multipage_tiff(
      dir.file("three.tif"),
      {book_page(60, 40, letters, 1), book_page(60, 40, letters, 2), book_page(60, 40, letters, 3)},
      300);
  write_whole_file(dir.file("bad-a.tif"), "II*\0garbage");
  write_whole_file(dir.file("two.pbm"), pbm_raw(book_page(50, 50, book_letters(1), 2)));
  write_whole_file(dir.file("bad-b.tif"), "II*\0garbage");
  std::vector<GURL> files;
  for (const std::string& name : names)
    files.push_back(GURL::from_utf8_path(GStringUTF8(dir.file(name).c_str())));
  for (const int32_t threads : {1, 4, 8}) {
    BookSettings settings;
    settings.threads = threads;
    EXPECT_EQ(
        message_of([&] {
          // Created inside the callback so that every thread count starts with an empty document.
          BundledDocumentWriter document;
          encode_book(files, settings, BookListener(), document);
        }),
        key("quillo-book.page_failed") + "\t5\tbad-a.tif\vTiff file is corrupted (TIFFClientOpen)")
        << threads;
  }
}

// Pages printed from one set of letters, each letter a little different every time; broken
// letters have a piece of two by two pixels apart in their middle.
std::vector<BookPageFile> reprinted_book(bool broken = false) {
  const std::vector<ShapePicture> letters = book_letters(11, 6);
  // A fixed seed makes the books repeatable. One generator serves all pages, so the variations go
  // on from page to page and do not start again.
  std::mt19937 random(12);
  std::vector<BookPageFile> pages;
  for (int p = 0; p < 4; p++) {
    BookPageFile page;
    page.image = PageImage(220, 160);
    // Tops run 4, 26, ... 136 and lefts 3, 21, ... 201, which gives 7 rows of 12 letters. The
    // lossy test repeats the start 4 and the step 22 in its cell check, so change them together.
    for (int top = 4; top + 20 < 160; top += 22)
      for (int left = 3; left + 18 < 220; left += 18) {
        ShapePicture letter = reprinted(letters[random() % letters.size()], random, 2);
        if (broken) {
          // The loops below clear a block of four by four pixels around this centre and set its
          // inner two by two. With middle 8, rows 6 to 9 are rewritten and rows 7 and 8 hold the
          // piece, with one blank pixel all round. The indexes are unsigned, so a letter needs at
          // least four rows and four columns.
          const size_t middle = letter.size() / 2, column = letter[0].size() / 2;
          for (size_t y = middle - 2; y < middle + 2; y++)
            for (size_t x = column - 2; x < column + 2; x++)
              letter[y][x] =
                  y + 1 >= middle && y <= middle && x + 1 >= column && x <= column ? '#' : '.';
        }
        draw(page.image, letter, left, top);
      }
    pages.push_back(page);
  }
  return pages;
}

// Checks that level 100 really replaces shapes, that the changes stay in the rows of letters, and
// that one thread gives the same bytes as three.
TEST(BookEncoder, LossyPagesDifferFromTheirCleanFormOnlyInsideShapesAndShareADictionary) {
  const std::vector<BookPageFile> pages = reprinted_book();
  const BookFiles files(pages);
  BookSettings settings;
  settings.page.loss_level = 100;
  settings.threads = 3;
  const Bytes lossy = book_bytes(files, settings);
  settings.threads = 1;
  EXPECT_EQ(book_bytes(files, settings), lossy);
  const BookTestDocument document = inspect_bundled_document(lossy);
  ASSERT_EQ(document.pages.size(), pages.size());
  EXPECT_EQ(document.dictionaries.size(), 1u);
  size_t differing = 0;
  for (size_t p = 0; p < pages.size(); p++) {
    // Compared with the page at level 1 and not with the source, so that cleaning does not count
    // as a difference and only the effect of the higher level is left.
    const DecodedPage clean = single_page_decoded(files.paths()[p], 1);
    const DecodedPage& page = document.pages[p];
    ASSERT_EQ(page.width, clean.width);
    // Every differing pixel lies in a letter cell: a substituted shape and its box.
    for (int y = 0; y < page.height; y++)
      for (int x = 0; x < page.width; x++) {
        if (page.at(x, y) == clean.at(x, y)) continue;
        differing++;
        // Letter rows start at 4 and repeat every 22 pixels: y = 24 gives 20 and lies in the gap
        // below the first row, y = 26 gives 0 and begins the next. For y = 2 and 3 the remainder
        // is negative and passes, which allows two pixels above the first row.
        const bool in_cell = (y - 4) % 22 < 20 && y >= 2 && x >= 1 && (x - 3 + 2) % 18 < 18;
        EXPECT_TRUE(in_cell) << "page " << p + 1 << " pixel " << x << "," << y;
      }
  }
  EXPECT_GT(differing, 0u);  // shapes were substituted
}

// The parameter says whether the letters are broken, that is, have a separate piece in their
// middle.
class Refining : public testing::TestWithParam<bool> {};

// Encodes the same files with and without refinement: the refined book must decode to the exact
// source pixels and also take fewer bytes.
TEST_P(Refining, FromSimilarShapesOfSeveralPagesStaysLossless) {
  const std::vector<BookPageFile> pages = reprinted_book(GetParam());
  const BookFiles files(pages);
  BookSettings settings;
  settings.refine_from_similar = true;
  settings.threads = 2;
  const Bytes refined = book_bytes(files, settings);
  const BookTestDocument document = inspect_bundled_document(refined);
  EXPECT_EQ(document.dictionaries.size(), 1u);
  ASSERT_EQ(document.pages.size(), pages.size());
  for (size_t p = 0; p < pages.size(); p++)
    EXPECT_TRUE(document.pages[p].pixels == pages[p].image.pixels) << "page " << p + 1;
  // Only this setting changes between the two runs, so the difference in size comes from
  // refinement alone.
  settings.refine_from_similar = false;
  const Bytes fixed = book_bytes(files, settings);
  EXPECT_NE(fixed, refined);
  // The letters are never printed the same twice, so exact copies share nothing.
  EXPECT_LT(refined.size(), fixed.size());
}

INSTANTIATE_TEST_SUITE_P(BookEncoder, Refining, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must differ between the cases.
                           return std::string(param_info.param ? "BrokenLetters" : "WholeLetters");
                         });

}  // namespace
