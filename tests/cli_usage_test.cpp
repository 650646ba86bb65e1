// The command line: which argument lists are refused with the usage text (status 10), and
// what the accepted ones do: the resolution in INFO, the loss level, the statistics lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RunProgram.h"

namespace {

const char* const usage_text =
    "Simple ZeVaViderid encoder\n"
    "\n"
    "Usage: quillot [options] <input-pbm-or-tiff> <output-djvu>\n"
    "Options are:\n"
    " -verbose        Displays additional messages.\n"
    " -dpi <n>        Specify image resolution (default 300).\n"
    " -clean          Cleanup image by remove small flyspecs.\n"
    " -lossy          Lossy compression (implies -clean as well)\n"
    " -losslevel <n>  Loss factor (implies -lossy, default 100)\n"
    "Encoding is lossless unless a lossy options is selected.\n";

// The statistics lines of the test page in the messages of the fixture's message file.
const char* const kLosslessStatistics = "runs 2\nbefore 1\nafter 1\nshapes 1, parents 0\n";
const char* const kCleanStatistics = "runs 2\nbefore 1\nafter 0\nshapes 0, parents 0\n";

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "IN" and "OUT" stand for real file names
  bool refused;
  // What an accepted line does: the resolution stored in INFO, the loss level it stands for,
  // and the statistics printed ("" without "-verbose").
  int32_t dpi = 300;
  int32_t loss_level = 0;
  const char* statistics = "";
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<UsageCase> {
 protected:
  // Two black pixels touching at a corner: one component, and a speck that cleaning removes.
  void SetUp() override {
    input_ = dir_.file("in.pbm");
    write_whole_file(input_, kPage);
    config_ = dir_.file("config");
    mkdir(config_.c_str(), 0700);
    write_whole_file(config_ + "/messages.xml",
                     "<DjVuXML><BODY>"
                     "<MESSAGE name=\"quillo.runs\" value=\"runs %1!d!\"/>"
                     "<MESSAGE name=\"quillo.ccs_before\" value=\"before %1!d!\"/>"
                     "<MESSAGE name=\"quillo.ccs_after\" value=\"after %1!d!\"/>"
                     "<MESSAGE name=\"quillo.shapes\" value=\"shapes %1!d!, parents %2!d!\"/>"
                     "</BODY></DjVuXML>");
  }
  std::vector<std::string> resolve(const std::vector<std::string>& arguments,
                                   const std::string& output) const {
    std::vector<std::string> resolved;
    for (const std::string& argument : arguments) {
      if (argument == "IN")
        resolved.push_back(input_);
      else if (argument == "OUT")
        resolved.push_back(output);
      else
        resolved.push_back(argument);
    }
    return resolved;
  }
  // The page on standard input too, for "-" as the input name.
  ProgramResult run(const std::vector<std::string>& arguments, const std::string& output) {
    return run_program(QUILLO_BINARY, resolve(arguments, output), kPage,
                       {"DJVU_CONFIG_DIR=" + config_, "LANGUAGE=C"});
  }
  static constexpr const char* kPage = "P1\n2 2\n1 0\n0 1\n";
  TempDirectory dir_;
  std::string input_;
  std::string config_;
};

TEST_P(CommandLine, RefusesOrAccepts) {
  const UsageCase& c = GetParam();
  const std::string output = dir_.file("out.djvu");
  const ProgramResult result = run(c.arguments, output);
  EXPECT_EQ(result.out, "");
  if (c.refused) {
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, usage_text);
    EXPECT_FALSE(file_exists(output));
    return;
  }
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, c.statistics);
  const std::string document = read_whole_file(output);
  ASSERT_GE(document.size(), 42u);
  EXPECT_EQ(static_cast<unsigned char>(document[30]) | static_cast<unsigned char>(document[31])
                                                           << 8,
            c.dpi)
      << "the resolution in INFO";
  // The same document as the plainest line that states the same level and resolution.
  const std::string plain = dir_.file("plain.djvu");
  const ProgramResult reference =
      run({"-losslevel", std::to_string(c.loss_level), "-dpi", std::to_string(c.dpi), "IN", "OUT"},
          plain);
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(document, read_whole_file(plain)) << "not the document of loss level " << c.loss_level;
}

// The test page decodes differently with and without cleaning, so the level shows.
TEST_F(CommandLine, TheLevelsOfTheTablesGiveDifferentDocuments) {
  ASSERT_EQ(run({"-losslevel", "0", "IN", "OUT"}, dir_.file("lossless.djvu")).status, 0);
  ASSERT_EQ(run({"-losslevel", "1", "IN", "OUT"}, dir_.file("clean.djvu")).status, 0);
  EXPECT_NE(read_whole_file(dir_.file("lossless.djvu")), read_whole_file(dir_.file("clean.djvu")));
}

const UsageCase usage_cases[] = {
    {"NoArguments", {}, true},
    {"OnlyOptions", {"-verbose", "-clean"}, true},
    {"OneFileName", {"IN"}, true},
    {"ThreeFileNames", {"IN", "OUT", "third"}, true},
    {"DpiTooLow", {"-dpi", "24", "IN", "OUT"}, true},
    {"DpiTooHigh", {"-dpi", "1201", "IN", "OUT"}, true},
    {"DpiTrailingLetters", {"-dpi", "300dpi", "IN", "OUT"}, true},
    {"DpiLast", {"IN", "OUT", "-dpi"}, true},
    {"DpiTakesOptionAsValue", {"-dpi", "-verbose", "IN", "OUT"}, true},
    {"LosslevelTooHigh", {"-losslevel", "201", "IN", "OUT"}, true},
    {"LosslevelNegative", {"-losslevel", "-1", "IN", "OUT"}, true},
    {"LosslevelLast", {"IN", "OUT", "-losslevel"}, true},
    {"UnknownOption", {"-x", "IN", "OUT"}, true},
    {"DoubleDash", {"--verbose", "IN", "OUT"}, true},
    {"OptionsAreCaseSensitive", {"-Lossy", "IN", "OUT"}, true},
    {"RepeatedDpi", {"-dpi", "24x", "-dpi", "300", "IN", "OUT"}, true},
    {"NoOptions", {"IN", "OUT"}, false},
    {"DpiLowest", {"-dpi", "25", "IN", "OUT"}, false, 25},
    {"DpiHighest", {"-dpi", "1200", "IN", "OUT"}, false, 1200},
    {"DpiWithSpaceAndSign", {"-dpi", " +300", "IN", "OUT"}, false, 300},
    {"LastDpiWins", {"-dpi", "600", "IN", "-dpi", "150", "OUT"}, false, 150},
    {"LosslevelZero", {"-losslevel", "0", "IN", "OUT"}, false},
    {"LosslevelHighest", {"-losslevel", "200", "IN", "OUT"}, false, 300, 200},
    {"Clean", {"-clean", "IN", "OUT"}, false, 300, 1},
    {"Lossy", {"-lossy", "IN", "OUT"}, false, 300, 100},
    {"LosslessAfterLossy", {"-lossy", "IN", "OUT", "-lossless"}, false},
    {"LastLevelWins", {"IN", "-lossy", "OUT", "-clean"}, false, 300, 1},
    {"Verbose", {"-verbose", "IN", "OUT"}, false, 300, 0, kLosslessStatistics},
    {"ShortVerbose", {"-v", "IN", "OUT"}, false, 300, 0, kLosslessStatistics},
    {"VerboseClean", {"-clean", "-v", "IN", "OUT"}, false, 300, 1, kCleanStatistics},
    {"DashIsAFileName", {"-", "OUT"}, false},
    {"EmptyArgumentLeavesSlotOpen", {"", "IN", "OUT"}, false},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine, ::testing::ValuesIn(usage_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
