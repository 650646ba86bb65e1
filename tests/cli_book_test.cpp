// quillo-book as a user runs it: the usage text and status 10, documents whose every page
// decodes to its pixels, standard output, the page named in a failure, no output on failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BookPages.h"
#include "BookTestDecoder.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// Runs the quillo-book program on small generated pages and judges it by its exit status, its two
// output streams and the document left on disk. The fixture keeps each page in memory beside the
// path of its PBM file, so a test passes the paths to the program and compares the decoded
// document with the originals. Where two runs should agree, whole files are compared byte for byte
// instead. The parameterised suite at the end feeds in command lines that must be refused, with
// exactly the text below on standard error.
const char* const usage_text =
    "Bundled multi-page encoder\n"
    "\n"
    "Usage: quillo-book [options] -o <output-djvu> <page-image>...\n"
    "Options are:\n"
    " -verbose             Displays statistics for every page.\n"
    " -dpi <n>             Specify image resolution (default 300).\n"
    " -lossless            Lossless compression (the default).\n"
    " -clean               Cleanup image by remove small flyspecs.\n"
    " -lossy               Lossy compression (implies -clean as well)\n"
    " -losslevel <n>       Loss factor (implies -lossy, default 100)\n"
    " -pages-per-dict <n>  Pages sharing one dictionary (default 10, 0: the whole book).\n"
    " -refine              Lossless pages refine similar shapes shared by several pages.\n"
    " -j <n>               Pages encoded side by side (default: the processors available).\n"
    " -o <file>            The output document; - writes it to standard output.\n"
    "Every image of a multi-page TIFF file is a page. Encoding is lossless unless a lossy\n"
    "option is selected.\n";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Four pages that share letters, written as raw PBM files.
class Book : public ::testing::Test {
 protected:
  // The pages draw on one set of letters but are 150, 160, 170 and 180 pixels wide, so a page that
  // lands in the wrong place in the document does not pass for its neighbour. pages_[p] and
  // paths_[p] must stay in step, as the tests use one index for both.
  void SetUp() override {
    const std::vector<ShapePicture> letters = book_letters(21);
    for (unsigned p = 0; p < 4; p++) {
      pages_.push_back(book_page(150 + 10 * static_cast<int>(p), 120, letters, 40 + p));
      paths_.push_back(dir_.file("page" + std::to_string(p) + ".pbm"));
      write_whole_file(paths_.back(), pbm_raw(pages_.back()));
    }
  }
  // The paths follow the given arguments, so an option that takes a value must come with it: a
  // trailing "-o" would swallow the first page.
  std::vector<std::string> with_pages(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), paths_.begin(), paths_.end());
    return arguments;
  }
  void expect_pages_of(const std::string& document) const {
    const std::vector<DecodedPage> decoded = decode_bundled_document(bytes_of(document));
    // The count has to match before the loop, which indexes decoded by the size of pages_. A
    // failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(decoded.size(), pages_.size());
    for (size_t p = 0; p < pages_.size(); p++)
      EXPECT_TRUE(decoded[p].pixels == pages_[p].pixels) << "page " << p + 1;
  }

  TempDirectory dir_;
  std::vector<PageImage> pages_;
  std::vector<std::string> paths_;
};

TEST_F(Book, EveryPageDecodesToItsPixelsAndNothingIsSaidOnSuccess) {
  const std::string out = dir_.file("book.djvu");
  const ProgramResult result = run_program(QUILLO_BOOK_BINARY, with_pages({"-o", out}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");  // no progress line: standard error is no terminal here
  EXPECT_EQ(result.out, "");
  expect_pages_of(read_whole_file(out));
}

TEST_F(Book, SameDocumentWhateverTheThreadsAndTheOrderOfArguments) {
  const ProgramResult one =
      run_program(QUILLO_BOOK_BINARY, with_pages({"-j", "1", "-o", dir_.file("a.djvu")}));
  // Options stand before, between and after pages here, while the pages keep their order 0, 1, 2,
  // 3, which the document must follow. A group of 10 is the default spelled out, so it must not
  // change a byte either.
  std::vector<std::string> mixed = {
      paths_[0],           "-pages-per-dict", "10", paths_[1], "-o",
      dir_.file("b.djvu"), paths_[2],         "-j", "3",       paths_[3]};
  const ProgramResult three = run_program(QUILLO_BOOK_BINARY, mixed);
  // Both runs must have succeeded before their files are compared, or the comparison would prove
  // nothing.
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(three.status, 0);
  EXPECT_EQ(read_whole_file(dir_.file("a.djvu")), read_whole_file(dir_.file("b.djvu")));
}

TEST_F(Book, WritesToStandardOutputAndThroughAPipe) {
  const std::string out = dir_.file("book.djvu");
  ASSERT_EQ(run_program(QUILLO_BOOK_BINARY, with_pages({"-o", out})).status, 0);
  const ProgramResult to_stdout = run_program(QUILLO_BOOK_BINARY, with_pages({"-o", "-"}));
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.out, read_whole_file(out));

  // The shell gives the program a real pipe as standard output, where it cannot seek back to fill
  // in sizes. The quotes keep each path one word.
  std::string command = std::string("'") + QUILLO_BOOK_BINARY + "' -o -";
  for (const std::string& path : paths_) command += " '" + path + "'";
  command += " | cat > '" + dir_.file("piped.djvu") + "'";
  // A pipeline ends with the status of its last command, here cat, so it is the comparison on the
  // next line that shows the encoder did its part.
  EXPECT_EQ(run_program("/bin/sh", {"-c", command}).status, 0);
  EXPECT_EQ(read_whole_file(dir_.file("piped.djvu")), read_whole_file(out));
}

TEST_F(Book, PagesOfAMultiPageTiffComeFromStandardInputToo) {
  write_multipage_tiff(dir_.file("book.tif"), pages_);
  // The encoder is last in this pipeline, so the shell's status is the encoder's own. The final
  // "-" is the page argument and stands for standard input.
  const std::string command = std::string("cat '") + dir_.file("book.tif") + "' | '" +
                              QUILLO_BOOK_BINARY + "' -o '" + dir_.file("piped.djvu") + "' -";
  ASSERT_EQ(run_program("/bin/sh", {"-c", command}).status, 0);
  expect_pages_of(read_whole_file(dir_.file("piped.djvu")));
  // The same TIFF given by name must produce the same bytes as through the pipe.
  ASSERT_EQ(run_program(QUILLO_BOOK_BINARY, {"-o", dir_.file("named.djvu"), dir_.file("book.tif")})
                .status,
            0);
  EXPECT_EQ(read_whole_file(dir_.file("named.djvu")), read_whole_file(dir_.file("piped.djvu")));
}

TEST_F(Book, VerboseGivesALinePerPageAndOneForTheDocument) {
  const ProgramResult result =
      run_program(QUILLO_BOOK_BINARY, with_pages({"-verbose", "-o", dir_.file("book.djvu")}));
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < result.err.size();) {
    const size_t end = result.err.find('\n', at);
    lines.push_back(result.err.substr(at, end - at));
    at = end + 1;
  }
  // Four page lines and one line for the document.
  ASSERT_EQ(lines.size(), 5u) << result.err;
  for (size_t p = 0; p < 4; p++) {
    // For the first page this is "page 1: 150 x 120 pixels, 300 dpi, ", with the resolution at its
    // default.
    const std::string start = "page " + std::to_string(p + 1) + ": " +
                              std::to_string(pages_[p].width) + " x 120 pixels, 300 dpi, ";
    // rfind with position 0 can match only at the start of the line, so this is a prefix test;
    // what follows the resolution is left open.
    EXPECT_EQ(lines[p].rfind(start, 0), 0u) << lines[p];
  }
  const std::string size = std::to_string(read_whole_file(dir_.file("book.djvu")).size());
  // Four pages fit in one group of the default 10 and share one dictionary: 4 + 1 = 5 components.
  // The size must be that of the file on disk.
  EXPECT_EQ(lines[4], "document: 5 components, " + size + " bytes");
}

TEST_F(Book, APageThatCannotBeReadFailsTheRunAndNothingIsWritten) {
  const std::string out = dir_.file("book.djvu");
  // With content already in place, a run that truncates or replaces the destination before it
  // fails is caught, not just one that creates it.
  write_whole_file(out, "earlier");
  // The missing file stands between two readable ones, so the number in the message has to be its
  // position, counted from 1.
  std::vector<std::string> arguments = {"-o", out, paths_[0], dir_.file("missing.pbm"), paths_[1]};
  const ProgramResult result = run_program(QUILLO_BOOK_BINARY, arguments);
  EXPECT_EQ(result.status, 1);
  // Only the first line of the message is compared; it gives the file name without its directory.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
            "*** Page 2 (missing.pbm): Cannot open the file 'missing.pbm': No such file or "
            "directory.");
  EXPECT_EQ(read_whole_file(out), "earlier");
  // Here x.pbm was never written, and no part of a document may reach standard output before the
  // failure.
  const ProgramResult to_stdout = run_program(QUILLO_BOOK_BINARY, {"-o", "-", dir_.file("x.pbm")});
  EXPECT_EQ(to_stdout.status, 1);
  EXPECT_EQ(to_stdout.out, "");
}

// Coded pages wait in a temporary file until the document is written: without one the run
// fails as a whole and the destination keeps what it held.
TEST_F(Book, AMissingTemporaryDirectoryFailsTheRunAndNothingIsWritten) {
  const std::string out = dir_.file("book.djvu");
  write_whole_file(out, "earlier");
  // The pages are readable; the run differs from a successful one only in TMPDIR, which names a
  // directory that was never created.
  const ProgramResult result = run_program(QUILLO_BOOK_BINARY, with_pages({"-o", out}), "",
                                           {"TMPDIR=" + dir_.file("missing")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "*** No such file or directory");
  EXPECT_EQ(read_whole_file(out), "earlier");
}

TEST_F(Book, CleanRemovesSpecksAsQuilloDoes) {
  const std::string out = dir_.file("book.djvu");
  ASSERT_EQ(run_program(QUILLO_BOOK_BINARY, with_pages({"-clean", "-o", out})).status, 0);
  const std::vector<DecodedPage> decoded = decode_bundled_document(bytes_of(read_whole_file(out)));
  ASSERT_EQ(decoded.size(), 4u);
  for (size_t p = 0; p < 4; p++) {
    const std::string single = dir_.file("single.djvu");
    ASSERT_EQ(run_program(QUILLO_BINARY, {"-clean", paths_[p], single}).status, 0);
    // at(0) throws if the single-page document decodes to no page, where plain indexing would be
    // undefined.
    const DecodedPage alone = decode_bundled_document(bytes_of(read_whole_file(single))).at(0);
    EXPECT_TRUE(decoded[p] == alone) << "page " << p + 1;
    // Without this check the test would also pass if neither program removed anything.
    EXPECT_FALSE(decoded[p].pixels == pages_[p].pixels) << "page " << p + 1 << " had specks";
  }
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "PAGE" and "OUT" stand for real file names
};

class BookCommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BookCommandLine, IsRefusedWithTheUsageText) {
  TempDirectory dir;
  // A valid 2 x 2 page, so a refusal can come only from the command line and not from the image.
  write_whole_file(dir.file("page.pbm"), "P1\n2 2\n1 0\n0 1\n");
  std::vector<std::string> arguments;
  // A placeholder is replaced only when it is the whole argument; everything else, the empty
  // string included, is passed on as it stands.
  for (const std::string& argument : GetParam().arguments)
    arguments.push_back(argument == "PAGE"  ? dir.file("page.pbm")
                        : argument == "OUT" ? dir.file("out.djvu")
                                            : argument);
  const ProgramResult result = run_program(QUILLO_BOOK_BINARY, arguments);
  EXPECT_EQ(result.status, 10);
  // Standard error must hold the usage text and nothing more, so an added explanation would fail
  // every case.
  EXPECT_EQ(result.err, usage_text);
  EXPECT_FALSE(file_exists(dir.file("out.djvu")));
}

// The numeric cases lie outside the accepted ranges, such as 0 or 257 threads and loss level 201.
// "10x" shows that a number must fill its whole argument, and an option that needs a value is
// refused when it comes last.
INSTANTIATE_TEST_SUITE_P(Usage, BookCommandLine,
                         ::testing::ValuesIn(std::vector<UsageCase>{
                             {"nothing", {}},
                             {"no_page", {"-o", "OUT"}},
                             {"no_output", {"PAGE"}},
                             {"output_without_name", {"PAGE", "-o"}},
                             {"empty_output_name", {"-o", "", "PAGE"}},
                             {"zero_threads", {"-j", "0", "-o", "OUT", "PAGE"}},
                             {"threads_not_a_number", {"-j", "four", "-o", "OUT", "PAGE"}},
                             {"too_many_threads", {"-j", "257", "-o", "OUT", "PAGE"}},
                             {"negative_group", {"-pages-per-dict", "-1", "-o", "OUT", "PAGE"}},
                             {"group_too_large", {"-pages-per-dict", "65536", "-o", "OUT", "PAGE"}},
                             {"group_with_letters",
                              {"-pages-per-dict", "10x", "-o", "OUT", "PAGE"}},
                             {"dpi_too_low", {"-dpi", "24", "-o", "OUT", "PAGE"}},
                             {"level_too_high", {"-losslevel", "201", "-o", "OUT", "PAGE"}},
                             {"level_last", {"-o", "OUT", "PAGE", "-losslevel"}},
                             {"unknown_option", {"-x", "-o", "OUT", "PAGE"}},
                             {"doubled_dash", {"--o", "OUT", "PAGE"}},
                         }),
                         CaseName());

}  // namespace
