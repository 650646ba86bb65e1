// Tests of GURL: Windows example texts under the simulated Windows flavour, POSIX round trips
// against the real file system.
#include "GURL.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <string>

#include "GException.h"
#include "GOS.h"
#include "TestSupport.h"

namespace {

// Passes the length explicitly, so bytes after an embedded NUL would still take part in a
// comparison.
std::string str(const GString& text) { return std::string(text.c_str(), text.length()); }

// ---- Windows flavour ----

class WindowsFlavour : public ::testing::Test {
 protected:
  // The simulated drives give relative names something to resolve against: D: has its own
  // directory, so "d:rel\\y" becomes D:\data\rel\y, while "c:rel" starts from C:\work.
  void SetUp() override {
    windows_.set_drive_directory("D:\\data");
    windows_.add_directory("C:\\work\\sub");
    windows_.add_file("C:\\work\\x.pbm");
    // install() hands back the platform it replaces; keeping that pointer is what lets TearDown
    // undo the change.
    previous_ = PathPlatform::install(&windows_);
  }
  // Runs before the fixture object is destroyed, so the installed pointer stops referring to
  // windows_ while windows_ still exists. The POSIX tests below depend on this restoration as
  // well.
  void TearDown() override { PathPlatform::install(previous_); }

  // The constructor argument is the current directory, which is why "a/../b" is expected to give
  // C:/work/b.
  WindowsPathPlatform windows_{"C:\\work"};
  PathPlatform* previous_ = nullptr;
};

struct WindowsCase {
  const char* name;
  // A plain function pointer lets one table drive several conversions; the helpers below share
  // this signature and reduce their result to a std::string.
  std::string (*operation)(const char* input);
  const char* input;
  const char* expected;
};

std::string url_of_path(const char* input) { return str(GURL::from_utf8_path(input).text()); }
std::string path_of_url(const char* input) { return str(GURL::from_text(input).to_utf8_path()); }
// text() returns the normalised form, so text in and text out exposes what validation changes.
std::string validated(const char* input) { return str(GURL::from_text(input).text()); }
std::string parent_of(const char* input) { return str(GURL::from_text(input).parent().text()); }
std::string leaf_decoded_of(const char* input) {
  return str(GURL::from_text(input).leaf_decoded());
}
std::string relative_to_parent_of_a_b(const char* input) {
  const GURL base = GURL::from_text("file://localhost/C:/a/b/").parent();
  return str(GURL::from_relative(input, base).text());
}

// Name rows cover three kinds of incomplete name: "a/../b" uses the current directory, "d:rel\\y"
// the directory of the named drive, and "\\top\\y" just the current drive. ".." cannot climb above
// a drive root or a host. Dot segments and doubled slashes are resolved in the path alone:
// a/./b/../c//d shrinks to a/c/d while the query q=/../ stays as written. Malformed escapes such
// as %zz and a cut-off %4 pass through decoding unchanged.
const WindowsCase windows_cases[] = {
    {"DriveNameToUrl", url_of_path, "C:\\Program Files\\x.pbm",
     "file://localhost/C:/Program%20Files/x.pbm"},
    {"DriveUrlToName", path_of_url, "file://localhost/C:/Program%20Files/x.pbm",
     "C:\\Program Files\\x.pbm"},
    {"RelativeNameAgainstCurrentDirectory", url_of_path, "a/../b", "file://localhost/C:/work/b"},
    {"RelativeNameAsFileName", path_of_url, "file://localhost/C:/work/b", "C:\\work\\b"},
    {"LowerCaseDriveLetter", url_of_path, "c:/x", "file://localhost/C:/x"},
    {"OtherDriveRelative", url_of_path, "d:rel\\y", "file://localhost/D:/data/rel/y"},
    {"SameDriveRelative", url_of_path, "c:rel", "file://localhost/C:/work/rel"},
    {"RootOfCurrentDrive", url_of_path, "\\top\\y", "file://localhost/C:/top/y"},
    {"DotDotStopsAtDriveRoot", url_of_path, "C:\\..\\..\\y", "file://localhost/C:/y"},
    {"UncNameToUrl", url_of_path, "\\\\server\\share\\p", "file://server/share/p"},
    {"UncUrlToName", path_of_url, "file://server/share/p", "\\\\server\\share\\p"},
    {"EmptyHostValidates", validated, "file:///C:/x", "file://localhost/C:/x"},
    {"QueryKept", validated, "file://localhost/C:/x?y=1", "file://localhost/C:/x?y=1"},
    {"DotAndDoubleSlash", validated, "file://localhost/C:/a/./b//c", "file://localhost/C:/a/b/c"},
    {"FinalDotDot", validated, "file://localhost/C:/a/b/..", "file://localhost/C:/a"},
    {"BackslashesInUrl", validated, "file://localhost/C:\\a\\b", "file://localhost/C:/a/b"},
    {"PipeDrive", path_of_url, "file:///C|/x/y", "C:\\x\\y"},
    {"HttpNormalised", validated, "http://host/a/./b/../c//d?q=/../", "http://host/a/c/d?q=/../"},
    {"HttpLeadingDotDotDropped", validated, "http://host/../x", "http://host/x"},
    {"ParentOfDirectory", parent_of, "file://localhost/C:/a/b", "file://localhost/C:/a"},
    {"ParentOfDirectoryWithSlash", parent_of, "file://localhost/C:/a/b/", "file://localhost/C:/a"},
    {"ParentOfDriveRoot", parent_of, "file://localhost/C:/a", "file://localhost/C:/"},
    {"RelativeChild", relative_to_parent_of_a_b, "profiles", "file://localhost/C:/a/profiles"},
    {"RelativeChildWithDots", relative_to_parent_of_a_b, "p\\..\\q", "file://localhost/C:/a/q"},
    {"RootedChildGoesToDriveRoot", relative_to_parent_of_a_b, "/etc/x",
     "file://localhost/C:/etc/x"},
    {"UrlChildStandsAlone", relative_to_parent_of_a_b, "http://h/x", "http://h/x"},
    // The drive restart leaves a "/../" with nothing before it: it is dropped.
    {"DotDotAfterDriveRestart", relative_to_parent_of_a_b, "D:/../x", "file://localhost/D:/x"},
    {"LeafDecodedSpace", leaf_decoded_of, "file://localhost/C:/dir/my%20file.pbm", "my file.pbm"},
    {"LeafDecodedBadEscapes", leaf_decoded_of, "file://localhost/C:/dir/a%zz%4", "a%zz%4"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WindowsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WindowsCase& c, std::ostream* out) { *out << c.input; }

// WithParamInterface adds the parameter without a second ::testing::Test base, which
// WindowsFlavour already brings in.
class WindowsExamples : public WindowsFlavour, public ::testing::WithParamInterface<WindowsCase> {};

TEST_P(WindowsExamples, GiveTheExactText) {
  const WindowsCase& c = GetParam();
  EXPECT_EQ(c.operation(c.input), c.expected) << c.input;
}

// Test names may hold letters, digits and underscores and must be unique within the suite, so they
// come from the name column and not from the input text.
INSTANTIATE_TEST_SUITE_P(Texts, WindowsExamples, ::testing::ValuesIn(windows_cases),
                         [](const ::testing::TestParamInfo<WindowsCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(WindowsFlavour, TextWithoutSchemeIsInvalid) {
  // Building a URL from bad text does not raise; the error appears when validated text is asked
  // for.
  const GURL bare = GURL::from_text("x.pbm");
  // The expected message is a \003 byte, the key, a tab and then the offending text as its
  // argument.
  EXPECT_EQ(message_of([&] { (void)bare.text(); }), "\003GURL.no_protocol\tx.pbm");
  // Passing true returns the stored text without raising, which makes an invalid URL inspectable.
  EXPECT_EQ(str(bare.text(true)), "x.pbm");
  // A one-letter scheme is a drive letter, not a protocol.
  EXPECT_EQ(message_of([] { (void)GURL::from_text("C:/x").text(); }), "\003GURL.no_protocol\tC:/x");
  // Copies keep the invalid text; assignment never raises.
  const GURL copy(bare);
  EXPECT_EQ(str(copy.text(true)), "x.pbm");
  // Starts out valid on purpose: the failure two lines further on can then come from nothing but
  // the assigned text.
  GURL assigned = GURL::from_utf8_path("C:\\y");
  EXPECT_NO_THROW(assigned = bare);
  // A question about the URL's kind needs validation too, so it raises the same message as text().
  EXPECT_EQ(message_of([&] { (void)assigned.is_local_file(); }), "\003GURL.no_protocol\tx.pbm");
}

TEST_F(WindowsFlavour, ExistenceUsesFileAttributes) {
  // These relative names resolve against C:\work, where SetUp registered the file x.pbm and the
  // directory sub.
  EXPECT_TRUE(GURL::from_utf8_path("x.pbm").exists_as_file());
  EXPECT_FALSE(GURL::from_utf8_path("x.pbm").exists_as_directory());
  EXPECT_TRUE(GURL::from_utf8_path("sub").exists_as_directory());
  EXPECT_FALSE(GURL::from_utf8_path("sub").exists_as_file());
  EXPECT_FALSE(GURL::from_utf8_path("missing").exists_as_file());
  // The leaf matches a registered file, yet an http URL names nothing local, so the answer is
  // false and no exception is raised.
  EXPECT_FALSE(GURL::from_text("http://h/x.pbm").exists_as_file());
}

TEST_F(WindowsFlavour, LongNameOutgrowsBuffer) {
  // The limit is 9 bytes per byte of the name plus 270: a short name in a deep directory fails.
  const std::string deep = "C:\\" + std::string(300, 'd');
  // The directory is 303 bytes long. For the name "x" the limit is 9 * 1 + 270 = 279, which the
  // directory alone exceeds.
  WindowsPathPlatform windows(deep.c_str());
  // The returned pointer is ignored here: it is the fixture's windows_, and previous_ must keep
  // the platform from before SetUp.
  PathPlatform::install(&windows);
  EXPECT_EQ(message_of([] { (void)GURL::from_utf8_path("x"); }), "\003GURL.big_name");
  // The same length given as the name itself is accepted, since the limit grows with it: 9 * 303 +
  // 270 = 2997.
  EXPECT_NO_THROW((void)GURL::from_utf8_path(("C:\\" + std::string(300, 'e')).c_str()));
  // Must come before the local platform goes out of scope, or the installed pointer would dangle
  // until TearDown.
  PathPlatform::install(&windows_);
}

TEST_F(WindowsFlavour, EscapeTurnsBothSeparatorsIntoSlashes) {
  // Escaping works on the text alone: the relative name is not completed with the current
  // directory. "~", "(" and ")" stay literal, while the space and the percent sign are encoded.
  EXPECT_EQ(str(GURL::escape_path("a\\b/c d~(1)%")), "a/b/c%20d~(1)%25");
}

// ---- POSIX flavour ----

TEST(PosixUrl, EscapingAndUnescaping) {
  // Here a backslash is an ordinary byte of a file name, so it becomes %5C instead of a slash.
  // Non-ASCII characters are escaped byte by byte: C3 A9 gives %C3%A9.
  EXPECT_EQ(str(GURL::escape_path("/a\\b c\xC3\xA9#?%")), "/a%5Cb%20c%C3%A9%23%3F%25");
  // Lower-case hex digits decode as well. "%zz" has no hex digits and "%4" ends too early, so both
  // are copied as they stand.
  EXPECT_EQ(str(GURL::unescape("a%5cb%C3%A9%zz%4")), "a\\b\xC3\xA9%zz%4");
  // A NUL byte would cut a file name short; it stays escaped.
  EXPECT_EQ(str(GURL::unescape("a%00b")), "a%00b");
}

struct PosixCase {
  const char* name;
  const char* path;
  const char* url;
};

// Each url is the exact text expected for its path. "#", "?" and "%" must be escaped or they would
// be read back as URL syntax, and "x:" inside a path must not restart it as a drive would under
// Windows.
const PosixCase posix_cases[] = {
    {"Plain", "/home/a/x.pbm", "file://localhost/home/a/x.pbm"},
    {"Space", "/a/b c.pbm", "file://localhost/a/b%20c.pbm"},
    {"NonAscii", "/tmp/\xC3\xA9t\xC3\xA9.pbm", "file://localhost/tmp/%C3%A9t%C3%A9.pbm"},
    {"Backslash", "/tmp/a\\b", "file://localhost/tmp/a%5Cb"},
    {"UrlSyntaxBytes", "/tmp/a#b?c%d", "file://localhost/tmp/a%23b%3Fc%25d"},
    {"DriveLikeDirectory", "/home/x:/y", "file://localhost/home/x:/y"},
    {"Root", "/", "file://localhost/"},
};

void PrintTo(const PosixCase& c, std::ostream* out) { *out << c.path; }

// No platform is installed here, so the cases run with the one that was active before the Windows
// fixtures.
class PosixRoundTrip : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixRoundTrip, NameToUrlAndBack) {
  const PosixCase& c = GetParam();
  // One URL object serves both directions: its text is checked first, then the path recovered from
  // it must equal the original byte for byte.
  const GURL url = GURL::from_utf8_path(c.path);
  EXPECT_EQ(str(url.text()), c.url);
  EXPECT_EQ(str(url.to_utf8_path()), c.path);
  EXPECT_EQ(str(url.to_native_path()), c.path);
  EXPECT_TRUE(url.is_local_file());
}

INSTANTIATE_TEST_SUITE_P(Names, PosixRoundTrip, ::testing::ValuesIn(posix_cases),
                         [](const ::testing::TestParamInfo<PosixCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(PosixUrl, LeafAndParent) {
  const GURL url = GURL::from_utf8_path("/dir/my file\\1.pbm");
  // leaf() keeps the escapes of the URL text; leaf_decoded() undoes them and gives the name as the
  // file system knows it.
  EXPECT_EQ(str(url.leaf()), "my%20file%5C1.pbm");
  EXPECT_EQ(str(url.leaf_decoded()), "my file\\1.pbm");
  EXPECT_EQ(str(url.parent().text()), "file://localhost/dir");
  // The root is its own parent, so a loop that climbs with parent() has to stop when the URL no
  // longer changes.
  EXPECT_EQ(str(url.parent().parent().text()), "file://localhost/");
  EXPECT_EQ(str(GURL::from_text("file://localhost/").parent().text()), "file://localhost/");
  // Equality disregards a trailing slash. The next check guards against a comparison that would
  // accept a mere prefix.
  EXPECT_TRUE(GURL::from_text("file://localhost/dir/") == GURL::from_text("file://localhost/dir"));
  EXPECT_FALSE(GURL::from_text("file://localhost/di") == GURL::from_text("file://localhost/dir"));
}

TEST(PosixUrl, RelativeLocations) {
  // The base has no trailing slash but still counts as a directory: "profiles" is appended after
  // "quillo", where ordinary URL resolution would replace that last segment. "../a b" removes
  // "quillo" and has its space escaped.
  const GURL base = GURL::from_utf8_path("/usr/share/quillo");
  EXPECT_EQ(str(GURL::from_relative("profiles", base).text()),
            "file://localhost/usr/share/quillo/profiles");
  EXPECT_EQ(str(GURL::from_relative("../a b", base).text()), "file://localhost/usr/share/a%20b");
  EXPECT_EQ(str(GURL::from_relative("/etc/x", base).text()), "file://localhost/etc/x");
  EXPECT_EQ(str(GURL::from_relative("file://localhost/opt", base).text()), "file://localhost/opt");
}

TEST(PosixUrl, EmptyAndCopies) {
  const GURL empty;
  EXPECT_TRUE(empty.is_empty());
  // An empty URL has no scheme either, yet it yields an empty path instead of raising no_protocol.
  EXPECT_EQ(str(empty.to_utf8_path()), "");
  EXPECT_TRUE(GURL::from_utf8_path("").is_empty());
  // These three bytes are the UTF-8 byte order mark; a name made of nothing else counts as empty.
  EXPECT_TRUE(GURL::from_utf8_path("\xEF\xBB\xBF").is_empty());
  const GURL stored = GURL::from_text("file:///a/./b");
  const GURL copy(stored);  // the copy holds the validated text
  EXPECT_EQ(str(copy.text(true)), "file://localhost/a/b");
  GURL assigned;
  // Assigning over a default-constructed URL must also clear its empty state, which the last check
  // confirms.
  assigned = stored;
  EXPECT_EQ(str(assigned.text(true)), "file://localhost/a/b");
  EXPECT_FALSE(assigned.is_empty());
}

// Seeded random names built from bytes that need escaping survive the round trip unchanged.
TEST(PosixUrl, RandomNamesRoundTrip) {
  // Multi-byte characters are single entries, so random joining cannot split one and the names
  // stay valid UTF-8. "/" is left out because it separates components.
  const char* const pieces[] = {"a",
                                "Z",
                                "9",
                                " ",
                                "\\",
                                "%",
                                "#",
                                "?",
                                "&",
                                "+",
                                "~",
                                ".",
                                ":",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\t"};
  // The standard fixes the output of mt19937, and plain remainders avoid library-specific
  // distributions, so a failing round can be reproduced.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string path;
    const int components = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < components; ++c) {
      std::string component;
      // "." and ".." would be resolved away and the path could not come back unchanged, so such
      // components are drawn again. Longer runs of dots are ordinary names.
      do {
        component.clear();
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; ++i) component += pieces[random() % std::size(pieces)];
      } while (component == "." || component == "..");
      path += "/" + component;
    }
    const GURL url = GURL::from_utf8_path(path.c_str());
    const std::string text = str(url.text());
    // rfind with position 0 can match just at the start, which makes it a prefix test.
    ASSERT_EQ(text.rfind("file://localhost/", 0), 0u) << path;
    ASSERT_EQ(text.find_first_of(" \\#?&\t", 17), std::string::npos) << text;
    ASSERT_EQ(str(url.to_utf8_path()), path) << text;
    ASSERT_EQ(str(url.leaf_decoded()), path.substr(path.rfind('/') + 1)) << text;
  }
}

// A fresh directory made current for the test; the previous current directory is restored.
class PosixTempDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    saved_ = saved;
    // A modifiable array and not a pointer to a literal, since mkdtemp writes the chosen name into
    // it.
    char pattern[] = "/tmp/gurl_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char resolved[PATH_MAX];
    // /tmp may be a symbolic link. The current directory is normally reported with links resolved,
    // so dir_ must have that form to compare equal.
    ASSERT_NE(realpath(pattern, resolved), nullptr);
    dir_ = resolved;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // A relative name, so this has to follow the chdir.
    ASSERT_EQ(mkdir("sub dir", 0700), 0);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test looks at it.
    std::ofstream(dir_ + "/x\\y.pbm") << "P1";
  }
  void TearDown() override {
    // Leaves the directory before deleting it. The contents go first, because rmdir removes empty
    // directories alone.
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    std::remove((dir_ + "/x\\y.pbm").c_str());
    rmdir((dir_ + "/sub dir").c_str());
    rmdir(dir_.c_str());
  }

  std::string saved_;
  std::string dir_;
};

TEST_F(PosixTempDirectory, RelativeNamesResolveAgainstCurrentDirectory) {
  const GURL url = GURL::from_utf8_path("sub dir/../x\\y.pbm");
  EXPECT_EQ(str(url.to_utf8_path()), dir_ + "/x\\y.pbm");
  // The directory part is escaped by the code under test, since its name is chosen at run time;
  // the leaf is spelled out to pin down the %5C.
  EXPECT_EQ(str(url.text()),
            "file://localhost" + str(GURL::escape_path(dir_.c_str())) + "/x%5Cy.pbm");
  EXPECT_EQ(str(GURL::from_utf8_path(".").to_utf8_path()), dir_);
}

TEST_F(PosixTempDirectory, ExistenceTests) {
  const GURL file = GURL::from_utf8_path("x\\y.pbm");
  const GURL directory = GURL::from_utf8_path("sub dir");
  // Nothing of this name is created; a missing entry must answer false to both questions without
  // raising.
  const GURL missing = GURL::from_utf8_path("missing.pbm");
  EXPECT_TRUE(file.exists_as_file());
  EXPECT_FALSE(file.exists_as_directory());
  EXPECT_TRUE(directory.exists_as_directory());
  EXPECT_FALSE(directory.exists_as_file());
  EXPECT_FALSE(missing.exists_as_file());
  EXPECT_FALSE(missing.exists_as_directory());
  // "x/y.pbm" would be another file: the backslash is part of the name.
  EXPECT_FALSE(GURL::from_utf8_path("x/y.pbm").exists_as_file());
}

}  // namespace
