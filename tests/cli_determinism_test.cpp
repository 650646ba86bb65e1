// End to end: the documents of pages that stress shape matching stay exactly what they were,
// whatever the number of worker threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PageImage.h"
#include "RunProgram.h"
#include "SyntheticPages.h"
#include "TestSupport.h"

namespace {

// Encodes one sample page and several synthetic ones in four modes and compares the resulting
// documents by hash, without decoding them. A page source supplies an input path, encode runs the
// program on it and returns the document's bytes, and fingerprint reduces them to 16 hex digits.
// One suite compares runs with different QUILLO_THREADS settings with each other; the other
// compares each page and mode with a recorded value. The recorded table refers to pages and modes
// by name, so a renamed entry has to be changed there too.
struct Mode {
  const char* name;
  std::vector<std::string> options;
};

// Both suites use these modes: the thread test runs each of them, and mode_named finds them for
// the recorded documents. Changed options make the fingerprints recorded under that name invalid.
const Mode kModes[] = {
    {"lossless", {}},
    {"clean", {"-clean"}},
    {"lossy", {"-lossy"}},
    {"losslevel_200", {"-losslevel", "200"}},
};

// FNV-1a over the document, in hex: short enough for a table, and any changed byte shows.
std::string fingerprint(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ULL;
  // The cast matters: where char is signed, a byte of 0x80 or more would be sign-extended and
  // alter the upper bits of the hash, so the result would depend on the platform. The product
  // wraps modulo 2^64, as FNV intends.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  // Sixteen digits and the terminating null. The zero padding keeps the length fixed, as in the
  // table entry that begins with 0c09.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Encodes `input` in a mode with extra environment entries; "" when the program failed.
std::string encode(const TempDirectory& dir, const std::string& input, const Mode& mode,
                   const std::vector<std::string>& environment = {}) {
  std::vector<std::string> arguments = mode.options;
  arguments.push_back(input);
  arguments.push_back(dir.file("out.djvu"));
  const ProgramResult result = run_program(QUILLO_BINARY, arguments, "", environment);
  // A function that returns a value cannot use ASSERT, so the failure is recorded and the empty
  // result tells the caller.
  EXPECT_EQ(result.status, 0) << result.err;
  // Every call in a directory writes the same out.djvu. Checking the status keeps a document left
  // by an earlier call from being returned as this one's.
  return result.status == 0 ? read_whole_file(dir.file("out.djvu")) : "";
}

// Pages by name; each writes its input file into the directory and returns its path.
struct PageSource {
  const char* name;
  std::function<std::string(const TempDirectory&)> write;
};

// The name is fixed, so a directory holds one such input at a time.
std::string written(const TempDirectory& dir, const PageImage& page) {
  write_whole_file(dir.file("in.pbm"), pbm_raw(page));
  return dir.file("in.pbm");
}

const PageSource kPages[] = {
    {"sample_page",
     [](const TempDirectory&) {
       // This page is read where it lies in the source tree; nothing is written to the test's
       // directory.
       const std::string path = std::string(QUILLO_SOURCE_DIR) + "/examples/sample-page.pbm";
       EXPECT_TRUE(file_exists(path)) << path;
       return path;
     }},
    {"distinct_glyphs",
     [](const TempDirectory& dir) {
       // The arguments here and below determine the page, so changing one calls for new
       // fingerprints in kExpectedDocuments.
       return written(dir, synthetic::distinct_glyph_page(3000, 11));
     }},
    {"near_identical_letters",
     [](const TempDirectory& dir) {
       return written(dir, synthetic::near_identical_page(1200, 900, 40, 5));
     }},
    {"near_identical_large_alphabet",
     [](const TempDirectory& dir) {
       return written(dir, synthetic::near_identical_page(1600, 1200, 300, 8));
     }},
    {"noise",
     [](const TempDirectory& dir) { return written(dir, synthetic::noise_page(400, 300, 25, 3)); }},
};

const PageSource& page_named(const std::string& name) {
  for (const PageSource& page : kPages)
    if (name == page.name) return page;
  // An unknown name fails the test, but a reference must still be returned, so the first entry
  // stands in. mode_named does the same.
  ADD_FAILURE() << "no page " << name;
  return kPages[0];
}

const Mode& mode_named(const std::string& name) {
  for (const Mode& mode : kModes)
    if (name == mode.name) return mode;
  ADD_FAILURE() << "no mode " << name;
  return kModes[0];
}

// ---- Worker threads ----------------------------------------------------------------------

class ThreadCountTest : public testing::TestWithParam<Mode> {};

TEST_P(ThreadCountTest, OneAndFourWorkersWriteTheSameBytes) {
  // Six thousand distinct small glyphs: enough candidates for the parent search to share
  // them among four threads.
  TempDirectory dir;
  const std::string input = written(dir, synthetic::distinct_glyph_page(6000, 21));
  const std::string alone = encode(dir, input, GetParam(), {"QUILLO_THREADS=1"});
  // Two failed runs would both return an empty string and so have equal fingerprints; this stops
  // the test before that could count as agreement.
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(fingerprint(encode(dir, input, GetParam(), {"QUILLO_THREADS=4"})), fingerprint(alone));
  EXPECT_EQ(fingerprint(encode(dir, input, GetParam(), {"QUILLO_THREADS=3"})), fingerprint(alone));
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadCountTest, testing::ValuesIn(kModes), CaseName());

// ---- Documents as they were ------------------------------------------------------------------

// Fingerprints of the documents as the encoder wrote them before its matching was made
// faster; every speed-up must leave them exactly so.
struct ExpectedDocument {
  const char* name;
  const char* page;
  const char* mode;
  const char* fingerprint;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ExpectedDocument& c, std::ostream* os) { *os << c.name; }

// Each name is the page and the mode joined by an underscore. The sample page has the same
// fingerprint in all three modes other than lossless, because those documents are identical.
const ExpectedDocument kExpectedDocuments[] = {
    {"sample_page_lossless", "sample_page", "lossless", "d575e1dea6be2478"},
    {"sample_page_clean", "sample_page", "clean", "ca6ef6cd6781ab22"},
    {"sample_page_lossy", "sample_page", "lossy", "ca6ef6cd6781ab22"},
    {"sample_page_losslevel_200", "sample_page", "losslevel_200", "ca6ef6cd6781ab22"},
    {"distinct_glyphs_lossless", "distinct_glyphs", "lossless", "d58ef680ad3f3bbf"},
    {"distinct_glyphs_clean", "distinct_glyphs", "clean", "afaa0436c7b09213"},
    {"distinct_glyphs_lossy", "distinct_glyphs", "lossy", "1017fbdfcb9efee2"},
    {"distinct_glyphs_losslevel_200", "distinct_glyphs", "losslevel_200", "997b5d14b4132884"},
    {"near_identical_letters_lossless", "near_identical_letters", "lossless", "f6e61c9708e44eb9"},
    {"near_identical_letters_clean", "near_identical_letters", "clean", "1c55bd4235e27a2c"},
    {"near_identical_letters_lossy", "near_identical_letters", "lossy", "0c09e4528b1c9c59"},
    {"near_identical_letters_losslevel_200", "near_identical_letters", "losslevel_200",
     "5abcfa2e00502b09"},
    {"near_identical_large_alphabet_lossless", "near_identical_large_alphabet", "lossless",
     "3eaa5ee14715b8eb"},
    {"near_identical_large_alphabet_clean", "near_identical_large_alphabet", "clean",
     "b0c0f90aa832b956"},
    {"near_identical_large_alphabet_lossy", "near_identical_large_alphabet", "lossy",
     "5441ae83cdb58294"},
    {"near_identical_large_alphabet_losslevel_200", "near_identical_large_alphabet",
     "losslevel_200", "9d85e175795c22c5"},
    {"noise_lossless", "noise", "lossless", "9f27e206cdf7e070"},
    {"noise_clean", "noise", "clean", "bdd4dc4acff0fcf6"},
    {"noise_lossy", "noise", "lossy", "aeb058ae90fd4a17"},
    {"noise_losslevel_200", "noise", "losslevel_200", "d5cf3ca0863cf88c"},
};

class ExpectedDocumentTest : public testing::TestWithParam<ExpectedDocument> {};

TEST_P(ExpectedDocumentTest, BytesAreUnchanged) {
  const ExpectedDocument& c = GetParam();
  TempDirectory dir;
  const std::string input = page_named(c.page).write(dir);
  // No environment entries are passed, so the number of threads is not set by this test. The left
  // side is a std::string, so the contents are compared and not the pointers.
  EXPECT_EQ(fingerprint(encode(dir, input, mode_named(c.mode))), c.fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Pages, ExpectedDocumentTest, testing::ValuesIn(kExpectedDocuments),
                         CaseName());

}  // namespace
