// Tests of GOS: path components under both flavours, error text, directories, environment.
#include "GOS.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "GException.h"
#include "TestSupport.h"

namespace {

// Copies by length, so the result does not depend on where the first zero byte stands.
std::string str(const GString& text) { return std::string(text.c_str(), text.length()); }

// A null suffix means that nothing is to be stripped. The windows flag picks the path rules for
// the case.
struct ComponentCase {
  const char* name;
  bool windows;
  const char* path;
  const char* suffix;
  const char* expected;
};

// The suffix goes only when a dot precedes it, and only once: "x.pbm.pbm" with "pbm" gives
// "x.pbm", while "xpbm" stays whole. Under Windows rules a drive root keeps its separator, so
// "C:/" gives "C:\", and a drive prefix stays on a relative name, so "C:x.pbm" gives "C:x".
const ComponentCase component_cases[] = {
    {"Empty", false, "", "pbm", ""},
    {"AfterLastSlash", false, "/a/b/x.pbm", nullptr, "x.pbm"},
    {"NoSeparator", false, "x.pbm", nullptr, "x.pbm"},
    {"TrailingSlash", false, "/a/b/", nullptr, ""},
    {"SuffixRemoved", false, "/a/x.pbm", "pbm", "x"},
    {"SuffixWithDotIgnoringCase", false, "/a/x.PBM", ".pbm", "x"},
    {"SuffixNeedsDot", false, "/a/xpbm", "pbm", "xpbm"},
    {"OtherSuffixKept", false, "/a/x.pbm", "tif", "x.pbm"},
    {"SuffixOnlyOnce", false, "x.pbm.pbm", "pbm", "x.pbm"},
    {"BackslashIsAByteOnPosix", false, "/a/b\\c.pbm", nullptr, "b\\c.pbm"},
    {"DriveLikeTextOnPosix", false, "C:", nullptr, "C:"},
    {"WindowsBackslash", true, "C:\\dir\\x.djvu", "djvu", "x"},
    {"WindowsMixedSeparators", true, "a/b\\c", nullptr, "c"},
    {"WindowsDriveOnly", true, "C:", nullptr, "C:"},
    {"WindowsDriveRootSlash", true, "C:/", nullptr, "C:\\"},
    {"WindowsDriveRootBackslash", true, "c:\\", nullptr, "c:\\"},
    {"WindowsDriveRelative", true, "C:x.pbm", "pbm", "C:x"},
};

void PrintTo(const ComponentCase& c, std::ostream* out) { *out << c.path; }

class LastComponent : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(LastComponent, GivesTheExactText) {
  const ComponentCase& c = GetParam();
  WindowsPathPlatform windows("C:\\");
  // The platform is state shared by the whole process, and install returns the one it replaces. It
  // is put back before the check below, because the local object dies with this test body.
  PathPlatform* const previous = c.windows ? PathPlatform::install(&windows) : nullptr;
  const std::string result = str(GOS::last_component(c.path, c.suffix));
  if (c.windows) PathPlatform::install(previous);
  EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, LastComponent, ::testing::ValuesIn(component_cases),
                         [](const ::testing::TestParamInfo<ComponentCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(GOS, ErrorTextNamesStrerrorAndNumber) {
  // error_text takes no argument and reads errno, so the value is set just before each use.
  errno = ENOENT;
  const std::string expected =
      std::string(std::strerror(ENOENT)) + " (errno = " + std::to_string(ENOENT) + ")";
  EXPECT_EQ(str(GOS::error_text()), expected);
  errno = EACCES;
  // A second number shows that the text follows the present errno and is not kept from the first
  // call.
  EXPECT_NE(str(GOS::error_text()).find("(errno = " + std::to_string(EACCES) + ")"),
            std::string::npos);
}

TEST(GOS, EnvironmentValue) {
  // The last two bytes are a UTF-8 letter; spaces and bytes above 127 must come back unchanged.
  // The final 1 lets setenv replace an existing value.
  ASSERT_EQ(setenv("QUILLO_GOS_TEST", "a b \xC3\xA9", 1), 0);
  EXPECT_EQ(str(GOS::environment_value("QUILLO_GOS_TEST")), "a b \xC3\xA9");
  ASSERT_EQ(unsetenv("QUILLO_GOS_TEST"), 0);
  // An unset variable gives an empty string and no exception.
  EXPECT_TRUE(GOS::environment_value("QUILLO_GOS_TEST").is_empty());
}

// Depends on the test binary being named GOS_test; renaming the build target breaks it.
TEST(GOS, ExecutablePathIsThisProgram) {
  const std::string path = str(GOS::executable_path());
  ASSERT_GE(path.size(), std::strlen("/GOS_test"));
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(path.substr(path.rfind('/')), "/GOS_test");
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
}

TEST(GOS, CurrentDirectoryChangesAndReportsFailure) {
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that follow.
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/gos_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  char resolved[PATH_MAX];
  // The temporary directory may lie behind a symbolic link, while the reported working directory
  // has links resolved. Comparing with the resolved path avoids a false mismatch.
  ASSERT_NE(realpath(pattern, resolved), nullptr);

  EXPECT_EQ(str(GOS::current_directory(resolved)), resolved);
  EXPECT_EQ(str(GOS::current_directory()), resolved);
  const std::string message = message_of([] { (void)GOS::current_directory("missing dir"); });
  // The expected message is built by error_text from the same errno, so the exception must carry
  // exactly that text and nothing around it.
  errno = ENOENT;
  EXPECT_EQ(message, str(GOS::error_text()));
  EXPECT_EQ(str(GOS::current_directory()), resolved);  // a failed change leaves it alone

  // Leaves the directory before removing it.
  EXPECT_EQ(chdir(saved), 0);
  EXPECT_EQ(rmdir(resolved), 0);
}

TEST(GOS, WindowsFlavourKeepsOneDirectoryPerDrive) {
  // Current directory C:\work on drive C. The next two lines give drive D its own directory and
  // make C:\work\sub a place that can be entered.
  WindowsPathPlatform windows("C:\\work");
  windows.set_drive_directory("D:\\data");
  windows.add_directory("C:\\work\\sub");
  PathPlatform* const previous = PathPlatform::install(&windows);
  EXPECT_EQ(str(GOS::current_directory()), "C:\\work");
  // A relative name is resolved against the current drive's directory: "sub" under C:\work gives
  // C:\work\sub.
  EXPECT_EQ(str(GOS::current_directory("sub")), "C:\\work\\sub");
  EXPECT_EQ(str(GOS::current_directory("D:\\data")), "D:\\data");
  // Moving to drive D has left drive C's own directory as it was. The drive letter may be given in
  // lower case.
  EXPECT_EQ(str(windows.drive_directory('c')), "C:\\work\\sub");
  // A drive without a directory of its own reports its root, with the letter in upper case.
  EXPECT_EQ(str(windows.drive_directory('e')), "E:\\");
  // This directory was not added to the platform, so the change throws, and the next line shows
  // that drive D is still current.
  EXPECT_THROW((void)GOS::current_directory("C:\\nowhere"), GException);
  EXPECT_EQ(str(GOS::current_directory()), "D:\\data");
  PathPlatform::install(previous);
}

}  // namespace
