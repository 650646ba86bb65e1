// End to end: the report and the -verbose statistics rendered through message files found by
// DJVU_CONFIG_DIR, through the shipped profiles/messages.xml found from the program's location
// (a build tree, an installed tree, beside the program), and the built-in texts when no message
// file is found at all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "GURL.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// Three runs of black pixels forming one component (the rows touch diagonally).
const char* const kSmallPage = "P1\n3 2\n1 0 1\n0 1 0\n";

std::string url_text(const std::string& path) {
  const GStringUTF8 text = GURL::from_utf8_path(path.c_str()).text();
  return std::string(text.c_str(), text.length());
}

std::string message_file(const std::vector<std::pair<std::string, std::string>>& messages) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DjVuXML>\n<BODY>\n";
  for (const auto& m : messages)
    xml += "<MESSAGE name=\"" + m.first + "\" value=\"" + m.second + "\"/>\n";
  return xml + "</BODY>\n</DjVuXML>\n";
}

// The report of a failure raised in lib/ByteStream.cpp: its first line carries `message`.
testing::AssertionResult is_byte_stream_report(const std::string& err, const std::string& message) {
  const std::regex shape(
      std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"(\n\*\*\* \(lib/ByteStream\.cpp:[0-9]+\)\n\n)");
  if (err.rfind("*** ", 0) == 0 && std::regex_match(err.substr(4), shape))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "report:\n" << err << "\nexpected first line: " << message;
}

class MessagesEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.file("config");
    mkdir(config_.c_str(), 0700);
    write_whole_file(dir_.file("page.pbm"), kSmallPage);
  }
  // Runs `binary` with the config directory as DJVU_CONFIG_DIR and no language directories.
  ProgramResult run(const std::string& binary, const std::vector<std::string>& arguments) {
    return run_program(binary, arguments, "", {"DJVU_CONFIG_DIR=" + config_, "LANGUAGE=C"});
  }
  ProgramResult open_missing(const std::string& binary) {
    return run(binary, {dir_.file("missing.pbm"), dir_.file("out.djvu")});
  }
  ProgramResult verbose(const std::string& binary) {
    return run(binary, {"-verbose", dir_.file("page.pbm"), dir_.file("out.djvu")});
  }
  // The compiled-in directory is searched last; a file there would hide what is tested.
  static void expect_no_installed_messages() {
    for (const char* installed : {"/usr/local/share/quillo/profiles/messages.xml",
                                  "/usr/share/quillo/profiles/messages.xml"}) {
      if (file_exists(installed))
        ADD_FAILURE() << "an installed " << installed << " would be found";
    }
  }
  // A copy of the binary in a directory with no "profiles" directory above it.
  std::string lonely_binary() {
    expect_no_installed_messages();
    const std::string bin = dir_.file("bin");
    mkdir(bin.c_str(), 0700);
    const std::string copy = bin + "/quillo";
    write_whole_file(copy, read_whole_file(QUILLO_BINARY));
    chmod(copy.c_str(), 0755);
    return copy;
  }

  TempDirectory dir_;
  std::string config_;
  const std::string missing_error_ = std::strerror(ENOENT);
};

TEST_F(MessagesEndToEnd, OpenFailureUsesSentenceOfConfigDirectory) {
  write_whole_file(config_ + "/messages.xml",
                   message_file({{"ByteStream.open_fail", "Could not open %1!s! because: %2!s!"}}));
  const ProgramResult result = open_missing(QUILLO_BINARY);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      is_byte_stream_report(result.err, "Could not open missing.pbm because: " + missing_error_));
}

TEST_F(MessagesEndToEnd, VerbosePrintsStatisticsSentences) {
  write_whole_file(config_ + "/messages.xml",
                   message_file({{"quillo.runs", "runs %1!d!"},
                                 {"quillo.ccs_before", "before %1!d!"},
                                 {"quillo.ccs_after", "after %1!d!"},
                                 {"quillo.shapes", "shapes %1!d!, parents %2!d!"}}));
  const ProgramResult result = verbose(QUILLO_BINARY);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "runs 3\nbefore 1\nafter 1\nshapes 1, parents 0\n");
}

TEST_F(MessagesEndToEnd, NoMessageFileGivesBuiltInTexts) {
  const std::string binary = lonely_binary();
  const ProgramResult failed = open_missing(binary);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(is_byte_stream_report(
      failed.err, unrecognized("ByteStream.open_fail", {"missing.pbm", missing_error_})));

  const ProgramResult statistics = verbose(binary);
  EXPECT_EQ(statistics.status, 0);
  EXPECT_EQ(statistics.err, unrecognized("quillo.runs", {"3"}) + "\n" +
                                unrecognized("quillo.ccs_before", {"1"}) + "\n" +
                                unrecognized("quillo.ccs_after", {"1"}) + "\n" +
                                unrecognized("quillo.shapes", {"1", "0"}) + "\n");
}

// A message or language file that is not a regular file, or is far too large, counts as absent:
// the run neither hangs on it nor reads it, and the built-in texts are shown.
enum class UnusableKind { fifo, link_to_dev_zero, directory, too_large };

struct UnusableFileCase {
  const char* name;
  const char* file_name;
  UnusableKind kind;
};

const UnusableFileCase unusable_file_cases[] = {
    {"MessagesFifo", "messages.xml", UnusableKind::fifo},
    {"MessagesLinkToDevZero", "messages.xml", UnusableKind::link_to_dev_zero},
    {"MessagesDirectory", "messages.xml", UnusableKind::directory},
    {"MessagesOver16MiB", "messages.xml", UnusableKind::too_large},
    {"LanguagesFifo", "languages.xml", UnusableKind::fifo},
    {"LanguagesLinkToDevZero", "languages.xml", UnusableKind::link_to_dev_zero},
    {"LanguagesOver16MiB", "languages.xml", UnusableKind::too_large},
};

class UnusableMessageFile : public MessagesEndToEnd,
                            public testing::WithParamInterface<UnusableFileCase> {};

TEST_P(UnusableMessageFile, IsSkippedAsIfItWereMissing) {
  const UnusableFileCase& c = GetParam();
  const std::string path = config_ + "/" + c.file_name;
  switch (c.kind) {
    case UnusableKind::fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case UnusableKind::link_to_dev_zero:
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      break;
    case UnusableKind::directory:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case UnusableKind::too_large: {
      // Malformed, so that reading it would show; padded (sparsely) to one byte over 16 MiB.
      write_whole_file(path, "<DjVuXML><BODY><MESSAGE");
      ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
      break;
    }
  }
  ChildOptions options;
  options.input_kind = ChildInput::none;
  options.environment = {"DJVU_CONFIG_DIR=" + config_, "LANGUAGE=C"};
  options.timeout_seconds = 20;
  const ChildResult result =
      run_child(lonely_binary(), {dir_.file("missing.pbm"), dir_.file("out.djvu")}, options);
  EXPECT_EQ(result.signal, 0) << "the run hung and was stopped";
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(is_byte_stream_report(
      result.err, unrecognized("ByteStream.open_fail", {"missing.pbm", missing_error_})));
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableMessageFile, testing::ValuesIn(unusable_file_cases),
                         CaseName());

TEST_F(MessagesEndToEnd, MalformedMessageFileReportedOnceAheadOfTheReport) {
  write_whole_file(config_ + "/messages.xml", "<DjVuXML><BODY><MESSAGE");
  const ProgramResult result = open_missing(lonely_binary());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(is_byte_stream_report(
      result.err, "Failed to parse XML message file:&#10;&#09;&apos;" +
                      url_text(config_ + "/messages.xml") + "&apos;.\n" +
                      unrecognized("XMLTags.bad_tag", {"<MESSAGE"}) + "\n" +
                      unrecognized("ByteStream.open_fail", {"missing.pbm", missing_error_})));
}

TEST_F(MessagesEndToEnd, BrokenLanguageFileStillGivesReport) {
  write_whole_file(config_ + "/languages.xml", "<DjVuXML><HEAD/></DjVuXML>");
  write_whole_file(config_ + "/messages.xml",
                   message_file({{"ByteStream.open_fail", "never used"}}));
  const ProgramResult result = open_missing(QUILLO_BINARY);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(is_byte_stream_report(
      result.err, unrecognized("XMLAnno.extra_body") + "\n" +
                      unrecognized("ByteStream.open_fail", {"missing.pbm", missing_error_})));
}

// ---- The shipped English messages ----

// Where a copy of the program and the shipped messages.xml are put, relative to a fresh
// directory: each layout must find the English sentences, whatever directory the run starts in.
struct ProgramLayout {
  const char* name;
  const char* program_directory;
  const char* messages_directory;
};

const ProgramLayout kLayouts[] = {
    {"BuildTreeFindsTheSourceProfiles", "source/build/release", "source/profiles"},
    {"InstalledTreeFindsShareProfiles", "prefix/bin", "prefix/share/quillo/profiles"},
    {"MessagesBesideTheProgram", "opt/quillo", "opt/quillo"},
};

void PrintTo(const ProgramLayout& layout, std::ostream* os) { *os << layout.name; }

class ShippedMessagesFound : public MessagesEndToEnd,
                             public testing::WithParamInterface<ProgramLayout> {
 protected:
  // Copies the program and the shipped messages into the layout; returns the program.
  std::string lay_out() {
    expect_no_installed_messages();
    const ProgramLayout& layout = GetParam();
    const std::string bin = dir_.file(layout.program_directory);
    const std::string messages = dir_.file(layout.messages_directory);
    for (const std::string& d : {bin, messages})
      EXPECT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0) << d;
    write_whole_file(messages + "/messages.xml",
                     read_whole_file(std::string(QUILLO_SOURCE_DIR) + "/profiles/messages.xml"));
    const std::string program = bin + "/quillo";
    write_whole_file(program, read_whole_file(QUILLO_BINARY));
    chmod(program.c_str(), 0755);
    return program;
  }
};

TEST_P(ShippedMessagesFound, ReportAndStatistics) {
  const std::string program = lay_out();
  const ProgramResult failed = open_missing(program);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(is_byte_stream_report(failed.err,
                                    "Cannot open the file 'missing.pbm': " + missing_error_ + "."));

  const ProgramResult statistics = verbose(program);
  EXPECT_EQ(statistics.status, 0);
  EXPECT_EQ(statistics.err,
            "Runs of black pixels: 3\nConnected components before regrouping: 1\n"
            "Connected components after regrouping: 1\n"
            "Shapes coded with a bitmap: 1, of which 0 refine a similar earlier shape\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShippedMessagesFound, testing::ValuesIn(kLayouts), CaseName());

// Every key the sources raise, found by scanning them for ERR_MSG("...").
std::set<std::string> keys_in_sources() {
  std::set<std::string> keys;
  const std::regex raised(R"(ERR_MSG\("([A-Za-z0-9_.]+)\")");
  for (const char* folder : {"lib", "tools", "tools/matching"}) {
    const std::string path = std::string(QUILLO_SOURCE_DIR) + "/" + folder;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 4 ||
          (name.substr(name.size() - 4) != ".cpp" && name.substr(name.size() - 2) != ".h"))
        continue;
      const std::string text = read_whole_file(path + "/" + name);
      for (std::sregex_iterator m(text.begin(), text.end(), raised), end; m != end; ++m)
        keys.insert((*m)[1]);
    }
    closedir(dir);
  }
  return keys;
}

TEST(ShippedMessages, EveryRaisedKeyHasASentence) {
  const std::string shipped =
      read_whole_file(std::string(QUILLO_SOURCE_DIR) + "/profiles/messages.xml");
  ASSERT_FALSE(shipped.empty());
  std::set<std::string> keys = keys_in_sources();
  // Raised by the catalogue and its reader themselves.
  for (const char* own : {"XMLAnno.extra_body", "DjVuMessage.failed_to_parse_XML"})
    keys.insert(own);
  ASSERT_GT(keys.size(), 20u);
  for (const std::string& key : keys)
    EXPECT_NE(shipped.find("<MESSAGE name=\"" + key + "\" value=\""), std::string::npos) << key;
}

}  // namespace
