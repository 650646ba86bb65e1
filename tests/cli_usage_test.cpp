// The command line: which argument lists are refused with the usage text (status 10).
#include <gtest/gtest.h>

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

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "IN" and "OUT" stand for real file names
  bool refused;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<UsageCase> {
 protected:
  void SetUp() override {
    input_ = dir_.file("in.pbm");
    write_whole_file(input_, "P1\n2 2\n1 0\n0 1\n");
  }
  std::vector<std::string> resolve(const std::vector<std::string>& arguments) const {
    std::vector<std::string> resolved;
    for (const std::string& argument : arguments) {
      if (argument == "IN")
        resolved.push_back(input_);
      else if (argument == "OUT")
        resolved.push_back(dir_.file("out.djvu"));
      else
        resolved.push_back(argument);
    }
    return resolved;
  }
  TempDirectory dir_;
  std::string input_;
};

TEST_P(CommandLine, RefusesOrAccepts) {
  const UsageCase& c = GetParam();
  const ProgramResult result = run_program(QUILLO_BINARY, resolve(c.arguments));
  if (c.refused) {
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(result.err, usage_text);
    EXPECT_FALSE(file_exists(dir_.file("out.djvu")));
  } else {
    EXPECT_NE(result.status, 10) << result.err;
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << result.err;
  }
  EXPECT_EQ(result.out, "");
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
    {"DpiLowest", {"-dpi", "25", "IN", "OUT"}, false},
    {"DpiHighest", {"-dpi", "1200", "IN", "OUT"}, false},
    {"DpiWithSpaceAndSign", {"-dpi", " +300", "IN", "OUT"}, false},
    {"LosslevelZero", {"-losslevel", "0", "IN", "OUT"}, false},
    {"LosslevelHighest", {"-losslevel", "200", "IN", "OUT"}, false},
    {"ShortVerbose", {"-v", "IN", "OUT"}, false},
    {"OptionsBetweenNames", {"IN", "-lossy", "OUT", "-clean"}, false},
    {"RepeatedDpi", {"-dpi", "24x", "-dpi", "300", "IN", "OUT"}, true},
    {"DashIsAFileName", {"-", "OUT"}, false},
    {"EmptyArgumentLeavesSlotOpen", {"", "IN", "OUT"}, false},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine, ::testing::ValuesIn(usage_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
