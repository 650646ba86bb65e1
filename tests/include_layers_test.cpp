// The layer rule of layers.txt: every `#include "..."` of lib/ and tools/ points down or
// stays on its floor. The checker is tried on small made-up include tables first, then run on
// the real tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// One include: module `from` (a path without extension, "lib/GBitmap") includes module `to`.
struct Include {
  std::string from;
  std::string to;
  bool operator<(const Include& other) const {
    return from != other.from ? from < other.from : to < other.to;
  }
  bool operator==(const Include& other) const { return from == other.from && to == other.to; }
};

// The parsed layers.txt: the floors each floor builds on, and where modules and folders live.
struct LayerRule {
  std::map<std::string, std::set<std::string>> reachable;  // floor -> itself and all below it
  std::map<std::string, std::string> places;               // module or "folder/" -> floor
  std::vector<std::string> errors;                         // lines that make no sense
};

LayerRule parse_layer_rule(const std::string& text) {
  LayerRule rule;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); number++) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.empty()) continue;
    const std::string where = "layers.txt:" + std::to_string(number) + ": ";
    if (fields[0] == "floor") {
      if (fields.size() < 2 || rule.reachable.count(fields[1]) != 0) {
        rule.errors.push_back(where + "a floor needs a new name");
        continue;
      }
      std::set<std::string>& reachable = rule.reachable[fields[1]];
      reachable.insert(fields[1]);
      for (size_t k = 2; k < fields.size(); k++) {
        // Floors below must be named first, so the floors can never form a circle.
        const auto below = rule.reachable.find(fields[k]);
        if (below == rule.reachable.end() || below->first == fields[1]) {
          rule.errors.push_back(where + "floor " + fields[k] + " is not defined above this line");
          continue;
        }
        reachable.insert(below->second.begin(), below->second.end());
      }
    } else if (fields.size() != 2 || rule.reachable.count(fields[1]) == 0) {
      rule.errors.push_back(where + "expected a place and a floor defined above");
    } else if (!rule.places.emplace(fields[0], fields[1]).second) {
      rule.errors.push_back(where + fields[0] + " is placed twice");
    }
  }
  return rule;
}

// The floor of a module: its own line, else the line of the deepest folder that holds it;
// "" when there is none.
std::string floor_of(const LayerRule& rule, const std::string& module) {
  const auto own = rule.places.find(module);
  if (own != rule.places.end()) return own->second;
  for (size_t slash = module.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : module.rfind('/', slash - 1)) {
    const auto folder = rule.places.find(module.substr(0, slash + 1));
    if (folder != rule.places.end()) return folder->second;
  }
  return "";
}

// Every include that breaks the rule, and every module the rule does not place, as readable
// lines. An empty list means the includes respect the layers.
std::vector<std::string> layer_violations(const LayerRule& rule,
                                          const std::vector<Include>& includes) {
  std::vector<std::string> violations = rule.errors;
  std::set<std::string> unplaced;
  for (const Include& include : includes) {
    const std::string from = floor_of(rule, include.from);
    const std::string to = floor_of(rule, include.to);
    if (from.empty()) unplaced.insert(include.from);
    if (to.empty()) unplaced.insert(include.to);
    if (from.empty() || to.empty()) continue;
    if (rule.reachable.at(from).count(to) == 0)
      violations.push_back(include.from + " (" + from + ") includes " + include.to + " (" + to +
                           "), which is not below it");
  }
  for (const std::string& module : unplaced)
    violations.push_back(module + " is on no floor: add a line to layers.txt");
  return violations;
}

// ---- The checker on made-up tables ----

const char* const kSmallRule = R"(
floor foundation
floor streams    foundation     # a comment
floor coding     streams
floor catalogue  streams
floor tools      coding catalogue
lib/GException   foundation
lib/ByteStream   streams
lib/JB2Image     coding
lib/DjVuMessage  catalogue
tools/           tools
)";

struct RuleCase {
  const char* name;
  std::string rule;
  std::vector<Include> includes;
  std::vector<std::string> violations;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RuleCase> rule_cases() {
  return {
      {"DownwardAndLevelIncludesPass",
       kSmallRule,
       {{"lib/ByteStream", "lib/GException"},
        {"lib/JB2Image", "lib/ByteStream"},
        {"lib/JB2Image", "lib/JB2Image"}},
       {}},
      {"FloorsBelowAreReachedThroughOthers",
       kSmallRule,
       {{"tools/PageEncoder", "lib/GException"}, {"lib/DjVuMessage", "lib/GException"}},
       {}},
      {"UpwardIncludeFails",
       kSmallRule,
       {{"lib/GException", "lib/DjVuMessage"}},
       {"lib/GException (foundation) includes lib/DjVuMessage (catalogue), which is not below "
        "it"}},
      {"SidewaysIncludeFails",
       kSmallRule,
       {{"lib/JB2Image", "lib/DjVuMessage"}},
       {"lib/JB2Image (coding) includes lib/DjVuMessage (catalogue), which is not below it"}},
      {"FolderHoldsNewModulesAndItsSubfolders",
       kSmallRule,
       {{"lib/JB2Image", "tools/book/Dictionary"}},
       {"lib/JB2Image (coding) includes tools/book/Dictionary (tools), which is not below it"}},
      {"ModuleLineWinsOverItsFolder",
       std::string(kSmallRule) + "floor programs tools\ntools/quillo programs\n",
       {{"tools/quillo", "tools/PageEncoder"}, {"tools/PageEncoder", "tools/quillo"}},
       {"tools/PageEncoder (tools) includes tools/quillo (programs), which is not below it"}},
      {"UnplacedModuleFails",
       kSmallRule,
       {{"lib/BZZEncoder", "lib/ByteStream"}, {"lib/JB2Image", "lib/BZZEncoder"}},
       {"lib/BZZEncoder is on no floor: add a line to layers.txt"}},
      {"UndefinedFloorFails",
       "floor low\nfloor high low middle\nlib/A nowhere\n",
       {},
       {"layers.txt:2: floor middle is not defined above this line",
        "layers.txt:3: expected a place and a floor defined above"}},
      {"FloorBelowItselfFails",
       "floor low\nfloor low\nfloor loop loop\n",
       {},
       {"layers.txt:2: a floor needs a new name",
        "layers.txt:3: floor loop is not defined above this line"}},
      {"ModulePlacedTwiceFails",
       "floor low\nlib/A low\nlib/A low\n",
       {},
       {"layers.txt:3: lib/A is placed twice"}},
  };
}

class LayerChecker : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LayerChecker, ReportsExactlyTheBrokenArrows) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(layer_violations(parse_layer_rule(c.rule), c.includes), c.violations);
}

INSTANTIATE_TEST_SUITE_P(Tables, LayerChecker, ::testing::ValuesIn(rule_cases()), CaseName());

// ---- The real tree ----

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_source(const fs::path& path) {
  return path.extension() == ".cpp" || path.extension() == ".h";
}

// The module of a source file: its path from the source root without the extension.
std::string module_of(const fs::path& root, const fs::path& file) {
  return fs::relative(file, root).replace_extension().generic_string();
}

// Every `#include "..."` of the sources below lib/ and tools/, as module to module. A quoted
// include that names no source of these folders is returned in `unknown`.
std::vector<Include> tree_includes(const fs::path& root, std::vector<std::string>& unknown) {
  std::vector<fs::path> files;
  for (const char* folder : {"lib", "tools"})
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder))
      if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  const std::regex quoted_include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::set<Include> includes;
  for (const fs::path& file : files) {
    const std::string text = read_text(file);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, quoted_include)) continue;
      const std::string name = match[1];
      // File names are unique across the tree; the including file's own folder comes first.
      std::vector<fs::path> found;
      if (fs::exists(file.parent_path() / name)) found.push_back(file.parent_path() / name);
      for (const fs::path& candidate : files)
        if (found.empty() && candidate.generic_string().size() > name.size() &&
            candidate.generic_string().compare(candidate.generic_string().size() - name.size() - 1,
                                               std::string::npos, "/" + name) == 0)
          found.push_back(candidate);
      if (found.empty()) {
        unknown.push_back(module_of(root, file) + " includes \"" + name + "\"");
        continue;
      }
      includes.insert({module_of(root, file), module_of(root, found[0])});
    }
  }
  return {includes.begin(), includes.end()};
}

class SourceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = read_text(root_ / "layers.txt");
    ASSERT_FALSE(text.empty()) << "missing " << (root_ / "layers.txt");
    rule_ = parse_layer_rule(text);
    includes_ = tree_includes(root_, unknown_);
    ASSERT_GT(includes_.size(), 50u) << "the tree was not found at " << root_;
  }
  const fs::path root_ = QUILLO_SOURCE_DIR;
  LayerRule rule_;
  std::vector<Include> includes_;
  std::vector<std::string> unknown_;
};

TEST_F(SourceTree, EveryIncludePointsDown) {
  EXPECT_EQ(unknown_, std::vector<std::string>{}) << "quoted includes of no source of the tree";
  EXPECT_EQ(layer_violations(rule_, includes_), std::vector<std::string>{});
}

TEST_F(SourceTree, AnUpwardIncludeAddedToTheTreeIsCaught) {
  std::vector<Include> includes = includes_;
  includes.push_back({"lib/GException", "lib/DjVuMessage"});
  const std::vector<std::string> violations = layer_violations(rule_, includes);
  EXPECT_NE(std::find(violations.begin(), violations.end(),
                      "lib/GException (foundation) includes lib/DjVuMessage (catalogue), which "
                      "is not below it"),
            violations.end());
}

}  // namespace
