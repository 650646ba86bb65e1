// Tests of the message catalogue: rendering with the built-in and the file texts, placeholders,
// message files (encodings, includes, parse errors), the profile directory search and the
// process-wide catalogue with its fallback when creating it fails.
//
// The process-wide state (catalogue, factory, profile list) is reset around every test that
// uses it with reset_catalogue_state(&sources), which also keeps the real environment out.
#include "DjVuMessage.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GException.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

std::string str(const GString& text) { return std::string(text.c_str(), text.length()); }

// Each prefix that ends before a slash is made first, then the whole path: "/a/b" gives mkdir
// "/a", then "/a/b", where find returns npos and the loop ends. The search starts at 1 to skip the
// leading slash. Results of mkdir are ignored, so directories that already exist do no harm.
void make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

// Expected texts go through the same GURL conversion as the code under test, so the comparisons do
// not depend on how a URL writes a path.
std::string url_text(const std::string& path) {
  return str(GURL::from_utf8_path(path.c_str()).text());
}

GLinkedList<GURL> directory_list(const std::vector<std::string>& paths) {
  GLinkedList<GURL> list;
  for (const std::string& path : paths) list.add_last(GURL::from_utf8_path(path.c_str()));
  return list;
}

// Keeps the order of the list, which the profile tests compare along with the contents.
std::vector<std::string> texts_of(const GLinkedList<GURL>& list) {
  std::vector<std::string> texts;
  for (GCursor c = list.first_position(); c; list.next(c))
    texts.push_back(str(list.value(c).text()));
  return texts;
}

struct Message {
  std::string name;
  std::string value;
};

// A message file with one BODY; values are written into attributes as they stand.
std::string message_file(const std::vector<Message>& messages, const std::string& head = "") {
  // `head` lands between the root tag and BODY, so a caller passes a complete HEAD element or
  // nothing.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DjVuXML>\n" + head + "<BODY>\n";
  // Nothing is escaped here: a quote or a "<" in a name or value would break the XML, so callers
  // pass text that is already valid inside an attribute.
  for (const Message& m : messages)
    xml += "<MESSAGE name=\"" + m.name + "\" value=\"" + m.value + "\"/>\n";
  return xml + "</BODY>\n</DjVuXML>\n";
}

// A regular file that cannot be opened for reading (mode 0). Root opens it all the same, so the
// reading is done as an ordinary user (OrdinaryUserFiles); the directories above it must let
// that user through.
void make_unreadable_file(const std::string& path) {
  write_whole_file(path, "<DjVuXML><BODY/></DjVuXML>");
  // A failed ASSERT returns from this helper alone; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
}

// While it lives, the thread's file accesses are checked as for an ordinary user (as root,
// through the file-system user id, which drops the override of permission bits).
class OrdinaryUserFiles {
 public:
  // For a process that is not root the permission bits already apply, so nothing is changed.
  OrdinaryUserFiles() {
    if (geteuid() == 0) setfsuid(65534);
  }
  // setfsuid leaves the effective user id alone, so this condition gives the same answer as in the
  // constructor and root's file access comes back exactly when it was dropped.
  ~OrdinaryUserFiles() {
    if (geteuid() == 0) setfsuid(0);
  }
  // A copy would restore root's access in its own destructor while the first object still relies
  // on the ordinary user.
  OrdinaryUserFiles(const OrdinaryUserFiles&) = delete;
  OrdinaryUserFiles& operator=(const OrdinaryUserFiles&) = delete;
};

// ---- Rendering with the built-in texts only ----

struct RenderCase {
  const char* name;
  // The raw form: \003 starts a key, a tab comes before each parameter, and a line feed separates
  // messages that are rendered one by one.
  std::string message;
  std::string rendered;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// A tab with nothing after it still counts as a parameter: "\003A.b\t" has one empty parameter,
// while "\003GBitmap.not_int" has none. Lines without \003 pass through unchanged, and so do empty
// lines and a final line feed.
std::vector<RenderCase> built_in_cases() {
  return {
      {"TwoParameters", "\003ByteStream.open_fail\ta.pbm\tNo such file",
       unrecognized("ByteStream.open_fail", {"a.pbm", "No such file"})},
      {"NoParameters", "\003GBitmap.not_int", unrecognized("GBitmap.not_int")},
      {"EmptyParameter", "\003A.b\t", unrecognized("A.b", {""})},
      {"LiteralLine", "Cannot read PGM with depth greater than 8 bits.",
       "Cannot read PGM with depth greater than 8 bits."},
      {"TwoKeyedLines", "\003A.x\ta\n\003B.y",
       unrecognized("A.x", {"a"}) + "\n" + unrecognized("B.y")},
      {"LineFeedsKept", "\n\003A.x\n\nplain\n", "\n" + unrecognized("A.x") + "\n\nplain\n"},
      {"EmptyMessage", "", ""},
      {"ParameterKeyRendersItself", "\003DjVuMessage.Parameter\tv", "\t   Parameter: v"},
      {"ParseFailureKeyKeepsReferences", "\003DjVuMessage.failed_to_parse_XML\tfile://x",
       "Failed to parse XML message file:&#10;&#09;&apos;file://x&apos;."},
  };
}

class BuiltInTexts : public testing::TestWithParam<RenderCase> {};

TEST_P(BuiltInTexts, Render) {
  const GSmartPointer<DjVuMessage> catalogue = DjVuMessage::make();
  EXPECT_EQ(str(catalogue->translate_message(GetParam().message.c_str())), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(Messages, BuiltInTexts, testing::ValuesIn(built_in_cases()),
                         [](const testing::TestParamInfo<RenderCase>& param_info) {
                           // GoogleTest builds the test name from this, so case names must be
                           // unique and hold just letters, digits and underscores.
                           return std::string(param_info.param.name);
                         });

// ---- Catalogues read from message files ----

class CatalogueFiles : public testing::Test {
 protected:
  // `relative` may contain subdirectories, which are made first. The full path is returned so that
  // a test can build the URL it expects in an error text.
  std::string write(const std::string& relative, const std::string& bytes) {
    const std::string path = dir_.file(relative);
    make_directories(path.substr(0, path.rfind('/')));
    write_whole_file(path, bytes);
    return path;
  }
  // A catalogue from `xml` written as dir/messages.xml.
  GSmartPointer<DjVuMessage> catalogue_from(const std::string& xml) {
    write("messages.xml", xml);
    return DjVuMessage::make_from_directories(directory_list({dir_.path()}));
  }
  std::string render(DjVuMessage& catalogue, const std::string& message) {
    return str(catalogue.translate_message(message.c_str()));
  }

  // GoogleTest creates a new fixture object for each test, so no test sees the files of another.
  TempDirectory dir_;
};

struct PlaceholderCase {
  const char* name;
  std::string value;   // the MESSAGE's value attribute
  std::string number;  // its number attribute ("" for none)
  std::vector<std::string> parameters;
  std::string rendered;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.name; }

// A parameter with no placeholder is appended on a line of its own through the Parameter text. A
// conversion that is refused inserts the parameter unformatted, so "%1!99999s!" with "v" gives
// "v". Inserted text is not searched for placeholders again: "x%1!s!" has 6 characters, gets 6
// spaces to reach width 12, and keeps its own "%1!s!".
std::vector<PlaceholderCase> placeholder_cases() {
  return {
      {"FilledAndThirdAppended",
       "%1!s! and %2!d!",
       "",
       {"x", "12", "extra"},
       "x and 12\n\t   Parameter: extra"},
      {"SamePlaceholderTwice", "%1!s!-%1!s!", "", {"x"}, "x-x"},
      {"NoClosingBangLeftAlone", "%1!s", "", {"x"}, "%1!s"},
      {"NoClosingBangEmptyParameter", "%1!s", "", {""}, "%1!s"},
      {"NumberShown", "E%0!s!: %1!s!", "42", {"x"}, "E42: x"},
      {"NumberAbsent", "E%0!s!: %1!s!", "", {"x"}, "E: x"},
      {"NumberWithoutPlaceholder", "plain", "7", {}, "plain"},
      {"ZeroPadded", "%1!05d!", "", {"7"}, "00007"},
      {"Hexadecimal", "%1!x!", "", {"255"}, "ff"},
      {"NotANumber", "%1!d!", "", {"abc"}, "0"},
      {"Floating", "%1!.2f!", "", {"3.14159"}, "3.14"},
      {"EmptyFloating", "[%1!f!]", "", {""}, "[]"},
      {"LeftAligned", "[%1!-4s!]", "", {"ab"}, "[ab  ]"},
      {"Precision", "%1!.2s!", "", {"abcdef"}, "ab"},
      {"HighByteConversion", "%1!\xC3\xA9!", "", {"v"}, "v"},
      {"ConversionStartingWithBang", "%1!!x!", "", {"v"}, "v"},
      {"WritingConversionRefused", "%1!n!", "", {"v"}, "v"},
      {"ArgumentWidthRefused", "%1!*d!", "", {"5"}, "5"},
      {"LengthModifierRefused", "%1!ld!", "", {"5"}, "5"},
      {"CharacterRefused", "%1!c!", "", {"v"}, "v"},
      {"UndefinedFlagRefused", "%1!#s!", "", {"v"}, "v"},
      {"HugeWidthRefused", "%1!99999s!", "", {"v"}, "v"},
      {"PercentConversionRefused", "%1!%!", "", {"v"}, "v"},
      {"PaddedParameterHoldingPlaceholder", "%1!12s!", "", {"x%1!s!"}, "      x%1!s!"},
      {"SecondWithoutPlaceholder", "only %1!s!", "", {"a", "b"}, "only a\n\t   Parameter: b"},
  };
}

// WithParamInterface adds GetParam without a second testing::Test base; TestWithParam would bring
// one in beside that of CatalogueFiles.
class Placeholders : public CatalogueFiles, public testing::WithParamInterface<PlaceholderCase> {};

TEST_P(Placeholders, Fill) {
  const PlaceholderCase& c = GetParam();
  std::string xml = "<DjVuXML><BODY><MESSAGE name=\"T.t\" value=\"" + c.value + "\"";
  // An empty `number` leaves the attribute out, so NumberAbsent covers a missing attribute and not
  // an empty one.
  if (!c.number.empty()) xml += " number=\"" + c.number + "\"";
  xml += "/></BODY></DjVuXML>";
  const GSmartPointer<DjVuMessage> catalogue = catalogue_from(xml);
  std::string line = "\003T.t";
  // An empty string still adds its tab: {""} gives "\003T.t\t", one empty parameter, while {}
  // gives a line without parameters.
  for (const std::string& p : c.parameters) line += "\t" + p;
  EXPECT_EQ(render(*catalogue, line), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(Texts, Placeholders, testing::ValuesIn(placeholder_cases()),
                         [](const testing::TestParamInfo<PlaceholderCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(CatalogueFiles, ElementTextFromSecondLineWithIndentation) {
  const GSmartPointer<DjVuMessage> catalogue = catalogue_from(
      "<DjVuXML><BODY>"
      "<MESSAGE name=\"T.indented\">\n    first &lt;line\n      second %1!s!  \n  </MESSAGE>"
      "<MESSAGE name=\"T.inline\">  hello &amp; bye  </MESSAGE>"
      "<MESSAGE name=\"T.child\">\n  a<!-- c -->b<x/>after child</MESSAGE>"
      "<MESSAGE name=\"T.both\" value=\"attribute\">content</MESSAGE>"
      "</BODY></DjVuXML>");
  // The line feed right after the opening tag is dropped, so the text starts at the second line
  // with its indentation kept. The spaces and the line feed before the closing tag go too, and
  // &lt; is decoded.
  EXPECT_EQ(render(*catalogue, "\003T.indented\tp"), "    first <line\n      second p");
  // With no line feed after the tag the leading spaces stay; only the end is trimmed.
  EXPECT_EQ(render(*catalogue, "\003T.inline"), "  hello & bye");
  // The comment is skipped and "a" and "b" join, but the text stops at the child element: "after
  // child" is not part of it.
  EXPECT_EQ(render(*catalogue, "\003T.child"), "  ab");
  EXPECT_EQ(render(*catalogue, "\003T.both"), "attribute");
}

TEST_F(CatalogueFiles, KeyLookupIgnoresEveryLeadingMarker) {
  const GSmartPointer<DjVuMessage> catalogue = catalogue_from(message_file({{"T.t", "found"}}));
  // Two markers find the same entry as one. The next check shows that a key absent from the file
  // is still reported as unrecognized.
  EXPECT_EQ(render(*catalogue, "\003\003T.t"), "found");
  EXPECT_EQ(render(*catalogue, "\003T.u"), unrecognized("T.u"));
}

TEST_F(CatalogueFiles, NestedMessageRenderedBeforeInsertion) {
  const GSmartPointer<DjVuMessage> catalogue =
      catalogue_from(message_file({{"T.outer", "Outer %1!s!: %2!s!"}, {"T.inner", "inner %1!s!"}}));
  // What follows \v is one nested message that takes the rest of the line, including its own tab.
  // "\003T.inner\tz" first becomes "inner z", which then fills %2 of the outer text, while "a"
  // fills %1.
  EXPECT_EQ(render(*catalogue, "\003T.outer\ta\v\003T.inner\tz"), "Outer a: inner z");
}

TEST_F(CatalogueFiles, DeeplyNestedMessagesEnd) {
  const GSmartPointer<DjVuMessage> catalogue = catalogue_from(message_file({{"K.k", "(%1!s!)"}}));
  std::string line;
  // Each \v opens one more level, so the line nests 5000 messages around "end".
  for (int i = 0; i < 5000; i++) line += "\003K.k\v";
  line += "end";
  const std::string rendered = render(*catalogue, line);
  // Only the start and the presence of "end" are checked, not the number of parentheses, so the
  // test also holds if rendering stops expanding at some depth.
  EXPECT_EQ(rendered.substr(0, 3), "(((");
  EXPECT_NE(rendered.find("end"), std::string::npos);
}

TEST_F(CatalogueFiles, FallbackKeysTakenFromTheFile) {
  const GSmartPointer<DjVuMessage> catalogue = catalogue_from(message_file(
      {{"DjVuMessage.Unrecognized", "Unknown: %1!s!"}, {"DjVuMessage.Parameter", "  - %1!s!"}}));
  // The Unrecognized text gets the key with its \003 still in front, so the marker shows up in the
  // result. The parameter "p" then goes through the file's own Parameter text.
  EXPECT_EQ(render(*catalogue, "\003X.y\tp"), "Unknown: \003X.y\n  - p");
}

TEST_F(CatalogueFiles, ParameterTextWithoutPlaceholderFallsBackToBuiltIn) {
  // Its own parameter would otherwise render through it again, for ever.
  const GSmartPointer<DjVuMessage> catalogue =
      catalogue_from(message_file({{"DjVuMessage.Parameter", "P"}, {"T.t", "t"}}));
  EXPECT_EQ(render(*catalogue, "\003T.t\tp"), "t\n\t   Parameter: p");
}

// Handles sequences of one to three bytes and writes one 16-bit unit for each. The input must be
// well-formed UTF-8 without characters above U+FFFF, which would need a surrogate pair; the
// following bytes are read without a check.
std::string utf16_of_utf8(const std::string& utf8, bool big_endian) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    // Taken as unsigned, since with a signed char the bytes from 0x80 up would be negative and
    // fail the comparisons below.
    const unsigned char c = utf8[i];
    uint32_t unit = c;
    if (c >= 0xE0) {
      // For E2 82 AC: 0x2000 | 0x80 | 0x2C = 0x20AC.
      unit = (c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      i += 3;
    } else if (c >= 0xC0) {
      // For C3 A9: 3 << 6 is 0xC0, and with 0x29 that makes 0xE9.
      unit = (c & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
      i += 2;
    } else {
      i += 1;
    }
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

class Utf16MessageFile : public CatalogueFiles, public testing::WithParamInterface<bool> {};

TEST_P(Utf16MessageFile, WithByteOrderMark) {
  const bool big_endian = GetParam();
  const std::string xml =
      "<DjVuXML><BODY>\n<MESSAGE name=\"T.t\" value=\"caf\xC3\xA9 %1!s! \xE2\x82\xAC\"/>"
      "\n<MESSAGE name=\"T.u\">\n  line\n</MESSAGE>\n</BODY></DjVuXML>";
  // The mark is added as raw bytes outside the conversion. Neither form contains a zero byte, so a
  // plain literal is enough here.
  const GSmartPointer<DjVuMessage> catalogue =
      catalogue_from((big_endian ? "\xFE\xFF" : "\xFF\xFE") + utf16_of_utf8(xml, big_endian));
  // The characters come back as the UTF-8 they were written from, so the file's encoding does not
  // reach the rendered text.
  EXPECT_EQ(render(*catalogue, "\003T.t\tx"), "caf\xC3\xA9 x \xE2\x82\xAC");
  EXPECT_EQ(render(*catalogue, "\003T.u"), "  line");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, Utf16MessageFile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "BigEndian" : "LittleEndian");
                         });

TEST_F(CatalogueFiles, IncludeCycleLoadsEachNameOnce) {
  // Builds the complete HEAD element that message_file places before BODY, with one INCLUDE per
  // name in the given order.
  const auto include = [](std::vector<std::string> names) {
    std::string head = "<HEAD>";
    for (const std::string& n : names) head += "<INCLUDE name=\"" + n + "\"/>";
    return head + "</HEAD>\n";
  };
  // The three files name each other in a cycle, five INCLUDE elements in all. Loading ends only if
  // a name already loaded is skipped.
  write("messages.xml", message_file({{"A.a", "main"}, {"A.b", "main"}}, include({"more.xml"})));
  write("more.xml", message_file({{"A.a", "more"}}, include({"messages.xml", "third.xml"})));
  write("third.xml", message_file({{"A.c", "third"}}, include({"more.xml", "messages.xml"})));

  XMLElement::ElementList bodies;
  GHashMap<GStringUTF8, int32_t> included;
  const GStringUTF8 errors =
      load_message_file(directory_list({dir_.path()}), "messages.xml", bodies, included);
  EXPECT_EQ(str(errors), "");
  // One BODY per file, although messages.xml and more.xml are each reached more than once.
  EXPECT_EQ(bodies.size(), 3);
  EXPECT_EQ(included.size(), 3);
  for (const char* name : {"messages.xml", "more.xml", "third.xml"})
    EXPECT_TRUE(included.contains(name)) << name;

  // An included file's messages replace those of the file that includes it.
  const GSmartPointer<DjVuMessage> catalogue =
      DjVuMessage::make_from_directories(directory_list({dir_.path()}));
  EXPECT_EQ(render(*catalogue, "\003A.a"), "more");
  EXPECT_EQ(render(*catalogue, "\003A.b"), "main");
  EXPECT_EQ(render(*catalogue, "\003A.c"), "third");
}

TEST_F(CatalogueFiles, FirstFileWithContentHidesLaterOnes) {
  write("empty/messages.xml", "<DjVuXML>\n</DjVuXML>");  // neither BODY nor HEAD: does not hide
  write("first/messages.xml", message_file({{"T.t", "first"}}));
  write("second/messages.xml", message_file({{"T.t", "second"}, {"T.u", "second only"}}));
  const GSmartPointer<DjVuMessage> catalogue = DjVuMessage::make_from_directories(directory_list(
      {dir_.file("missing"), dir_.file("empty"), dir_.file("first"), dir_.file("second")}));
  // The missing directory and the file without content are passed over, so "first" is the file
  // that counts.
  EXPECT_EQ(render(*catalogue, "\003T.t"), "first");
  // T.u exists in the second file alone. Its absence here shows that the search stops at the first
  // file with content and does not merge the later ones.
  EXPECT_EQ(render(*catalogue, "\003T.u"), unrecognized("T.u"));
}

TEST_F(CatalogueFiles, MalformedFileReportedOnceBeforeTheMessage) {
  // The text ends inside the MESSAGE tag, so the parser fails on a tag that is not closed.
  const std::string bad = write("bad/messages.xml", "<DjVuXML><BODY><MESSAGE name=\"T.t\"");
  write("good/messages.xml", message_file({{"T.t", "good"}}));
  const GSmartPointer<DjVuMessage> catalogue =
      DjVuMessage::make_from_directories(directory_list({dir_.file("bad"), dir_.file("good")}));
  // The error is held as two keyed lines: the file's URL, then the parser's own message with the
  // offending text. It is stored unrendered and goes through the catalogue later, like other
  // messages.
  EXPECT_EQ(str(catalogue->pending_errors()), "\003DjVuMessage.failed_to_parse_XML\t" +
                                                  url_text(bad) +
                                                  "\n\003XMLTags.bad_tag\t<MESSAGE name=\"T.t\"");
  // The first rendering puts the pending errors in front and uses them up; the next one gives just
  // "good". The malformed file does not hide the good one in the later directory.
  EXPECT_EQ(render(*catalogue, "\003T.t"),
            "Failed to parse XML message file:&#10;&#09;&apos;" + url_text(bad) + "&apos;.\n" +
                unrecognized("XMLTags.bad_tag", {"<MESSAGE name=\"T.t\""}) + "\ngood");
  EXPECT_EQ(render(*catalogue, "\003T.t"), "good");
}

TEST_F(CatalogueFiles, MessageFileThatCannotBeOpenedRaises) {
  make_unreadable_file(dir_.file("messages.xml"));
  // The ordinary user must be able to pass through the directory, so that the failure comes from
  // the file's mode and not from the path.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Declared after the files are prepared, so preparing them still runs with the original rights.
  // It ends with the test body, before the fixture removes its directory.
  const OrdinaryUserFiles ordinary;
  const std::string message =
      message_of([&] { (void)DjVuMessage::make_from_directories(directory_list({dir_.path()})); });
  // rfind with position 0 tests for a prefix. The last parameter is left out of the comparison
  // because it holds the system's reason, whose wording can vary.
  EXPECT_EQ(message.rfind(key("ByteStream.open_fail") + "\tmessages.xml\t", 0), 0u) << message;
}

// ---- Profile directories ----

class ProfileSearch : public testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.file("base");
    make_directories(base_);
    sources_.config_directory = base_.c_str();
  }
  void directories(const std::vector<std::string>& relative) {
    for (const std::string& r : relative) make_directories(base_ + "/" + r);
  }
  std::vector<std::string> under_base(const std::vector<std::string>& relative) {
    std::vector<std::string> texts;
    // An empty name stands for the base directory itself.
    for (const std::string& r : relative)
      texts.push_back(url_text(r.empty() ? base_ : base_ + "/" + r));
    return texts;
  }
  std::vector<std::string> search() { return texts_of(search_profile_directories(sources_)); }

  TempDirectory dir_;
  std::string base_;
  ProfileSources sources_;
};

TEST_F(ProfileSearch, LanguageCutPoints) {
  const std::vector<std::string> names = {"de_DE.UTF-8@euro", "de_DE.UTF-8", "de_DE", "de"};
  // The names are the language cut at "@", "." and "_", longest first. Each is made both directly
  // below the base and below osi.
  for (const std::string& n : names) directories({n, "osi/" + n});
  directories({"C", "osi/C"});
  sources_.language = "de_DE.UTF-8@euro";
  // For each of the two places the longer names come before the shorter ones and the place itself
  // comes last. The C directories exist but are not listed, because a plain "de" directory was
  // found.
  EXPECT_EQ(search(),
            under_base({"de_DE.UTF-8@euro", "de_DE.UTF-8", "de_DE", "de", "",
                        "osi/de_DE.UTF-8@euro", "osi/de_DE.UTF-8", "osi/de_DE", "osi/de", "osi"}));
}

TEST_F(ProfileSearch, FallbackLocaleOnlyWithoutPlainLanguageDirectory) {
  directories({"osi/de", "C", "osi/C"});
  sources_.language = "de_DE.UTF-8@euro";
  // There is no "de" directly below the base, so C is added, and it is added below osi as well
  // although osi/de exists.
  EXPECT_EQ(search(), under_base({"C", "", "osi/de", "osi/C", "osi"}));
}

TEST_F(ProfileSearch, SeparatorAtStartIsNoCutPoint) {
  directories({"C"});
  sources_.language = "@x";  // a cut at 0 would name the base directory itself
  // Directories that do not exist are left out: no osi was made, so just two entries remain.
  EXPECT_EQ(search(), under_base({"C", ""}));
}

TEST_F(ProfileSearch, LanguageMapSourceEndsTheSearch) {
  directories({"german", "osi/german", "de"});
  write_whole_file(base_ + "/languages.xml",
                   "<DjVuXML><BODY><LANGUAGE locale=\"de_DE\" src=\"german\"/></BODY></DjVuXML>");
  sources_.language = "de_DE.UTF-8";
  // The entry matches the language after the cut at ".", and its src replaces the directory names.
  // The existing "de" is therefore not listed, and neither is a fallback.
  EXPECT_EQ(search(), under_base({"german", "", "osi/german", "osi"}));
}

TEST_F(ProfileSearch, LowerCaseLocaleKey) {
  directories({"french"});
  write_whole_file(
      base_ + "/languages.xml",
      "<DjVuXML><BODY><LANGUAGE locale=\"downcase^fr_ca\" src=\"french\"/></BODY></DjVuXML>");
  // The "downcase^" entry is compared with the language in lower case, so FR_CA finds fr_ca.
  sources_.language = "FR_CA";
  EXPECT_EQ(search(), under_base({"french", ""}));
}

TEST_F(ProfileSearch, MapEntryWithoutSourceAddsNothing) {
  directories({"de", "C"});
  write_whole_file(base_ + "/languages.xml",
                   "<DjVuXML><BODY><LANGUAGE locale=\"de\"/></BODY></DjVuXML>");
  sources_.language = "de";
  // The matching entry keeps the existing "de" directory out even though it names no source, and
  // the search then falls back to C.
  EXPECT_EQ(search(), under_base({"C", ""}));
}

TEST_F(ProfileSearch, BaseDirectoriesInOrderEachOnce) {
  // The depth matters: "profiles" is looked for beside bin and one and two levels further up,
  // which gives w/x/y, w/x and w. The one in the test directory itself is a level too far and must
  // not appear.
  const std::string bin = dir_.file("w/x/y/bin");
  for (const std::string& d :
       {bin, dir_.file("w/x/y/profiles"), dir_.file("w/x/profiles"), dir_.file("w/profiles"),
        dir_.file("profiles"), dir_.file("reg1"), dir_.file("reg2"),
        dir_.file("w/x/y/share/quillo/profiles"), dir_.file("default")})
    make_directories(d);
  sources_.config_directory = bin.c_str();  // the executable's directory again
  sources_.executable = (bin + "/quillo").c_str();
  // "missing" is never created, so it checks that a registry path without a directory is dropped
  // and the order of the others is kept.
  for (const char* r : {"reg1", "missing", "reg2"})
    sources_.registry_paths.add_last(dir_.file(r).c_str());
  sources_.default_directory = dir_.file("default").c_str();
  EXPECT_EQ(search(), (std::vector<std::string>{
                          url_text(bin), url_text(dir_.file("w/x/y/profiles")),
                          url_text(dir_.file("w/x/profiles")), url_text(dir_.file("w/profiles")),
                          url_text(dir_.file("reg1")), url_text(dir_.file("reg2")),
                          url_text(dir_.file("w/x/y/share/quillo/profiles")),
                          url_text(dir_.file("default"))}));
}

TEST_F(ProfileSearch, LanguageFileWithoutBodyRaises) {
  write_whole_file(base_ + "/languages.xml", "<DjVuXML><HEAD/></DjVuXML>");
  EXPECT_EQ(message_of([&] { (void)search(); }), "\003XMLAnno.extra_body");
}

TEST_F(ProfileSearch, MalformedLanguageFileRaisesReaderError) {
  write_whole_file(base_ + "/languages.xml", "</DjVuXML>");
  // The reader's error is raised as it stands, whereas a malformed messages.xml is kept among the
  // pending errors.
  EXPECT_EQ(message_of([&] { (void)search(); }), "\003XMLTags.bad_form");
}

// ---- The process-wide catalogue ----

class ProcessCatalogue : public testing::Test {
 protected:
  // Prepares the files and the sources but does not touch the process-wide state. That happens in
  // start(), so a test can still change files before the catalogue can see them.
  void SetUp() override {
    config_ = dir_.file("config");
    make_directories(config_);
    sources_.config_directory = config_.c_str();
    sources_.language = "C";
    write_messages({{"T.t", "text %1!s!"}, {"T.count", "Count: %1!d!"}});
  }
  // Resets without sources, so that the state does not go on using this fixture's directory in a
  // later test.
  void TearDown() override { reset_catalogue_state(); }

  void write_messages(const std::vector<Message>& messages) {
    write_whole_file(config_ + "/messages.xml", message_file(messages));
  }
  // Passes the address of a member, which lives until after TearDown has reset the state again.
  void start() { reset_catalogue_state(&sources_); }
  static std::string render(const char* message) { return str(translate(message)); }

  TempDirectory dir_;
  std::string config_;
  ProfileSources sources_;
};

TEST_F(ProcessCatalogue, BareUntilProgramNameIsSet) {
  start();
  EXPECT_EQ(render("\003T.t\tp"), unrecognized("T.t", {"p"}));
  EXPECT_STREQ(set_program_name("quillo"), "quillo");
  // The catalogue already exists: message files are read only if the first rendering comes
  // after set_program_name.
  EXPECT_EQ(render("\003T.t\tp"), unrecognized("T.t", {"p"}));
}

TEST_F(ProcessCatalogue, LoadedOnceAfterProgramName) {
  start();
  // A null name sets nothing and returns the current one: "" at first, "quillo" after it has been
  // set.
  EXPECT_STREQ(set_program_name(nullptr), "");
  EXPECT_STREQ(set_program_name("quillo"), "quillo");
  EXPECT_STREQ(set_program_name(nullptr), "quillo");
  EXPECT_EQ(render("\003T.t\tp"), "text p");
  // The file changes after the first rendering. The old text in the next check shows that the file
  // is not read again.
  write_messages({{"T.t", "changed"}});
  EXPECT_EQ(render("\003T.t\tp"), "text p");
  EXPECT_EQ(texts_of(profile_directories()), std::vector<std::string>{url_text(config_)});
}

TEST_F(ProcessCatalogue, ProfileListBuiltOnce) {
  start();
  const std::vector<std::string> first = texts_of(profile_directories());
  // The language is C, so a list built now would also contain this directory; an unchanged result
  // means the first list was kept.
  make_directories(config_ + "/C");
  EXPECT_EQ(texts_of(profile_directories()), first);
}

TEST_F(ProcessCatalogue, CreationFailureShowsReasonOnceThenBuiltInTexts) {
  // A language file without BODY makes the profile search raise, and that makes creating the
  // catalogue fail.
  write_whole_file(config_ + "/languages.xml", "<DjVuXML></DjVuXML>");
  start();
  set_program_name("quillo");
  // The reason comes first, itself rendered with the built-in texts. T.t is unrecognized because
  // messages.xml was not loaded, although it is valid.
  EXPECT_EQ(render("\003T.t\tp"),
            unrecognized("XMLAnno.extra_body") + "\n" + unrecognized("T.t", {"p"}));
  EXPECT_EQ(render("\003T.t\tp"), unrecognized("T.t", {"p"}));
  // After the failure the list is empty, and asking for it does not raise the error again.
  EXPECT_TRUE(profile_directories().is_empty());
}

TEST_F(ProcessCatalogue, MessageFileThatCannotBeOpenedFallsBack) {
  unlink((config_ + "/messages.xml").c_str());
  make_unreadable_file(config_ + "/messages.xml");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(config_.c_str(), 0755), 0);
  start();
  set_program_name("quillo");
  // The catalogue is created by this first rendering, so the ordinary user's rights must cover the
  // call. The lambda ends them before the checks.
  const std::string rendered = [&] {
    const OrdinaryUserFiles ordinary;
    return render("\003T.t\tp");
  }();
  // Holds the text up to the system's reason, which can vary. The start and the end of the output
  // are therefore compared separately.
  const std::string reason =
      "** Unrecognized DjVu Message:\n\t** Message name:  \003ByteStream.open_fail\n"
      "\t   Parameter: messages.xml\n\t   Parameter: ";
  EXPECT_EQ(rendered.rfind(reason, 0), 0u) << rendered;
  const std::string message = "\n" + unrecognized("T.t", {"p"});
  EXPECT_EQ(rendered.substr(rendered.size() - message.size()), message);
  EXPECT_EQ(render("\003T.t\tp"), unrecognized("T.t", {"p"}));
}

TEST_F(ProcessCatalogue, PrintersWriteRenderedLinesAndKeepTextEncoding) {
  start();
  set_program_name("quillo");
  const GSmartPointer<ByteStream> stream = error_stream();
  ASSERT_TRUE(stream != nullptr);
  testing::internal::CaptureStderr();
  // Runs the printers with both settings, so a printer that changes the encoding for its own
  // output has to put either one back.
  for (const int32_t encoding : {ByteStream::text_utf8, ByteStream::text_native}) {
    stream->text_encoding = encoding;
    print_error("\003T.t\tp");
    // Formatting comes before translation: the result is the T.count key, a tab and 5, which the
    // catalogue renders as "Count: 5".
    print_error_format("%s\t%d", ERR_MSG("T.count"), 5);
    EXPECT_EQ(stream->text_encoding, encoding);
  }
  print_translation("\003T.t\tq");
  print_error("literal");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "text p\nCount: 5\ntext p\nCount: 5\ntext q\nliteral\n");
}

// Sends the standard output and error streams into one temporary file while `action` runs
// and returns what arrived there, in order.
template <class Action>
std::string captured_output(Action action) {
  // Writes out what is already buffered while the streams still go to their real targets, so it
  // does not end up in the captured text.
  std::fflush(nullptr);
  std::FILE* const sink = std::tmpfile();
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Both descriptors share one open file and so one write position, which keeps the two streams'
  // output in the order it was written.
  dup2(fileno(sink), 1);
  dup2(fileno(sink), 2);
  action();
  // Must come before the descriptors are restored, or text still buffered would go to the real
  // output and be missing from the result. `action` has to return normally, since the lines after
  // it do the restoring.
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  // The writes through descriptors 1 and 2 moved the shared position to the end, so reading has to
  // start again from the beginning.
  std::rewind(sink);
  // `c` is an int so that a byte 0xFF is not taken for EOF.
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return text;
}

struct ReportCase {
  const char* name;
  const char* text;
  const char* report;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class FailureReport : public ProcessCatalogue, public testing::WithParamInterface<ReportCase> {};

TEST_P(FailureReport, EarlierOutputThenMessagePlaceAndAnEmptyLine) {
  start();
  set_program_name("quillo");
  const GException e(GetParam().text, "lib/GBitmap.cpp", 321);
  const std::string output = captured_output([&] {
    std::fputs("earlier output\n", stdout);  // still in the stdout buffer
    print_report(e);
  });
  // print_report has to push out the stdout buffer before it writes to standard error. Otherwise
  // the earlier line would leave the buffer only at the flush in captured_output and come after
  // the report.
  EXPECT_EQ(output, std::string("earlier output\n") + GetParam().report);
}

// "*** " precedes the first line of the message and the place, but not a second message line, as
// "Count: 7" shows. A null text is reported as "Invalid exception" with the place still given.
const ReportCase report_cases[] = {
    {"KeyRenderedByTheCatalogue", "\003T.t\tp", "*** text p\n*** (lib/GBitmap.cpp:321)\n\n"},
    {"TwoKeyedLines", "\003T.t\tp\n\003T.count\t7",
     "*** text p\nCount: 7\n*** (lib/GBitmap.cpp:321)\n\n"},
    {"LiteralText", "Cannot read PGM with depth greater than 8 bits.",
     "*** Cannot read PGM with depth greater than 8 bits.\n*** (lib/GBitmap.cpp:321)\n\n"},
    {"NullText", nullptr, "*** Invalid exception\n*** (lib/GBitmap.cpp:321)\n\n"},
};
INSTANTIATE_TEST_SUITE_P(Texts, FailureReport, testing::ValuesIn(report_cases), CaseName());

}  // namespace
